// tolvarin_bench: the run-length codec and Huffman packing side by side with
// memcpy and the compressors that a host would otherwise reach for, on the
// same generated data in one run. Speeds are shown relative to memcpy of the
// same data, so that runs on different machines compare; absolute MB/s are
// shown beside them for reference.
//
//   tolvarin_bench [--size BYTES] [--min-time SECONDS] [--data NAME]...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "huffman/huffman_packer.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"
#include "tolvarin.h"

#if defined(TOLVARIN_BENCH_HAVE_TABLES)
#include "code_tables.hpp"
#endif

#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TOLVARIN_BENCH_HAVE_LZ4)
#include <lz4.h>
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZSTD)
#include <zstd.h>
#endif
#if defined(TOLVARIN_BENCH_HAVE_SNAPPY)
#include <snappy.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- data sets -----------------------------------------------------------

Bytes Noise(std::size_t n, std::mt19937_64& rng) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Words from a small vocabulary separated by spaces and newlines: text with
// hardly any runs, the run-length coder's worst realistic case.
Bytes Text(std::size_t n, std::mt19937_64& rng) {
    static const char* words[] = {"the", "of", "and", "to", "in", "compress", "buffer", "length",
                                  "escape", "byte", "string", "host", "result", "code", "table", "bits"};
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// Scanlines of a palette image: flat spans of a few colours, the kind of
// data run-length coding is made for.
Bytes Image(std::size_t n, std::mt19937_64& rng) {
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const std::size_t span = 1 + rng() % 64;
        const auto colour = static_cast<std::uint8_t>(rng() % 16);
        out.insert(out.end(), std::min(span, n - out.size()), colour);
    }
    return out;
}

// Mostly zero, with isolated non-zero bytes: sparse tables and padding.
Bytes Sparse(std::size_t n, std::mt19937_64& rng) {
    Bytes out(n, 0);
    for (std::size_t i = 0; i < n; i += 1 + rng() % 512) out[i] = static_cast<std::uint8_t>(1 + rng() % 255);
    return out;
}

struct DataSet {
    const char* name;
    Bytes (*make)(std::size_t, std::mt19937_64&);
};
const DataSet kDataSets[] = {{"image", Image}, {"sparse", Sparse}, {"text", Text}, {"noise", Noise}};

// ---- codecs --------------------------------------------------------------

struct Codec {
    const char* name;
    // Compresses `in` into `out` (resized as needed), returns the size.
    std::function<std::size_t(const Bytes& in, Bytes& out)> compress;
    // Decompresses `in` (of `size` bytes) into `out`, already sized to the original.
    std::function<void(const Bytes& in, std::size_t size, Bytes& out)> decompress;
};

#if defined(TOLVARIN_BENCH_HAVE_TABLES)
// Huffman packing with the optimal canonical codes of the data, derived
// beforehand as a host would: the timings cover packing and unpacking only.
void AddHuffman(std::vector<Codec>& codecs, const Bytes& data) {
    const tolvarin::HuffmanCodeTable table =
        tolvarin::tools::CanonicalCodes(tolvarin::tools::HuffmanLengths(tolvarin::tools::CountFrequencies(data)));
    auto entries = std::make_shared<std::vector<HuffmanTreeCodeStruct>>(table.Entries().begin(), table.Entries().end());
    auto list = std::make_shared<std::vector<tolvarin::huffman::HuffmanSymbolCodeStruct>>(256);
    for (unsigned v = 0; v < 256; ++v) {
        auto& record = (*list)[v];
        record.Symbol = static_cast<std::uint8_t>(v);
        record.CodeLength = (*entries)[v].CodeLength;
        std::memcpy(record.CodeArray, (*entries)[v].CodeArray, sizeof record.CodeArray);
    }
    codecs.push_back({"tolvarin huffman",
                      [entries](const Bytes& in, Bytes& out) {
                          const std::uint64_t bits = tolvarin::huffman::PackedBitCount(entries->data(), in);
                          const auto size = static_cast<std::size_t>((bits + 7) / 8);
                          out.assign(size, 0);  // the host clears the buffer; part of the cost
                          Huffman_CompressString(entries->data(), static_cast<std::int32_t>(in.size()), in.data(), 0,
                                                 out.data());
                          return size;
                      },
                      [list](const Bytes& in, std::size_t, Bytes& out) {
                          tolvarin::huffman::Unpack(tolvarin::huffman::SymbolCodeList(list->data(), 256), in.data(),
                                                    out);
                      }});
}
#endif

std::vector<Codec> Codecs(const Bytes& data) {
    std::vector<Codec> codecs;
    codecs.push_back({"memcpy",
                      [](const Bytes& in, Bytes& out) {
                          out.resize(in.size());
                          std::memcpy(out.data(), in.data(), in.size());
                          return in.size();
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) { std::memcpy(out.data(), in.data(), size); }});
    codecs.push_back({"tolvarin rle",
                      [](const Bytes& in, Bytes& out) {
                          const auto plan = tolvarin::rle::PlanEncoding(in);
                          if (out.size() < plan.bound) out.resize(plan.bound);
                          return tolvarin::rle::EncodeInto(in, plan.escape_byte, out);
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          tolvarin::rle::DecodeInto(std::span(in.data(), size), out);
                      }});
    // Through the exports: the result buffer and the copy-out that a host pays for.
    codecs.push_back({"tolvarin rle (C API)",
                      [](const Bytes& in, Bytes& out) {
                          const std::int32_t n = RLE_CompressString(static_cast<std::int32_t>(in.size()), in.data());
                          if (out.size() < static_cast<std::size_t>(n)) out.resize(n);
                          GetCompressionByteString(0, out.data());
                          return static_cast<std::size_t>(n);
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          RLE_DecompressString(static_cast<std::int32_t>(size), in.data());
                          GetCompressionByteString(0, out.data());
                      }});
#if defined(TOLVARIN_BENCH_HAVE_TABLES)
    AddHuffman(codecs, data);
#else
    (void)data;
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
    // Deflate's entropy coder alone: the nearest anchor for Huffman packing.
    codecs.push_back({"zlib huffman-only",
                      [](const Bytes& in, Bytes& out) {
                          z_stream z{};
                          deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_HUFFMAN_ONLY);
                          const uLong bound = deflateBound(&z, in.size());
                          if (out.size() < bound) out.resize(bound);
                          z.next_in = const_cast<Bytef*>(in.data());
                          z.avail_in = static_cast<uInt>(in.size());
                          z.next_out = out.data();
                          z.avail_out = static_cast<uInt>(out.size());
                          deflate(&z, Z_FINISH);
                          const std::size_t n = z.total_out;
                          deflateEnd(&z);
                          return n;
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          uLongf n = out.size();
                          uncompress(out.data(), &n, in.data(), size);
                      }});
    codecs.push_back({"zlib -1",
                      [](const Bytes& in, Bytes& out) {
                          uLongf n = compressBound(in.size());
                          if (out.size() < n) out.resize(n);
                          compress2(out.data(), &n, in.data(), in.size(), 1);
                          return static_cast<std::size_t>(n);
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          uLongf n = out.size();
                          uncompress(out.data(), &n, in.data(), size);
                      }});
#endif
#if defined(TOLVARIN_BENCH_HAVE_LZ4)
    codecs.push_back({"lz4",
                      [](const Bytes& in, Bytes& out) {
                          const int bound = LZ4_compressBound(static_cast<int>(in.size()));
                          if (out.size() < static_cast<std::size_t>(bound)) out.resize(bound);
                          return static_cast<std::size_t>(LZ4_compress_default(
                              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(in.size()), bound));
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                              reinterpret_cast<char*>(out.data()), static_cast<int>(size),
                                              static_cast<int>(out.size()));
                      }});
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZSTD)
    codecs.push_back({"zstd -1",
                      [](const Bytes& in, Bytes& out) {
                          const std::size_t bound = ZSTD_compressBound(in.size());
                          if (out.size() < bound) out.resize(bound);
                          return ZSTD_compress(out.data(), bound, in.data(), in.size(), 1);
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          ZSTD_decompress(out.data(), out.size(), in.data(), size);
                      }});
#endif
#if defined(TOLVARIN_BENCH_HAVE_SNAPPY)
    codecs.push_back({"snappy",
                      [](const Bytes& in, Bytes& out) {
                          const std::size_t bound = snappy::MaxCompressedLength(in.size());
                          if (out.size() < bound) out.resize(bound);
                          std::size_t n = 0;
                          snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(),
                                              reinterpret_cast<char*>(out.data()), &n);
                          return n;
                      },
                      [](const Bytes& in, std::size_t size, Bytes& out) {
                          snappy::RawUncompress(reinterpret_cast<const char*>(in.data()), size,
                                                reinterpret_cast<char*>(out.data()));
                      }});
#endif
    return codecs;
}

// ---- timing --------------------------------------------------------------

// Best time of one call, over repetitions that last at least min_time seconds.
double BestSeconds(const std::function<void()>& run, double min_time) {
    using Clock = std::chrono::steady_clock;
    double best = 1e30, total = 0;
    int reps = 0;
    do {
        const auto t0 = Clock::now();
        run();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, s);
        total += s;
        ++reps;
    } while (total < min_time || reps < 3);
    return best;
}

int Usage() {
    std::fprintf(stderr, "usage: tolvarin_bench [--size BYTES] [--min-time SECONDS] [--data NAME]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = 16u << 20;
    double min_time = 0.5;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--size") {
            size = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--min-time") {
            min_time = std::strtod(argv[++i], nullptr);
        } else if (arg == "--data") {
            only.emplace_back(argv[++i]);
        } else {
            return Usage();
        }
    }

    int failures = 0;
    std::printf("%zu bytes per data set; speed relative to memcpy of the same data (MB/s in brackets)\n\n", size);
    for (const DataSet& set : kDataSets) {
        if (!only.empty() && std::find(only.begin(), only.end(), set.name) == only.end()) continue;
        std::mt19937_64 rng(2026);
        const Bytes data = set.make(size, rng);
        const std::vector<Codec> codecs = Codecs(data);
        std::printf("%-8s %-22s %8s %20s %20s\n", set.name, "codec", "ratio", "compress", "decompress");
        double memcpy_seconds = 0;
        for (const Codec& codec : codecs) {
            Bytes packed, unpacked(data.size());
            std::size_t packed_size = 0;
            const double c = BestSeconds([&] { packed_size = codec.compress(data, packed); }, min_time);
            const double d = BestSeconds([&] { codec.decompress(packed, packed_size, unpacked); }, min_time);
            if (unpacked != data) {
                std::printf("  %s: round trip FAILED\n", codec.name);
                ++failures;
            }
            if (memcpy_seconds == 0) memcpy_seconds = c;
            const double mb = static_cast<double>(data.size()) / 1e6;
            std::printf("%-8s %-22s %8.4f %8.3fx (%7.0f) %8.3fx (%7.0f)\n", "", codec.name,
                        static_cast<double>(packed_size) / static_cast<double>(data.size()), memcpy_seconds / c,
                        mb / c, memcpy_seconds / d, mb / d);
        }
        std::printf("\n");
    }
    return failures == 0 ? 0 : 1;
}

// tolvarin_bench: the four operations (run-length compress and decompress,
// Huffman pack and unpack) side by side with memcpy, a byte histogram, the
// compressors that a host would otherwise reach for and the literal versions
// of the tests, on real files and generated shapes, in one run.
//
// Every contender of an operation is timed in turn, round after round, and
// the median of the samples is kept, so that a machine that gets busier part
// way through slows all of them alike: compare ratios taken in one run, not
// absolute speeds across runs. Before any timing, every output is checked
// (round trips, and tolvarin's bytes against the literal versions).
//
//   tolvarin_bench [options]
//     --corpus DIR        real files (bench/fetch-corpus); default
//                         $TOLVARIN_CORPUS, else ~/.cache/tolvarin-corpus;
//                         "none" for generated shapes only
//     --size BYTES        size of the generated shapes (default 4 MiB)
//     --data NAME         only these inputs (repeatable; file or shape name)
//     --op NAME           only these operations (repeatable)
//     --contender NAME    only these contenders beside memcpy (repeatable)
//     --rounds N          timed rounds per contender (default 7)
//     --sample-time S     seconds of samples per contender and round (default
//                         0.01); a sample is a batch of runs of about 2 ms
//     --curve MAX         cost per byte: generated shapes from 16 bytes to MAX,
//                         tolvarin (unpacking also prepared), the literal
//                         versions and the histogram
//     --threads N         scaling of the C++ interface on 1, 2, 4, ... N threads,
//                         beside memcpy and the anchors on the same strings
//     --string-size BYTES the inputs cut into strings of this size for
//                         --threads (default 256 KiB)
//     --csv FILE          also write every measurement as CSV
//     --check             run every contender once on small inputs and check
//                         the outputs; times nothing
//     --list-variants     the code variants this processor can run
//
// TOLVARIN_CPU=portable|sse2|avx2 makes the library run that variant.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#endif

#include "code_tables.hpp"
#include "cpu.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "oracle/huffman_oracle.hpp"
#include "oracle/rle_oracle.hpp"
#include "tolvarin.h"
#include "tolvarin.hpp"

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

// Keeps the compiler from dropping work whose result nothing reads.
template <class T>
void Keep(const T& value) {
#if defined(__GNUC__)
    asm volatile("" : : "g"(&value) : "memory");
#else
    static volatile const void* sink;
    sink = &value;
#endif
}

const char* Architecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
    return "i686";
#else
    return "other";
#endif
}

std::string Platform() {
#if defined(_WIN32)
    return std::string(Architecture()) + " windows";
#else
    return std::string(Architecture()) + " linux";
#endif
}

// The code variant the library runs: the one it picks for this processor,
// or the one TOLVARIN_CPU asks for where the processor can run it.
std::string Variant() { return tolvarin::cpu::VariantName(tolvarin::cpu::ActiveVariant()); }

// ---- inputs ----------------------------------------------------------------

struct Input {
    std::string name;
    bool real;  // a file of the corpus, not a generated shape
    Bytes data;
};

Bytes Noise(std::size_t n, std::mt19937_64& rng) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Words from a small vocabulary: text with hardly any runs.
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

// Scanlines of a palette image: flat spans of a few colours.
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

struct Shape {
    const char* name;
    Bytes (*make)(std::size_t, std::mt19937_64&);
};
const Shape kShapes[] = {{"image", Image}, {"sparse", Sparse}, {"text", Text}, {"noise", Noise}};

Bytes MakeShape(const Shape& shape, std::size_t n) {
    std::mt19937_64 rng(2026);
    return shape.make(n, rng);
}

std::string DefaultCorpus() {
    if (const char* dir = std::getenv("TOLVARIN_CORPUS"); dir != nullptr && *dir != '\0') return dir;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.cache/tolvarin-corpus";
    return "";
}

bool ReadFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The corpus files named in bench/corpus.txt that are present in `dir`.
std::vector<Input> ReadCorpus(const std::string& dir) {
    std::vector<Input> inputs;
    std::ifstream list(std::string(TOLVARIN_BENCH_SOURCE_DIR) + "/corpus.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find_first_of(" \t"));
        Input input{name, true, {}};
        if (ReadFile(dir + "/" + name, input.data)) inputs.push_back(std::move(input));
    }
    return inputs;
}

// ---- the literal histogram: compress's counting pass and nothing else -------

std::uint32_t g_histogram[256];

void Histogram4(const std::uint8_t* p, std::size_t n) {
    std::uint32_t t[4][256] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        ++t[0][w & 0xFF];
        ++t[1][(w >> 8) & 0xFF];
        ++t[2][(w >> 16) & 0xFF];
        ++t[3][(w >> 24) & 0xFF];
        ++t[0][(w >> 32) & 0xFF];
        ++t[1][(w >> 40) & 0xFF];
        ++t[2][(w >> 48) & 0xFF];
        ++t[3][w >> 56];
    }
    for (; i < n; ++i) ++t[0][p[i]];
    for (int v = 0; v < 256; ++v) g_histogram[v] = t[0][v] + t[1][v] + t[2][v] + t[3][v];
    Keep(g_histogram);
}

// ---- anchors ---------------------------------------------------------------

#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
// Raw deflate at level 1 with one strategy (no zlib header, no checksum: the
// coding alone), reusing one stream as a host would.
class Deflater {
public:
    explicit Deflater(int strategy) { deflateInit2(&z_, 1, Z_DEFLATED, -15, 8, strategy); }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    std::size_t Bound(std::size_t n) { return deflateBound(&z_, static_cast<uLong>(n)); }
    std::size_t Run(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
        deflateReset(&z_);
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        return deflate(&z_, Z_FINISH) == Z_STREAM_END ? z_.total_out : 0;
    }

private:
    z_stream z_{};
};

class Inflater {
public:
    Inflater() { inflateInit2(&z_, -15); }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    std::size_t Run(const std::uint8_t* in, std::size_t n, std::span<std::uint8_t> out) {
        inflateReset(&z_);
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(n);
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        return inflate(&z_, Z_FINISH) == Z_STREAM_END ? z_.total_out : 0;
    }

private:
    z_stream z_{};
};
#endif

#if defined(TOLVARIN_BENCH_HAVE_LZ4)
std::size_t Lz4Compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                         reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                                         static_cast<int>(out.size())));
}

std::size_t Lz4Decompress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(in.size()), static_cast<int>(out.size()));
    return r < 0 ? std::size_t{0} : static_cast<std::size_t>(r);
}
#endif

// ---- contenders ------------------------------------------------------------

// The four operations; each contender belongs to one.
const char* const kOperations[] = {"rle-compress", "rle-decompress", "huffman-pack", "huffman-unpack"};

struct Contender {
    std::string op;
    std::string name;
    std::function<void()> run;
    std::size_t bytes;         // input bytes one run codes (the data's, or a prefix of them)
    std::size_t output = 0;    // bytes the coded form takes (compressed size), 0 where it means nothing
    double seconds = 0;        // median time of one run
};

// Everything one input's contenders work on, made and checked before timing.
struct Workbench {
    const Input* input = nullptr;
    const Bytes* data = nullptr;
    Bytes copy, host, plain;           // memcpy's target, the host's buffer, decoded output
    Bytes rle;                         // the RLE byte string of the data
    tolvarin::HuffmanCodeTable table;  // the data's own optimal canonical codes
    std::optional<tolvarin::HuffmanUnpacker> unpacker;  // prepared once from the table
    std::vector<tolvarin::huffman::HuffmanSymbolCodeStruct> code_list;
    std::uint64_t packed_bits = 0;
    Bytes packed, pack_out;  // the packed stream, and a buffer to pack into
    std::size_t literal_unpack_symbols = 0;
    std::vector<std::unique_ptr<Bytes>> anchor_data;  // compressed forms of the anchors
#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
    Deflater rle_deflater{Z_RLE}, huffman_deflater{Z_HUFFMAN_ONLY};
    Inflater inflater;
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZSTD)
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx{ZSTD_createCCtx(), ZSTD_freeCCtx};
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx{ZSTD_createDCtx(), ZSTD_freeDCtx};
#endif
};

// The contenders to measure; empty for all of them.
std::vector<std::string> g_contenders;

bool Wanted(const std::vector<std::string>& only, const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// The literal unpacker scans every code at every bit: it gets a prefix only.
constexpr std::size_t kLiteralUnpackSymbols = 4096;

int g_failures = 0;

void Fail(const Workbench& w, const std::string& what) {
    std::fprintf(stderr, "FAILED: %s: %s\n", w.input->name.c_str(), what.c_str());
    ++g_failures;
}

void Expect(const Workbench& w, bool ok, const std::string& what) {
    if (!ok) Fail(w, what);
}

// A compress/decompress pair of an anchor: the compressed form is made and
// the round trip checked once, then each direction is one contender.
void AddAnchor(Workbench& w, std::vector<Contender>& out, const std::string& compress_op, const std::string& name,
               std::size_t bound, std::function<std::size_t(const Bytes&, Bytes&)> compress,
               std::function<std::size_t(const std::uint8_t*, std::size_t, Bytes&)> decompress) {
    if (!Wanted(g_contenders, name)) return;
    const Bytes& data = *w.data;
    auto coded = std::make_unique<Bytes>(bound);
    auto scratch = std::make_shared<Bytes>(bound);
    const std::size_t n = compress(data, *coded);
    Expect(w, n > 0 || data.empty(), name + ": compress gave nothing");
    coded->resize(n);
    std::fill(w.plain.begin(), w.plain.end(), 0);
    const std::size_t back = decompress(coded->data(), coded->size(), w.plain);
    Expect(w, back == data.size() && w.plain == data, name + ": round trip");
    const Bytes* stream = coded.get();
    w.anchor_data.push_back(std::move(coded));
    out.push_back({compress_op, name, [&data, scratch, compress] { Keep(compress(data, *scratch)); }, data.size(), n});
    const std::string decompress_op = compress_op == "rle-compress" ? "rle-decompress" : "huffman-unpack";
    Bytes* plain = &w.plain;
    out.push_back({decompress_op, name, [stream, plain, decompress] { Keep(decompress(stream->data(), stream->size(), *plain)); },
                   data.size(), n});
}

void AddRle(Workbench& w, std::vector<Contender>& out) {
    const Bytes& data = *w.data;
    const auto n = static_cast<std::int32_t>(data.size());
    w.rle = tolvarin::RleCompress(data);
    w.host.assign(std::max(tolvarin::RleCompressBound(data.size()), data.size()), 0);

    // Checks: the C function, the C++ interface and the literal version give
    // the same string; all three decoders give the data back.
    const Bytes literal = oracle::RleCompress(data);
    Expect(w, literal == w.rle, "C++ RleCompress differs from the literal version");
    const std::int32_t m = RLE_CompressString(n, data.data());
    GetCompressionByteString(0, w.host.data());
    Expect(w, m == static_cast<std::int32_t>(w.rle.size()) && std::equal(w.rle.begin(), w.rle.end(), w.host.begin()),
           "RLE_CompressString differs from the literal version");
    const std::int32_t k = RLE_DecompressString(static_cast<std::int32_t>(w.rle.size()), w.rle.data());
    std::fill(w.host.begin(), w.host.end(), 0);
    GetCompressionByteString(0, w.host.data());
    Expect(w, k == n && std::equal(data.begin(), data.end(), w.host.begin()), "RLE_DecompressString round trip");
    Expect(w, oracle::RleDecompress(w.rle) == data, "literal decoder round trip");
    std::fill(w.plain.begin(), w.plain.end(), 0);
    Expect(w, tolvarin::RleDecompressInto(w.rle, w.plain) == data.size() && w.plain == data,
           "C++ RleDecompressInto round trip");

    const std::size_t rle_size = w.rle.size();
    Bytes* host = &w.host;
    Bytes* plain = &w.plain;
    const Bytes* rle = &w.rle;
    // The host's way: the operation, then the copy-out into its own buffer.
    out.push_back({"rle-compress", "tolvarin (host)",
                   [&data, host, n] {
                       RLE_CompressString(n, data.data());
                       GetCompressionByteString(0, host->data());
                   },
                   data.size(), rle_size});
    out.push_back({"rle-compress", "tolvarin (call)", [&data, n] { Keep(RLE_CompressString(n, data.data())); },
                   data.size(), rle_size});
    out.push_back({"rle-compress", "tolvarin C++",
                   [&data, host] { Keep(tolvarin::RleCompressInto(data, *host)); }, data.size(), rle_size});
    out.push_back({"rle-compress", "literal", [&data] { Keep(oracle::RleCompress(data)); }, data.size(), rle_size});
    out.push_back({"rle-compress", "histogram", [&data] { Histogram4(data.data(), data.size()); }, data.size()});

    const auto rn = static_cast<std::int32_t>(rle_size);
    out.push_back({"rle-decompress", "tolvarin (host)",
                   [rle, host, rn] {
                       RLE_DecompressString(rn, rle->data());
                       GetCompressionByteString(0, host->data());
                   },
                   data.size(), rle_size});
    out.push_back({"rle-decompress", "tolvarin (call)", [rle, rn] { Keep(RLE_DecompressString(rn, rle->data())); },
                   data.size(), rle_size});
    out.push_back({"rle-decompress", "tolvarin C++", [rle, plain] { Keep(tolvarin::RleDecompressInto(*rle, *plain)); },
                   data.size(), rle_size});
    out.push_back({"rle-decompress", "literal", [rle] { Keep(oracle::RleDecompress(*rle)); }, data.size(), rle_size});
}

void AddHuffman(Workbench& w, std::vector<Contender>& out) {
    const Bytes& data = *w.data;
    using namespace tolvarin::tools;
    w.table = CanonicalCodes(HuffmanLengths(CountFrequencies(data)));
    const HuffmanTreeCodeStruct* entries = w.table.Entries().data();
    w.code_list.resize(tolvarin::huffman::kCodeListSize);
    for (unsigned v = 0; v < 256; ++v) {
        auto& record = w.code_list[v];
        record.Symbol = static_cast<std::uint8_t>(v);
        record.CodeLength = entries[v].CodeLength;
        std::memcpy(record.CodeArray, entries[v].CodeArray, sizeof record.CodeArray);
    }
    w.packed_bits = tolvarin::HuffmanPackedBits(w.table, data);
    const auto packed_size = static_cast<std::size_t>((w.packed_bits + 7) / 8);
    w.packed = tolvarin::HuffmanPack(w.table, data);
    w.pack_out.assign(packed_size, 0);
    w.literal_unpack_symbols = std::min(data.size(), kLiteralUnpackSymbols);

    // Checks: the C function and the literal version pack the same bytes;
    // the unpackers give the data back.
    Expect(w, w.packed.size() == packed_size, "HuffmanPack size");
    const auto n = static_cast<std::int32_t>(data.size());
    Huffman_CompressString(entries, n, data.data(), 0, w.pack_out.data());
    Expect(w, w.pack_out == w.packed, "Huffman_CompressString differs from the C++ interface");
    std::fill(w.pack_out.begin(), w.pack_out.end(), 0);
    Expect(w, oracle::HuffmanCompress(entries, n, data.data(), w.pack_out.data()) == 0 && w.pack_out == w.packed,
           "Huffman_CompressString differs from the literal version");
    std::fill(w.plain.begin(), w.plain.end(), 0);
    Expect(w, tolvarin::HuffmanUnpackInto(w.table, w.packed, w.plain) == w.packed_bits && w.plain == data,
           "HuffmanUnpackInto round trip");
    // The table prepared once, outside the timing: what a caller that
    // unpacks many strings of one table pays per string.
    w.unpacker.emplace(w.table);
    std::fill(w.plain.begin(), w.plain.end(), 0);
    Expect(w, w.unpacker->UnpackInto(w.packed, w.plain) == w.packed_bits && w.plain == data,
           "HuffmanUnpacker round trip");
    std::fill(w.plain.begin(), w.plain.end(), 0);
    tolvarin::huffman::Unpack(tolvarin::huffman::SymbolCodeList(w.code_list.data(), 256), w.packed.data(), w.plain);
    Expect(w, w.plain == data, "internal unpacker round trip");
    std::fill(w.plain.begin(), w.plain.end(), 0);
    oracle::HuffmanDecompress(w.code_list.data(), w.packed.data(), static_cast<std::int32_t>(w.literal_unpack_symbols),
                              w.plain.data());
    Expect(w, std::equal(w.plain.begin(), w.plain.begin() + static_cast<std::ptrdiff_t>(w.literal_unpack_symbols),
                         data.begin()),
           "literal unpacker round trip");

    Bytes* pack_out = &w.pack_out;
    Bytes* plain = &w.plain;
    const Bytes* packed = &w.packed;
    const tolvarin::HuffmanCodeTable* table = &w.table;
    const auto* list = w.code_list.data();
    // A host clears its buffer, then packs into it.
    out.push_back({"huffman-pack", "tolvarin (host)",
                   [&data, entries, pack_out, n] {
                       std::memset(pack_out->data(), 0, pack_out->size());
                       Huffman_CompressString(entries, n, data.data(), 0, pack_out->data());
                   },
                   data.size(), packed_size});
    out.push_back({"huffman-pack", "tolvarin (call)",
                   [&data, entries, pack_out, n] { Huffman_CompressString(entries, n, data.data(), 0, pack_out->data()); },
                   data.size(), packed_size});
    out.push_back({"huffman-pack", "tolvarin C++",
                   [&data, table, pack_out] { Keep(tolvarin::HuffmanPackInto(*table, data, *pack_out)); }, data.size(),
                   packed_size});
    out.push_back({"huffman-pack", "literal",
                   [&data, entries, pack_out, n] {
                       std::memset(pack_out->data(), 0, pack_out->size());
                       Keep(oracle::HuffmanCompress(entries, n, data.data(), pack_out->data()));
                   },
                   data.size(), packed_size});

    out.push_back({"huffman-unpack", "tolvarin C++",
                   [table, packed, plain] { Keep(tolvarin::HuffmanUnpackInto(*table, *packed, *plain)); }, data.size(),
                   packed_size});
    const tolvarin::HuffmanUnpacker* unpacker = &*w.unpacker;
    out.push_back({"huffman-unpack", "tolvarin C++ (prepared)",
                   [unpacker, packed, plain] { Keep(unpacker->UnpackInto(*packed, *plain)); }, data.size(), packed_size});
    out.push_back({"huffman-unpack", "tolvarin (internal)",
                   [list, packed, plain] {
                       Keep(tolvarin::huffman::Unpack(tolvarin::huffman::SymbolCodeList(list, 256), packed->data(),
                                                      *plain));
                   },
                   data.size(), packed_size});
    const auto prefix = static_cast<std::int32_t>(w.literal_unpack_symbols);
    out.push_back({"huffman-unpack", "literal",
                   [list, packed, plain, prefix] {
                       Keep(oracle::HuffmanDecompress(list, packed->data(), prefix, plain->data()));
                   },
                   w.literal_unpack_symbols, packed_size});
}

void AddAnchors(Workbench& w, std::vector<Contender>& out) {
    const std::size_t n = w.data->size();
#if defined(TOLVARIN_BENCH_HAVE_LZ4)
    AddAnchor(
        w, out, "rle-compress", "lz4", static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))),
        [](const Bytes& in, Bytes& o) { return Lz4Compress(in, o); },
        [](const std::uint8_t* in, std::size_t size, Bytes& o) { return Lz4Decompress({in, size}, o); });
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
    Deflater* rle_deflater = &w.rle_deflater;
    Deflater* huffman_deflater = &w.huffman_deflater;
    Inflater* inflater = &w.inflater;
    auto inflate_into = [inflater](const std::uint8_t* in, std::size_t size, Bytes& o) {
        return inflater->Run(in, size, o);
    };
    AddAnchor(
        w, out, "rle-compress", "zlib rle", rle_deflater->Bound(n),
        [rle_deflater](const Bytes& in, Bytes& o) { return rle_deflater->Run(in, o); }, inflate_into);
    AddAnchor(
        w, out, "huffman-pack", "zlib huffman-only", huffman_deflater->Bound(n),
        [huffman_deflater](const Bytes& in, Bytes& o) { return huffman_deflater->Run(in, o); }, inflate_into);
#endif
#if defined(TOLVARIN_BENCH_HAVE_ZSTD)
    ZSTD_CCtx* cctx = w.cctx.get();
    ZSTD_DCtx* dctx = w.dctx.get();
    AddAnchor(
        w, out, "rle-compress", "zstd -1", ZSTD_compressBound(n),
        [cctx](const Bytes& in, Bytes& o) {
            const std::size_t r = ZSTD_compressCCtx(cctx, o.data(), o.size(), in.data(), in.size(), 1);
            return ZSTD_isError(r) ? std::size_t{0} : r;
        },
        [dctx](const std::uint8_t* in, std::size_t size, Bytes& o) {
            const std::size_t r = ZSTD_decompressDCtx(dctx, o.data(), o.size(), in, size);
            return ZSTD_isError(r) ? std::size_t{0} : r;
        });
#endif
#if defined(TOLVARIN_BENCH_HAVE_SNAPPY)
    AddAnchor(
        w, out, "rle-compress", "snappy", snappy::MaxCompressedLength(n),
        [](const Bytes& in, Bytes& o) {
            std::size_t r = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(o.data()),
                                &r);
            return r;
        },
        [](const std::uint8_t* in, std::size_t size, Bytes& o) {
            return snappy::RawUncompress(reinterpret_cast<const char*>(in), size, reinterpret_cast<char*>(o.data()))
                       ? o.size()
                       : std::size_t{0};
        });
#endif
    (void)n;
}

std::vector<Contender> Contenders(Workbench& w) {
    const Bytes& data = *w.data;
    w.copy.assign(data.size(), 0);
    w.plain.assign(data.size(), 0);
    std::vector<Contender> out;
    for (const char* op : kOperations) {
        Bytes* copy = &w.copy;
        out.push_back({op, "memcpy", [&data, copy] {
                           std::memcpy(copy->data(), data.data(), data.size());
                           Keep(copy->data());
                       },
                       data.size()});
    }
    AddRle(w, out);
    AddHuffman(w, out);
    AddAnchors(w, out);
    std::erase_if(out, [](const Contender& c) { return c.name != "memcpy" && !Wanted(g_contenders, c.name); });
    return out;
}

// ---- timing ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double TimeRuns(const Contender& c, std::size_t runs) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < runs; ++i) c.run();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times the contenders in turn, `rounds` times over. A sample is a batch of
// runs that lasts about kBatchTime (a single run where one takes longer).
// A batch holds many runs of a file of some MB: timed one run at a time,
// even right after a warm-up, memcpy itself read 30-40 % slower than in a
// batch of back-to-back runs, which made every ratio to it look better.
// Within a round the contenders take one sample each in turn, until each has
// had about `sample_time` of samples, so that a change in the machine's load
// meets them all alike; each contender keeps the median over all its samples
// of the time of one run. Short samples of many calls keep the clock's cost
// and resolution out of small inputs, and the median leaves out the samples
// that an interrupt or another process happened to hit instead of averaging
// them in. Each sample follows one untimed run of the same contender: the
// others have just moved their own buffers into the caches, and a contender
// is timed in the steady state that a host calling it over and over sees,
// not on the first run after another library's.
constexpr double kBatchTime = 2e-3;

void Measure(std::vector<Contender*>& cs, int rounds, double sample_time) {
    const double batch_time = std::min(kBatchTime, sample_time);
    std::vector<std::size_t> runs(cs.size(), 1);
    std::vector<std::vector<double>> samples(cs.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        TimeRuns(*cs[i], 1);  // warms caches and faults pages in
        // Doubles the batch until it lasts batch_time.
        while (runs[i] < 10000000 && TimeRuns(*cs[i], runs[i]) < batch_time) runs[i] *= 2;
    }
    const double round_time = sample_time * static_cast<double>(cs.size());
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        do {
            for (std::size_t i = 0; i < cs.size(); ++i) {
                cs[i]->run();
                samples[i].push_back(TimeRuns(*cs[i], runs[i]) / static_cast<double>(runs[i]));
            }
        } while (std::chrono::duration<double>(Clock::now() - start).count() < round_time);
    }
    for (std::size_t i = 0; i < cs.size(); ++i) {
        auto& s = samples[i];
        std::sort(s.begin(), s.end());
        cs[i]->seconds = s.size() % 2 == 1 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
}

// ---- reporting -------------------------------------------------------------

struct Options {
    std::string corpus = DefaultCorpus();
    std::size_t size = 4u << 20;
    std::vector<std::string> data, ops;
    int rounds = 7;
    double sample_time = 0.01;
    std::size_t curve = 0;
    unsigned threads = 0;
    std::size_t string_size = 256 << 10;  // of the scaling run
    std::string csv;
    bool check = false;
};

FILE* g_csv = nullptr;

void CsvHeader() {
    if (g_csv != nullptr)
        std::fprintf(g_csv,
                     "platform,variant,input,kind,bytes,op,contender,threads,output_bytes,seconds,mb_per_s,x_memcpy\n");
}

void CsvRow(const std::string& input, const char* kind, std::size_t bytes, const std::string& op,
            const std::string& contender, unsigned threads, std::size_t output, double seconds, double mbps,
            double x_memcpy) {
    if (g_csv == nullptr) return;
    std::fprintf(g_csv, "%s,%s,%s,%s,%zu,%s,%s,%u,%zu,%.9g,%.6g,%.6g\n", Platform().c_str(), Variant().c_str(),
                 input.c_str(), kind, bytes, op.c_str(), contender.c_str(), threads, output, seconds, mbps, x_memcpy);
}

// Each (operation, contender)'s speeds over the inputs, for the geometric means.
struct Speeds {
    using Key = std::pair<std::string, std::string>;
    std::vector<Key> order;  // as first measured
    std::map<Key, std::vector<double>> rel, mbps;
    void Add(const std::string& op, const std::string& name, double x, double rate) {
        const Key key{op, name};
        if (mbps.find(key) == mbps.end()) order.push_back(key);
        rel[key].push_back(x);
        mbps[key].push_back(rate);
    }
};

// Measures and prints one input.
void RunInput(const Input& input, const Options& opt, Speeds& speeds) {
    Workbench w;
    w.input = &input;
    w.data = &input.data;
    std::vector<Contender> all = Contenders(w);
    if (opt.check) {
        for (const Contender& c : all) c.run();  // every contender once, on the checked buffers
        std::printf("%-12s %9zu bytes: %zu contenders checked and run once\n", input.name.c_str(), input.data.size(),
                    all.size());
        return;
    }
    std::printf("%s (%zu bytes%s)\n", input.name.c_str(), input.data.size(), input.real ? "" : ", generated");
    for (const char* op : kOperations) {
        if (!Wanted(opt.ops, op)) continue;
        std::vector<Contender*> cs;
        for (Contender& c : all)
            if (c.op == op) cs.push_back(&c);
        Measure(cs, opt.rounds, opt.sample_time);
        const double memcpy_rate = static_cast<double>(cs.front()->bytes) / cs.front()->seconds;
        std::printf("  %-15s %-20s %10s %10s %8s\n", op, "contender", "MB/s", "x memcpy", "size");
        for (const Contender* c : cs) {
            const double rate = static_cast<double>(c->bytes) / c->seconds;
            const double x = rate / memcpy_rate;
            char size[32] = "";
            if (c->output != 0 && c->name != "memcpy")
                std::snprintf(size, sizeof size, "%.4f",
                              static_cast<double>(c->output) / static_cast<double>(std::max<std::size_t>(1, input.data.size())));
            std::printf("  %-15s %-20s %10.1f %10.4f %8s\n", "", c->name.c_str(), rate / 1e6, x, size);
            CsvRow(input.name, input.real ? "file" : "generated", input.data.size(), op, c->name, 1, c->output,
                   c->seconds, rate / 1e6, x);
            speeds.Add(op, c->name, x, rate / 1e6);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

double GeoMean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += std::log(x);
    return std::exp(s / static_cast<double>(v.size()));
}

// The anchor each operation's speeds are also given against: lz4 for
// run-length coding (zlib's Z_RLE where lz4 is not built), zlib's Huffman-only
// mode for packing.
std::string Anchor(const std::string& op) {
#if defined(TOLVARIN_BENCH_HAVE_LZ4)
    return op.rfind("rle", 0) == 0 ? "lz4" : "zlib huffman-only";
#else
    return op.rfind("rle", 0) == 0 ? "zlib rle" : "zlib huffman-only";
#endif
}

void PrintGeoMeans(const Speeds& speeds, std::size_t files) {
    std::printf("geometric means over %zu files\n", files);
    std::printf("  %-15s %-20s %10s %10s %10s\n", "operation", "contender", "MB/s", "x memcpy", "x anchor");
    for (const char* op : kOperations) {
        const std::vector<double>* anchor = nullptr;
        for (const auto& [key, values] : speeds.mbps)
            if (key.first == op && key.second == Anchor(op)) anchor = &values;
        for (const auto& key : speeds.order) {
            if (key.first != op) continue;
            const std::vector<double>& values = speeds.mbps.at(key);
            const double m = GeoMean(values);
            const double x = GeoMean(speeds.rel.at(key));
            char vs[32] = "";
            if (anchor != nullptr && anchor->size() == values.size()) {
                std::vector<double> r;
                for (std::size_t i = 0; i < values.size(); ++i) r.push_back(values[i] / (*anchor)[i]);
                std::snprintf(vs, sizeof vs, "%.3f", GeoMean(r));
            }
            std::printf("  %-15s %-20s %10.1f %10.4f %10s\n", op, key.second.c_str(), m, x, vs);
            CsvRow("geomean", "geomean", 0, op, key.second, 1, 0, 0, m, x);
        }
    }
    std::printf("\n");
}

// ---- scaling of the reentrant C++ interface --------------------------------

#if !defined(_WIN32)
// The CPUs that this process may run on (what taskset gave it), in order.
std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
#endif
    return cpus;
}

// What one thread of a crew owns: an output buffer and the anchors' streams,
// made and first touched by that thread before any pass is timed.
struct Desk {
    explicit Desk(std::size_t buffer_size) : buffer(buffer_size, 0) {}
    Bytes buffer;
#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
    Deflater rle_deflater{Z_RLE}, huffman_deflater{Z_HUFFMAN_ONLY};
    Inflater inflater;
#endif
};

// `size` threads, started once and kept for every pass of one thread count,
// thread k pinned to the k-th CPU of `cpus` (none when empty). Run releases
// them all on one task and returns the seconds until the last one is done:
// starting threads and making their desks stay out of the timing.
class Crew {
public:
    Crew(unsigned size, const std::vector<int>& cpus, std::size_t buffer_size) {
        for (unsigned k = 0; k < size; ++k)
            threads_.emplace_back(
                [this, k, &cpus, buffer_size] { Work(cpus.empty() ? -1 : cpus[k % cpus.size()], buffer_size); });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_ == threads_.size(); });
    }
    ~Crew() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    double Run(const std::function<void(Desk&)>& task) {
        std::unique_lock lock(mutex_);
        task_ = &task;
        finished_ = 0;
        ++generation_;
        const auto t0 = Clock::now();
        lock.unlock();
        changed_.notify_all();
        lock.lock();
        changed_.wait(lock, [&] { return finished_ == threads_.size(); });
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

private:
    void Work(int cpu, std::size_t buffer_size) {
#if defined(__linux__)
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
#endif
        Desk desk(buffer_size);
        std::unique_lock lock(mutex_);
        ++ready_;
        changed_.notify_all();
        for (std::uint64_t seen = 0;;) {
            changed_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
            const std::function<void(Desk&)>& task = *task_;
            lock.unlock();
            task(desk);
            lock.lock();
            ++finished_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;  // ready_, generation_, finished_ or stop_
    const std::function<void(Desk&)>* task_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t ready_ = 0, finished_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One string of the scaling run and its coded forms, made on one thread
// before any pass: what the passes' results are checked against.
struct Piece {
    std::span<const std::uint8_t> data;
    tolvarin::HuffmanCodeTable table;
    Bytes rle, packed;
    Bytes rle_anchor, huffman_anchor;  // the anchors' compressed forms
};

// A coder of one operation on the scaling run: tolvarin's C++ interface, the
// operation's anchor, or memcpy. It codes one piece into the desk's buffer
// and says whether the result is right (checked only when asked).
struct Coder {
    std::string name;
    std::function<bool(const Piece&, Desk&, bool check)> run;
};

using Coding = std::function<std::size_t(const Piece&, Desk&)>;  // bytes written to the desk's buffer
using Expected = std::span<const std::uint8_t> (*)(const Piece&);

// A coder whose result, when checked, must be the piece's `expected` bytes.
Coder Checked(std::string name, Coding code, Expected expected) {
    return {std::move(name), [code = std::move(code), expected](const Piece& p, Desk& d, bool check) {
                const std::size_t n = code(p, d);
                const std::span<const std::uint8_t> want = expected(p);
                return !check || (n == want.size() && std::equal(want.begin(), want.end(), d.buffer.begin()));
            }};
}

// The run-length and Huffman anchors of the scaling run, as compressors of a
// piece into a desk's buffer: lz4 (zlib's Z_RLE where lz4 is not built) and
// zlib's Huffman-only mode; with no zlib either, none.
struct Anchors {
    std::string rle, huffman;
    std::function<std::size_t(std::span<const std::uint8_t>, Desk&)> compress_rle, compress_huffman;
    std::function<std::size_t(std::span<const std::uint8_t>, Desk&)> decompress_rle, decompress_huffman;
};

Anchors ScalingAnchors() {
    Anchors a;
#if defined(TOLVARIN_BENCH_HAVE_ZLIB)
    auto inflate = [](std::span<const std::uint8_t> in, Desk& d) {
        return d.inflater.Run(in.data(), in.size(), d.buffer);
    };
    a.rle = "zlib rle";
    a.compress_rle = [](std::span<const std::uint8_t> in, Desk& d) { return d.rle_deflater.Run(in, d.buffer); };
    a.decompress_rle = inflate;
    a.huffman = "zlib huffman-only";
    a.compress_huffman = [](std::span<const std::uint8_t> in, Desk& d) { return d.huffman_deflater.Run(in, d.buffer); };
    a.decompress_huffman = inflate;
#endif
#if defined(TOLVARIN_BENCH_HAVE_LZ4)
    a.rle = "lz4";
    a.compress_rle = [](std::span<const std::uint8_t> in, Desk& d) { return Lz4Compress(in, d.buffer); };
    a.decompress_rle = [](std::span<const std::uint8_t> in, Desk& d) { return Lz4Decompress(in, d.buffer); };
#endif
    return a;
}

// The coders of each operation: tolvarin's C++ interface first, then the
// controls, which run no code of ours and show what the machine itself
// scales to: the operation's anchor and memcpy of the same strings.
std::vector<Coder> ScalingCoders(const std::string& op, const Anchors& anchors) {
    const Expected data = [](const Piece& p) { return p.data; };
    const Expected rle = [](const Piece& p) { return std::span<const std::uint8_t>(p.rle); };
    const Expected packed = [](const Piece& p) { return std::span<const std::uint8_t>(p.packed); };
    const Expected rle_anchor = [](const Piece& p) { return std::span<const std::uint8_t>(p.rle_anchor); };
    const Expected huffman_anchor = [](const Piece& p) { return std::span<const std::uint8_t>(p.huffman_anchor); };
    std::vector<Coder> coders;
    auto anchor = [&](const std::string& name, const auto& code, auto input, Expected expected) {
        if (code)
            coders.push_back(Checked(
                name, [&code, input](const Piece& p, Desk& d) { return code(input(p), d); }, expected));
    };
    if (op == "rle-compress") {
        coders.push_back(Checked(
            "tolvarin C++", [](const Piece& p, Desk& d) { return tolvarin::RleCompressInto(p.data, d.buffer); }, rle));
        anchor(anchors.rle, anchors.compress_rle, data, rle_anchor);
    } else if (op == "rle-decompress") {
        coders.push_back(Checked(
            "tolvarin C++", [](const Piece& p, Desk& d) { return tolvarin::RleDecompressInto(p.rle, d.buffer); },
            data));
        anchor(anchors.rle, anchors.decompress_rle, rle_anchor, data);
    } else if (op == "huffman-pack") {
        coders.push_back(Checked(
            "tolvarin C++",
            [](const Piece& p, Desk& d) {
                // Room for a little more than the string, as a host gives: where a code is longer than 8
                // bits, the packer counts the bits before it packs (with room for the longest code of every
                // byte it would not need to).
                const std::span<std::uint8_t> room(d.buffer.data(), tolvarin::RleCompressBound(p.data.size()));
                return static_cast<std::size_t>((tolvarin::HuffmanPackInto(p.table, p.data, room) + 7) / 8);
            },
            packed));
        anchor(anchors.huffman, anchors.compress_huffman, data, huffman_anchor);
    } else {
        coders.push_back(Checked(
            "tolvarin C++",
            [](const Piece& p, Desk& d) {
                tolvarin::HuffmanUnpackInto(p.table, p.packed, std::span(d.buffer.data(), p.data.size()));
                return p.data.size();
            },
            data));
        anchor(anchors.huffman, anchors.decompress_huffman, huffman_anchor, data);
    }
    coders.push_back(Checked(
        "memcpy",
        [](const Piece& p, Desk& d) {
            std::memcpy(d.buffer.data(), p.data.data(), p.data.size());
            Keep(d.buffer.data());
            return p.data.size();
        },
        data));
    return coders;
}

// Many independent strings coded on 1, 2, 4, ... N threads, each thread
// taking the next string from a shared counter and coding it into a buffer
// of its own, beside the controls on the same strings. Every thread count
// does the same work per thread (the set `laps` times per thread), so that a
// pass lasts about as long on any count; the strings go largest first, so
// that a pass ends on the smallest ones and its threads finish together.
// The rounds interleave the thread counts and the coders, so that a change
// in the machine's load meets them all alike; each keeps its median pass.
void RunScaling(const std::vector<Input>& inputs, const Options& opt) {
    const std::size_t string_size = std::max<std::size_t>(1, opt.string_size);
    constexpr double kPassTime = 0.2;
    const Anchors anchors = ScalingAnchors();
    const std::size_t buffer_size = 2 * string_size + 64;  // above every coder's bound for one string
    std::vector<Piece> pieces;
    std::size_t total = 0;
    {
        Desk desk(buffer_size);
        for (const Input& in : inputs)
            for (std::size_t at = 0; at < in.data.size(); at += string_size) {
                Piece p;
                p.data = std::span(in.data).subspan(at, std::min(string_size, in.data.size() - at));
                p.table = tolvarin::tools::CanonicalCodes(
                    tolvarin::tools::HuffmanLengths(tolvarin::tools::CountFrequencies(p.data)));
                p.rle = tolvarin::RleCompress(p.data);
                p.packed = tolvarin::HuffmanPack(p.table, p.data);
                if (anchors.compress_rle)
                    p.rle_anchor.assign(
                        desk.buffer.begin(),
                        desk.buffer.begin() + static_cast<std::ptrdiff_t>(anchors.compress_rle(p.data, desk)));
                if (anchors.compress_huffman)
                    p.huffman_anchor.assign(
                        desk.buffer.begin(),
                        desk.buffer.begin() + static_cast<std::ptrdiff_t>(anchors.compress_huffman(p.data, desk)));
                total += p.data.size();
                pieces.push_back(std::move(p));
            }
    }
    if (pieces.empty()) return;
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.data.size() > b.data.size(); });
    std::vector<unsigned> counts;
    for (unsigned t = 1; t < opt.threads; t *= 2) counts.push_back(t);
    counts.push_back(opt.threads);

    // One pinned thread per CPU where there are enough of them.
    std::vector<int> cpus = AllowedCpus();
    if (cpus.size() < opt.threads) cpus.clear();
    std::vector<std::unique_ptr<Crew>> crews;
    for (unsigned t : counts) crews.push_back(std::make_unique<Crew>(t, cpus, buffer_size));

    // One pass: the crew codes `jobs` strings in turn; false when a checked
    // result is wrong. A thread takes short strings from the counter a few
    // at a time, some 256 KiB of them: taken one by one, the counter's cache
    // line going from core to core cost more than copying a 4 KiB string.
    const std::size_t batch = std::max<std::size_t>(1, (std::size_t{256} << 10) / string_size);
    auto pass = [&](Crew& crew, const Coder& coder, std::size_t jobs, bool check, double& seconds) {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> right{true};
        const std::function<void(Desk&)> task = [&](Desk& desk) {
            for (std::size_t first; (first = next.fetch_add(batch, std::memory_order_relaxed)) < jobs;)
                for (std::size_t j = first; j < std::min(first + batch, jobs); ++j)
                    if (!coder.run(pieces[j % pieces.size()], desk, check))
                        right.store(false, std::memory_order_relaxed);
        };
        seconds = crew.Run(task);
        return right.load();
    };

    std::printf(
        "scaling: the C++ interface on %zu independent strings of up to %zu bytes (%zu bytes in all),\n"
        "  beside controls that run no code of ours (the operation's anchor, memcpy); ",
        pieces.size(), string_size, total);
    if (cpus.empty()) {
        std::printf("threads not pinned\n");
    } else {
        std::printf("thread k pinned to CPU");
        for (unsigned k = 0; k < opt.threads; ++k) std::printf(" %d", cpus[k]);
        std::printf("\n");
    }
    if (!opt.check)
        std::printf("  %-15s %-18s %8s %10s %10s %10s\n", "operation", "contender", "threads", "MB/s", "speed-up",
                    "per thread");
    for (const char* op : kOperations) {
        if (!Wanted(opt.ops, op)) continue;
        const std::vector<Coder> coders = ScalingCoders(op, anchors);
        // Checked once on every thread count, which also warms the desks;
        // then the laps that make one thread's pass last kPassTime.
        std::vector<std::size_t> laps(coders.size(), 1);
        for (std::size_t c = 0; c < coders.size(); ++c) {
            for (std::size_t i = 0; i < counts.size(); ++i) {
                double seconds = 0;
                if (!pass(*crews[i], coders[c], pieces.size(), true, seconds)) {
                    std::fprintf(stderr, "FAILED: scaling: %s, %s on %u threads gave wrong bytes\n", op,
                                 coders[c].name.c_str(), counts[i]);
                    ++g_failures;
                }
                if (i == 0 && !opt.check)
                    laps[c] = static_cast<std::size_t>(std::max(1.0, std::ceil(kPassTime / seconds)));
            }
        }
        if (opt.check) {
            std::printf("  %-15s", op);
            for (const Coder& c : coders) std::printf(" %s,", c.name.c_str());
            std::printf(" checked on %zu thread counts, not timed\n", counts.size());
            continue;
        }
        std::vector<std::vector<std::vector<double>>> times(coders.size(),
                                                            std::vector<std::vector<double>>(counts.size()));
        for (int r = 0; r < opt.rounds; ++r)
            for (std::size_t i = 0; i < counts.size(); ++i)
                for (std::size_t k = 0; k < coders.size(); ++k) {
                    // Every other round the other way round.
                    const std::size_t c = r % 2 == 0 ? k : coders.size() - 1 - k;
                    double seconds = 0;
                    pass(*crews[i], coders[c], laps[c] * counts[i] * pieces.size(), false, seconds);
                    times[c][i].push_back(seconds / static_cast<double>(laps[c] * counts[i]));
                }
        for (std::size_t i = 0; i < counts.size(); ++i)
            for (std::size_t c = 0; c < coders.size(); ++c) {
                auto median = [](std::vector<double> s) {
                    std::sort(s.begin(), s.end());
                    return s[s.size() / 2];
                };
                const double one = median(times[c][0]);  // seconds per set, one thread
                const double sec = median(times[c][i]);
                const double rate = static_cast<double>(total) / sec / 1e6;
                const unsigned t = counts[i];
                std::printf("  %-15s %-18s %8u %10.1f %10.2f %10.2f\n", op, coders[c].name.c_str(), t, rate, one / sec,
                            one / sec / t);
                CsvRow("strings of up to " + std::to_string(string_size) + " bytes", "scaling", total, op,
                       coders[c].name, t, 0, sec, rate, one / sec);
            }
    }
    std::printf("\n");
}
#endif

int Usage() {
    std::fprintf(stderr,
                 "usage: tolvarin_bench [--corpus DIR|none] [--size BYTES] [--data NAME]... [--op NAME]...\n"
                 "                      [--contender NAME]... [--rounds N] [--sample-time S] [--curve MAX]\n"
                 "                      [--threads N] [--string-size BYTES] [--csv FILE] [--check] [--list-variants]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            opt.check = true;
            continue;
        }
        if (arg == "--list-variants") {
            // The code variants this processor can run, for one process each.
            for (const auto v : tolvarin::cpu::kAllVariants)
                if (tolvarin::cpu::IsSupported(v)) std::printf("%s\n", tolvarin::cpu::VariantName(v));
            return 0;
        }
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        if (arg == "--corpus") {
            opt.corpus = std::strcmp(value, "none") == 0 ? "" : value;
        } else if (arg == "--size") {
            opt.size = std::strtoull(value, nullptr, 10);
        } else if (arg == "--data") {
            opt.data.emplace_back(value);
        } else if (arg == "--op") {
            opt.ops.emplace_back(value);
        } else if (arg == "--contender") {
            g_contenders.emplace_back(value);
        } else if (arg == "--rounds") {
            opt.rounds = std::max(1, std::atoi(value));
        } else if (arg == "--sample-time") {
            opt.sample_time = std::strtod(value, nullptr);
        } else if (arg == "--curve") {
            opt.curve = std::strtoull(value, nullptr, 10);
        } else if (arg == "--string-size") {
            opt.string_size = std::strtoull(value, nullptr, 10);
        } else if (arg == "--threads") {
            opt.threads = static_cast<unsigned>(std::max(1, std::atoi(value)));
        } else if (arg == "--csv") {
            opt.csv = value;
        } else {
            return Usage();
        }
    }
    if (!opt.csv.empty()) {
        g_csv = std::fopen(opt.csv.c_str(), "w");
        if (g_csv == nullptr) {
            std::fprintf(stderr, "tolvarin_bench: cannot write %s\n", opt.csv.c_str());
            return 1;
        }
        CsvHeader();
    }

    std::vector<Input> inputs;
    if (opt.check) {
        // Small inputs only: every contender runs once, nothing is timed.
        for (const Shape& s : kShapes)
            for (std::size_t n : {std::size_t{16}, std::size_t{1000}, opt.size})
                inputs.push_back({std::string(s.name) + "-" + std::to_string(n), false, MakeShape(s, n)});
    } else if (opt.curve != 0) {
        if (g_contenders.empty())  // tolvarin against its floors and the literal versions
            g_contenders = {"tolvarin (host)", "tolvarin C++", "tolvarin C++ (prepared)", "literal", "histogram"};
        for (const Shape& s : kShapes) {
            if (!Wanted(opt.data, s.name)) continue;
            for (std::size_t n = 16; n <= opt.curve; n *= 4)
                inputs.push_back({std::string(s.name) + "-" + std::to_string(n), false, MakeShape(s, n)});
        }
    } else {
        if (!opt.corpus.empty()) {
            for (Input& in : ReadCorpus(opt.corpus))
                if (Wanted(opt.data, in.name)) inputs.push_back(std::move(in));
            if (inputs.empty() && opt.data.empty())
                std::fprintf(stderr, "tolvarin_bench: no corpus files in %s (bench/fetch-corpus fetches them)\n",
                             opt.corpus.c_str());
        }
        for (const Shape& s : kShapes)
            if (Wanted(opt.data, s.name)) inputs.push_back({s.name, false, MakeShape(s, opt.size)});
    }

    std::printf("tolvarin_bench: %s, variant %s; %d rounds, medians; speeds also relative to memcpy\n\n",
                Platform().c_str(), Variant().c_str(), opt.rounds);
    if (const char* asked = tolvarin::cpu::RequestedVariantName();
        asked != nullptr && Variant() != asked) {
        std::fprintf(stderr, "tolvarin_bench: TOLVARIN_CPU=%s cannot run here; measuring %s\n", asked,
                     Variant().c_str());
    }
    const bool only_scaling = opt.threads != 0 && !opt.check;
    Speeds generated, real;
    std::size_t files = 0;
    if (!only_scaling) {
        for (const Input& in : inputs) {
            if (opt.curve != 0 || !in.real) {
                RunInput(in, opt, generated);
            } else {
                RunInput(in, opt, real);
                ++files;
            }
        }
        if (!opt.check && files > 0) PrintGeoMeans(real, files);
    }
#if !defined(_WIN32)
    if (opt.threads != 0 || opt.check) {
        if (opt.check && opt.threads == 0) opt.threads = 2;
        RunScaling(inputs, opt);
    }
#endif
    if (g_csv != nullptr) std::fclose(g_csv);
    if (g_failures != 0) std::fprintf(stderr, "tolvarin_bench: %d checks FAILED\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

// The library from eight threads at once, as hosts use it: the C++ interface
// freely, its streaming forms too (it keeps no shared state), and the C functions as their contract
// says: one lock held around each run-length operation together with its
// copy-out, Huffman_CompressString outside the lock. Every thread checks its
// own results against ones made beforehand on one thread; one prepared
// Huffman unpacker is shared by all of them. Run under
// ThreadSanitizer by the tsan preset, and as an ordinary test everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "huffman/huffman_packer.hpp"
#include "huffman_test_util.hpp"
#include "oracle/huffman_oracle.hpp"
#include "oracle/rle_oracle.hpp"
#include "test_util.hpp"
#include "tolvarin.hpp"

namespace {

using test::Bytes;

constexpr int kThreads = 8;
constexpr int kRounds = 40;

// One thread's work: its data, a table, and the results made beforehand.
struct Work {
    Bytes data;
    Bytes compressed;
    Bytes damaged;  // a string the strict check refuses
    test::Table entries;
    Bytes pack_input;
    Bytes packed;
};

std::vector<Work> MakeWork() {
    std::mt19937 rng(77);
    std::vector<Work> all(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Work& w = all[static_cast<std::size_t>(t)];
        w.data = test::RandomRuns(rng, 2000 + static_cast<std::size_t>(t) * 700, 1 + t * 37, 0, 700);
        w.compressed = oracle::RleCompress(w.data);
        w.damaged = w.compressed;
        w.damaged.push_back(0x41);  // one plain literal more than DecodedLength
        w.entries = test::RandomPrefixTable(rng, 2 + static_cast<unsigned>(t) * 30, 9 + static_cast<unsigned>(t));
        w.pack_input = test::RandomString(rng, w.entries, 1500);
        w.packed.assign((tolvarin::huffman::PackedBitCount(w.entries.data(), w.pack_input) + 7) / 8, 0);
        oracle::HuffmanCompress(w.entries.data(), static_cast<std::int32_t>(w.pack_input.size()),
                                w.pack_input.data(), w.packed.data());
    }
    return all;
}

// Runs `body(thread)` on kThreads threads started together.
template <typename Body>
void OnEightThreads(Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    }
    for (auto& thread : threads) thread.join();
}

// The streaming forms, fed in pieces of 1000 bytes, against the results
// made beforehand.
bool Streamed(const Work& w, const tolvarin::HuffmanCodeTable& table) {
    const auto in_pieces = [](const Bytes& bytes, const auto& update) {
        for (std::size_t at = 0; at < bytes.size(); at += 1000) {
            update(std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(1000, bytes.size() - at)));
        }
    };
    Bytes out;
    const tolvarin::ByteSink sink = [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    };
    tolvarin::RleCounter counter;
    in_pieces(w.data, [&](auto piece) { counter.Update(piece); });
    tolvarin::RleStreamEncoder encoder(counter);
    in_pieces(w.data, [&](auto piece) { encoder.Update(piece, sink); });
    encoder.Finish(sink);
    bool ok = out == w.compressed;
    out.clear();
    auto decoder = tolvarin::RleStreamDecoder::Strict();
    in_pieces(w.compressed, [&](auto piece) { decoder.Update(piece, sink); });
    decoder.Finish(sink);
    ok = ok && out == w.data;
    out.clear();
    tolvarin::HuffmanStreamPacker packer(table);
    in_pieces(w.pack_input, [&](auto piece) { packer.Update(piece, sink); });
    packer.Finish(sink);
    ok = ok && out == w.packed;
    out.clear();
    tolvarin::HuffmanStreamUnpacker unpacker(table, w.pack_input.size());
    in_pieces(w.packed, [&](auto piece) { unpacker.Update(piece, sink); });
    unpacker.Finish(sink);
    return ok && out == w.pack_input;
}

TEST(Threads, CppInterfaceFromEightThreads) {
    const std::vector<Work> work = MakeWork();
    std::atomic<int> failures{0};
    OnEightThreads([&](int t) {
        const Work& w = work[static_cast<std::size_t>(t)];
        const auto table = tolvarin::HuffmanCodeTable::FromEntries(
            std::span<const HuffmanTreeCodeStruct, 256>(w.entries.data(), 256));
        for (int round = 0; round < kRounds; ++round) {
            bool ok = tolvarin::RleCompress(w.data) == w.compressed;
            ok = ok && tolvarin::RleDecompress(w.compressed) == w.data;
            ok = ok && tolvarin::RleDecompressStrict(w.compressed) == w.data;
            ok = ok && tolvarin::RleValidate(w.damaged).has_value();
            ok = ok && tolvarin::RleInspect(w.compressed).decoded == w.data.size();
            const Bytes packed = tolvarin::HuffmanPack(table, w.pack_input);
            ok = ok && packed == w.packed;
            ok = ok && tolvarin::HuffmanUnpack(table, packed, w.pack_input.size()) == w.pack_input;
            ok = ok && Streamed(w, table);
            if (!ok) failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// One prepared unpacker, made once, decodes every thread's strings of its
// table at once.
TEST(Threads, OnePreparedUnpackerForEightThreads) {
    const std::vector<Work> work = MakeWork();
    const Work& shared = work[kThreads - 1];
    const tolvarin::HuffmanUnpacker unpacker(
        tolvarin::HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, 256>(shared.entries.data(), 256)));
    std::atomic<int> failures{0};
    OnEightThreads([&](int t) {
        // Each thread its own part of the stream's symbols, from bit 0.
        const std::size_t count = shared.pack_input.size() * static_cast<std::size_t>(t + 1) / kThreads;
        const Bytes expected(shared.pack_input.begin(), shared.pack_input.begin() + static_cast<std::ptrdiff_t>(count));
        for (int round = 0; round < kRounds; ++round)
            if (unpacker.Unpack(shared.packed, count) != expected) failures.fetch_add(1);
    });
    EXPECT_EQ(failures.load(), 0);
}

TEST(Threads, CFunctionsUsedAsTheirContractSays) {
    const std::vector<Work> work = MakeWork();
    std::mutex result_buffer;  // the host's lock around each run-length operation and its copy-out
    std::atomic<int> failures{0};
    OnEightThreads([&](int t) {
        const Work& w = work[static_cast<std::size_t>(t)];
        for (int round = 0; round < kRounds; ++round) {
            Bytes compressed, decompressed;
            {
                std::lock_guard<std::mutex> lock(result_buffer);
                compressed = test::CompressThroughExports(w.data);
            }
            {
                std::lock_guard<std::mutex> lock(result_buffer);
                decompressed = test::DecompressThroughExports(w.compressed);
            }
            Bytes packed(w.packed.size(), 0);
            Huffman_CompressString(w.entries.data(), static_cast<std::int32_t>(w.pack_input.size()),
                                   w.pack_input.data(), 0, packed.data());
            if (compressed != w.compressed || decompressed != w.data || packed != w.packed) failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

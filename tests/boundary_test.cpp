// The C boundary: the result-buffer protocol, and what the run-length
// operations do with input that breaks the format or the heap.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "oracle/rle_oracle.hpp"
#include "platform.hpp"
#include "test_util.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Repeat;

constexpr std::uint8_t kUntouched = 0xCD;

// Copies the result buffer into a destination filled with kUntouched, of
// `room` bytes, so that what was not copied can be seen.
Bytes CopyOut(std::size_t room) {
    Bytes destination(room, kUntouched);
    EXPECT_EQ(GetCompressionByteString(0, destination.data()), 1);
    return destination;
}

void ExpectEmptyResultBuffer() {
    EXPECT_EQ(CopyOut(16), Repeat(kUntouched, 16)) << "the result buffer should be empty";
}

TEST(ResultBuffer, CopyIgnoresFirstArgumentAndRepeats) {
    const Bytes data = Cat({Repeat(0x41, 10), Hex("42 43")});
    const std::int32_t n = RLE_CompressString(static_cast<std::int32_t>(data.size()), data.data());
    Bytes first(n), second(n);
    EXPECT_EQ(GetCompressionByteString(INT32_MIN, first.data()), 1);
    EXPECT_EQ(GetCompressionByteString(12345, second.data()), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, Hex("0C 00 00 00 00 41 00 08 42 43"));
}

TEST(ResultBuffer, ShortResultAfterLongCopiesOnlyTheShort) {
    const Bytes long_data(5000, 0x33);
    RLE_CompressString(static_cast<std::int32_t>(long_data.size()), long_data.data());
    ASSERT_EQ(RLE_CompressString(0, nullptr), 5);
    EXPECT_EQ(CopyOut(12), Cat({Hex("00 00 00 00 00"), Repeat(kUntouched, 7)}));
}

TEST(ResultBuffer, ShortResultsAreCopiedExactly) {
    // Results of up to 32 bytes are copied by a few overlapping moves: every
    // byte must reach its own place, and none may be written after the
    // result. Distinct byte values show a byte out of place.
    for (unsigned n = 0; n <= 40; ++n) {
        const Bytes data = n != 0 ? test::Rising(0x10, 0x10 + n - 1) : Bytes{};
        const Bytes string = oracle::RleCompress(data);
        ASSERT_EQ(RLE_DecompressString(static_cast<std::int32_t>(string.size()), string.data()),
                  static_cast<std::int32_t>(n));
        EXPECT_EQ(CopyOut(n + 8), Cat({data, Repeat(kUntouched, 8)})) << n << " bytes";
    }
}

TEST(ResultBuffer, HuffmanPackingBetweenOperationAndCopyLeavesItAlone) {
    const Bytes data = Cat({Repeat(0x41, 300), Hex("42 43 44")});
    const std::int32_t n = RLE_CompressString(static_cast<std::int32_t>(data.size()), data.data());
    const Bytes expected = test::FetchResult(n);
    HuffmanTreeCodeStruct table[256] = {};
    table[0x41].CodeLength = 3;
    table[0x41].CodeArray[0] = 1;
    Bytes packed(113);
    Huffman_CompressString(table, static_cast<std::int32_t>(data.size()), data.data(), 0, packed.data());
    EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 3), Hex("92 49 24"));  // 1 0 0, 300 times
    EXPECT_EQ(CopyOut(static_cast<std::size_t>(n) + 2), Cat({expected, Repeat(kUntouched, 2)}));
}

// Inputs that the decoder refuses: result 0, an empty result buffer.
TEST(RleDecoderBadInput, RefusedStringsLeaveAnEmptyBuffer) {
    const struct {
        const char* name;
        std::int32_t length;  // passed as ByteStringLength
        Bytes string;
    } cases[] = {
        {"empty", 0, {}},
        {"four header bytes", 4, Hex("01 00 00 00")},
        {"negative length", -1, Hex("01 00 00 00 00 41")},
        {"most negative length", INT32_MIN, Hex("01 00 00 00 00 41")},
        {"negative DecodedLength", 6, Hex("FF FF FF FF 00 41")},
        {"five bytes, DecodedLength 1", 5, Hex("01 00 00 00 00")},
        {"six bytes, DecodedLength 2 GiB - 1", 6, Hex("FF FF FF 7F 00 41")},
        {"more than 254 per body byte", 7, Hex("FD 01 00 00 00 00 FD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fill the buffer first, so that leaving it stale would show.
        const Bytes filler(100, 0x77);
        RLE_CompressString(100, filler.data());
        EXPECT_EQ(RLE_DecompressString(c.length, c.string.data()), 0);
        ExpectEmptyResultBuffer();
    }
}

TEST(RleDecoderBadInput, MostPossibleOutputIsAccepted) {
    // 254 bytes per body byte is reachable (EscapeByte, count 0xFD at the start
    // of the body repeats header byte 4), so it is not refused.
    const Bytes string = Hex("FC 01 00 00 00 00 FD");
    ASSERT_EQ(RLE_DecompressString(7, string.data()), 508);
    EXPECT_EQ(test::FetchResult(508), Repeat(0x00, 508));
}

TEST(RleDecoderBadInput, OutputStopsAtDecodedLength) {
    // The body says 5 + 300 + 1 bytes; DecodedLength says 7.
    const Bytes string = Hex("07 00 00 00 00 41 42 43 44 00 FE 2B 45");
    EXPECT_EQ(RLE_DecompressString(static_cast<std::int32_t>(string.size()), string.data()), 7);
    EXPECT_EQ(CopyOut(9), Cat({Hex("41 42 43 44 44 44 44"), Repeat(kUntouched, 2)}));
}

TEST(RleDecoderBadInput, StringEndingInsideEscapeSequenceDecodesWhatWasRead) {
    const struct {
        const char* string;
        Bytes data;
    } cases[] = {
        {"06 00 00 00 00 41 00", Cat({{0x41}, Repeat(0, 5)})},
        {"00 02 00 00 00 41 00 FE", Cat({Repeat(0x41, 255), Repeat(0, 257)})},
        {"F0 03 00 00 00 41 00 FE FE", Cat({Repeat(0x41, 509), Repeat(0, 1008 - 509)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.string);
        EXPECT_EQ(test::DecompressThroughExports(Hex(c.string)), c.data);
    }
}

TEST(RleDecoderBadInput, ShortBodyLeavesZerosNotStaleBytes) {
    const Bytes filler(2000, 0xAA);
    RLE_CompressString(2000, filler.data());
    const Bytes string = Hex("F4 01 00 00 00 41 42");
    const std::int32_t n = RLE_DecompressString(static_cast<std::int32_t>(string.size()), string.data());
    ASSERT_EQ(n, 500);
    EXPECT_EQ(test::FetchResult(n), Cat({Hex("41 42"), Repeat(0, 498)}));
}

TEST(RleDecoderBadInput, BytesBeyondTheLengthAreNeverRead) {
    // The string goes on in memory with a repeat sequence that must not count.
    const Bytes memory = Hex("03 00 00 00 00 41 42 00 FD 43");
    ASSERT_EQ(RLE_DecompressString(7, memory.data()), 3);
    EXPECT_EQ(CopyOut(4), Cat({Hex("41 42 00"), Repeat(kUntouched, 1)}));
}

TEST(RleEncoderBadInput, NegativeLengthIsEmptyInput) {
    const std::uint8_t byte = 0x41;
    EXPECT_EQ(RLE_CompressString(-7, &byte), 5);
    EXPECT_EQ(CopyOut(6), Cat({Hex("00 00 00 00 00"), Repeat(kUntouched, 1)}));
}

// A heap that refuses to grow: the operation gives 0, the buffer is empty but
// keeps its block, and the next call works once the heap recovers. The heap
// records what it is asked for, which shows the result block's capacity rule:
// it grows by half again at least, and shrinks only for a result under a
// quarter of a block over 1 MiB.
struct RecordingHeap {
    static inline bool refuse = false;
    static inline std::size_t refuse_above = SIZE_MAX;
    static inline std::vector<std::size_t> requests;
    static void* Resize(void* block, std::size_t size) {
        requests.push_back(size);
        return refuse || size > refuse_above ? nullptr : std::realloc(block, size);
    }
};

class FailingHeap : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingHeap::refuse = false;
        RecordingHeap::refuse_above = SIZE_MAX;
        RecordingHeap::requests.clear();
        previous_ = tolvarin::platform::SetResizeFunction(&RecordingHeap::Resize);
    }
    void TearDown() override { tolvarin::platform::SetResizeFunction(previous_); }
    tolvarin::platform::ResizeFunction previous_ = nullptr;
};

// Compresses `size` - 5 zero bytes, whose bound, with no escaped literal
// possible, asks for exactly `size` bytes of result buffer; checks the result
// against the literal encoder.
void CompressNeeding(std::size_t size) {
    const Bytes zeros(size - 5, 0x00);
    const std::int32_t n = RLE_CompressString(static_cast<std::int32_t>(zeros.size()), zeros.data());
    ASSERT_TRUE(test::SameBytes(test::FetchResult(n), oracle::RleCompress(zeros)));
}

// Leaves the result block at exactly `size` bytes (64 <= size < 2 MiB or
// size > 96), whatever it was: a result of 8 MiB, then one of 64 bytes,
// which gives the block back down to 64, then one that grows it to `size`.
void SetResultBlockTo(std::size_t size) {
    CompressNeeding(std::size_t{8} << 20);
    CompressNeeding(64);
    if (size > 96) CompressNeeding(size);
    RecordingHeap::requests.clear();
}

TEST_F(FailingHeap, RefusedResizeGivesEmptyResultAndNextCallWorks) {
    const Bytes data = Repeat(0x41, 1000);
    const Bytes encoded = test::CompressThroughExports(data);
    // The block that the operations would have to grow.
    SetResultBlockTo(64);
    RecordingHeap::refuse = true;
    EXPECT_EQ(RLE_CompressString(1000, data.data()), 0);
    ExpectEmptyResultBuffer();
    EXPECT_EQ(RLE_DecompressString(static_cast<std::int32_t>(encoded.size()), encoded.data()), 0);
    ExpectEmptyResultBuffer();
    RecordingHeap::refuse = false;
    EXPECT_EQ(test::DecompressThroughExports(encoded), data);
}

TEST_F(FailingHeap, RepeatedOperationsAskTheHeapNothing) {
    std::mt19937 rng(5);
    const Bytes data = test::RandomRuns(rng, 300000, 200);
    const Bytes encoded = test::CompressThroughExports(data);
    ASSERT_EQ(test::DecompressThroughExports(encoded), data);
    RecordingHeap::requests.clear();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(test::CompressThroughExports(data), encoded);
        EXPECT_EQ(test::DecompressThroughExports(encoded), data);
        const Bytes half(data.begin(), data.begin() + 150000);
        EXPECT_EQ(test::DecompressThroughExports(test::CompressThroughExports(half)), half);
    }
    EXPECT_EQ(RecordingHeap::requests, std::vector<std::size_t>{});
}

TEST_F(FailingHeap, GrowingResultsGrowTheBlockGeometrically) {
    SetResultBlockTo(64);
    for (std::size_t size = 1000; size <= 100000; size += 250) CompressNeeding(size);
    const auto& asked = RecordingHeap::requests;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 1000u) << "half again of 64 is too little: the size needed";
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i], asked[i - 1] + asked[i - 1] / 2) << "request " << i;
    }
}

TEST_F(FailingHeap, OnlyAMuchSmallerResultGivesMemoryBack) {
    const struct {
        std::size_t block, result;
        bool gives_back;
    } cases[] = {
        {std::size_t{8} << 20, (std::size_t{2} << 20) - 1, true},  // under a quarter
        {std::size_t{8} << 20, std::size_t{2} << 20, false},        // a quarter
        {std::size_t{1} << 20, 1000, false},                        // a block of 1 MiB is kept
        {(std::size_t{1} << 20) + 1, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block << " then " << c.result);
        SetResultBlockTo(c.block);
        CompressNeeding(c.result);
        EXPECT_EQ(RecordingHeap::requests, c.gives_back ? std::vector<std::size_t>{c.result} : std::vector<std::size_t>{});
    }
}

TEST_F(FailingHeap, RefusedGrowthFallsBackToTheSizeNeeded) {
    SetResultBlockTo(64 * 1024);
    RecordingHeap::refuse_above = 80 * 1024;
    CompressNeeding(70 * 1024);
    EXPECT_EQ(RecordingHeap::requests, (std::vector<std::size_t>{96 * 1024, 70 * 1024}));
}

TEST_F(FailingHeap, RefusedShrinkKeepsTheResult) {
    SetResultBlockTo(std::size_t{4} << 20);
    RecordingHeap::refuse = true;
    const Bytes data = Cat({Repeat(0x41, 10), Hex("42 43")});
    EXPECT_EQ(test::CompressThroughExports(data), Hex("0C 00 00 00 00 41 00 08 42 43"));
    // The bound: 12 bytes, no escaped literal (0x00 does not occur), the header.
    EXPECT_EQ(RecordingHeap::requests, std::vector<std::size_t>{data.size() + 5});
    RecordingHeap::refuse = false;
    EXPECT_EQ(test::DecompressThroughExports(Hex("0C 00 00 00 00 41 00 08 42 43")), data);
}

TEST_F(FailingHeap, HeapIsNeverAskedForZeroBytes) {
    // Operations whose result is empty, each after a block large enough to be
    // given back, so that the heap is asked to shrink it.
    std::vector<std::size_t> asked;
    SetResultBlockTo(std::size_t{2} << 20);
    RLE_CompressString(0, nullptr);
    asked.insert(asked.end(), RecordingHeap::requests.begin(), RecordingHeap::requests.end());
    SetResultBlockTo(std::size_t{2} << 20);
    const Bytes empty = Hex("00 00 00 00 00");
    EXPECT_EQ(RLE_DecompressString(5, empty.data()), 0);
    ExpectEmptyResultBuffer();
    asked.insert(asked.end(), RecordingHeap::requests.begin(), RecordingHeap::requests.end());
    EXPECT_EQ(asked, (std::vector<std::size_t>{5, 1}));
}

#if defined(__linux__)
TEST(RleEncoderBadInput, BoundBeyond32BitsIsRefusedBeforeResizing) {
    // 2^31 - 1 zero bytes: the bound n + 0 + 5 does not fit. The pages are the
    // kernel's shared zero page, so this costs reading time, not memory.
    const std::size_t n = INT32_MAX;
    void* pages = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    EXPECT_EQ(RLE_CompressString(INT32_MAX, static_cast<const std::uint8_t*>(pages)), 0);
    ExpectEmptyResultBuffer();
    munmap(pages, n);
    EXPECT_EQ(test::CompressThroughExports({0x41}), Hex("01 00 00 00 00 41"));
}
#endif

}  // namespace

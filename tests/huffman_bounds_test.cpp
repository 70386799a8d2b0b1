// What the Huffman packer may touch: the host's table only up to the last
// element it uses, the output only up to the last byte of the stream, and bit
// positions past 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "huffman/huffman_packer.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "huffman_test_util.hpp"
#include "oracle/huffman_oracle.hpp"

namespace {

using test::Bits;
using test::Bytes;

TEST(HuffmanPackerBounds, TableMayEndAfterTheLastElementItUses) {
    // The table is cut right after element CodeLength - 1 of the entry of the
    // highest value in the string (after all 256 elements when longer), and
    // ends at an unreadable page.
    std::mt19937 rng(41);
    const struct {
        std::int32_t length;
        double odd_chance;
    } last_entries[] = {{1, 0}, {5, 0}, {64, 0}, {65, 0}, {256, 0}, {300, 0}, {7, 0.5}, {256, 0.5}, {-3, 0}, {0, 0}};
    for (const unsigned highest : {0x00u, 0x41u, 0xFFu}) {
        for (const auto& last : last_entries) {
            SCOPED_TRACE(testing::Message() << "highest " << highest << ", CodeLength " << last.length);
            test::Table table = test::RandomMalformedTable(rng, 0.05);
            table[highest] = test::RandomMalformedTable(rng, last.odd_chance)[0];
            table[highest].CodeLength = last.length;
            Bytes input(300);
            for (auto& b : input) b = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, highest)(rng));
            input[150] = static_cast<std::uint8_t>(highest);

            const std::size_t used = std::clamp(last.length, 0, 256);
            test::PageEndBuffer cut(sizeof(HuffmanTreeCodeStruct) * highest + 4 + used);
            cut.Fill(table.data(), cut.size());
            const auto* cut_table = reinterpret_cast<const HuffmanTreeCodeStruct*>(cut.data());

            const std::uint64_t bits = tolvarin::huffman::PackedBitCount(cut_table, input);
            ASSERT_EQ(bits, tolvarin::huffman::PackedBitCount(table.data(), input));
            Bytes literal((bits + 7) / 8), packed(literal.size());
            oracle::HuffmanCompress(table.data(), 300, input.data(), literal.data());
            test::ReportRecorder quiet;
            Huffman_CompressString(cut_table, 300, input.data(), 0, packed.data());
            ASSERT_EQ(packed, literal);
        }
    }
}

TEST(HuffmanPackerBounds, OutputIsTouchedOnlyUpToTheLastByteOfTheStream) {
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const test::Table table = round % 2 == 0 ? test::RandomPrefixTable(rng, 2 + round, 1 + round % 256)
                                                 : test::RandomMalformedTable(rng, 0.05);
        const Bytes input = test::RandomString(rng, table, round % 50, 20);
        const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
        const std::size_t size = static_cast<std::size_t>((bits + 7) / 8);
        const Bytes before = test::SparseBits(rng, size, 0.1);
        Bytes literal = before;
        oracle::HuffmanCompress(table.data(), static_cast<std::int32_t>(input.size()), input.data(), literal.data());
        test::PageEndBuffer out(size);
        out.Fill(before.data(), size);
        test::ReportRecorder quiet;
        Huffman_CompressString(table.data(), static_cast<std::int32_t>(input.size()), input.data(), 0, out.data());
        ASSERT_EQ(Bytes(out.data(), out.data() + size), literal);
    }
}

#if defined(__linux__)
// Guards the 64-bit bit counter: a stream of more than 2^32 bits, mostly 0,
// in pages that stay the kernel's zero page until written.
TEST(HuffmanLargeStream, MoreThan2To32BitsPackAndUnpack) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    constexpr std::uint8_t kShift = 'S', kZeros = 'Z', kMark = 'M';
    test::Table table = test::EmptyTable();
    test::SetCode(table, kShift, "1");
    test::SetCode(table, kZeros, Bits(256, 0));
    Bits mark(256, 0);
    mark[255] = 1;
    test::SetCode(table, kMark, mark);

    // One shift bit, then 256-bit codes past 2^32 bits; marks at the start,
    // astride bit 2^31 and bit 2^32, and at the end.
    const std::size_t codes = (std::size_t{1} << 24) + 3;
    Bytes input(codes + 1, kZeros);
    input[0] = kShift;
    const std::size_t marks[] = {1, 2, (std::size_t{1} << 23), (std::size_t{1} << 23) + 1, std::size_t{1} << 24, codes};
    std::map<std::uint64_t, std::uint8_t> expected{{0, 0x80}};
    for (const std::size_t m : marks) {
        input[m] = kMark;
        const std::uint64_t bit = 1 + 256 * std::uint64_t{m - 1} + 255;  // the mark's set bit, counted from 0
        expected[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
    const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
    ASSERT_EQ(bits, 1 + 256 * std::uint64_t{codes});
    ASSERT_GT(bits, std::uint64_t{1} << 32);

    const std::size_t size = static_cast<std::size_t>((bits + 7) / 8);
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto* packed = static_cast<std::uint8_t*>(pages);
    ASSERT_EQ(tolvarin::huffman::PackInto(table.data(), input, packed), bits);
    std::map<std::uint64_t, std::uint8_t> set;
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, packed + i, std::min<std::size_t>(8, size - i));
        if (word == 0) continue;
        for (std::size_t j = i; j < i + 8 && j < size; ++j)
            if (packed[j] != 0) set[j] = packed[j];
    }
    EXPECT_EQ(set, expected);

    const test::CodeList list = test::ListFromTable(table);
    Bytes out(input.size());
    const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), {packed, size}, out);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.bits, bits);
    EXPECT_TRUE(out == input);
    munmap(pages, size);
}
#endif

}  // namespace

// What the Huffman packer may touch: the host's table only up to the last
// element it uses, the output only up to the last byte of the stream, and bit
// positions past 32 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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
    // ends at an unreadable page. The table keeps its 4-byte alignment, so a
    // length that is not a multiple of 4 leaves up to 3 bytes after the cut.
    std::mt19937 rng(41);
    const struct {
        std::int32_t length;
        double odd_chance;
    } last_entries[] = {{4, 0}, {12, 0}, {64, 0}, {256, 0}, {300, 0}, {8, 0.5}, {256, 0.5},
                        {1, 0}, {65, 0}, {-3, 0}, {0, 0},   {20, 0},  {3, 0}};
    // Short strings are packed code by code, longer ones through the table;
    // long ones of many values look ahead for the values to come.
    for (const std::size_t size : {std::size_t{20}, std::size_t{300}, std::size_t{3000}}) {
        for (const unsigned highest : {0x00u, 0x41u, 0xFFu}) {
            for (const auto& last : last_entries) {
                SCOPED_TRACE(testing::Message()
                             << "size " << size << ", highest " << highest << ", CodeLength " << last.length);
                test::Table table = test::RandomMalformedTable(rng, 0.05);
                table[highest] = test::RandomMalformedTable(rng, last.odd_chance)[0];
                table[highest].CodeLength = last.length;
                Bytes input(size);
                for (auto& b : input)
                    b = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, highest)(rng));
                input[size / 2] = static_cast<std::uint8_t>(highest);

                const std::size_t used = (std::clamp(last.length, 0, 256) + 3) / 4 * 4;
                test::PageEndBuffer cut(sizeof(HuffmanTreeCodeStruct) * highest + 4 + used);
                cut.Fill(table.data(), cut.size());
                const auto* cut_table = reinterpret_cast<const HuffmanTreeCodeStruct*>(cut.data());

                const std::uint64_t bits = tolvarin::huffman::PackedBitCount(cut_table, input);
                ASSERT_EQ(bits, tolvarin::huffman::PackedBitCount(table.data(), input));
                const auto n = static_cast<std::int32_t>(size);
                Bytes literal((bits + 7) / 8), packed(literal.size());
                oracle::HuffmanCompress(table.data(), n, input.data(), literal.data());
                test::ReportRecorder quiet;
                Huffman_CompressString(cut_table, n, input.data(), 0, packed.data());
                ASSERT_EQ(packed, literal);
            }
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

// A stream held until it is known to fit the room given stays in the
// packer's chunk, then goes on in the held space that the caller lends, if
// it lends any: none, an empty span, one byte too few, or enough (ending at
// an unreadable page). Whatever the space, the stream is the one PackOver
// stores, with the bytes after it untouched; a room one byte short (or far
// short, smaller than the chunk) leaves the whole buffer as it was. The
// space is asked for at most once, and only by streams that outgrow the chunk.
TEST(HuffmanPackerBounds, HeldStreamFitsOrLeavesTheBufferAlone) {
    enum class Lends { kNothing, kEmpty, kTooFew, kEnough };
    struct Lender {
        Lends lends;
        int asks = 0;
        std::unique_ptr<test::PageEndBuffer> block;
        static std::span<std::uint8_t> Get(void* context, std::size_t bytes) noexcept {
            auto& lender = *static_cast<Lender*>(context);
            ++lender.asks;
            if (lender.lends == Lends::kEmpty) return {};
            const std::size_t given = lender.lends == Lends::kTooFew ? bytes - 1 : bytes;
            lender.block = std::make_unique<test::PageEndBuffer>(given);
            return {lender.block->data(), given};
        }
    };
    constexpr std::uint8_t kUntouched = 0xA5;
    std::mt19937 rng(44);
    for (const unsigned longest : {8u, 19u, 256u}) {
        const test::Table table = test::RandomPrefixTable(rng, 200, longest);
        for (const std::size_t size : {128u, 1000u, 5000u, 60000u}) {
            const Bytes input = test::RandomString(rng, table, size);
            const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
            const auto stream = static_cast<std::size_t>((bits + 7) / 8);
            Bytes packed(stream);
            tolvarin::huffman::PackOver(table.data(), input, packed.data());
            for (const Lends lends : {Lends::kNothing, Lends::kEmpty, Lends::kTooFew, Lends::kEnough}) {
                for (const std::size_t room : {stream / 8, stream - 1, stream, stream + 100}) {
                    SCOPED_TRACE(testing::Message() << "longest " << longest << ", size " << size << ", lends "
                                                    << static_cast<int>(lends) << ", room " << room << " of " << stream);
                    Lender lender{lends, 0, nullptr};
                    tolvarin::huffman::HeldSpace space;
                    if (lends != Lends::kNothing) space = {&Lender::Get, &lender};
                    Bytes out(room, kUntouched);
                    ASSERT_EQ(tolvarin::huffman::PackOverIfFits(table.data(), input, out.data(), room, space), bits);
                    EXPECT_LE(lender.asks, stream > 4096 ? 1 : 0);
                    if (room < stream) {
                        EXPECT_EQ(out, Bytes(room, kUntouched));
                    } else {
                        EXPECT_EQ(out, test::Cat({packed, test::Repeat(kUntouched, room - stream)}));
                    }
                }
            }
        }
    }
}

#if defined(__linux__)
// A page of the output into which no set bit falls is neither read nor
// written, whichever way its zero bits are packed: by fast codes, by codes
// of 256 elements, by the zeros of a CodeLength above 256, or at the end of
// a string short enough to be packed apart and then put into place.
TEST(HuffmanPackerBounds, BytesWithoutSetBitsAreNotTouched) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    test::Table table = test::EmptyTable();
    test::SetCode(table, 'A', "1");
    test::SetCode(table, 'O', "0");
    test::SetCode(table, 'Z', Bits(256, 0));
    test::SetCode(table, 'T', "1", static_cast<std::int32_t>(8 * page + 1));
    const struct {
        const char* name;
        Bytes middle;  // the codes of the zeros from the protected page on
        std::size_t ones_before, zero_bits, ones_after;
    } cases[] = {
        {"one-bit zeros", Bytes(8 * page, 'O'), 40, 8 * page, 16},
        {"zeros of 256 elements", Bytes(8 * page / 256, 'Z'), 40, 8 * page, 16},
        {"zeros past the stored elements", Bytes{'T'}, 39, 8 * page, 16},
        {"a short string ending in zeros", Bytes(16, 'O'), 8, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input(c.ones_before, 'A');
        input.insert(input.end(), c.middle.begin(), c.middle.end());
        input.insert(input.end(), c.ones_after, 'A');
        const std::size_t lead = (c.ones_before + 7) / 8;  // bytes of ones before the protected page
        const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
        ASSERT_EQ(bits, 8 * lead + c.zero_bits + c.ones_after);
        void* base = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        auto* pages = static_cast<std::uint8_t*>(base);
        ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
        std::uint8_t* out = pages + page - lead;
        Huffman_CompressString(table.data(), static_cast<std::int32_t>(input.size()), input.data(), 0, out);
        EXPECT_EQ(Bytes(out, out + lead), Bytes(lead, 0xFF));
        EXPECT_EQ(Bytes(out + lead + page, out + lead + page + c.ones_after / 8), Bytes(c.ones_after / 8, 0xFF));
        munmap(base, 3 * page);
    }
}

// Zeroed pages that cost no memory until written.
class ZeroPages {
public:
    explicit ZeroPages(std::size_t size) : size_(size) {
        void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
    }
    ~ZeroPages() {
        if (data_ != nullptr) munmap(data_, size_);
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    std::uint8_t* data() const { return data_; }

    // The bytes that are not 0, by offset.
    std::map<std::uint64_t, std::uint8_t> SetBytes() const {
        std::map<std::uint64_t, std::uint8_t> set;
        for (std::size_t i = 0; i < size_; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, data_ + i, std::min<std::size_t>(8, size_ - i));
            if (word == 0) continue;
            for (std::size_t j = i; j < i + 8 && j < size_; ++j)
                if (data_[j] != 0) set[j] = data_[j];
        }
        return set;
    }

private:
    std::size_t size_;
    std::uint8_t* data_;
};

constexpr std::uint64_t k2To31 = std::uint64_t{1} << 31;
constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;

// Guards the 64-bit bit counter of the packer: a stream of more than 2^32
// bits, mostly 0, with codes astride bit 2^31 and bit 2^32.
TEST(HuffmanLargeStream, PackerCountsBitsIn64Bits) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    // S: one set bit. T: a set bit, then 2^20 - 1 zeros (a CodeLength above
    // 256). Z: 256 zeros. M: 255 zeros and a set bit.
    constexpr std::uint8_t kS = 'S', kT = 'T', kZ = 'Z', kM = 'M';
    constexpr std::uint64_t kTBits = std::uint64_t{1} << 20;
    test::Table table = test::EmptyTable();
    test::SetCode(table, kS, "1");
    test::SetCode(table, kT, "1", static_cast<std::int32_t>(kTBits));
    test::SetCode(table, kZ, Bits(256, 0));
    Bits mark(256, 0);
    mark[255] = 1;
    test::SetCode(table, kM, mark);

    Bytes input;
    std::uint64_t pos = 0;
    std::map<std::uint64_t, std::uint8_t> expected;
    auto append = [&](std::uint8_t v) {
        const std::uint64_t set_bit = v == kM ? pos + 255 : pos;
        if (v != kZ) expected[set_bit / 8] |= static_cast<std::uint8_t>(0x80u >> (set_bit % 8));
        pos += v == kS ? 1 : v == kT ? kTBits : 256;
        input.push_back(v);
    };
    auto fill_to = [&](std::uint64_t target) {
        while (pos + kTBits <= target) append(kT);
        while (pos + 256 <= target) append(kZ);
        while (pos < target) append(kS);
    };
    append(kS);
    for (const std::uint64_t boundary : {k2To31, k2To32}) {
        fill_to(boundary - 255);  // the next mark's set bit is the boundary bit
        append(kM);
        append(kM);
    }
    fill_to(k2To32 + 5000);
    append(kM);

    const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
    ASSERT_EQ(bits, pos);
    const std::size_t size = static_cast<std::size_t>((bits + 7) / 8);
    const ZeroPages packed(size);
    ASSERT_NE(packed.data(), nullptr);
    ASSERT_EQ(tolvarin::huffman::PackInto(table.data(), input, packed.data()), bits);
    EXPECT_EQ(packed.SetBytes(), expected);
}

// Guards the 64-bit bit counter of the unpacker: one bit, then 2^24 + 3 codes
// of 256 bits, with marked codes astride bit 2^31 and bit 2^32.
TEST(HuffmanLargeStream, UnpackerCountsBitsIn64Bits) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "needs a 64-bit address space";
    Bits mark(256, 0);
    mark[255] = 1;
    const test::CodeList list =
        test::ListOf({test::MakeRecord('S', "1"), test::MakeRecord('Z', Bits(256, 0)), test::MakeRecord('M', mark)});
    const std::size_t codes = (std::size_t{1} << 24) + 3;
    const std::uint64_t bits = 1 + 256 * std::uint64_t{codes};
    const std::size_t size = static_cast<std::size_t>((bits + 7) / 8);
    const ZeroPages packed(size);
    ASSERT_NE(packed.data(), nullptr);

    Bytes expected(codes + 1, 'Z');
    expected[0] = 'S';
    packed.data()[0] = 0x80;
    for (const std::size_t m :
         {std::size_t{1}, std::size_t{1} << 23, (std::size_t{1} << 23) + 1, std::size_t{1} << 24, codes}) {
        expected[m] = 'M';
        const std::uint64_t set_bit = 1 + 256 * std::uint64_t{m - 1} + 255;
        packed.data()[set_bit / 8] |= static_cast<std::uint8_t>(0x80u >> (set_bit % 8));
    }
    Bytes out(expected.size());
    const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), {packed.data(), size}, out);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.bits, bits);
    EXPECT_TRUE(out == expected);
}
#endif

}  // namespace

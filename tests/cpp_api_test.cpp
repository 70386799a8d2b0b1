// The C++ interface: the same bytes as the C exports, the caller-sized forms
// refusing short outputs without writing, the strict decoder's errors, calls
// from many threads at once, and the code table type's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "oracle/rle_oracle.hpp"
#include "test_util.hpp"
#include "tolvarin.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Repeat;

constexpr std::uint8_t kUntouched = 0xCD;

TEST(CppRle, SameBytesAsTheCExports) {
    std::mt19937 rng(5);
    for (int round = 0; round < 100; ++round) {
        const Bytes data = test::RandomRuns(rng, rng() % 2000, 1 + rng() % 256);
        const Bytes string = tolvarin::RleCompress(data);
        ASSERT_EQ(string, test::CompressThroughExports(data));
        ASSERT_EQ(tolvarin::RleDecompress(string), data);
        ASSERT_EQ(tolvarin::RleDecompressStrict(string), data);
    }
}

TEST(CppRle, LenientDecodingMatchesTheCExportOnMalformedStrings) {
    const char* strings[] = {
        "", "01 00 00", "FF FF FF FF 00 41", "FD 01 00 00 00 00 FD", "FF FF FF 7F 00 41",
        "06 00 00 00 00 41 00", "07 00 00 00 00 41 42 43 44 00 FE 2B 45", "F4 01 00 00 00 41 42",
        "03 00 00 00 09 09 02", "05 00 00 00 07 41 07 FF 07 02",
    };
    for (const char* s : strings) {
        SCOPED_TRACE(s);
        const Bytes string = Hex(s);
        const Bytes expected = test::DecompressThroughExports(string);
        EXPECT_EQ(tolvarin::RleDecompress(string), expected);
        Bytes out(expected.size() + 3, kUntouched);
        ASSERT_EQ(tolvarin::RleDecompressInto(string, out), expected.size());
        EXPECT_EQ(out, Cat({expected, Repeat(kUntouched, 3)}));
    }
}

TEST(CppRle, ShortOutputIsRefusedAndLeftUntouched) {
    const Bytes data = Cat({Repeat(0x41, 100), test::Rising(0, 255)});
    const Bytes string = tolvarin::RleCompress(data);

    Bytes small(string.size() - 1, kUntouched);
    EXPECT_THROW(tolvarin::RleCompressInto(data, small), std::length_error);
    EXPECT_EQ(small, Repeat(kUntouched, small.size()));

    Bytes room(tolvarin::RleCompressBound(data.size()), kUntouched);
    ASSERT_EQ(tolvarin::RleCompressInto(data, room), string.size());
    EXPECT_TRUE(std::equal(string.begin(), string.end(), room.begin()));

    Bytes short_out(data.size() - 1, kUntouched);
    EXPECT_THROW(tolvarin::RleDecompressInto(string, short_out), std::length_error);
    EXPECT_THROW(tolvarin::RleDecompressStrictInto(string, short_out), std::length_error);
    EXPECT_EQ(short_out, Repeat(kUntouched, short_out.size()));
}

TEST(CppRle, CompressBoundCoversTheWorstCase) {
    // Every value equally often: the escape byte occurs size / 256 times.
    Bytes data;
    for (int k = 0; k < 7; ++k) data = Cat({data, test::Rising(0, 255)});
    EXPECT_EQ(tolvarin::RleCompress(data).size(), tolvarin::RleCompressBound(data.size()));
}

TEST(CppRle, StrictDecodingThrowsTheFirstFault) {
    const Bytes string = Hex("08 00 00 00 00 41 42 00 FE");
    try {
        tolvarin::RleDecompressStrict(string);
        FAIL() << "no error";
    } catch (const tolvarin::RleError& e) {
        EXPECT_EQ(e.kind(), tolvarin::RleFaultKind::kTruncatedEscapeSequence);
        EXPECT_EQ(e.offset(), 7u);
        EXPECT_STREQ(e.what(), "truncated escape sequence at offset 7");
    }
    Bytes out(8, kUntouched);
    EXPECT_THROW(tolvarin::RleDecompressStrictInto(string, out), tolvarin::RleError);
    EXPECT_EQ(out, Repeat(kUntouched, 8));

    const auto fault = tolvarin::RleValidate(Hex("05 00 00 00 00 41 42"));
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, tolvarin::RleFaultKind::kTooShort);
    EXPECT_EQ(fault->message, "body ends at offset 7 after 2 of DecodedLength 5 bytes");
    EXPECT_FALSE(tolvarin::RleValidate(Hex("00 00 00 00 00")).has_value());
}

TEST(CppRle, InspectReportsHeaderAndFault) {
    const auto s = tolvarin::RleInspect(Hex("2C 01 00 00 00 41 00 FE 2B 41"));
    ASSERT_TRUE(s.header.has_value());
    EXPECT_EQ(s.header->decoded_length, 300u);
    EXPECT_EQ(s.longest_run, 300u);
    EXPECT_FALSE(s.fault.has_value());
    const auto bad = tolvarin::RleInspect(Hex("2C 01 00 00 00 41 00 FE"));
    ASSERT_TRUE(bad.fault.has_value());
    EXPECT_EQ(bad.fault->message, "truncated escape sequence at offset 6");
    EXPECT_FALSE(tolvarin::RleInspect(Hex("2C 01")).header.has_value());
}

TEST(CppRle, ThreadsShareNothing) {
    // Each thread round-trips its own data many times; shared state would mix
    // results between threads.
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 200; ++round) {
                const Bytes data = test::RandomRuns(rng, 1 + rng() % 3000, 2 + t * 30);
                const Bytes string = tolvarin::RleCompress(data);
                if (string != oracle::RleCompress(data) || tolvarin::RleDecompressStrict(string) != data) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(CppCodeTable, SetCodeChecksElementsAndLength) {
    tolvarin::HuffmanCodeTable table;
    table.SetCode(0x41, Bytes{0, 1, 1});
    EXPECT_EQ(Bytes(table.Code(0x41).begin(), table.Code(0x41).end()), (Bytes{0, 1, 1}));
    EXPECT_THROW(table.SetCode(0x41, Bytes{0, 2}), std::invalid_argument);
    EXPECT_THROW(table.SetCode(0x41, Bytes(257, 0)), std::invalid_argument);
    EXPECT_EQ(table.Code(0x41).size(), 3u) << "a refused code changes nothing";
    table.SetCode(0x41, Bytes(256, 1));
    EXPECT_EQ(table.Entries()[0x41].CodeLength, 256);
    table.SetCode(0x41, Bytes{1});
    EXPECT_EQ(table.Entries()[0x41].CodeArray[1], 0) << "elements past the code are cleared";
    table.ClearCode(0x41);
    EXPECT_FALSE(table.HasCode(0x41));
    EXPECT_TRUE(table == tolvarin::HuffmanCodeTable());
}

TEST(CppCodeTable, FromEntriesNamesTheBadEntry) {
    std::vector<HuffmanTreeCodeStruct> entries(256);
    std::memset(entries.data(), 0, entries.size() * sizeof entries[0]);
    entries[0x42].CodeLength = 2;
    entries[0x42].CodeArray[0] = 1;
    entries[0x43].CodeLength = -5;  // no code
    entries[0x43].CodeArray[0] = 7;
    const auto table = tolvarin::HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, 256>(entries));
    EXPECT_EQ(table.Code(0x42).size(), 2u);
    EXPECT_FALSE(table.HasCode(0x43));
    EXPECT_EQ(table.Entries()[0x43].CodeArray[0], 0);

    const struct {
        std::int32_t length;
        std::int8_t element;
        const char* message;
    } cases[] = {
        {257, 0, "entry 0x80: CodeLength 257 is above 256"},
        {3, 20, "entry 0x80: code element 2 is 0x14, not 0 or 1"},
        {3, -1, "entry 0x80: code element 2 is 0xFF, not 0 or 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto bad = entries;
        bad[0x80].CodeLength = c.length;
        bad[0x80].CodeArray[2] = c.element;
        try {
            tolvarin::HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, 256>(bad));
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace

// The C++ interface: the same bytes as the C exports, the caller-sized forms
// refusing short outputs without writing, the strict decoder's errors, calls
// from many threads at once, the code table type's checks, and Huffman
// unpacking that reports where a stream goes wrong.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "huffman_test_util.hpp"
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

// Data whose worst-case bound passes the length limit while its string is
// far shorter: compressed, whole and well formed, with the real length.
// Anonymous zero pages hold the data, so only the touched page costs memory.
// (The tool's tests take the other end, 2^31 - 1 bytes.)
TEST(CppRle, DataNearTheLengthLimitIsCompressed) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "2 GiB of data and its string do not fit a 32-bit address space";
    for (const std::size_t size : {std::size_t{2147483643}}) {
        SCOPED_TRACE(size);
        ASSERT_GT(tolvarin::RleCompressBound(size), tolvarin::kRleMaxLength);
        void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        const std::span<std::uint8_t> data(static_cast<std::uint8_t*>(pages), size);
        data[size / 2] = 0x41;
        const Bytes string = tolvarin::RleCompress(data);
        ::munmap(pages, size);
        const tolvarin::RleSummary summary = tolvarin::RleInspect(string);
        EXPECT_FALSE(summary.fault) << summary.fault->message;
        ASSERT_TRUE(summary.header);
        EXPECT_EQ(summary.header->decoded_length, size);
        EXPECT_EQ(summary.decoded, size);
        EXPECT_EQ(summary.longest_run, size - size / 2 - 1);
        EXPECT_LT(string.size(), size / 200);
    }
}

TEST(CppRle, StrictDecodingThrowsTheFirstFault) {
    const Bytes string = Hex("08 00 00 00 00 41 42 00 FE");
    const auto error = test::ExpectError<tolvarin::RleError>([&] { tolvarin::RleDecompressStrict(string); },
                                                             "truncated escape sequence at offset 7");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), tolvarin::RleFaultKind::kTruncatedEscapeSequence);
    EXPECT_EQ(error->offset(), 7u);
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
        test::ExpectError<std::invalid_argument>(
            [&] { tolvarin::HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, 256>(bad)); },
            c.message);
    }
}

tolvarin::HuffmanCodeTable TableOf(const test::Table& entries) {
    return tolvarin::HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, 256>(entries));
}

// "41=01 42=110" -> a table with those codes.
tolvarin::HuffmanCodeTable Codes(const std::string& text) {
    tolvarin::HuffmanCodeTable table;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        Bytes code;
        for (const char c : item.substr(3)) code.push_back(static_cast<std::uint8_t>(c - '0'));
        table.SetCode(static_cast<std::uint8_t>(std::stoul(item.substr(0, 2), nullptr, 16)), code);
    }
    return table;
}

TEST(CppHuffman, PacksAsTheCExportAndUnpacksBack) {
    std::mt19937 rng(41);
    for (int round = 0; round < 200; ++round) {
        const test::Table entries = test::RandomPrefixTable(rng, 2 + rng() % 255, 1 + rng() % 40 + 7);
        const Bytes data = test::RandomString(rng, entries, rng() % 3000);
        const auto table = TableOf(entries);
        const Bytes packed = tolvarin::HuffmanPack(table, data);
        const std::uint64_t bits = tolvarin::HuffmanPackedBits(table, data);
        ASSERT_EQ(packed.size(), (bits + 7) / 8);
        Bytes from_c(packed.size(), 0);
        Huffman_CompressString(entries.data(), static_cast<std::int32_t>(data.size()), data.data(), 0, from_c.data());
        ASSERT_EQ(packed, from_c);
        Bytes back(data.size());
        ASSERT_EQ(tolvarin::HuffmanUnpackInto(table, packed, back), bits);
        ASSERT_EQ(back, data);
    }
}

TEST(CppHuffman, WorkedExampleAndCallerSizedOutput) {
    const auto table = Codes("41=01 42=110 43=111");
    EXPECT_EQ(tolvarin::HuffmanPack(table, Hex("41 42 41 43")), Hex("73 C0"));
    EXPECT_EQ(tolvarin::HuffmanUnpack(table, Hex("73 C0"), 4), Hex("41 42 41 43"));
    // The first value with a code has a code of one bit: the symbols that
    // start with it are taken before any tables are built.
    const auto leading = Codes("41=1 42=00 43=01");
    EXPECT_EQ(tolvarin::HuffmanPack(leading, Hex("41 41 41 42 41 43 41")), Hex("E5 80"));
    EXPECT_EQ(tolvarin::HuffmanUnpack(leading, Hex("E5 80"), 7), Hex("41 41 41 42 41 43 41"));

    Bytes out(3, 0xFF);  // old bits are cleared, the byte after the stream is kept
    EXPECT_EQ(tolvarin::HuffmanPackInto(table, Hex("41 42 41 43"), out), 10u);
    EXPECT_EQ(out, Hex("73 C0 FF"));
    Bytes small(1, kUntouched);
    EXPECT_THROW(tolvarin::HuffmanPackInto(table, Hex("41 42 41 43"), small), std::length_error);
    EXPECT_EQ(small, Bytes{kUntouched});
}

// Packing into the caller's buffer, whose size decides the path: room for
// the longest code at every byte needs no count first (for long strings);
// less, a pack into the packer's own chunk, and from 2048 bytes, with a
// buffer of up to 4 MiB, then into held space of the buffer's size, with no
// count at all (under 2048 bytes, a stream that outgrows the chunk is
// counted); a larger buffer a count
// of as much of the string as shows that the rest fits - all of it for a
// buffer of the stream's size, part of it for one between that and the
// bound - and one byte too few throws and leaves the buffer as it was.
// Codes of one length (there the bound is the stream), codes of many
// lengths, and codes of 200 bits and more, whose streams outgrow the
// packer's own chunk before it knows whether they fit, and at 150000 bytes
// need buffers of more than 4 MiB.
TEST(CppHuffman, PacksIntoBuffersOfEverySize) {
    std::mt19937 rng(42);
    test::Table one_length = test::EmptyTable(), long_codes = test::EmptyTable();
    for (unsigned v = 0; v < 256; ++v) {
        test::Bits code(8);
        for (unsigned k = 0; k < 8; ++k) code[k] = static_cast<std::int8_t>((v >> (7 - k)) & 1);
        test::SetCode(one_length, static_cast<std::uint8_t>(v), code);
        test::Bits long_code(200 + v % 57);
        for (auto& element : long_code) element = static_cast<std::int8_t>(rng() & 1);
        test::SetCode(long_codes, static_cast<std::uint8_t>(v), long_code);
    }
    for (const test::Table& entries : {one_length, test::RandomPrefixTable(rng, 200, 19), long_codes}) {
        const auto table = TableOf(entries);
        for (const std::size_t size : {5u, 127u, 128u, 1000u, 1024u, 2047u, 2048u, 5000u, 100000u, 150000u}) {
            const Bytes data = test::RandomString(rng, entries, size);
            const Bytes packed = tolvarin::HuffmanPack(table, data);
            const std::uint64_t bits = tolvarin::HuffmanPackedBits(table, data);
            ASSERT_EQ(packed.size(), (bits + 7) / 8);
            const auto longest = std::max_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                                     return a.CodeLength < b.CodeLength;
                                 })->CodeLength;
            const std::size_t bound = (size * static_cast<std::size_t>(longest) + 7) / 8;
            for (const std::size_t room : {packed.size() - 1, packed.size(), packed.size() + 1,
                                           (packed.size() + bound) / 2, bound - 1, bound, bound + 9}) {
                SCOPED_TRACE(testing::Message() << "size " << size << ", room " << room << " of " << packed.size());
                Bytes out(room, kUntouched);
                if (room < packed.size()) {
                    EXPECT_THROW(tolvarin::HuffmanPackInto(table, data, out), std::length_error);
                    EXPECT_EQ(out, Bytes(room, kUntouched));
                    continue;
                }
                EXPECT_EQ(tolvarin::HuffmanPackInto(table, data, out), bits);
                EXPECT_EQ(out, Cat({packed, Repeat(kUntouched, room - packed.size())}));
            }
        }
    }
}

TEST(CppHuffman, UnpackingReportsWhereTheStreamGoesWrong) {
    const struct {
        const char* name;
        tolvarin::HuffmanCodeTable table;
        Bytes packed;
        std::size_t count;
        tolvarin::HuffmanFaultKind kind;
        std::uint64_t symbol, bit;
        const char* message;
    } cases[] = {
        {"stream ends inside a symbol", Codes("41=01 42=110 43=111"), Hex("73 C0"), 5,
         tolvarin::HuffmanFaultKind::kStreamEndsEarly, 4, 10, "packed stream ends after 4 of 5 symbols (bit 10 of 16)"},
        {"empty stream", Codes("41=0"), {}, 1, tolvarin::HuffmanFaultKind::kStreamEndsEarly, 0, 0, nullptr},
        {"no code for 11", Codes("41=0 42=10"), Cat({Hex("58"), Repeat(0, 32)}), 3,
         tolvarin::HuffmanFaultKind::kNoCodeMatches, 2, 3, "no code matches the bits of symbol 2 at bit 3"},
        {"no match, then the stream ends", Codes("41=0 42=10"), Cat({Hex("58"), Repeat(0, 32)}), 10,
         tolvarin::HuffmanFaultKind::kNoCodeMatches, 2, 3, nullptr},
        {"no codes at all", tolvarin::HuffmanCodeTable(), Repeat(0, 40), 1, tolvarin::HuffmanFaultKind::kNoCodeMatches,
         0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            test::ExpectError<tolvarin::HuffmanError>([&] { tolvarin::HuffmanUnpack(c.table, c.packed, c.count); },
                                                      c.message);
        if (!error) continue;
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->fault().symbol, c.symbol);
        EXPECT_EQ(error->fault().bit, c.bit);
    }
}

// What one unpacking call gives: the bits it returns, or the fault it
// throws and the symbols before it.
struct Unpacked {
    std::uint64_t bits = 0;
    std::optional<tolvarin::HuffmanFault> fault;
    Bytes out;
};

template <typename Call>
Unpacked UnpackedBy(std::size_t count, const Call& call) {
    Unpacked u;
    u.out.assign(count, kUntouched);
    try {
        u.bits = call(std::span<std::uint8_t>(u.out));
    } catch (const tolvarin::HuffmanError& e) {
        u.fault = e.fault();
        u.out.resize(static_cast<std::size_t>(e.fault().symbol));
    }
    return u;
}

// A prepared unpacker holds the largest tables whatever the output's size;
// the one-shot call picks them by the output's size (none, 9 or 12 bits);
// both take a leading one-bit code of a short output without tables. Both
// give the same symbols, bits and faults: on whole streams, streams cut
// short, streams with a patch of bits that no code starts (a no-match where
// the code leaves patterns unused) and outputs longer than the stream holds.
// One prepared unpacker serves every string of its table.
TEST(CppHuffman, PreparedUnpackerGivesTheOneShotResults) {
    std::mt19937 rng(43);
    std::vector<test::Table> tables;
    for (const char* codes : {"41=0 42=10", "41=1 42=00 43=01", "41=01 42=110 43=111", ""}) {
        const auto table = Codes(codes);
        tables.emplace_back(table.Entries().begin(), table.Entries().end());
    }
    for (int k = 0; k < 6; ++k) tables.push_back(test::RandomPrefixTable(rng, 2 + rng() % 255, 3 + rng() % 12));
    for (const test::Table& entries : tables) {
        const auto table = TableOf(entries);
        const tolvarin::HuffmanUnpacker prepared(table);
        const bool any_code = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.CodeLength > 0; });
        for (const std::size_t size : {0u, 1u, 40u, 64u, 65u, 300u, 2100u, 5000u, 9000u}) {
            const Bytes data = any_code ? test::RandomString(rng, entries, size) : Bytes{};
            const Bytes packed = tolvarin::HuffmanPack(table, data);
            Bytes patched = Cat({packed, Repeat(0, 40)});
            for (std::size_t at = packed.size() / 2; at < std::min(patched.size(), packed.size() / 2 + 33); ++at)
                patched[at] = 0xFF;
            const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 3));
            for (const Bytes* stream : {&packed, &cut, static_cast<const Bytes*>(&patched)}) {
                for (const std::size_t count : {data.size(), data.size() + 1}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << ", stream " << stream->size() << " bytes, count "
                                                    << count);
                    const Unpacked once = UnpackedBy(
                        count, [&](std::span<std::uint8_t> out) { return tolvarin::HuffmanUnpackInto(table, *stream, out); });
                    const Unpacked again =
                        UnpackedBy(count, [&](std::span<std::uint8_t> out) { return prepared.UnpackInto(*stream, out); });
                    ASSERT_EQ(again.fault.has_value(), once.fault.has_value());
                    if (once.fault) {
                        EXPECT_EQ(again.fault->kind, once.fault->kind);
                        EXPECT_EQ(again.fault->symbol, once.fault->symbol);
                        EXPECT_EQ(again.fault->bit, once.fault->bit);
                        EXPECT_EQ(again.fault->message, once.fault->message);
                    } else {
                        EXPECT_EQ(again.bits, once.bits);
                    }
                    ASSERT_EQ(again.out, once.out);
                    if (stream == &packed && count == data.size()) {
                        ASSERT_FALSE(once.fault.has_value());
                        ASSERT_EQ(once.out, data);
                        EXPECT_EQ(prepared.Unpack(*stream, count), data);
                    }
                }
            }
        }
    }
}

TEST(CppHuffman, NoMatchFoundWhenEveryValueHasACode) {
    // 256 codes of 9 bits starting with 0: a stream bit 1 where a symbol
    // starts matches nothing, and no value is left to mark such a position.
    tolvarin::HuffmanCodeTable table;
    for (unsigned v = 0; v < 256; ++v) {
        Bytes code(9, 0);
        for (int k = 0; k < 8; ++k) code[static_cast<std::size_t>(1 + k)] = (v >> (7 - k)) & 1;
        table.SetCode(static_cast<std::uint8_t>(v), code);
    }
    const Bytes data = Hex("00 41 FF");
    Bytes packed = tolvarin::HuffmanPack(table, data);
    EXPECT_EQ(tolvarin::HuffmanUnpack(table, packed, 3), data);
    packed.resize(4 + 32, 0);
    packed[3] |= 0x10;  // the first bit of symbol 3, at bit 27
    const auto error = test::ExpectError<tolvarin::HuffmanError>([&] { tolvarin::HuffmanUnpack(table, packed, 4); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), tolvarin::HuffmanFaultKind::kNoCodeMatches);
    EXPECT_EQ(error->fault().symbol, 3u);
    EXPECT_EQ(error->fault().bit, 27u);
}

}  // namespace

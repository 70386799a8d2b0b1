// The fast Huffman packer and unpacker against the slow literal versions in
// oracle/, on generated tables, lists and strings: prefix-free codes of every
// longest length up to 256, and tables and lists that break every rule
// (lists that are not prefix-free, duplicates, negative, zero and oversized
// lengths, elements other than 0 and 1), with bits already set in the output.
#include "oracle/huffman_oracle.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "huffman/huffman_packer.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "huffman_test_util.hpp"

namespace {

using test::Bits;
using test::Bytes;

constexpr unsigned kLongestLengths[] = {1,  2,  3,  7,  8,   9,   12,  13,  16,  31,  32,
                                        33, 63, 64, 65, 100, 127, 128, 129, 192, 255, 256};

std::uint64_t PackedBytes(std::uint64_t bits) { return (bits + 7) / 8; }

// Packs `input` over `before` (the stream's bytes plus guard bytes) with the
// fast packer and the oracle, and checks that both leave the same buffer and
// the same number of reports.
void ExpectPackMatchesOracle(const test::Table& table, const Bytes& input, const Bytes& before) {
    Bytes literal = before;
    const int failed_checks =
        oracle::HuffmanCompress(table.data(), static_cast<std::int32_t>(input.size()), input.data(), literal.data());
    Bytes packed = before;
    std::size_t reports = 0;
    {
        test::ReportRecorder recorder;
        Huffman_CompressString(table.data(), static_cast<std::int32_t>(input.size()), input.data(), 0, packed.data());
        reports = test::ReportRecorder::reports().size();
    }
    ASSERT_TRUE(test::SameBytes(packed, literal)) << "input " << test::ToHex(input);
    ASSERT_EQ(reports, static_cast<std::size_t>(failed_checks));
    // Stored over whatever the buffer held: the stream of a cleared buffer,
    // and the bytes after it untouched.
    const auto bytes = static_cast<std::size_t>(PackedBytes(tolvarin::huffman::PackedBitCount(table.data(), input)));
    Bytes cleared(before.size());
    oracle::HuffmanCompress(table.data(), static_cast<std::int32_t>(input.size()), input.data(), cleared.data());
    std::copy(before.begin() + static_cast<std::ptrdiff_t>(bytes), before.end(),
              cleared.begin() + static_cast<std::ptrdiff_t>(bytes));
    Bytes over = before;
    {
        test::ReportRecorder recorder;
        tolvarin::huffman::PackOver(table.data(), input, over.data());
    }
    ASSERT_EQ(over, cleared) << "input " << test::ToHex(input);
}

TEST(HuffmanPackerOracle, PrefixCodesOfEveryLongestLength) {
    std::mt19937 rng(31);
    for (const unsigned longest : kLongestLengths) {
        for (const unsigned symbols : {2u, 5u, 40u, 256u}) {
            const test::Table table = test::RandomPrefixTable(rng, symbols, longest);
            for (const std::size_t size : {0u, 1u, 3u, 8u, 24u, 25u, 64u, 127u, 128u, 700u}) {
                SCOPED_TRACE(testing::Message()
                             << "longest " << longest << ", symbols " << symbols << ", size " << size);
                const Bytes input = test::RandomString(rng, table, size, size % 2 == 0 ? 5 : 0);
                const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
                // Pre-set bits everywhere, in the stream and in the guard bytes after it.
                ExpectPackMatchesOracle(table, input, test::SparseBits(rng, PackedBytes(bits) + 16, 0.1));
                Bytes cleared(PackedBytes(bits));
                ASSERT_EQ(tolvarin::huffman::PackInto(table.data(), input, cleared.data()), bits);
            }
        }
    }
}

// Strings long enough to fill the packer's chunk many times, with many
// short codes and a few long ones: groups of codes are then tried larger
// than the longest code allows, and some are too long for one flush.
TEST(HuffmanPackerOracle, LongStringsOfMostlyShortCodes) {
    std::mt19937 rng(33);
    for (const unsigned longest : {20u, 31u, 56u, 100u}) {
        for (const unsigned symbols : {40u, 256u}) {
            SCOPED_TRACE(testing::Message() << "longest " << longest << ", symbols " << symbols);
            const test::Table table = test::RandomPrefixTable(rng, symbols, longest);
            const Bytes input = test::RandomString(rng, table, 40000);
            const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
            ExpectPackMatchesOracle(table, input, test::SparseBits(rng, PackedBytes(bits) + 16, 0.1));
        }
    }
}

// Short strings made of runs of one value: the codes of a run are joined
// into pieces of 2^k copies, so runs of every length up to the longest short
// string, of codes of every length class, between other codes or at the end
// of the string (where a run is found a word at a time, its last word is the
// one that ends the string).
TEST(HuffmanPackerOracle, RunsOfOneValueInShortStrings) {
    std::mt19937 rng(34);
    const struct {
        const char* name;
        Bits code;
        test::Length length;
    } codes[] = {
        {"1 bit, set", Bits{1}, std::nullopt},
        {"1 bit, clear", Bits{0}, std::nullopt},
        {"3 bits", test::Elements("1 0 1"), std::nullopt},
        {"8 bits", test::Elements("0 1 1 0 1 0 0 1"), std::nullopt},
        {"13 bits", Bits(13, 1), std::nullopt},
        {"25 bits", test::Elements("1 0 0 1 1 0 1 0 1 1 1 0 0 0 1 0 1 1 0 1 0 0 1 1 1"), std::nullopt},
        {"56 bits", Bits(56, 1), std::nullopt},
        {"57 bits", Bits(57, 1), std::nullopt},
        {"zeros past the elements", Bits{1}, 300},
        {"no code", Bits{}, 0},
        {"an element of 3", test::Elements("1 3 0"), std::nullopt},
    };
    for (const auto& c : codes) {
        test::Table table = test::EmptyTable();
        test::SetCode(table, 'r', c.code, c.length);
        test::SetCode(table, 'a', "1 1 0");
        test::SetCode(table, 'b', "0 1");
        for (const std::size_t run : {2u, 3u, 7u, 8u, 9u, 16u, 23u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", run " << run);
            for (const std::size_t before : {0u, 1u, 5u}) {
                for (const bool last : {false, true}) {
                    Bytes input(before, 'a');
                    input.insert(input.end(), run, 'r');
                    if (!last) input.push_back('b');
                    input.resize(std::min<std::size_t>(input.size(), 127));
                    const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
                    ExpectPackMatchesOracle(table, input, test::SparseBits(rng, PackedBytes(bits) + 16, 0.1));
                }
            }
        }
    }
}

TEST(HuffmanPackerOracle, MalformedTablesAndPresetBits) {
    std::mt19937 rng(32);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const test::Table table = test::RandomMalformedTable(rng, round % 3 == 0 ? 0.0 : round % 3 == 1 ? 0.01 : 0.2);
        Bytes input(std::uniform_int_distribution<std::size_t>(0, 400)(rng));
        const unsigned alphabet = 1 + round % 256;
        for (auto& b : input)
            b = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, alphabet - 1)(rng));
        const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
        ExpectPackMatchesOracle(table, input,
                                test::SparseBits(rng, PackedBytes(bits) + 16, round % 2 == 0 ? 0.0 : 0.2));
    }
}

// Strings that meet many values in their first bytes, long enough that the
// packer looks ahead for the values to come: codes of every kind among them
// (lengths of 0 and below and above 256, elements other than 0 and 1, fast
// codes), and values first met only near the end, after the look ahead.
TEST(HuffmanPackerOracle, ManyValuesMetEarlyAndSomeLate) {
    std::mt19937 rng(36);
    const struct {
        unsigned early;  // values 0 to early - 1 at random, then the late ones
        std::size_t size;
        double odd_chance;
    } cases[] = {
        {250, 800, 0.0}, {250, 3000, 0.02}, {250, 20000, 0.2}, {40, 5000, 0.01}, {120, 1500, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "early " << c.early << ", size " << c.size << ", odd " << c.odd_chance);
        for (const bool prefix : {false, true}) {
            const test::Table table =
                prefix ? test::RandomPrefixTable(rng, 256, 12) : test::RandomMalformedTable(rng, c.odd_chance);
            Bytes input(c.size);
            for (auto& b : input)
                b = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, c.early - 1)(rng));
            for (std::size_t i = c.size - 40; i < c.size; i += 5) {
                input[i] = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(c.early, 255)(rng));
            }
            const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
            ExpectPackMatchesOracle(table, input, test::SparseBits(rng, PackedBytes(bits) + 16, prefix ? 0.0 : 0.1));
        }
    }
}

// T counted through the lengths of the whole table, as the C++ interface
// counts it: against the sum of the lengths byte by byte, for every longest
// length (every number of bit planes, and 256, which a byte cannot hold), on
// strings that end inside a vector, at the end of a piece of counts and just
// past it, and runs of one value long enough to fill each byte's tally.
TEST(HuffmanPackerOracle, BitCountsThroughTheLengthsOfWholeTables) {
    std::mt19937 rng(35);
    for (const unsigned longest : kLongestLengths) {
        for (const unsigned symbols : {2u, 256u}) {
            const test::Table table = test::RandomPrefixTable(rng, symbols, longest);
            const auto lengths = tolvarin::huffman::LengthsOf(table.data());
            ASSERT_EQ(lengths.longest, longest);
            const auto longest_value = static_cast<std::uint8_t>(
                std::max_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.CodeLength < b.CodeLength; }) -
                table.begin());
            for (const std::size_t size : {0u, 31u, 32u, 33u, 1000u, 8160u, 8161u, 8192u + 17u, 40000u}) {
                SCOPED_TRACE(testing::Message()
                             << "longest " << longest << ", symbols " << symbols << ", size " << size);
                for (const bool run : {false, true}) {
                    Bytes input = test::RandomString(rng, table, size, 5);
                    if (run && size != 0) std::fill(input.begin(), input.end() - 1, longest_value);
                    std::uint64_t literal = 0;
                    for (const std::uint8_t b : input) literal += static_cast<std::uint64_t>(std::max(table[b].CodeLength, 0));
                    ASSERT_EQ(tolvarin::huffman::PackedBitCount(lengths, input), literal);
                    ASSERT_EQ(tolvarin::huffman::PackedBitCount(table.data(), input), literal);
                }
            }
        }
    }
}

TEST(HuffmanRoundTrip, PrefixCodesDecodeToTheirInput) {
    std::mt19937 rng(33);
    for (const unsigned longest : kLongestLengths) {
        for (const unsigned symbols : {2u, 17u, 256u}) {
            SCOPED_TRACE(testing::Message() << "longest " << longest << ", symbols " << symbols);
            const test::Table table = test::RandomPrefixTable(rng, symbols, longest);
            const Bytes input = test::RandomString(rng, table, 3000);
            const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
            Bytes packed(PackedBytes(bits));
            Huffman_CompressString(table.data(), static_cast<std::int32_t>(input.size()), input.data(), 0,
                                   packed.data());
            // The list order does not matter for prefix-free codes.
            test::CodeList list = test::ListFromTable(table);
            std::shuffle(list.begin(), list.end(), rng);
            Bytes out(input.size());
            ASSERT_EQ(tolvarin::huffman::Unpack(test::Span(list), packed.data(), out), bits);
            ASSERT_EQ(out, input);
            Bytes bounded(input.size());
            const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), packed, bounded);
            ASSERT_TRUE(result.complete);
            ASSERT_EQ(result.bits, bits);
            ASSERT_EQ(bounded, input);
            // The literal scan agrees on a prefix of it.
            Bytes literal(200);
            oracle::HuffmanDecompress(list.data(), packed.data(), 200, literal.data());
            ASSERT_EQ(literal, Bytes(input.begin(), input.begin() + 200));
        }
    }
}

// A list of records for the unpacker in one of several styles, from short
// overlapping codes to long and malformed ones.
test::CodeList RandomList(std::mt19937& rng, int style) {
    std::uniform_int_distribution<int> percent(0, 99);
    auto random_length = [&](int max) { return std::uniform_int_distribution<int>(1, max)(rng); };
    test::CodeList list;
    if (style == 0) {
        // Prefix-free, then spoilt a little: duplicates and shortened codes.
        list = test::ListFromTable(test::RandomPrefixTable(rng, 2 + percent(rng) * 254 / 100, 1 + percent(rng) % 40));
        for (auto& record : list) {
            if (record.CodeLength > 1 && percent(rng) < 5) record.CodeLength -= 1;
        }
        std::shuffle(list.begin(), list.end(), rng);
    } else if (style == 4) {
        // Codes of one length, as incompressible data gets them: 8 bits for
        // each byte value, its own or another's, or shorter and longer ones;
        // every pattern or all but a few.
        static const int kLengths[] = {1, 3, 4, 8, 8, 8, 12};
        const int length = kLengths[percent(rng) % 7];
        const bool every = percent(rng) < 60;
        std::vector<std::uint8_t> symbols(256);
        std::iota(symbols.begin(), symbols.end(), std::uint8_t{0});
        if (percent(rng) < 50) std::shuffle(symbols.begin(), symbols.end(), rng);
        for (unsigned r = 0; r < 256; ++r) {
            const unsigned pattern =
                length == 12 ? std::uniform_int_distribution<unsigned>(0, 4095)(rng) : r;
            if (pattern >= (1u << length) || (!every && percent(rng) < 3)) {
                list.push_back(test::MakeRecord(0, Bits{}, 0));
                continue;
            }
            Bits code(static_cast<std::size_t>(length));
            for (int k = 0; k < length; ++k) code[static_cast<std::size_t>(k)] = (pattern >> (length - 1 - k)) & 1;
            list.push_back(test::MakeRecord(symbols[r], code));
        }
        if (percent(rng) < 50) std::shuffle(list.begin(), list.end(), rng);
    } else {
        const int count = 1 + (style == 1 ? percent(rng) % 8 : percent(rng) * 255 / 99);
        const bool negatives = percent(rng) < 15;
        for (int r = 0; r < count; ++r) {
            const int kind = percent(rng);
            test::Record record{};
            record.Symbol = static_cast<std::uint8_t>(percent(rng) * 256 / 100);
            for (auto& e : record.CodeArray) e = static_cast<std::int8_t>(percent(rng) % 2);
            if (kind < 5)
                record.CodeLength = 0;
            else if (kind < 8 && negatives)
                record.CodeLength = -random_length(1000);
            else if (kind < 11)
                record.CodeLength = percent(rng) < 50 ? 257 + percent(rng) : INT32_MAX;
            else if (kind < 20)
                record.CodeLength = 256 - percent(rng) % 4;
            else
                record.CodeLength = random_length(style == 1 ? 4 : style == 2 ? 14 : 40);
            if (percent(rng) < 8 && record.CodeLength > 0) {
                static const std::int8_t kOdd[] = {2, 3, -1, 20};
                record.CodeArray[percent(rng) % std::min(record.CodeLength, 256)] = kOdd[percent(rng) % 4];
            }
            if (!list.empty() && percent(rng) < 10) {
                // The code of an earlier record under another symbol.
                const test::Record& earlier = list[percent(rng) % list.size()];
                record.CodeLength = earlier.CodeLength;
                std::copy(std::begin(earlier.CodeArray), std::end(earlier.CodeArray), record.CodeArray);
            }
            list.push_back(record);
        }
        while (list.size() < 256) list.push_back(test::MakeRecord(0, Bits{}, 0));
        std::shuffle(list.begin(), list.end(), rng);
    }
    return list;
}

// A stream made mostly of codes from `list`, with random bits between some of
// them, so that long codes match too; random bytes after it.
Bytes RandomStream(std::mt19937& rng, const test::CodeList& list, std::size_t codes, std::size_t size) {
    std::uniform_int_distribution<int> percent(0, 99);
    std::vector<std::int8_t> bits;
    for (std::size_t c = 0; c < codes; ++c) {
        const test::Record& record = list[percent(rng) * 256 / 100];
        if (record.CodeLength > 0 && record.CodeLength <= 256 && percent(rng) < 80) {
            for (std::int32_t j = 0; j < record.CodeLength; ++j) bits.push_back(record.CodeArray[j] == 1 ? 1 : 0);
        } else {
            for (int j = percent(rng) % 5; j >= 0; --j) bits.push_back(static_cast<std::int8_t>(percent(rng) % 2));
        }
    }
    Bytes stream(std::max(size, (bits.size() + 7) / 8));
    for (auto& b : stream) b = static_cast<std::uint8_t>(percent(rng) * 256 / 100);
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
        stream[i / 8] = static_cast<std::uint8_t>(bits[i] != 0 ? stream[i / 8] | mask : stream[i / 8] & ~mask);
    }
    return stream;
}

// Unpacks with the fast code, the six-argument form and the bounded form, the
// stream ending at an unreadable page right after the last byte that the
// literal scan reads, and checks each against the scan.
TEST(HuffmanUnpackerOracle, ArbitraryListsMatchTheScanAndReadNoFurther) {
    std::mt19937 rng(34);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const test::CodeList list = RandomList(rng, round % 5);
        const std::size_t count = std::uniform_int_distribution<std::size_t>(1, round % 4 == 3 ? 40 : 150)(rng);
        const Bytes stream = RandomStream(rng, list, count, 32 * count + 8);
        const Bytes before = test::SparseBits(rng, count, 0.5);

        Bytes literal = before;
        const auto trace =
            oracle::HuffmanDecompress(list.data(), stream.data(), static_cast<std::int32_t>(count), literal.data());
        const std::uint64_t bits = trace.bits_after.back();
        const std::size_t read = static_cast<std::size_t>(trace.last_byte_read + 1);

        test::PageEndBuffer exact(read);
        exact.Fill(stream.data(), read);
        Bytes out = before;
        ASSERT_EQ(tolvarin::huffman::Unpack(test::Span(list), exact.data(), out), bits);
        ASSERT_EQ(out, literal);
        out = before;
        tolvarin::huffman::Huffman_DecompressString(list.data(), 0, exact.data(), 0, static_cast<std::int32_t>(count),
                                                    out.data());
        ASSERT_EQ(out, literal);

        // Bounded, with the stream cut at several places: the positions whose
        // bits all lie within it are done, the rest keep their bytes; the
        // first position done without a match is reported, and with kStop
        // decoding ends there. A second piece decodes on from any position's
        // first bit.
        const tolvarin::huffman::Unpacker unpacker(test::Span(list));
        for (const std::size_t cut : {read, read - read / 2, read - read / 7, std::size_t{0}}) {
            SCOPED_TRACE(cut);
            test::PageEndBuffer part(cut);
            part.Fill(stream.data(), cut);
            std::size_t done = 0;
            while (done < count && trace.bits_after[done] <= 8 * cut) ++done;
            std::size_t unmatched = 0;
            while (unmatched < done && trace.matched[unmatched]) ++unmatched;
            auto bit_before = [&](std::size_t i) { return i == 0 ? 0 : trace.bits_after[i - 1]; };
            for (const auto rule : {tolvarin::huffman::OnNoMatch::kSkip, tolvarin::huffman::OnNoMatch::kStop}) {
                SCOPED_TRACE(static_cast<int>(rule));
                const std::size_t stop = rule == tolvarin::huffman::OnNoMatch::kStop ? unmatched : done;
                out = before;
                const auto result = rule == tolvarin::huffman::OnNoMatch::kSkip
                                        ? tolvarin::huffman::UnpackBounded(test::Span(list), {part.data(), cut}, out)
                                        : unpacker.UnpackBounded({part.data(), cut}, out, 0, rule);
                ASSERT_EQ(result.symbols, stop);
                ASSERT_EQ(result.complete, stop == count);
                ASSERT_EQ(result.bits, bit_before(stop));
                ASSERT_EQ(result.unmatched, unmatched < done ? unmatched : tolvarin::huffman::kNoPosition);
                if (unmatched < done) {
                    ASSERT_EQ(result.unmatched_bit, bit_before(unmatched));
                }
                for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], i < stop ? literal[i] : before[i]) << i;
            }
            const std::size_t from = done / 3;
            out = before;
            const auto rest = unpacker.UnpackBounded({part.data(), cut}, std::span(out).subspan(from), bit_before(from));
            ASSERT_EQ(rest.symbols, done - from);
            ASSERT_EQ(rest.bits, bit_before(done));
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(out[i], i >= from && i < done ? literal[i] : before[i]) << i;
        }
    }
}

// Streams long enough for the tables that resolve several symbols per
// look-up, decoded with and without them, whole and bounded.
TEST(HuffmanUnpackerOracle, LongStreamsMatchTheScan) {
    std::mt19937 rng(35);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const test::CodeList list = RandomList(rng, round % 5 == 3 ? 0 : round % 5);
        // Streams long enough for the two smallest sizes of the multi-symbol
        // table (SkewedStreamsMatchTheScan has all of them).
        static const std::size_t kCounts[] = {2100, 4500, 9000};
        const std::size_t count = kCounts[round % 3] + round;
        const Bytes stream = RandomStream(rng, list, count, 0);
        Bytes padded = stream;
        padded.resize(stream.size() + 32 * count, 0);
        const Bytes before = test::SparseBits(rng, count, 0.5);

        Bytes literal = before;
        const auto trace =
            oracle::HuffmanDecompress(list.data(), padded.data(), static_cast<std::int32_t>(count), literal.data());
        const std::size_t read = static_cast<std::size_t>(trace.last_byte_read + 1);
        test::PageEndBuffer exact(read);
        exact.Fill(padded.data(), read);

        Bytes out = before;
        ASSERT_EQ(tolvarin::huffman::Unpack(test::Span(list), exact.data(), out), trace.bits_after.back());
        ASSERT_EQ(out, literal);
        out = before;
        const tolvarin::huffman::Unpacker single(test::Span(list), 0);
        ASSERT_EQ(single.Unpack(exact.data(), out), trace.bits_after.back());
        ASSERT_EQ(out, literal);
        out = before;
        const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), {exact.data(), read}, out);
        ASSERT_TRUE(result.complete);
        ASSERT_EQ(out, literal);
        std::size_t unmatched = 0;
        while (unmatched < count && trace.matched[unmatched]) ++unmatched;
        ASSERT_EQ(result.unmatched, unmatched < count ? unmatched : tolvarin::huffman::kNoPosition);
    }
}

// Codes of one length, so that symbols lie at fixed places and are taken a
// word's worth at a time: every length a word holds many of, decoding from
// a bit in the middle of a byte (up to its last), with or without a pattern
// that no code matches. The output ends at an unreadable page, so that no
// position past the last is written.
TEST(HuffmanUnpackerOracle, FixedLengthStreamsMatchTheScan) {
    struct Case {
        unsigned length;
        bool missing;  // one pattern has no code
        unsigned first_bit;
        std::size_t count;
    };
    const Case cases[] = {
        {1, false, 7, 1000}, {2, false, 5, 999}, {3, true, 1, 700},
        {5, false, 3, 1001}, {6, true, 7, 1200}, {7, false, 6, 900},
    };
    std::mt19937 rng(37);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        test::CodeList list(256, test::MakeRecord(0, Bits{}, 0));
        const unsigned patterns = 1u << c.length;
        for (unsigned v = c.missing ? 1 : 0; v < patterns; ++v) {
            Bits code(c.length);
            for (unsigned k = 0; k < c.length; ++k) code[k] = (v >> (c.length - 1 - k)) & 1;
            list[(v * 37 + 11) % 256] = test::MakeRecord(static_cast<std::uint8_t>(v * 5 + 1), code);
        }
        Bytes stream(c.count * 40);
        for (auto& b : stream) b = static_cast<std::uint8_t>(rng());
        // The same bits from c.first_bit on.
        Bytes shifted(stream.size() + 1, static_cast<std::uint8_t>(rng()));
        for (std::size_t i = 0; i < 8 * stream.size(); ++i) {
            const std::size_t to = i + c.first_bit;
            const auto mask = static_cast<std::uint8_t>(0x80u >> (to % 8));
            const bool bit = (stream[i / 8] >> (7 - i % 8)) & 1;
            shifted[to / 8] = static_cast<std::uint8_t>(bit ? shifted[to / 8] | mask : shifted[to / 8] & ~mask);
        }
        const Bytes before = test::SparseBits(rng, c.count, 0.5);
        Bytes literal = before;
        const auto trace =
            oracle::HuffmanDecompress(list.data(), stream.data(), static_cast<std::int32_t>(c.count), literal.data());

        // The stream ends right after the byte of the last bit that the scan
        // reads (where every pattern has a code, the last bit of the last
        // symbol), at an unreadable page.
        const std::size_t read = c.missing ? (c.first_bit + 8 * trace.last_byte_read + 7) / 8 + 1
                                           : (c.first_bit + trace.bits_after.back() + 7) / 8;
        test::PageEndBuffer in(read);
        in.Fill(shifted.data(), read);
        test::PageEndBuffer out(c.count);
        out.Fill(before.data(), c.count);
        const tolvarin::huffman::Unpacker unpacker(test::Span(list));
        const auto result = unpacker.UnpackBounded({in.data(), read}, {out.data(), c.count}, c.first_bit);
        ASSERT_TRUE(result.complete);
        ASSERT_EQ(result.bits, c.first_bit + trace.bits_after.back());
        ASSERT_EQ(Bytes(out.data(), out.data() + c.count), literal);
    }
}

// One very frequent short code, as skewed data gets (zeros in a sparse
// file): look-ups resolve up to six symbols, and the table's rows hold entries
// that are full already, which the next longer row must not extend. Streams
// of each table size; the last code list has codes past the table's 12 bits.
TEST(HuffmanUnpackerOracle, SkewedStreamsMatchTheScan) {
    struct Case {
        std::vector<unsigned> lengths;  // sorted, prefix-free
        std::size_t count;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 7}, 2100},
        {{1, 2, 3, 4, 5, 6, 7, 7}, 34000},
        {{2, 2, 2, 3, 4, 5, 6, 6}, 4300},
        {{1, 3, 3, 3, 4, 5, 6, 7, 8, 8}, 8500},
        {{1, 2, 4, 4, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14}, 17000},
    };
    std::mt19937 rng(36);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<Bits> codes = test::CanonicalCodes(c.lengths);
        test::CodeList list(256, test::MakeRecord(0, Bits{}, 0));
        for (std::size_t k = 0; k < codes.size(); ++k) list[40 + k] = test::MakeRecord(static_cast<std::uint8_t>(k), codes[k]);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<std::int8_t> bits;
        for (std::size_t s = 0; s < c.count; ++s) {
            const Bits& code = codes[percent(rng) < 75 ? 0 : std::uniform_int_distribution<std::size_t>(1, codes.size() - 1)(rng)];
            bits.insert(bits.end(), code.begin(), code.end());
        }
        const Bytes stream = test::StreamOf(bits);
        const Bytes before = test::SparseBits(rng, c.count, 0.5);

        Bytes literal = before;
        const auto trace =
            oracle::HuffmanDecompress(list.data(), stream.data(), static_cast<std::int32_t>(c.count), literal.data());
        ASSERT_EQ(trace.bits_after.back(), bits.size());
        test::PageEndBuffer exact(stream.size());
        exact.Fill(stream.data(), stream.size());
        Bytes out = before;
        ASSERT_EQ(tolvarin::huffman::Unpack(test::Span(list), exact.data(), out), bits.size());
        ASSERT_EQ(out, literal);
        out = before;
        const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), {exact.data(), stream.size()}, out);
        ASSERT_TRUE(result.complete);
        ASSERT_EQ(result.bits, bits.size());
        ASSERT_EQ(out, literal);
    }
}

// Codes of three bits or more, for outputs of the sizes whose one-shot
// tables resolve up to three symbols per look-up: prefix-free lists and lists
// with a code behind a shorter one, a code behind an earlier one of its
// length, an element other than 0 or 1, and codes past the table's 12 bits;
// streams with bits that no code matches. Decoded whole, bounded (also cut
// short) and with the prepared tables, each against the scan.
TEST(HuffmanUnpackerOracle, CodesOfThreeBitsOrMoreMatchTheScan) {
    struct Case {
        std::vector<unsigned> lengths;  // sorted, prefix-free
        bool spoilt;
        std::size_t count;
    };
    const Case cases[] = {
        {{3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14}, true, 800},
        {{3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14}, false, 2559},
        {{3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14}, false, 2560},
        {{3, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14}, true, 4100},
        {{3, 4, 4, 4, 5, 5, 6, 6, 6, 7}, true, 12287},  // some patterns have no code
        {{4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6}, false, 9000},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, true, 3000},
    };
    std::mt19937 rng(38);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<Bits> codes = test::CanonicalCodes(c.lengths);
        test::CodeList list(256, test::MakeRecord(0, Bits{}, 0));
        for (std::size_t k = 0; k < codes.size(); ++k)
            list[20 + 3 * k] = test::MakeRecord(static_cast<std::uint8_t>(k + 1), codes[k]);
        if (c.spoilt) {
            Bits longer = codes[0];
            longer.insert(longer.end(), {0, 1});
            list[5] = test::MakeRecord(200, longer);               // behind codes[0], which is shorter
            list[21] = test::MakeRecord(201, codes[1]);            // behind codes[1], earlier in the list
            list[23 + 3 * 2] = test::MakeRecord(202, codes[3]);    // before codes[3]: it wins
            Bits odd = codes[2];
            odd[1] = 2;
            list[2] = test::MakeRecord(203, odd);                  // never matches
        }
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<std::int8_t> bits;
        for (std::size_t s = 0; s < c.count; ++s) {
            const int kind = percent(rng);
            if (kind < 2) {
                for (int j = percent(rng) % 6; j >= 0; --j) bits.push_back(static_cast<std::int8_t>(percent(rng) % 2));
                continue;
            }
            const std::size_t k = kind < 70 ? std::uniform_int_distribution<std::size_t>(0, 2)(rng)
                                            : std::uniform_int_distribution<std::size_t>(0, codes.size() - 1)(rng);
            bits.insert(bits.end(), codes[k].begin(), codes[k].end());
        }
        // Room for what positions out of step with the codes may read, up
        // to 256 bits each.
        bits.resize(bits.size() + 256 * c.count, 0);
        const Bytes stream = test::StreamOf(bits);
        const Bytes before = test::SparseBits(rng, c.count, 0.5);

        Bytes literal = before;
        const auto trace =
            oracle::HuffmanDecompress(list.data(), stream.data(), static_cast<std::int32_t>(c.count), literal.data());
        const std::size_t read = static_cast<std::size_t>(trace.last_byte_read + 1);
        const tolvarin::huffman::Unpacker prepared(test::Span(list));
        for (const std::size_t cut : {read, read - read / 3}) {
            SCOPED_TRACE(cut);
            test::PageEndBuffer exact(cut);
            exact.Fill(stream.data(), cut);
            std::size_t done = 0;
            while (done < c.count && trace.bits_after[done] <= 8 * cut) ++done;
            Bytes out = before;
            if (cut == read) {
                ASSERT_EQ(tolvarin::huffman::Unpack(test::Span(list), exact.data(), out), trace.bits_after.back());
                ASSERT_EQ(out, literal);
                out = before;
            }
            const auto result = tolvarin::huffman::UnpackBounded(test::Span(list), {exact.data(), cut}, out);
            ASSERT_EQ(result.symbols, done);
            ASSERT_EQ(result.bits, done == 0 ? 0 : trace.bits_after[done - 1]);
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(out[i], i < done ? literal[i] : before[i]) << i;
            Bytes again = before;
            const auto whole = prepared.UnpackBounded({exact.data(), cut}, again);
            ASSERT_EQ(whole.symbols, done);
            ASSERT_EQ(again, out);
        }
    }
}

}  // namespace

// The code-table helpers beside the library: code lengths against the brute
// force in oracle/, canonical codes, and the text and binary table files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "code_tables.hpp"
#include "oracle/code_length_oracle.hpp"
#include "test_util.hpp"

namespace {

using tolvarin::tools::CodeLengths;
using tolvarin::tools::Frequencies;
using tolvarin::tools::TableError;

// Whether the lengths leave room for a prefix-free code, exactly: the count of
// codes at each depth, carried up one level at a time (two halves make one).
bool KraftHolds(const CodeLengths& lengths) {
    // Works in whole numbers because fractions as small as 1/2^256 would be lost in rounding.
    // Every length must stay below 258 to index this table.
    std::vector<std::uint64_t> at_depth(258, 0);
    for (unsigned l : lengths) {
        // Zero means the value has no code, so it takes up no room in the tree.
        if (l != 0) ++at_depth[l];
    }
    std::uint64_t carry = 0;
    // Runs from depth 256 down to depth 1. The + 1 rounds up, since an odd node out still uses a
    // whole parent. Lengths 1, 2, 3, 4, 4 give carries of 2 at depths 4, 3, 2 and 1.
    for (std::size_t d = 257; d-- > 1;) carry = at_depth[d] + (carry + 1) / 2;
    // One last halving reaches the root, of which there is just one. Three codes of one bit carry
    // 3, which halves to 2, so they fail; no codes at all give 0 and pass.
    return (carry + 1) / 2 <= 1;
}

// Gives 0 when no value has a code.
unsigned Longest(const CodeLengths& lengths) { return *std::max_element(lengths.begin(), lengths.end()); }

// Checks that lengths are usable, not that they are optimal: callers compare the cost separately.
// The trace scopes they open tell which input failed.
void ExpectCodesFor(const Frequencies& f, const CodeLengths& lengths, unsigned limit) {
    EXPECT_TRUE(KraftHolds(lengths));
    EXPECT_LE(Longest(lengths), limit);
    // A value gets a code exactly when it occurs. A missing code would make data unencodable, and
    // a spare one would waste code space.
    for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(f[v] != 0, lengths[v] != 0) << "value " << v;
}

TEST(CodeLengths, OptimalAgainstBruteForceOnSmallAlphabets) {
    // The fixed seed repeats the same 300 alphabets on each run, so a failure can be reproduced.
    std::mt19937 rng(8);
    for (int round = 0; round < 300; ++round) {
        // Between 2 and 6 values, few enough for the brute force.
        const std::size_t n = 2 + rng() % 5;
        Frequencies f{};
        std::vector<std::uint64_t> weights;
        while (weights.size() < n) {
            const unsigned v = rng() % 256;
            // A value already drawn is drawn again, so the alphabet has n distinct values and
            // weights matches the nonzero entries of f.
            if (f[v] != 0) continue;
            // Skewed weights reach the limit; small ones make ties.
            f[v] = round % 2 ? 1 + rng() % 4 : std::uint64_t{1} << (rng() % 12);
            weights.push_back(f[v]);
        }
        SCOPED_TRACE(::testing::PrintToString(weights));
        const CodeLengths huffman = tolvarin::tools::HuffmanLengths(f);
        // A Huffman tree with n leaves is at most n - 1 deep, reached when each merge adds a
        // single leaf.
        ExpectCodesFor(f, huffman, static_cast<unsigned>(n - 1));
        // Compares costs, not lengths, because ties allow different lengths of equal total. The
        // oracle's limit of n cannot bind, as no optimal code here needs more than n - 1 bits.
        ASSERT_EQ(tolvarin::tools::TotalBits(f, huffman), oracle::OptimalCodeCost(weights, static_cast<unsigned>(n)));
        // Starts at the tightest limit that still fits the alphabet and ends at n, where the limit
        // no longer matters, so both binding and loose limits are compared.
        for (unsigned limit = tolvarin::tools::MinimumLimit(f); limit <= n; ++limit) {
            SCOPED_TRACE(limit);
            const CodeLengths limited = tolvarin::tools::LimitedLengths(f, limit);
            ExpectCodesFor(f, limited, limit);
            ASSERT_EQ(tolvarin::tools::TotalBits(f, limited), oracle::OptimalCodeCost(weights, limit));
        }
    }
}

TEST(CodeLengths, LongCodesAndLimitsOnLargeAlphabets) {
    // Fibonacci weights give the deepest tree: n - 1 bits for 45 values.
    Frequencies fibonacci{};
    std::uint64_t a = 1, b = 1;
    for (unsigned v = 0; v < 45; ++v) {
        fibonacci[v] = a;
        // Steps the pair without a temporary: b becomes the sum, then b - a recovers the old b.
        // The pairs run (1, 1), (1, 2), (2, 3), (3, 5).
        b = a + b;
        a = b - a;
    }
    std::mt19937 rng(3);
    Frequencies random{};
    // Adding 1 keeps every weight above zero, so all 256 values need a code.
    for (auto& f : random) f = 1 + rng() % 100000;

    for (const Frequencies& f : {fibonacci, random}) {
        const CodeLengths huffman = tolvarin::tools::HuffmanLengths(f);
        const std::uint64_t optimum = tolvarin::tools::TotalBits(f, huffman);
        // The largest value lets the first limit's cost pass the comparison with its predecessor.
        std::uint64_t previous = ~std::uint64_t{0};
        // Tries each limit up to 50, then 153 and 256. The step of 103 makes the loop land on 256
        // exactly, so previous ends as the cost under the highest limit.
        for (unsigned limit = tolvarin::tools::MinimumLimit(f); limit <= 256; limit += limit < 50 ? 1 : 103) {
            SCOPED_TRACE(limit);
            const CodeLengths limited = tolvarin::tools::LimitedLengths(f, limit);
            ExpectCodesFor(f, limited, limit);
            const std::uint64_t cost = tolvarin::tools::TotalBits(f, limited);
            EXPECT_GE(cost, optimum);
            EXPECT_LE(cost, previous) << "a higher limit never costs more";
            previous = cost;
        }
        EXPECT_EQ(previous, optimum) << "without a binding limit the cost is Huffman's";
    }
    EXPECT_EQ(Longest(tolvarin::tools::HuffmanLengths(fibonacci)), 44u);

    Frequencies uniform{};
    uniform.fill(7);
    // 256 codes of at most 8 bits fill all 2^8 places, so this limit leaves only one possible
    // answer.
    const CodeLengths eight = tolvarin::tools::LimitedLengths(uniform, 8);
    EXPECT_TRUE(std::all_of(eight.begin(), eight.end(), [](unsigned l) { return l == 8; }));
}

TEST(CodeLengths, DegenerateInputsAndBadLimits) {
    Frequencies none{};
    // With nothing to encode, both builders return all zero lengths instead of throwing, even
    // under the tightest limit.
    EXPECT_EQ(Longest(tolvarin::tools::HuffmanLengths(none)), 0u);
    EXPECT_EQ(Longest(tolvarin::tools::LimitedLengths(none, 1)), 0u);

    Frequencies one{};
    one[0x41] = 1000;
    EXPECT_EQ(tolvarin::tools::HuffmanLengths(one)[0x41], 1u) << "a code needs at least one bit";
    EXPECT_EQ(tolvarin::tools::LimitedLengths(one, 1)[0x41], 1u);

    Frequencies all{};
    all.fill(1);
    EXPECT_EQ(tolvarin::tools::MinimumLimit(all), 8u);
    // Seven bits give only 128 codes for 256 values. The two calls below fail for another reason:
    // 0 and 257 lie just outside the range of limits, whatever the alphabet.
    EXPECT_THROW(tolvarin::tools::LimitedLengths(all, 7), std::invalid_argument);
    EXPECT_THROW(tolvarin::tools::LimitedLengths(one, 0), std::invalid_argument);
    EXPECT_THROW(tolvarin::tools::LimitedLengths(one, 257), std::invalid_argument);
}

// Spells a code as 0 and 1 characters, first bit first. The table holds the numbers 0 and 1, hence
// the added '0'; a value without a code gives an empty string.
std::string CodeText(const tolvarin::HuffmanCodeTable& table, std::uint8_t value) {
    std::string s;
    for (const std::uint8_t bit : table.Code(value)) s += static_cast<char>('0' + bit);
    return s;
}

TEST(CanonicalCodes, ShorterFirstThenByValue) {
    CodeLengths lengths{};
    // Lengths are set out of order, and 0x50 before 0x44, to show that only length and value
    // decide the codes.
    lengths[0x43] = 3;
    lengths[0x41] = 2;
    lengths[0x42] = 1;
    lengths[0x50] = 4;
    lengths[0x44] = 4;
    const auto table = tolvarin::tools::CanonicalCodes(lengths);
    // Each code is the previous one plus 1, with zeros appended up to the new length: 0, then 10,
    // 110 and 1110, and 1111 at the same length.
    EXPECT_EQ(CodeText(table, 0x42), "0");
    EXPECT_EQ(CodeText(table, 0x41), "10");
    EXPECT_EQ(CodeText(table, 0x43), "110");
    EXPECT_EQ(CodeText(table, 0x44), "1110");
    EXPECT_EQ(CodeText(table, 0x50), "1111");
    EXPECT_FALSE(table.HasCode(0x45));

    CodeLengths crowded{};
    // Only two codes of one bit exist, so three cannot be assigned.
    crowded[1] = crowded[2] = crowded[3] = 1;
    EXPECT_THROW(tolvarin::tools::CanonicalCodes(crowded), std::invalid_argument);
}

TEST(CanonicalCodes, PrefixFreeWithTheGivenLengths) {
    std::mt19937 rng(17);
    for (int round = 0; round < 50; ++round) {
        Frequencies f{};
        // Repeated values add up, and the random shift spreads the weights from 1 up to 2^19,
        // which mixes short and long codes.
        for (unsigned k = 0; k < 1 + rng() % 256; ++k) f[rng() % 256] += 1 + rng() % (1u << (rng() % 20));
        // Limits run from 9 to 28. Even all 256 values fit in 8 bits, so none of these is refused.
        const CodeLengths lengths = tolvarin::tools::LimitedLengths(f, 9 + rng() % 20);
        const auto table = tolvarin::tools::CanonicalCodes(lengths);
        // Covers absent values too: their length is 0 and their code must be empty.
        for (unsigned v = 0; v < 256; ++v) ASSERT_EQ(table.Code(static_cast<std::uint8_t>(v)).size(), lengths[v]);
        ASSERT_FALSE(tolvarin::tools::FindPrefixPair(table).has_value());
    }
    // 256 bits: the longest code a table holds.
    CodeLengths deep{};
    for (unsigned v = 0; v < 256; ++v) deep[v] = v + 1;
    // Values 254 and 255 now share the length 255, which closes the tree: every other length
    // occurs once, and the two deepest codes differ only in their last bit.
    deep[255] = 255;
    const auto table = tolvarin::tools::CanonicalCodes(deep);
    EXPECT_EQ(CodeText(table, 254), std::string(254, '1') + "0");
    EXPECT_EQ(CodeText(table, 255), std::string(255, '1'));
}

TEST(CanonicalCodes, FindsPrefixesAndDuplicates) {
    tolvarin::HuffmanCodeTable table;
    table.SetCode(0x41, std::vector<std::uint8_t>{1, 0, 1});
    table.SetCode(0x42, std::vector<std::uint8_t>{0});
    EXPECT_FALSE(tolvarin::tools::FindPrefixPair(table).has_value());
    table.SetCode(0x43, std::vector<std::uint8_t>{1, 0});
    // The prefix comes first in the pair, whatever the order of the values: 10 of 0x43 starts 101
    // of 0x41.
    EXPECT_EQ(tolvarin::tools::FindPrefixPair(table), (std::pair<std::uint8_t, std::uint8_t>{0x43, 0x41}));
    // Removed so that the duplicate added next is the only conflict left.
    table.ClearCode(0x43);
    table.SetCode(0x44, std::vector<std::uint8_t>{0});
    // Equal codes count as a prefix pair. Which of 0x42 and 0x44 comes first is left open.
    EXPECT_TRUE(tolvarin::tools::FindPrefixPair(table).has_value());
}

TEST(TableFiles, TextReadsWhatItWritesAndToleratesLayout) {
    // Every value, codes of 1 to 255 bits.
    CodeLengths lengths{};
    for (unsigned v = 0; v < 256; ++v) lengths[v] = v + 1;
    lengths[255] = 255;
    const auto table = tolvarin::tools::CanonicalCodes(lengths);
    EXPECT_TRUE(tolvarin::tools::ParseTextTable(tolvarin::tools::FormatTextTable(table), "t") == table);
    const auto binary = tolvarin::tools::FormatBinaryTable(table);
    // 256 entries of 260 bytes, each a 4-byte length and 256 code elements, whatever the codes'
    // real lengths.
    ASSERT_EQ(binary.size(), 66560u);
    EXPECT_TRUE(tolvarin::tools::ParseBinaryTable(binary, "b") == table);

    // Mixes line endings, blank and indented lines, both cases of hex digits, tabs, trailing
    // spaces and a last line without a newline.
    const auto parsed = tolvarin::tools::ParseTextTable(
        "# comment\r\n\r\n   \t\n  # indented comment\n4a 0\r\n  FF\t\t10  \n0b 11", "t");
    EXPECT_EQ(CodeText(parsed, 0x4A), "0");
    EXPECT_EQ(CodeText(parsed, 0xFF), "10");
    EXPECT_EQ(CodeText(parsed, 0x0B), "11");
}

TEST(TableFiles, MalformedTextNamesTheLine) {
    // Line numbers in the messages count blank and comment lines. A prefix conflict is reported at
    // the shorter code's line and names the longer one's.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"41 0\n4 1\n", "codes.txt:2: expected a byte value of two hex digits at the start of the line"},
        {"# x\nG1 0\n", "codes.txt:2: expected a byte value of two hex digits at the start of the line"},
        {"\n\n410\n", "codes.txt:3: expected white space after the byte value"},
        {"41\n", "codes.txt:1: expected white space and a code after the byte value"},
        {"41 0\n42 012\n", "codes.txt:2: code may hold only 0 and 1 characters, not '2'"},
        {"41 0 1\n", "codes.txt:1: code may hold only 0 and 1 characters, not ' '"},
        {"41 0\n\n41 1\n", "codes.txt:3: byte value 0x41 already has a code on line 1"},
        {"41 10\n42 0\n43 101\n", "codes.txt:1: code of 0x41 is a prefix of the code of 0x43 on line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::ExpectError<TableError>([&] { tolvarin::tools::ParseTextTable(c.text, "codes.txt"); }, c.message);
    }
    // The boundary from both sides: 257 bits are refused, 256 accepted.
    EXPECT_THROW(tolvarin::tools::ParseTextTable("41 " + std::string(257, '0') + "\n", "t"), TableError);
    EXPECT_NO_THROW(tolvarin::tools::ParseTextTable("41 " + std::string(256, '0') + "\n", "t"));
}

TEST(TableFiles, MalformedBinaryNamesTheEntry) {
    tolvarin::HuffmanCodeTable table;
    table.SetCode(0x41, std::vector<std::uint8_t>{1, 1});
    const auto good = tolvarin::tools::FormatBinaryTable(table);
    // The length is stored low byte first, and the elements start at offset 4 of the entry.
    EXPECT_EQ(good[0x41 * 260], 2);
    EXPECT_EQ(good[0x41 * 260 + 4], 1);

    const std::vector<std::uint8_t> wrong_size(good.begin(), good.end() - 1);
    // Each bad table is a copy of the good one with one entry changed, so a single fault decides
    // the message.
    auto bad_element = good;
    bad_element[0x41 * 260 + 5] = 2;
    auto too_long = good;
    too_long[0x10 * 260] = 1;
    too_long[0x10 * 260 + 1] = 1;  // CodeLength 0x0101 = 257
    auto prefix = good;
    prefix[0x42 * 260] = 1;
    prefix[0x42 * 260 + 4] = 1;  // code "1", a prefix of 0x41's "11"
    const struct {
        // Points at the vectors above, which outlive the loop, to avoid copying tables of 66560
        // bytes.
        const std::vector<std::uint8_t>* contents;
        const char* message;
    } cases[] = {
        {&wrong_size, "t.bin: 66559 bytes; a binary table has 66560 (256 entries of 260 bytes)"},
        {&bad_element, "t.bin: entry 0x41: code element 1 is 0x02, not 0 or 1"},
        {&too_long, "t.bin: entry 0x10: CodeLength 257 is above 256"},
        {&prefix, "t.bin: entry 0x42: code is a prefix of the code of entry 0x41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::ExpectError<TableError>([&] { tolvarin::tools::ParseBinaryTable(*c.contents, "t.bin"); }, c.message);
    }
}

}  // namespace

// Huffman packing and unpacking on small hand-made cases: the bit order, what
// every kind of code element and CodeLength does, the assertion report, and
// what the unpacker makes of lists that are not prefix-free or malformed.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "huffman/huffman_packer.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "huffman_test_util.hpp"
#include "oracle/huffman_oracle.hpp"

namespace {

using test::Bits;
using test::Bytes;
using test::Cat;
using test::Hex;
using test::MakeRecord;
using test::Repeat;

// One value's code for a test table. With no length given, CodeLength becomes the number of
// elements; a given length may disagree with them, as -7 or 1000 do below, which is how malformed
// entries are made.
struct TableCode {
    std::uint8_t value;
    Bits elements;
    test::Length length = std::nullopt;
};

TableCode Code(std::uint8_t value, const std::string& elements, test::Length length = std::nullopt) {
    return {value, test::Elements(elements), length};
}

// Element i is (first + i) % 2, so first = 1 gives 1 0 1 0 and so on, the bit pattern of 0xAA
// bytes.
Bits Alternating(std::size_t count, int first) {
    Bits out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int8_t>((first + i) % 2);
    return out;
}

test::Table TableOf(const std::vector<TableCode>& codes) {
    test::Table table = test::EmptyTable();
    for (const TableCode& c : codes) test::SetCode(table, c.value, c.elements, c.length);
    return table;
}

// Packs through the export into a copy of `before` and checks it against
// `after` and against the oracle.
void ExpectPacks(const test::Table& table, const Bytes& input, const Bytes& before, const Bytes& after) {
    // The packer writes into a buffer that already holds `before`, so bits set beforehand take
    // part in the result. `before` must be as long as the whole packed stream, and bytes past the
    // stream are compared too.
    Bytes packed = before;
    Huffman_CompressString(table.data(), static_cast<std::int32_t>(input.size()), input.data(), 0, packed.data());
    EXPECT_TRUE(test::SameBytes(packed, after));
    // The literal packer starts from its own fresh copy of `before`; reusing `packed` would let
    // the first result hide a difference in the second.
    Bytes literal = before;
    oracle::HuffmanCompress(table.data(), static_cast<std::int32_t>(input.size()), input.data(), literal.data());
    EXPECT_TRUE(test::SameBytes(literal, after)) << "the literal packer disagrees with the expected bytes";
}

void ExpectPacks(const std::vector<TableCode>& codes, const Bytes& input, const Bytes& before, const Bytes& after) {
    ExpectPacks(TableOf(codes), input, before, after);
}

// The worked examples of worked_examples.inc through the export and the
// literal packer; none of their elements fails the element check.
TEST(HuffmanPacking, WorkedExamples) {
    // Collects the reports of every case in the loop, so that the check at the end covers them all
    // at once.
    test::ReportRecorder recorder;
    // Each entry of the included list expands through the macro into one initializer, with its
    // three hex strings turned into bytes here and its codes kept as text until the loop builds
    // the table.
    const struct {
        const char* name;
        const char* codes;
        Bytes input, before, after;
    } cases[] = {
#define TOLVARIN_HUFFMAN_PACKS(name, codes, input, before, after) {name, codes, Hex(input), Hex(before), Hex(after)},
#include "worked_examples.inc"
#undef TOLVARIN_HUFFMAN_PACKS
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectPacks(test::TableFromNotation(c.codes), c.input, c.before, c.after);
    }
    EXPECT_TRUE(test::ReportRecorder::reports().empty());
}

// Both pointers are null, so touching the table or the string would crash the test, and the two
// pattern bytes would show a stray write. INT32_MIN stands beside -1 to catch a length that is
// negated or converted to unsigned before it is tested.
TEST(HuffmanPacking, EmptyInputReadsNeitherTableNorString) {
    Bytes packed = Hex("5A A5");
    for (const std::int32_t length : {0, -1, INT32_MIN}) {
        Huffman_CompressString(nullptr, length, nullptr, 0, packed.data());
        EXPECT_EQ(packed, Hex("5A A5")) << length;
    }
}

// The input adds 2 + 0 + 1000 + 3 + 2 + 1000 = 2007 bits: the code of length -7 counts as nothing,
// and 1000 counts in full although only 256 elements are given. 2007 bits need 251 bytes, the size
// of the buffer.
TEST(HuffmanPacking, BitCountIsTheSumOfPositiveCodeLengths) {
    const test::Table table =
        TableOf({Code(0x41, "0 1"), Code(0x42, "1", -7), {0x43, Bits(256, 1), 1000}, Code(0xFF, "1 1 1")});
    const Bytes input = Hex("41 42 43 FF 41 43");
    EXPECT_EQ(tolvarin::huffman::PackedBitCount(table.data(), input), 2u + 1000 + 3 + 2 + 1000);
    Bytes packed(251);
    EXPECT_EQ(tolvarin::huffman::PackInto(table.data(), input, packed.data()), 2007u);
}

// The source line that a report names, read from the packer's source.
std::string SourceLine(const std::string& file, int line) {
    // The reported file name is relative to the source root, so the root is put in front. If the
    // file can't be opened the result is an empty string, which makes the caller's search for the
    // constant fail.
    std::ifstream in(std::string(TOLVARIN_SOURCE_DIR) + "/" + file);
    std::string text;
    // Lines count from 1: after `line` successful reads the text holds exactly that line. The body
    // is empty because the condition does the reading.
    for (int i = 0; i < line && std::getline(in, text); ++i) {
    }
    return text;
}

// The codes are 6 bits long, so the 20 falls on bits 5, 11 and 17, where the masks are 0x04, 0x10
// and 0x40. The products 0x50, 0x140 and 0x500 keep only their low byte, giving 50, 40 and 00.
TEST(HuffmanAssertionReport, EachFailingElementIsReportedPerOccurrenceThenUsed) {
    test::ReportRecorder recorder;
    // Element 20 at bit 6 of each code: 20 * mask, low 8 bits, lands on 0x50,
    // 0x40 and 0x00 for the three alignments.
    ExpectPacks({Code(0x41, "0 0 0 0 0 20")}, Hex("41 41 41"), Hex("00 00 00"), Hex("50 40 00"));
    const auto& reports = test::ReportRecorder::reports();
    // Has to be fatal, since the code below reads reports[0]. The count of three also shows that
    // the literal packer, which ExpectPacks runs as well, adds no reports of its own.
    ASSERT_EQ(reports.size(), 3u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.expression, "HuffmanTreeCodeStructArray[ByteString[Temp1]].CodeArray[Temp2] < 20");
        EXPECT_EQ(r.file, "tolvarin/huffman/huffman_packer.cpp");
        EXPECT_EQ(r.line, reports[0].line);
    }
    // Ties the reported line number to the real source text, so the packer may gain or lose lines
    // without this test needing a new number.
    EXPECT_NE(SourceLine(reports[0].file, reports[0].line).find("kElementLimit"), std::string::npos)
        << "line " << reports[0].line << " is not the element check";
}

// Products are ORed into the byte: 19, -1 and -128 at bits 0 to 2 give 80, C0 and 00; 127 and 20
// give F0 and A0, then FC and 28 in the second occurrence; the last code adds 01. Together that is
// FD.
TEST(HuffmanAssertionReport, ElementsAreCheckedAsSigned8BitValues) {
    test::ReportRecorder recorder;
    // 19, -1 (0xFF) and -128 pass; 20 and 127 fail, in each occurrence.
    ExpectPacks({Code(0x41, "19 -1 -128"), Code(0x42, "127 20"), Code(0x43, "1 20", 1)}, Hex("41 42 42 43"),
                Hex("00 00"), Hex("FD 00"));
    // Two failing elements in each of the two occurrences of 0x42 make four. The 20 in the code of
    // 0x43 lies past its CodeLength of 1, so it is neither checked nor packed.
    EXPECT_EQ(test::ReportRecorder::reports().size(), 4u);
}

TEST(HuffmanAssertionReport, DefaultReportIsOneLineOnStandardErrorAndPackingGoesOn) {
    // A null handler selects the default report. The previous handler is put back before the first
    // check, because a failing ASSERT returns from the test and would otherwise leave later tests
    // with the default.
    const auto previous = tolvarin::platform::SetAssertionHandler(nullptr);
    const test::Table table = TableOf({Code(0x41, "0 0 0 0 0 20")});
    const Bytes input = Hex("41 41");
    Bytes packed(2);
    testing::internal::CaptureStderr();
    Huffman_CompressString(table.data(), 2, input.data(), 0, packed.data());
    const std::string text = testing::internal::GetCapturedStderr();
    tolvarin::platform::SetAssertionHandler(previous);
    EXPECT_EQ(packed, Hex("50 40"));
    const std::string suffix =
        "): assertion failed: HuffmanTreeCodeStructArray[ByteString[Temp1]].CodeArray[Temp2] < 20\n";
    const std::size_t first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    const std::string line = text.substr(0, first + 1);
    // The text must be its first line twice over, which proves two identical reports, one per
    // occurrence, and nothing else on standard error.
    EXPECT_EQ(text, line + line);
    // rfind with position 0 can match only at the start, so this tests a prefix. The line number
    // that follows the parenthesis is left open.
    EXPECT_EQ(line.rfind("tolvarin/huffman/huffman_packer.cpp(", 0), 0u) << line;
    // The suffix ends in the only newline of the line, so a match can lie only at its end.
    EXPECT_NE(line.find(suffix), std::string::npos) << line;
}

// --- Unpacking -------------------------------------------------------------

struct UnpackCase {
    const char* name;
    test::CodeList list;
    Bytes stream;
    Bytes before, after;  // output before and after; the symbol count is their size
    // Bits consumed by all positions together, including the 256 taken by a position that matches
    // nothing: one such position and then a two-bit code make 258.
    std::uint64_t bits;
};

// Runs three unpackers on one case, restoring `before` each time because a position without a
// match keeps its old byte. The case needs at least one symbol, since back() reads the last entry
// of the trace; counts of zero have their own test.
void ExpectUnpacks(const UnpackCase& c) {
    SCOPED_TRACE(c.name);
    Bytes out = c.before;
    EXPECT_EQ(tolvarin::huffman::Unpack(test::Span(c.list), c.stream.data(), out), c.bits);
    EXPECT_EQ(test::ToHex(out), test::ToHex(c.after));
    out = c.before;
    tolvarin::huffman::Huffman_DecompressString(c.list.data(), 0, c.stream.data(), 0,
                                                static_cast<std::int32_t>(out.size()), out.data());
    EXPECT_EQ(out, c.after);
    out = c.before;
    const auto trace =
        oracle::HuffmanDecompress(c.list.data(), c.stream.data(), static_cast<std::int32_t>(out.size()), out.data());
    EXPECT_EQ(out, c.after) << "the literal unpacker disagrees";
    EXPECT_EQ(trace.bits_after.back(), c.bits) << "the literal unpacker disagrees";
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const test::CodeList kWorkedList = test::ListOf({MakeRecord('e', "0"), MakeRecord('t', "1 0"), MakeRecord('a', "1 1")});

TEST(HuffmanUnpacking, CodesAndLists) {
    // A position takes bits one at a time and ends at the first length where a record matches;
    // among records of that length the earlier one wins. In the duplicate case 0x90 is 1001 0000,
    // read as 10, 0, 10, which gives P, R, P in 5 bits. Negative records compete at the first bit:
    // with A before N, 0xB0 is 1011 and gives A, N, A, A, as N takes only the bit that A does not
    // match.
    const UnpackCase cases[] = {
        {"worked example", kWorkedList, Hex("4D 00"), Text("??????"), Text("eteaet"), 9},
        {"codes of one bit", test::ListOf({MakeRecord('A', "0"), MakeRecord('B', "1")}), Hex("5A"), Text("........"),
         Text("ABABBABA"), 8},
        {"duplicate codes: the first in the list wins",
         test::ListOf({MakeRecord('P', "1 0"), MakeRecord('Q', "1 0"), MakeRecord('R', "0")}), Hex("90"), Text("???"),
         Text("PRP"), 5},
        {"not prefix-free: the code complete first wins",
         test::ListOf({MakeRecord('x', "1 0"), MakeRecord('y', "1"), MakeRecord('z', "0")}), Hex("80"), Text("??"),
         Text("yz"), 2},
        {"256 bits without a match keep the position", test::ListOf({MakeRecord('k', "1 1")}),
         Cat({Repeat(0, 32), Hex("C0")}), Text("??"), Text("?k"), 258},
        {"no record with a code", test::ListOf({}), Repeat(0xFF, 96), Text("abc"), Text("abc"), 768},
        {"256 elements match when all 256 bits are equal", test::ListOf({MakeRecord('W', Alternating(256, 1))}),
         Repeat(0xAA, 32), Text("?"), Text("W"), 256},
        {"256 elements, the last bit differs", test::ListOf({MakeRecord('W', Alternating(256, 1))}),
         Cat({Repeat(0xAA, 31), Hex("AB")}), Text("?"), Text("?"), 256},
        {"CodeLength 257 never matches, a later 256 does",
         test::ListOf({MakeRecord('V', Bits(256, 1), 257), MakeRecord('U', Bits(256, 1))}), Repeat(0xFF, 33), Text("?"),
         Text("U"), 256},
        {"a negative CodeLength is taken at the first bit", test::ListOf({MakeRecord('N', "1 1", -1)}), Hex("00"),
         Text("???"), Text("NNN"), 3},
        {"a one-bit code before a negative record competes with it",
         test::ListOf({MakeRecord('A', "1"), MakeRecord('N', "", -4)}), Hex("B0"), Text("????"), Text("ANAA"), 4},
        {"a negative record hides the one-bit codes after it",
         test::ListOf({MakeRecord('N', "", INT32_MIN), MakeRecord('A', "1"), MakeRecord('B', "0")}), Hex("FF"),
         Text("??"), Text("NN"), 2},
        {"a negative record wins over a longer code before it",
         test::ListOf({MakeRecord('L', "1 0"), MakeRecord('N', "", -1)}), Hex("80"), Text("??"), Text("NN"), 2},
        {"elements other than 0 and 1 never match",
         test::ListOf({MakeRecord('X', "1 2"), MakeRecord('Y', "1 -1"), MakeRecord('Z', "1 1")}), Hex("C0"), Text("?"),
         Text("Z"), 2},
        {"a longer code whose first bits end a shorter one is never reached",
         test::ListOf({MakeRecord('S', "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"), MakeRecord('T', "0 0 0")}),
         Hex("00 00 10"), Text("??"), Text("TT"), 6},
    };
    for (const auto& c : cases) ExpectUnpacks(c);
}

TEST(HuffmanUnpacking, CountOfZeroOrBelowReadsAndWritesNothing) {
    for (const std::int32_t count : {0, -1, INT32_MIN}) {
        // Stream and output are null, so the call itself is the check: any read or write would
        // crash.
        tolvarin::huffman::Huffman_DecompressString(kWorkedList.data(), 0, nullptr, 0, count, nullptr);
    }
    EXPECT_EQ(tolvarin::huffman::Unpack(test::Span(kWorkedList), nullptr, {}), 0u);
}

TEST(HuffmanUnpacking, PrefixFreeCodesRoundTrip) {
    // The worked example packed, then unpacked with its list in another order.
    test::Table table = test::EmptyTable();
    test::SetCode(table, 'e', "0");
    test::SetCode(table, 't', "1 0");
    test::SetCode(table, 'a', "1 1");
    const Bytes input = Text("eteaet");
    // Nine bits round up to two bytes. They start as zero, which matters because packing keeps
    // bits that are already set.
    Bytes packed(2);
    Huffman_CompressString(table.data(), 6, input.data(), 0, packed.data());
    EXPECT_EQ(packed, Hex("4D 00"));
    test::CodeList list = test::ListFromTable(table);
    // No code here is the start of another, so at most one record can match at a time and the
    // order of the list must not change the result.
    std::reverse(list.begin(), list.end());
    Bytes out(6);
    EXPECT_EQ(tolvarin::huffman::Unpack(test::Span(list), packed.data(), out), 9u);
    EXPECT_EQ(out, input);
}

TEST(HuffmanBoundedUnpacking, StopsWhereTheStreamEnds) {
    // These lists are named because the cases below hold references to them, which a temporary
    // would not outlive.
    const test::CodeList no_match = test::ListOf({MakeRecord('k', "1 1")});
    const test::CodeList negative = test::ListOf({MakeRecord('N', "", -1)});
    const struct {
        const char* name;
        const test::CodeList& list;
        Bytes stream, before, after;
        // Symbols counts finished positions, matched or not, and bits covers only those. 0x4D is 0
        // 10 0 11 0 1: five codes use 7 bits and the last bit starts a code that never ends, hence
        // 5, 7, false. Without a match, 32 zero bytes finish one position of 256 bits, while 31
        // bytes, or 248 bits, finish none.
        tolvarin::huffman::BoundedUnpackResult result;
    } cases[] = {
        {"whole stream", kWorkedList, Hex("4D 00"), Text("??????"), Text("eteaet"), {6, 9, true}},
        {"ends inside a code", kWorkedList, Hex("4D"), Text("??????"), Text("eteae?"), {5, 7, false}},
        {"256 bits without a match end with the stream",
         no_match,
         Repeat(0, 32),
         Text("??"),
         Text("??"),
         {1, 256, false}},
        {"ends inside 256 bits without a match", no_match, Repeat(0, 31), Text("??"), Text("??"), {0, 0, false}},
        {"empty stream", kWorkedList, {}, Text("?"), Text("?"), {0, 0, false}},
        {"a negative record takes one bit", negative, Hex("00"), Text("?????????"), Text("NNNNNNNN?"), {8, 8, false}},
        {"no symbols", kWorkedList, {}, {}, {}, {0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = c.before;
        const auto result = tolvarin::huffman::UnpackBounded(test::Span(c.list), c.stream, out);
        EXPECT_EQ(result.symbols, c.result.symbols);
        EXPECT_EQ(result.bits, c.result.bits);
        EXPECT_EQ(result.complete, c.result.complete);
        // Compares the whole output, so positions that were not finished, or finished without a
        // match, must still hold their earlier bytes.
        EXPECT_EQ(out, c.after);
    }
}

}  // namespace

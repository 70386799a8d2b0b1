// The run-length format's worked examples (worked_examples.inc), byte for
// byte, through the exported functions and the literal versions: every string
// is checked in both directions where the encoder produces it, and
// decoder-only examples are decoded.
#include <gtest/gtest.h>

#include "oracle/rle_oracle.hpp"
#include "test_util.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Rising;
using test::Repeat;

// One case: data holds the plain bytes, encoded the whole string with its header, so a wrong
// DecodedLength or EscapeByte fails just as a wrong body does.
struct EncodedExample {
    const char* name;
    Bytes data;
    Bytes encoded;
};

// Both directions through the exports, and the literal encoder agreeing.
void ExpectBothDirections(const EncodedExample& example) {
    SCOPED_TRACE(example.name);
    // The decoder below gets the expected string, not the encoder's result, and EXPECT goes on
    // after a failure, so each direction is judged on its own.
    EXPECT_TRUE(test::SameBytes(test::CompressThroughExports(example.data), example.encoded));
    EXPECT_TRUE(test::SameBytes(oracle::RleCompress(example.data), example.encoded)) << "the literal encoder";
    EXPECT_TRUE(test::SameBytes(test::DecompressThroughExports(example.encoded), example.data));
}

TEST(RleFormat, WorkedExamplesEncodeAndDecode) {
    const EncodedExample examples[] = {
#define TOLVARIN_RLE_ENCODES(name, data, string) {name, Hex(data), Hex(string)},
#include "worked_examples.inc"
#undef TOLVARIN_RLE_ENCODES
    };
    for (const EncodedExample& example : examples) ExpectBothDirections(example);
}

// All counts are 2, so the lowest value, 0x00, becomes EscapeByte. A byte after an EscapeByte
// never counts as a repeat, so both zeros go out as 00 FF; the other pairs are plain literals. The
// length 512 is 0x200, hence 00 02.
TEST(RleFormat, AllValuesTwiceGiveTwoEscapedLiteralsNeverARepeat) {
    Bytes data, body = Hex("00 FF 00 FF");
    for (unsigned v = 0; v < 256; ++v) data.insert(data.end(), 2, static_cast<std::uint8_t>(v));
    for (unsigned v = 1; v < 256; ++v) body.insert(body.end(), 2, static_cast<std::uint8_t>(v));
    ExpectBothDirections({"pairs", data, Cat({Hex("00 02 00 00 00"), body})});
}

// The long result comes first, so that anything left over from it would show in the short ones.
// For the single byte 0x00 the lowest absent value is 0x01, which becomes EscapeByte.
TEST(RleEncoder, CallsDependOnlyOnTheirOwnInput) {
    const Bytes long_result = test::CompressThroughExports(Cat({Repeat(0x41, 3000), Rising(0, 255)}));
    ASSERT_GT(long_result.size(), 6u);
    EXPECT_EQ(test::CompressThroughExports({0x00}), Hex("01 00 00 00 01 00"));
    EXPECT_EQ(test::CompressThroughExports({}), Hex("00 00 00 00 00"));
}

TEST(RleDecoder, WorkedExamples) {
    const struct {
        const char* name;
        Bytes string;
        Bytes data;
    } cases[] = {
#define TOLVARIN_RLE_DECODES(name, string, data) {name, Hex(string), Hex(data)},
#include "worked_examples.inc"
#undef TOLVARIN_RLE_DECODES
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The returned value is checked against the decoded size and then passed on to fetch the
        // bytes.
        const std::int32_t result = RLE_DecompressString(static_cast<std::int32_t>(c.string.size()), c.string.data());
        EXPECT_EQ(result, static_cast<std::int32_t>(c.data.size()));
        EXPECT_TRUE(test::SameBytes(test::FetchResult(result), c.data));
        EXPECT_TRUE(test::SameBytes(oracle::RleDecompress(c.string), c.data)) << "the literal decoder";
    }
}

}  // namespace

// The run-length format's worked examples, byte for byte, through the
// exported functions: every string is checked in both directions where the
// encoder produces it, and decoder-only examples are decoded.
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using test::Rising;
using test::Repeat;

struct EncodedExample {
    const char* name;
    Bytes data;
    Bytes encoded;
};

void ExpectBothDirections(const EncodedExample& example) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(test::ToHex(test::CompressThroughExports(example.data), 300), test::ToHex(example.encoded, 300));
    EXPECT_EQ(test::DecompressThroughExports(example.encoded), example.data);
}

TEST(RleFormat, WorkedExamplesEncodeAndDecode) {
    const EncodedExample examples[] = {
        {"empty", {}, Hex("00 00 00 00 00")},
        {"one byte", {0x41}, Hex("01 00 00 00 00 41")},
        {"run of 2 then other", Hex("41 41 42"), Hex("03 00 00 00 00 41 41 42")},
        {"run of 4 then other", Cat({Repeat(0x41, 4), {0x42}}), Hex("05 00 00 00 00 41 00 02 42")},
        {"run of 5 at end", Repeat(0x41, 5), Hex("05 00 00 00 00 41 00 02 41")},
        {"run of 4 at end", Repeat(0x41, 4), Hex("04 00 00 00 00 41 41 41 41")},
        {"run of 300 at end", Repeat(0x41, 300), Hex("2C 01 00 00 00 41 00 FE 2B 41")},
        {"run of 256 then other", Cat({Repeat(0x41, 256), {0x42}}), Hex("01 01 00 00 00 41 00 FE 00 42")},
        {"ten zeros", Repeat(0x00, 10), Hex("0A 00 00 00 01 00 01 07 00")},
        {"escape candidate last", Hex("41 00"), Hex("02 00 00 00 01 41 00")},
        {"all 256 values rising", Rising(0, 255), Cat({Hex("00 01 00 00 00 00 FF"), Rising(1, 255)})},
        {"run right after escaped literal", Cat({{0x01}, Repeat(0x00, 5), Rising(2, 255)}),
         Cat({Hex("04 01 00 00 01 01 FF 00 01 03"), Rising(2, 255)})},
        {"one zero byte", {0x00}, Hex("01 00 00 00 01 00")},
        {"runs 6 at end", Repeat(0x41, 6), Hex("06 00 00 00 00 41 00 03 41")},
        {"zero then FF", Hex("00 FF"), Hex("02 00 00 00 01 00 FF")},
        {"three then zero", Hex("41 41 41 00"), Hex("04 00 00 00 01 41 41 41 00")},
        {"values 00 to 80", Rising(0, 0x80), Cat({Hex("81 00 00 00 81"), Rising(0, 0x80)})},
        {"values 00 to FE: escape FF", Rising(0, 0xFE), Cat({Hex("FF 00 00 00 FF"), Rising(0, 0xFE)})},
    };
    for (const EncodedExample& example : examples) ExpectBothDirections(example);
}

TEST(RleFormat, AllValuesTwiceGiveTwoEscapedLiteralsNeverARepeat) {
    Bytes data, body = Hex("00 FF 00 FF");
    for (unsigned v = 0; v < 256; ++v) data.insert(data.end(), 2, static_cast<std::uint8_t>(v));
    for (unsigned v = 1; v < 256; ++v) body.insert(body.end(), 2, static_cast<std::uint8_t>(v));
    ExpectBothDirections({"pairs", data, Cat({Hex("00 02 00 00 00"), body})});
}

TEST(RleFormat, EscapeFeStartsLongRepeatsWithTwoFe) {
    // Every value but 0xFE occurs, so 0xFE is the escape byte; a run of 0x41
    // of 255 repeats then codes as EscapeByte, a block byte and count 0x00.
    Bytes rest = Rising(0, 0xFD);
    rest.push_back(0xFF);
    const Bytes data = Cat({Repeat(0x41, 256), {0x42}, rest});
    const Bytes encoded = test::CompressThroughExports(data);
    ASSERT_GE(encoded.size(), 9u);
    EXPECT_EQ(encoded[4], 0xFE);
    EXPECT_EQ(test::ToHex(Bytes(encoded.begin() + 5, encoded.begin() + 10)), "41 FE FE 00 42");
    EXPECT_EQ(test::DecompressThroughExports(encoded), data);
}

TEST(RleEncoder, RunFollowedByOtherByteByLength) {
    const struct {
        std::size_t m;
        const char* body;
    } cases[] = {
        {2, "41 41 42"},        {3, "41 41 41 42"},        {4, "41 00 02 42"},
        {255, "41 00 FD 42"},   {256, "41 00 FE 00 42"},   {257, "41 00 FE 01 42"},
        {301, "41 00 FE 2D 42"}, {509, "41 00 FE FD 42"},  {510, "41 00 FE FE 00 42"},
        {763, "41 00 FE FE FD 42"}, {764, "41 00 FE FE FE 00 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m);
        const Bytes data = Cat({Repeat(0x41, c.m), {0x42}});
        const Bytes encoded = test::CompressThroughExports(data);
        EXPECT_EQ(test::ToHex(Bytes(encoded.begin() + 5, encoded.end())), c.body);
        EXPECT_EQ(test::DecompressThroughExports(encoded), data);
    }
}

TEST(RleEncoder, CallsDependOnlyOnTheirOwnInput) {
    const Bytes long_result = test::CompressThroughExports(Cat({Repeat(0x41, 3000), Rising(0, 255)}));
    ASSERT_GT(long_result.size(), 6u);
    EXPECT_EQ(test::CompressThroughExports({0x00}), Hex("01 00 00 00 01 00"));
    EXPECT_EQ(test::CompressThroughExports({}), Hex("00 00 00 00 00"));
}

TEST(RleDecoder, WorkedExamples) {
    const struct {
        const char* string;
        Bytes data;
    } cases[] = {
        {"05 00 00 00 00 41 00 02 41", Repeat(0x41, 5)},
        {"FF 00 00 00 00 41 00 FC 41", Repeat(0x41, 255)},
        {"00 01 00 00 00 41 00 FD 41", Repeat(0x41, 256)},
        {"2C 01 00 00 00 41 00 FE 2B 41", Repeat(0x41, 300)},
        {"00 02 00 00 00 41 00 FE FE 01 41", Repeat(0x41, 512)},
        {"0A 00 00 00 01 00 01 07 00", Repeat(0x00, 10)},
        {"03 00 00 00 07 41 07 FF 42", Hex("41 07 42")},
        {"08 00 00 00 05 41 05 05 42", Cat({Repeat(0x41, 7), {0x42}})},
        {"00 01 00 00 FE 41 FE FE 00", Repeat(0x41, 256)},
        {"02 00 00 00 00 FE FF", Hex("FE FF")},
        {"00 01 00 00 00 41 00 FE FF", Cat({Repeat(0x41, 255), {0x00}})},
        {"03 00 00 00 09 09 02", Repeat(0x09, 3)},
        {"07 00 00 00 00 41 00 03 00 01", Cat({Repeat(0x41, 5), Repeat(0x03, 2)})},
        {"05 00 00 00 07 41 07 FF 07 02", Hex("41 07 FF FF FF")},
        {"00 00 00 00 00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.string);
        const Bytes string = Hex(c.string);
        const std::int32_t result = RLE_DecompressString(static_cast<std::int32_t>(string.size()), string.data());
        EXPECT_EQ(result, static_cast<std::int32_t>(c.data.size()));
        EXPECT_EQ(test::FetchResult(result), c.data);
    }
}

}  // namespace

// The strict check of RLE byte strings: which strings are well formed, the
// first fault with its offset and message, the make-up counts, and agreement
// with the byte-at-a-time reading in oracle/ on mutated strings.
#include <gtest/gtest.h>

#include <random>

#include "oracle/rle_oracle.hpp"
#include "oracle/rle_validator_oracle.hpp"
#include "rle/rle_validator.hpp"
#include "test_util.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Hex;
using tolvarin::rle::FaultKind;

// The strings come from the literal encoder, so a failure here points at the validator and not at
// the fast encoder.
TEST(RleStrictCheck, EncoderOutputIsWellFormed) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        const Bytes data = test::RandomRuns(rng, rng() % 3000, 1 + rng() % 256, 0, 800);
        const Bytes string = oracle::RleCompress(data);
        ASSERT_FALSE(tolvarin::rle::Validate(string).has_value()) << test::ToHex(string);
    }
    // Empty data gives a bare header: DecodedLength 0 is met by a body of no tokens. In the next
    // string every value occurs once, so EscapeByte 0x00 is itself in the data and an escaped
    // literal opens the body.
    EXPECT_FALSE(tolvarin::rle::Validate(Hex("00 00 00 00 00")).has_value());
    EXPECT_FALSE(tolvarin::rle::Validate(oracle::RleCompress(test::Rising(0, 255))).has_value());
}

// The check asks whether a string can be decoded in one way, not whether the encoder would write
// it: the encoder uses a repeat sequence only from three copies on, yet one or two copies pass
// here.
TEST(RleStrictCheck, HandMadeFormsWithOneMeaningAreWellFormed) {
    const char* strings[] = {
        "02 00 00 00 00 41 00 00",           // a repeat of one copy
        "03 00 00 00 00 41 00 01",           // a repeat of two copies
        "00 01 00 00 00 41 00 FE FF",        // 0xFF after a block byte: 254 copies, then the EscapeByte
        "02 00 00 00 00 00 FF 41",           // an escaped literal begins the body
        "05 00 00 00 00 41 00 02 00 FF",     // an escaped literal right after a repeat sequence
        "04 00 00 00 42 41 41 41 41",        // a run as plain literals, EscapeByte not the least frequent
        "03 00 00 00 07 41 07 FF 42",        // EscapeByte 0x07 with an escaped literal
    };
    for (const char* s : strings) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(tolvarin::rle::Validate(Hex(s)).has_value());
    }
}

TEST(RleStrictCheck, FirstFaultWithKindOffsetAndMessage) {
    const struct {
        const char* string;
        FaultKind kind;
        // Offsets count from the start of the whole string, so the body begins at 5. A fault in an
        // escape sequence is placed at its EscapeByte: in 03 00 00 00 00 41 00 02 the literal
        // gives one byte and the sequence three more, 4 > 3, so the fault is at 6 and not at the
        // count byte. For a body that ends too early the offset is the string's length.
        std::uint64_t offset;
        // Where this is nullptr, only kind and offset are compared.
        const char* message;
    } cases[] = {
        {"", FaultKind::kHeaderIncomplete, 0, "header incomplete: 0 of 5 bytes"},
        {"05 00 00", FaultKind::kHeaderIncomplete, 3, "header incomplete: 3 of 5 bytes"},
        {"00 00 00 80 00", FaultKind::kLengthAboveLimit, 0,
         "DecodedLength 2147483648 at offset 0 is above the limit of 2147483647 bytes"},
        {"FF FF FF FF 00 41", FaultKind::kLengthAboveLimit, 0,
         "DecodedLength 4294967295 at offset 0 is above the limit of 2147483647 bytes"},
        {"03 00 00 00 00 41 00", FaultKind::kTruncatedEscapeSequence, 6, "truncated escape sequence at offset 6"},
        {"00 02 00 00 00 41 42 00 FE FE", FaultKind::kTruncatedEscapeSequence, 7,
         "truncated escape sequence at offset 7"},
        {"03 00 00 00 09 09 02", FaultKind::kRepeatAtBodyStart, 5,
         "repeat sequence at offset 5 begins the body: there is no byte to repeat"},
        {"FE 00 00 00 09 09 FE FF", FaultKind::kRepeatAtBodyStart, 5, nullptr},
        {"07 00 00 00 00 41 00 03 00 01", FaultKind::kRepeatAfterEscapeSequence, 8,
         "repeat sequence at offset 8 directly follows another escape sequence: there is no byte to repeat"},
        {"05 00 00 00 07 41 07 FF 07 02", FaultKind::kRepeatAfterEscapeSequence, 8, nullptr},
        {"02 00 00 00 00 41 42 43", FaultKind::kTooLong, 7,
         "body decodes to more than DecodedLength (2 bytes) at offset 7"},
        {"03 00 00 00 00 41 00 02", FaultKind::kTooLong, 6, nullptr},
        {"00 00 00 00 00 41", FaultKind::kTooLong, 5, nullptr},
        {"05 00 00 00 00 41 42", FaultKind::kTooShort, 7, "body ends at offset 7 after 2 of DecodedLength 5 bytes"},
        {"01 00 00 00 00", FaultKind::kTooShort, 5, nullptr},
        // The first fault wins: the repeat at the start comes before the excess.
        {"03 00 00 00 09 09 02 41 41 41", FaultKind::kRepeatAtBodyStart, 5, nullptr},
        // Excess before a truncated sequence.
        {"01 00 00 00 00 41 42 00", FaultKind::kTooLong, 6, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.string);
        const auto fault = tolvarin::rle::Validate(Hex(c.string));
        // Has to be ASSERT: the lines below dereference the fault.
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->offset, c.offset);
        if (c.message != nullptr) {
            // DescribeFault gets the fault alone, not the string, so the fault has to carry the
            // numbers that appear in the message.
            EXPECT_EQ(tolvarin::rle::DescribeFault(*fault), c.message);
        }
        EXPECT_EQ(tolvarin::rle::Inspect(Hex(c.string)).fault->kind, c.kind);
    }
}

TEST(RleStrictCheck, AgreesWithOracleOnMutatedStrings) {
    // Encoder output with bytes replaced by the values that change the token
    // structure, cut short, or with a header off by a little.
    std::mt19937 rng(31337);
    int well_formed = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes string = oracle::RleCompress(test::RandomRuns(rng, rng() % 700, 1 + rng() % 5, 0xFC, 600));
        // Taken before the string is changed; the encoder's output has at least the five header
        // bytes, so index 4 exists.
        const std::uint8_t escape_byte = string[4];
        switch (rng() % 4) {
            case 0: {
                const std::uint8_t values[] = {escape_byte, 0xFE, 0xFF, 0x00, 0xFD, static_cast<std::uint8_t>(rng())};
                // Zero to two replacements, all behind the header. The size test also keeps the
                // modulus below from being zero when the body is empty.
                for (unsigned k = rng() % 3; k-- > 0 && string.size() > 5;) {
                    string[5 + rng() % (string.size() - 5)] = values[rng() % std::size(values)];
                }
                break;
            }
            case 1:
                // The new length runs from 0 to the full size, so the cut can fall inside the
                // header or leave the string whole.
                string.resize(rng() % (string.size() + 1));
                break;
            case 2:
                // Adds -2 to 2 to the lowest length byte only, without a carry: 256 is stored as
                // 00 01, and one less makes it FF 01, which is 511. The length is thus off by at
                // most 2, or by 254 or 255 when the byte wraps.
                string[0] = static_cast<std::uint8_t>(string[0] + rng() % 5 - 2);
                break;
            default:
                break;
        }
        SCOPED_TRACE(test::ToHex(string, 800));
        const auto expected = oracle::RleFirstFault(string);
        const auto fault = tolvarin::rle::Validate(string);
        // Presence is compared first, so that the dereferences below are valid for both results.
        ASSERT_EQ(fault.has_value(), expected.has_value());
        const auto summary = tolvarin::rle::Inspect(string);
        ASSERT_EQ(summary.fault.has_value(), expected.has_value());
        if (expected) {
            ASSERT_EQ(fault->kind, expected->first);
            ASSERT_EQ(fault->offset, expected->second);
            ASSERT_EQ(summary.fault->kind, expected->first);
            ASSERT_EQ(summary.fault->offset, expected->second);
        } else {
            ++well_formed;
            // Well formed: the literal decoding yields exactly DecodedLength bytes.
            ASSERT_EQ(summary.decoded, oracle::RleDecompress(string).size());
        }
    }
    // About a quarter of the 6000 rounds, some 1500, leave the string as encoded, so 1000 leaves
    // room for chance.
    EXPECT_GT(well_formed, 1000);  // both outcomes are exercised
}

// The first string decodes to 300 bytes: one literal, 254 copies for FE, 0x2B + 1 = 44 copies for
// the count byte, and a last literal. A sequence such as 00 FE FF counts both as a repeat sequence
// and as an escaped literal. A sequence cut off by the end adds nothing, not even its block bytes.
TEST(RleInspect, CountsTokensAndTheLongestRun) {
    const struct {
        const char* name;
        Bytes string;
        // run_offset is a position in the decoded bytes, not in the string: in the case of the run
        // across tokens, 42 is decoded first, so the run of 3 + 6 = 9 bytes starts at 1.
        std::uint64_t plain, escaped, repeats, blocks, decoded, run, run_offset;
        std::uint8_t run_value;
    } cases[] = {
        {"300 x 41", Hex("2C 01 00 00 00 41 00 FE 2B 41"), 2, 0, 1, 1, 300, 300, 0, 0x41},
        {"all values rising", oracle::RleCompress(test::Rising(0, 255)), 255, 1, 0, 0, 256, 1, 0, 0x00},
        {"FF after block bytes", Hex("00 01 00 00 00 41 00 FE FF"), 1, 1, 1, 1, 256, 255, 0, 0x41},
        {"run continues across tokens", Hex("0C 00 00 00 00 42 41 41 41 00 05 42 42"), 6, 0, 1, 0, 12, 9, 1, 0x41},
        {"truncated: counted up to the cut", Hex("06 00 00 00 00 41 00 02 42 00 FE"), 2, 0, 1, 0, 5, 4, 0, 0x41},
        {"empty", Hex("00 00 00 00 00"), 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = tolvarin::rle::Inspect(c.string);
        EXPECT_EQ(s.string_length, c.string.size());
        EXPECT_EQ(s.plain_literals, c.plain);
        EXPECT_EQ(s.escaped_literals, c.escaped);
        EXPECT_EQ(s.repeat_sequences, c.repeats);
        EXPECT_EQ(s.block_bytes, c.blocks);
        EXPECT_EQ(s.decoded, c.decoded);
        EXPECT_EQ(s.longest_run.length, c.run);
        // Among runs of equal length the first is reported: with all values rising each run has
        // length 1, and offset 0 is expected.
        EXPECT_EQ(s.longest_run.offset, c.run_offset);
        EXPECT_EQ(s.longest_run.value, c.run_value);
    }
}

TEST(RleInspect, HeaderFieldsAndShortStrings) {
    // The body is a literal 00, then 01 07 for 7 + 1 = 8 copies, then another literal 00: 10
    // bytes, as the header says. The last 00 is a plain literal because EscapeByte is 0x01 here.
    const auto s = tolvarin::rle::Inspect(Hex("0A 00 00 00 01 00 01 07 00"));
    EXPECT_EQ(s.decoded_length, 10);
    EXPECT_EQ(s.escape_byte, 0x01);
    EXPECT_FALSE(s.fault.has_value());
    const auto short_string = tolvarin::rle::Inspect(Hex("0A 00"));
    // Two bytes cannot hold the four-byte length, so the field stays empty instead of showing a
    // partial value, while string_length is still filled in.
    EXPECT_FALSE(short_string.decoded_length.has_value());
    EXPECT_EQ(short_string.string_length, 2u);
    ASSERT_TRUE(short_string.fault.has_value());
    EXPECT_EQ(short_string.fault->kind, FaultKind::kHeaderIncomplete);
}

}  // namespace

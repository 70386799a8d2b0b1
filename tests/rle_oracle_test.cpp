// The fast run-length encoder and decoder against the slow literal versions
// in oracle/, on generated inputs chosen to reach every branch: runs of every
// length across the block sizes, escape bytes everywhere, the vector widths.
// ctest runs these once more per processor variant (TOLVARIN_CPU), so that
// every variant's loops meet the same cases, through the exports too.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <span>

#include "huffman_test_util.hpp"
#include "oracle/rle_oracle.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"
#include "rle/rle_format.hpp"
#include "test_util.hpp"

namespace {

using test::Bytes;
using test::Cat;
using test::Rising;
using test::Repeat;

Bytes FastCompress(const Bytes& data) {
    const auto plan = tolvarin::rle::PlanEncoding(data);
    Bytes out(plan.bound);
    out.resize(tolvarin::rle::EncodeInto(data, plan.escape_byte, out));
    return out;
}

// Decodes into the front of a larger buffer and checks that the bytes after
// the output are untouched: the vector loops store wide, and a store past
// the output must show in every build, not only under a sanitizer.
Bytes FastDecompress(const Bytes& string) {
    const auto header = tolvarin::rle::ReadHeader(string);
    const auto size = static_cast<std::size_t>(header->decoded_length);
    constexpr std::size_t kGuard = 64;
    constexpr std::uint8_t kGuardByte = 0xA5;
    Bytes out(size + kGuard, kGuardByte);
    tolvarin::rle::DecodeInto(string, std::span<std::uint8_t>(out.data(), size));
    EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(size), out.end(), kGuardByte), kGuard)
        << "the decoder wrote past its output";
    out.resize(size);
    return out;
}

void ExpectMatchesOracle(const Bytes& data) {
    const Bytes expected = oracle::RleCompress(data);
    const Bytes actual = FastCompress(data);
    ASSERT_TRUE(test::SameBytes(actual, expected)) << "data " << test::ToHex(data);
    ASSERT_EQ(FastDecompress(actual), data);
    ASSERT_EQ(test::CompressThroughExports(data), expected);
    ASSERT_EQ(test::DecompressThroughExports(expected), data);
}

TEST(RleOracle, RunsOfEveryLengthInEveryContext) {
    // Contexts: alone, before another byte, after an escaped literal (all 256
    // values present), and behind a prefix that shifts it across vector lanes.
    for (std::size_t m = 1; m <= 1150; ++m) {
        SCOPED_TRACE(m);
        ExpectMatchesOracle(Repeat(0x41, m));
        ExpectMatchesOracle(Cat({Repeat(0x41, m), {0x42}}));
        ExpectMatchesOracle(Cat({Rising(1, 255), {0x00}, Repeat(0x00, m), {0x07}}));
        ExpectMatchesOracle(Cat({Rising(0x10, 0x10 + m % 37), Repeat(0xFE, m), Repeat(0xFF, m % 5 + 1)}));
    }
}

TEST(RleOracle, PlanCountsExactly) {
    // The count behind the bound: the least frequent value and its number of
    // occurrences, by a plain count. Runs of 32 and more equal bytes are
    // counted a block at a time; put them on and off the block grid, as the
    // least and as the most frequent value, and let a single odd byte decide
    // a tie.
    auto expect_plain_count = [](const Bytes& data) {
        std::uint64_t counts[256] = {};
        for (std::uint8_t b : data) ++counts[b];
        const auto least = std::min_element(std::begin(counts), std::end(counts));
        const auto plan = tolvarin::rle::PlanEncoding(data);
        ASSERT_EQ(plan.escape_byte, least - std::begin(counts)) << test::ToHex(data);
        ASSERT_EQ(plan.least_frequency, *least) << test::ToHex(data);
        ASSERT_EQ(plan.bound, data.size() + *least + tolvarin::rle::kHeaderSize);
    };
    const Bytes all = Rising(0, 255);
    for (std::size_t offset : {0u, 1u, 5u, 31u, 32u, 33u}) {
        for (std::size_t m : {31u, 32u, 33u, 64u, 95u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " run " << m);
            const Bytes prefix = Repeat(0x07, offset);
            expect_plain_count(Cat({prefix, Repeat(0x00, m), all}));
            expect_plain_count(Cat({prefix, all, all, Repeat(0x10, m), {0x10}, all}));
            expect_plain_count(Cat({prefix, Repeat(0xFF, m), all, Repeat(0x80, m), {0x81}}));
            expect_plain_count(Cat({all, prefix, Repeat(0xAB, m), Repeat(0xAC, m), all}));
            // Runs of every value, the one of 0x5A shorter: it is the least frequent.
            Bytes runs = prefix;
            for (unsigned v = 0; v < 256; ++v) {
                const Bytes run = Repeat(static_cast<std::uint8_t>(v), v == 0x5A ? m : m + 1);
                runs.insert(runs.end(), run.begin(), run.end());
            }
            expect_plain_count(runs);
        }
    }
    // Short inputs, where a value is always missing, and the sizes around
    // the change from one table to eight.
    for (const Bytes& data : {Bytes{}, Bytes{0x00}, Rising(0, 254), Rising(1, 255), Cat({Rising(0, 99), Rising(101, 254)}),
                              Repeat(0x00, 255), Cat({Repeat(0x33, 1023), all}), Cat({Repeat(0x33, 1024), all})}) {
        expect_plain_count(data);
    }
    std::mt19937 rng(4242);
    for (int round = 0; round < 100; ++round) {
        expect_plain_count(test::RandomRuns(rng, rng() % 5000, 256, 0, 300));
    }
}

TEST(RleOracle, EscapeByteEverywhere) {
    // Strings made only of one value: that value is the escape byte only when
    // no other value is missing, so add all others once.
    for (unsigned v : {0x00u, 0x01u, 0x7Fu, 0xFEu, 0xFFu}) {
        SCOPED_TRACE(v);
        ExpectMatchesOracle(Repeat(static_cast<std::uint8_t>(v), 40));
        Bytes all = Rising(0, 255);
        for (std::size_t m : {1u, 2u, 3u, 4u, 17u, 300u}) {
            Bytes data = Cat({Repeat(static_cast<std::uint8_t>(v), m), all, Repeat(static_cast<std::uint8_t>(v), m)});
            ExpectMatchesOracle(data);
        }
    }
}

TEST(RleOracle, TokensAtEveryPlaceOfTheScanBlocks) {
    // The vector scans take 64 positions at a time: put a run of every
    // length class, followed by the only escape byte of the data, at every
    // place of the first blocks, so that runs start, end and go on at each
    // lane, and escape bytes fall on each lane, right after a run or not.
    // The background has no runs and holds every other value three times.
    const Bytes background = Cat({Rising(1, 255), Rising(1, 255), Rising(1, 255)});
    for (std::size_t m : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 62u, 63u, 64u, 65u, 66u, 129u, 300u}) {
        for (std::size_t offset = 0; offset < 200; ++offset) {
            SCOPED_TRACE(testing::Message() << "run " << m << " at " << offset);
            const auto at = background.begin() + static_cast<std::ptrdiff_t>(offset);
            ExpectMatchesOracle(Cat({Bytes(background.begin(), at), Repeat(0x41, m), {0x00}, Bytes(at, background.end())}));
        }
    }
}

TEST(RleOracle, RandomRunsAndAlphabets) {
    std::mt19937 rng(12345);
    const struct {
        unsigned alphabet, base;
    } shapes[] = {{2, 0}, {3, 0xFD}, {2, 0xFE}, {16, 0}, {200, 30}, {256, 0}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 60; ++round) {
            const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
            ExpectMatchesOracle(test::RandomRuns(rng, size, shape.alphabet, shape.base));
        }
    }
    // Uniform noise: almost no runs, every value present, so the escape byte occurs.
    for (int round = 0; round < 30; ++round) {
        Bytes data(std::uniform_int_distribution<std::size_t>(0, 5000)(rng));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        ExpectMatchesOracle(data);
    }
}

TEST(RleOracle, DecoderMatchesOracleOnArbitraryBodies) {
    // Bodies of random bytes from a small alphabet that includes the escape,
    // block and final bytes, so that every malformed shape occurs: sequences
    // at the start, truncated sequences, FF after block bytes, too much and
    // too little output.
    // Long bodies reach the decoder's bulk loop, which needs some hundred
    // bytes of room, and its hand-over to the careful loop near the ends.
    std::mt19937 rng(777);
    const std::uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x41, 0xFD, 0xFE, 0xFF};
    const struct {
        int rounds;
        std::size_t max_body;
    } shapes[] = {{4000, 40}, {400, 1000}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < shape.rounds; ++round) {
            const std::uint8_t escape_byte = alphabet[rng() % std::size(alphabet)];
            Bytes body(rng() % shape.max_body);
            for (auto& b : body) b = alphabet[rng() % std::size(alphabet)];
            const std::uint32_t decoded_length = rng() % (254 * body.size() + 1);
            const Bytes string = Cat({test::Header(decoded_length, escape_byte), body});
            SCOPED_TRACE(test::ToHex(string));
            ASSERT_EQ(FastDecompress(string), oracle::RleDecompress(string));
            ASSERT_EQ(test::DecompressThroughExports(string), oracle::RleDecompress(string));
        }
    }
}

TEST(RleOracle, ShortOutputsStayInsideStringAndOutput) {
    // Outputs of up to a few hundred bytes, whose literals and fills the
    // decoder moves in whole words or vectors until close to either end, and
    // near the output's end by stores that overlap inside it: the string and
    // the output each end at an unreadable page, so that a load past the
    // string or a store past the output faults in every build. The bodies
    // mix stretches of plain literals longer than a word with every kind of
    // escape sequence, complete or cut off by the string's end.
    std::mt19937 rng(4242);
    const std::uint8_t alphabet[] = {0x00, 0x01, 0x41, 0x42, 0x43, 0xFD, 0xFE, 0xFF};
    for (std::uint32_t decoded_length = 0; decoded_length <= 300; ++decoded_length) {
        const int rounds = decoded_length <= 40 ? 300 : 40;
        for (int round = 0; round < rounds; ++round) {
            const std::uint8_t escape_byte = alphabet[rng() % std::size(alphabet)];
            Bytes body(rng() % 80);
            for (auto& b : body) b = alphabet[rng() % std::size(alphabet)];
            const Bytes string = Cat({test::Header(decoded_length, escape_byte), body});
            test::PageEndBuffer in(string.size());
            in.Fill(string.data(), string.size());
            test::PageEndBuffer out(decoded_length);
            tolvarin::rle::DecodeInto({in.data(), in.size()}, {out.data(), out.size()});
            ASSERT_EQ(Bytes(out.data(), out.data() + decoded_length), oracle::RleDecompress(string))
                << test::ToHex(string);
        }
    }
}

TEST(RleOracle, DecoderStopsInsideLongRuns) {
    // A long run (block bytes, then a count byte or an escaped literal)
    // after enough plain literals that the wide loops decode it, with the
    // output ending before, inside, at and after the run's end, and the
    // string ending inside the run.
    const std::uint8_t escape_byte = 0x01;
    const Bytes before = Repeat(0x41, 1500);
    const Bytes after = Repeat(0x42, 300);
    const Bytes finals[] = {{0x00}, {0x05}, {0xFD}, {0xFF}};
    for (std::size_t blocks : {1u, 2u, 3u, 9u}) {
        for (const Bytes& final_byte : finals) {
            const Bytes run = Cat({{0x43, escape_byte}, Repeat(0xFE, blocks), final_byte});
            const std::size_t copies = blocks * 254 + (final_byte[0] == 0xFF ? 1 : final_byte[0] + 1u);
            const std::size_t run_end = before.size() + 1 + copies;
            for (std::size_t decoded_length :
                 {run_end - copies - 1, run_end - 254, run_end - 1, run_end, run_end + 1, run_end + 40, run_end + 400}) {
                for (std::size_t cut : {std::size_t{0}, std::size_t{1}, after.size(), after.size() + 1, after.size() + 2}) {
                    const Bytes body = Cat({before, run, after});
                    const Bytes string = Cat({test::Header(static_cast<std::uint32_t>(decoded_length), escape_byte),
                                              Bytes(body.begin(), body.end() - static_cast<std::ptrdiff_t>(cut))});
                    SCOPED_TRACE(testing::Message() << "blocks " << blocks << " final " << int{final_byte[0]}
                                                    << " length " << decoded_length << " cut " << cut);
                    ASSERT_EQ(FastDecompress(string), oracle::RleDecompress(string));
                }
            }
        }
    }
}

TEST(RleOracle, DecoderMatchesOracleOnTruncatedStrings) {
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const Bytes data = test::RandomRuns(rng, rng() % 2000, 4, 0xFC);
        const Bytes full = FastCompress(data);
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(5 + rng() % (full.size() - 4)));
        SCOPED_TRACE(test::ToHex(cut));
        ASSERT_EQ(FastDecompress(cut), oracle::RleDecompress(cut));
    }
}

}  // namespace

// The streaming forms against the whole-buffer forms: the same bytes, the
// same faults with the same offsets and messages, whatever the sizes of the
// pieces that go in; and no piece that comes out larger than promised.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "huffman_test_util.hpp"
#include "test_util.hpp"
#include "tolvarin.hpp"

namespace {

using test::Bytes;

// How the input is cut: every piece 1 byte, a few bytes, up to a few hundred,
// large ones, or a mix with empty pieces between.
enum class Cut { kSingles, kSmall, kMedium, kLarge, kMixed };
constexpr Cut kCuts[] = {Cut::kSingles, Cut::kSmall, Cut::kMedium, Cut::kLarge, Cut::kMixed};

std::vector<std::size_t> PieceSizes(std::mt19937& rng, Cut cut, std::size_t total) {
    std::vector<std::size_t> sizes;
    std::size_t left = total;
    while (left != 0) {
        std::size_t n = 1;
        switch (cut) {
            case Cut::kSingles: n = 1; break;
            case Cut::kSmall: n = 1 + rng() % 7; break;
            case Cut::kMedium: n = 1 + rng() % 400; break;
            case Cut::kLarge: n = 1 + rng() % 100000; break;
            case Cut::kMixed: n = rng() % 4 == 0 ? 0 : 1 + rng() % (rng() % 2 == 0 ? 3 : 3000); break;
        }
        n = std::min(n, left);
        sizes.push_back(n);
        left -= n;
    }
    return sizes;
}

// Collects what a streaming object gives out, checking the size promised
// for each piece.
struct Collector {
    Bytes bytes;
    tolvarin::ByteSink Sink() {
        return [this](std::span<const std::uint8_t> piece) {
            ASSERT_FALSE(piece.empty());
            ASSERT_LE(piece.size(), tolvarin::kStreamPieceSize);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        };
    }
};

// Feeds `input` to `update` in pieces cut as `cut` says.
void Feed(std::mt19937& rng, Cut cut, const Bytes& input,
          const std::function<void(std::span<const std::uint8_t>)>& update) {
    std::size_t at = 0;
    for (const std::size_t n : PieceSizes(rng, cut, input.size())) {
        update(std::span<const std::uint8_t>(input).subspan(at, n));
        at += n;
    }
}

Bytes StreamCompress(std::mt19937& rng, Cut cut, const Bytes& data) {
    tolvarin::RleCounter counter;
    Feed(rng, cut, data, [&](auto piece) { counter.Update(piece); });
    Collector out;
    const tolvarin::ByteSink sink = out.Sink();
    tolvarin::RleStreamEncoder encoder(counter);
    Feed(rng, cut, data, [&](auto piece) { encoder.Update(piece, sink); });
    encoder.Finish(sink);
    EXPECT_EQ(encoder.written(), out.bytes.size());
    return out.bytes;
}

Bytes StreamDecompressLenient(std::mt19937& rng, Cut cut, const Bytes& string) {
    Collector out;
    const tolvarin::ByteSink sink = out.Sink();
    auto decoder = tolvarin::RleStreamDecoder::Lenient(string.size());
    Feed(rng, cut, string, [&](auto piece) { decoder.Update(piece, sink); });
    decoder.Finish(sink);
    return out.bytes;
}

// The decoded bytes, or the fault that stopped the strict decoder, with
// what went out before it.
struct StrictResult {
    Bytes bytes;
    std::optional<tolvarin::RleFault> fault;
};

StrictResult StreamDecompressStrict(std::mt19937& rng, Cut cut, const Bytes& string) {
    Collector out;
    const tolvarin::ByteSink sink = out.Sink();
    auto decoder = tolvarin::RleStreamDecoder::Strict();
    try {
        Feed(rng, cut, string, [&](auto piece) { decoder.Update(piece, sink); });
        decoder.Finish(sink);
    } catch (const tolvarin::RleError& e) {
        return {out.bytes, e.fault()};
    }
    return {out.bytes, std::nullopt};
}

// Data of every shape the encoder treats apart: runs across block
// boundaries, runs reaching the end, all 256 values (so the escape byte
// occurs), escape bytes in runs, a single value.
std::vector<Bytes> SampleData(std::mt19937& rng) {
    std::vector<Bytes> data = {
        {},
        {0x41},
        test::Repeat(0x41, 4),
        test::Repeat(0x41, 5),
        test::Repeat(0x00, 1300),
        test::Cat({test::Repeat(0x41, 509), {0x42}}),
        test::Cat({test::Rising(0, 255), test::Repeat(0x00, 6), test::Rising(0, 255)}),
    };
    for (int i = 0; i < 6; ++i) data.push_back(test::RandomRuns(rng, 1 + rng() % 20000, 2 + i * 50, 0, 1200));
    for (int i = 0; i < 2; ++i) data.push_back(test::RandomRuns(rng, 20000, 255 + i, 0, 5));  // mostly literals
    Bytes all = test::RandomRuns(rng, 30000, 256, 0, 900);
    for (int i = 0; i < 300; ++i) all[rng() % all.size()] = 0x00;  // the escape byte, in runs too
    data.push_back(all);
    return data;
}

TEST(RleStream, CompressesAsTheWholeBufferForm) {
    std::mt19937 rng(11);
    for (const Bytes& data : SampleData(rng)) {
        const Bytes expected = tolvarin::RleCompress(data);
        for (const Cut cut : kCuts) {
            EXPECT_EQ(StreamCompress(rng, cut, data), expected)
                << "data " << test::ToHex(data) << " cut " << static_cast<int>(cut);
        }
    }
}

TEST(RleStream, CounterPicksTheEscapeByteAndBound) {
    std::mt19937 rng(12);
    for (const Bytes& data : SampleData(rng)) {
        tolvarin::RleCounter counter;
        Feed(rng, Cut::kMixed, data, [&](auto piece) { counter.Update(piece); });
        const Bytes string = tolvarin::RleCompress(data);
        EXPECT_EQ(counter.size(), data.size());
        EXPECT_EQ(counter.EscapeByte(), string[4]);
        EXPECT_EQ(counter.Bound(), tolvarin::RleCompressBound(0) + data.size() +
                                       static_cast<std::size_t>(std::count(data.begin(), data.end(), string[4])));
    }
}

TEST(RleStream, DecodesWellFormedStringsAsTheWholeBufferForms) {
    std::mt19937 rng(13);
    for (const Bytes& data : SampleData(rng)) {
        const Bytes string = tolvarin::RleCompress(data);
        for (const Cut cut : kCuts) {
            EXPECT_EQ(StreamDecompressLenient(rng, cut, string), data);
            const StrictResult strict = StreamDecompressStrict(rng, cut, string);
            EXPECT_FALSE(strict.fault) << strict.fault->message;
            EXPECT_EQ(strict.bytes, data);
        }
    }
}

// Damaged strings: the lenient decoder gives what RleDecompress gives, the
// strict one stops at the fault RleValidate names, having given out only a
// prefix of the lenient result.
void ExpectSameDecoding(std::mt19937& rng, const Bytes& string) {
    const Bytes lenient = tolvarin::RleDecompress(string);
    const std::optional<tolvarin::RleFault> fault = tolvarin::RleValidate(string);
    for (const Cut cut : kCuts) {
        ASSERT_EQ(StreamDecompressLenient(rng, cut, string), lenient) << test::ToHex(string);
        const StrictResult strict = StreamDecompressStrict(rng, cut, string);
        ASSERT_EQ(strict.fault.has_value(), fault.has_value()) << test::ToHex(string);
        if (fault) {
            EXPECT_EQ(strict.fault->kind, fault->kind) << test::ToHex(string);
            EXPECT_EQ(strict.fault->offset, fault->offset) << test::ToHex(string);
            EXPECT_EQ(strict.fault->message, fault->message);
            // What went out is a prefix of the body's decoding, which the
            // lenient result holds unless it refused the header.
            if (!lenient.empty()) {
                ASSERT_LE(strict.bytes.size(), lenient.size());
                EXPECT_TRUE(std::equal(strict.bytes.begin(), strict.bytes.end(), lenient.begin()));
            }
        } else {
            EXPECT_EQ(strict.bytes, tolvarin::RleDecompressStrict(string));
        }
    }
}

struct DamagedCase {
    const char* what;
    Bytes string;
};

// Hand-made strings with each fault, and forms that are not the encoder's.
std::vector<DamagedCase> DamagedCases() {
    return {
        {"short header", test::Hex("05 00 00")},
        {"empty", {}},
        {"length above the limit", test::Cat({test::Header(0x80000000u, 0), test::Hex("41 00 05 41")})},
        {"negative length, lenient empty", test::Cat({test::Header(0xFFFFFFF0u, 0), test::Hex("41")})},
        {"more than the body can give", test::Cat({test::Header(255 * 2, 0), test::Hex("41 00")})},
        {"truncated after the escape byte", test::Cat({test::Header(9, 0), test::Hex("41 41 00")})},
        {"truncated in block bytes", test::Cat({test::Header(600, 7), test::Hex("41 07 FE FE")})},
        {"repeat at the body start", test::Cat({test::Header(3, 9), test::Hex("09 02")})},
        {"repeat after a repeat", test::Cat({test::Header(7, 0), test::Hex("41 00 03 00 01")})},
        {"repeat after an escaped literal", test::Cat({test::Header(5, 7), test::Hex("41 07 FF 07 02")})},
        {"literals past the length", test::Cat({test::Header(2, 0), test::Hex("41 42 43 44")})},
        {"repeat past the length", test::Cat({test::Header(4, 0), test::Hex("41 00 FE 05")})},
        {"body too short", test::Cat({test::Header(300, 0), test::Hex("41 00 FD")})},
        {"block bytes then 0xFF", test::Cat({test::Header(256, 0), test::Hex("41 00 FE FF")})},
    };
}

// Random damage to a real string: bytes changed, cut off, the length edited.
Bytes Damaged(std::mt19937& rng, const std::vector<Bytes>& data) {
    Bytes string = tolvarin::RleCompress(data[rng() % data.size()]);
    switch (rng() % 3) {
        case 0:
            for (int k = 0; k < 3; ++k) string[rng() % string.size()] = static_cast<std::uint8_t>(rng());
            break;
        case 1: string.resize(rng() % (string.size() + 1)); break;
        case 2: string[rng() % 4] = static_cast<std::uint8_t>(rng()); break;
    }
    return string;
}

TEST(RleStream, DecodesDamagedStringsAsTheWholeBufferForms) {
    std::mt19937 rng(14);
    for (const DamagedCase& c : DamagedCases()) {
        SCOPED_TRACE(c.what);
        ExpectSameDecoding(rng, c.string);
    }
    const std::vector<Bytes> data = SampleData(rng);
    for (int round = 0; round < 300; ++round) ExpectSameDecoding(rng, Damaged(rng, data));
}

// The inspector, fed in pieces, against RleInspect on the whole string:
// every count, the longest run and the first fault.
void ExpectSameSummary(std::mt19937& rng, const Bytes& string) {
    const tolvarin::RleSummary whole = tolvarin::RleInspect(string);
    for (const Cut cut : kCuts) {
        tolvarin::RleInspector inspector;
        Feed(rng, cut, string, [&](auto piece) { inspector.Update(piece); });
        const tolvarin::RleSummary s = inspector.Finish();
        SCOPED_TRACE(test::ToHex(string).substr(0, 200));
        EXPECT_EQ(s.string_length, whole.string_length);
        ASSERT_EQ(s.header.has_value(), whole.header.has_value());
        if (whole.header) {
            EXPECT_EQ(s.header->decoded_length, whole.header->decoded_length);
            EXPECT_EQ(s.header->escape_byte, whole.header->escape_byte);
        }
        EXPECT_EQ(s.plain_literals, whole.plain_literals);
        EXPECT_EQ(s.escaped_literals, whole.escaped_literals);
        EXPECT_EQ(s.repeat_sequences, whole.repeat_sequences);
        EXPECT_EQ(s.block_bytes, whole.block_bytes);
        EXPECT_EQ(s.decoded, whole.decoded);
        EXPECT_EQ(s.longest_run, whole.longest_run);
        EXPECT_EQ(s.longest_run_offset, whole.longest_run_offset);
        EXPECT_EQ(s.longest_run_value, whole.longest_run_value);
        ASSERT_EQ(s.fault.has_value(), whole.fault.has_value());
        if (whole.fault) {
            EXPECT_EQ(s.fault->kind, whole.fault->kind);
            EXPECT_EQ(s.fault->offset, whole.fault->offset);
            EXPECT_EQ(s.fault->message, whole.fault->message);
        }
    }
}

TEST(RleStream, InspectsAsTheWholeBufferForm) {
    std::mt19937 rng(16);
    for (const DamagedCase& c : DamagedCases()) {
        SCOPED_TRACE(c.what);
        ExpectSameSummary(rng, c.string);
    }
    const std::vector<Bytes> data = SampleData(rng);
    for (const Bytes& d : data) ExpectSameSummary(rng, tolvarin::RleCompress(d));
    // Runs of plain literals (not the encoder's form) across pieces, and
    // long runs of block bytes.
    ExpectSameSummary(rng, test::Cat({test::Header(3000, 1), test::Repeat(0x41, 2000), test::Repeat(0x42, 1000)}));
    ExpectSameSummary(rng, tolvarin::RleCompress(test::Cat({{0x07}, test::Repeat(0x41, 300000), {0x42}})));
    for (int round = 0; round < 300; ++round) ExpectSameSummary(rng, Damaged(rng, data));
}

// A string of many block bytes decodes to far more than the piece size; it
// must still come out in bounded pieces, strict and lenient alike.
TEST(RleStream, LongRunsComeOutInBoundedPieces) {
    const Bytes data = test::Cat({test::Repeat(0x41, 3000000), {0x42}});
    const Bytes string = tolvarin::RleCompress(data);
    std::mt19937 rng(15);
    EXPECT_EQ(StreamDecompressLenient(rng, Cut::kLarge, string), data);
    EXPECT_EQ(StreamDecompressStrict(rng, Cut::kLarge, string).bytes, data);
    EXPECT_EQ(StreamCompress(rng, Cut::kLarge, data), string);
}

TEST(RleStream, RefusesMisuse) {
    const tolvarin::ByteSink ignore = [](std::span<const std::uint8_t>) {};
    const Bytes three = {1, 2, 3};
    EXPECT_THROW(tolvarin::RleStreamEncoder(tolvarin::kRleMaxLength + 1, 0), std::length_error);

    tolvarin::RleStreamEncoder encoder(2, 0);
    EXPECT_THROW(encoder.Update(three, ignore), std::length_error);
    encoder.Update(std::span(three).first(1), ignore);
    EXPECT_THROW(encoder.Finish(ignore), std::length_error);
    encoder.Update(std::span(three).first(1), ignore);
    encoder.Finish(ignore);
    EXPECT_THROW(encoder.Update({}, ignore), std::logic_error);

    auto lenient = tolvarin::RleStreamDecoder::Lenient(6);
    lenient.Update(test::Hex("01 00 00 00 00"), ignore);
    EXPECT_THROW(lenient.Update(three, ignore), std::length_error);
    EXPECT_THROW(lenient.Finish(ignore), std::length_error);

    // A sink that fails leaves the object unusable.
    auto strict = tolvarin::RleStreamDecoder::Strict();
    const tolvarin::ByteSink failing = [](std::span<const std::uint8_t>) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(strict.Update(test::Hex("01 00 00 00 00 41"), failing), std::runtime_error);
    EXPECT_THROW(strict.Finish(ignore), std::logic_error);
}

// Huffman: tables with short and long codes, data with every value that has
// a code.
std::vector<test::Table> SampleTables(std::mt19937& rng) {
    std::vector<test::Table> tables;
    for (const auto& [symbols, longest] : {std::pair{2u, 1u}, {3u, 2u}, {20u, 9u}, {256u, 8u}, {200u, 30u}, {40u, 256u}})
        tables.push_back(test::RandomPrefixTable(rng, symbols, longest));
    return tables;
}

tolvarin::HuffmanCodeTable Public(const test::Table& table) {
    return tolvarin::HuffmanCodeTable::FromEntries(
        std::span<const HuffmanTreeCodeStruct, tolvarin::kHuffmanTableEntries>(table.data(), 256));
}

TEST(HuffmanStream, PacksAsTheWholeBufferForm) {
    std::mt19937 rng(21);
    for (const test::Table& raw : SampleTables(rng)) {
        const tolvarin::HuffmanCodeTable table = Public(raw);
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000},
                                       std::size_t{90000}}) {
            const Bytes data = test::RandomString(rng, raw, size, 2);  // some values without a code
            const Bytes expected = tolvarin::HuffmanPack(table, data);
            for (const Cut cut : kCuts) {
                Collector out;
                const tolvarin::ByteSink sink = out.Sink();
                tolvarin::HuffmanStreamPacker packer(table);
                Feed(rng, cut, data, [&](auto piece) { packer.Update(piece, sink); });
                packer.Finish(sink);
                EXPECT_EQ(out.bytes, expected) << "size " << size << " cut " << static_cast<int>(cut);
                EXPECT_EQ(packer.bits(), tolvarin::HuffmanPackedBits(table, data));
            }
        }
    }
}

struct UnpackResult {
    Bytes bytes;
    std::uint64_t bits = 0;
    std::optional<tolvarin::HuffmanFault> fault;
};

UnpackResult WholeUnpack(const tolvarin::HuffmanCodeTable& table, const Bytes& packed, std::size_t count) {
    UnpackResult r;
    r.bytes.resize(count);
    try {
        r.bits = tolvarin::HuffmanUnpackInto(table, packed, r.bytes);
    } catch (const tolvarin::HuffmanError& e) {
        r.fault = e.fault();
    }
    return r;
}

UnpackResult StreamUnpack(std::mt19937& rng, Cut cut, const tolvarin::HuffmanCodeTable& table, const Bytes& packed,
                          std::size_t count) {
    UnpackResult r;
    Collector out;
    const tolvarin::ByteSink sink = out.Sink();
    tolvarin::HuffmanStreamUnpacker unpacker(table, count);
    try {
        Feed(rng, cut, packed, [&](auto piece) { unpacker.Update(piece, sink); });
        r.bits = unpacker.Finish(sink);
        EXPECT_EQ(unpacker.stream_bytes(), packed.size());
    } catch (const tolvarin::HuffmanError& e) {
        r.fault = e.fault();
    }
    r.bytes = out.bytes;
    return r;
}

void ExpectSameUnpacking(std::mt19937& rng, const tolvarin::HuffmanCodeTable& table, const Bytes& packed,
                         std::size_t count) {
    const UnpackResult whole = WholeUnpack(table, packed, count);
    for (const Cut cut : kCuts) {
        const UnpackResult stream = StreamUnpack(rng, cut, table, packed, count);
        ASSERT_EQ(stream.fault.has_value(), whole.fault.has_value())
            << (whole.fault ? whole.fault->message : stream.fault->message) << " cut " << static_cast<int>(cut);
        if (whole.fault) {
            EXPECT_EQ(stream.fault->kind, whole.fault->kind);
            EXPECT_EQ(stream.fault->symbol, whole.fault->symbol);
            EXPECT_EQ(stream.fault->bit, whole.fault->bit);
            EXPECT_EQ(stream.fault->message, whole.fault->message);
            // The symbols before the fault are the whole-buffer form's.
            const std::size_t good = static_cast<std::size_t>(whole.fault->symbol);
            ASSERT_GE(stream.bytes.size(), good);
            EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.begin() + good, stream.bytes.begin()));
        } else {
            EXPECT_EQ(stream.bytes, whole.bytes) << "cut " << static_cast<int>(cut);
            EXPECT_EQ(stream.bits, whole.bits);
        }
    }
}

TEST(HuffmanStream, UnpacksAsTheWholeBufferForm) {
    std::mt19937 rng(22);
    for (const test::Table& raw : SampleTables(rng)) {
        const tolvarin::HuffmanCodeTable table = Public(raw);
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{3000},
                                       std::size_t{70000}}) {
            const Bytes data = test::RandomString(rng, raw, size);
            const Bytes packed = tolvarin::HuffmanPack(table, data);
            SCOPED_TRACE("size " + std::to_string(size));
            ExpectSameUnpacking(rng, table, packed, size);          // exact
            ExpectSameUnpacking(rng, table, packed, size + 1 + rng() % 9);  // the stream ends early
            ExpectSameUnpacking(rng, table, packed, size / 2);      // bytes left over
            // Random bits: codes that are not complete leave positions
            // without a match, and the stream may end inside one.
            Bytes noise = packed;
            for (std::size_t k = 0; k < 1 + noise.size() / 50; ++k)
                if (!noise.empty()) noise[rng() % noise.size()] ^= static_cast<std::uint8_t>(1u << rng() % 8);
            ExpectSameUnpacking(rng, table, noise, size);
            ExpectSameUnpacking(rng, table, test::Cat({noise, Bytes(40, 0xFF)}), size + 3);
        }
    }
}

// Positions without a match take 256 bits, which straddle any piece.
TEST(HuffmanStream, UnmatchedPositionsAcrossPieces) {
    test::Table raw = test::EmptyTable();
    test::SetCode(raw, 'k', "1 1");
    test::SetCode(raw, 'z', "1 0 1");
    const tolvarin::HuffmanCodeTable table = Public(raw);
    std::mt19937 rng(23);
    for (const unsigned zeros : {0u, 1u, 2u, 31u, 32u, 33u, 64u}) {
        // `zeros` zero bytes (no code starts with 0), then 1 1 and 1 0 1 codes.
        const Bytes packed = test::Cat({Bytes(zeros, 0), test::Hex("DB 6D B6 DB 6D B6")});
        for (std::size_t count = 0; count < 20; ++count) {
            SCOPED_TRACE("zeros " + std::to_string(zeros) + " count " + std::to_string(count));
            ExpectSameUnpacking(rng, table, packed, count);
        }
    }
}

}  // namespace

// Unpacking with arbitrary code lists: the fast unpacker must write what the
// literal scan writes, take as many bits, and read no byte past the last one
// that the scan reads (the stream handed to it ends right there). The bounded
// form, given that same stream, must agree up to where it stops and report
// the same first position without a match.
//
// Two kinds of input, told apart by the first byte:
//  - 0x80 to 0x8F: many codes, a prefix code made from lengths in the input,
//    with a few odd records beside it, and a long stream of those codes, so
//    that decoding runs for 500 to 16000 symbols and the unpacker builds its
//    multi-symbol tables (their kind and size follow the symbol count and the
//    shortest code);
//  - any other: a few short codes at random places and a short stream of
//    input bytes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "literal.hpp"

using tolvarin::huffman::HuffmanSymbolCodeStruct;

namespace {

using CodeList = std::vector<HuffmanSymbolCodeStruct>;

// Decodes `count` symbols of `stream` (which holds every bit that the scan
// can reach) both ways and compares.
void Check(const CodeList& list, const std::vector<std::uint8_t>& stream, std::int32_t count) {
    const tolvarin::huffman::SymbolCodeList codes(list.data(), 256);
    std::vector<std::uint8_t> expected(count, 0xA5), actual(count, 0xA5);
    const oracle::DecodeTrace trace = literal::HuffmanDecompress(list.data(), stream.data(), count, expected.data());
    const std::vector<std::uint8_t> exact(stream.begin(), stream.begin() + (trace.last_byte_read + 1));
    const std::uint64_t bits = tolvarin::huffman::Unpack(codes, exact.data(), actual);
    const auto bit_before = [&](std::size_t i) { return i == 0 ? 0 : trace.bits_after[i - 1]; };
    std::size_t unmatched = 0;
    while (unmatched < trace.matched.size() && trace.matched[unmatched]) ++unmatched;
    fuzz::FuzzSizes sizes;
    sizes.Note("count", static_cast<std::uint64_t>(count));
    sizes.Note("stream", exact.size());
    sizes.Note("bits", bits);
    sizes.Note("unmatched", unmatched);
    FUZZ_CHECK(actual == expected);
    FUZZ_CHECK(bits == bit_before(static_cast<std::size_t>(count)));

    std::vector<std::uint8_t> bounded(count, 0xA5);
    const auto result = tolvarin::huffman::UnpackBounded(codes, exact, bounded);
    FUZZ_CHECK(result.complete);
    FUZZ_CHECK(result.symbols == static_cast<std::size_t>(count));
    FUZZ_CHECK(result.bits == bits);
    FUZZ_CHECK(bounded == expected);
    FUZZ_CHECK(result.unmatched == (unmatched < static_cast<std::size_t>(count) ? unmatched : tolvarin::huffman::kNoPosition));
    if (result.unmatched != tolvarin::huffman::kNoPosition) FUZZ_CHECK(result.unmatched_bit == bit_before(unmatched));

    // Told to stop at the first position without a match: everything before
    // it done, nothing after it touched.
    if (unmatched < static_cast<std::size_t>(count)) {
        std::vector<std::uint8_t> stopped(count, 0xA5);
        const auto stop = tolvarin::huffman::Unpacker(codes, static_cast<std::size_t>(count))
                              .UnpackBounded(exact, stopped, 0, tolvarin::huffman::OnNoMatch::kStop);
        FUZZ_CHECK(!stop.complete);
        FUZZ_CHECK(stop.symbols == unmatched);
        FUZZ_CHECK(stop.bits == bit_before(unmatched));
        FUZZ_CHECK(stop.unmatched == unmatched);
        for (std::size_t i = 0; i < stopped.size(); ++i) FUZZ_CHECK(stopped[i] == (i < unmatched ? expected[i] : 0xA5));
    }
}

int FewCodes(FuzzInput& in) {
    CodeList list(256);
    for (auto& record : list) record = HuffmanSymbolCodeStruct{0, 0, {}};
    // Records at random places in the list, with short codes (so that
    // matches happen), odd lengths and odd elements now and then.
    const unsigned records = 1 + in.Below(12);
    for (unsigned r = 0; r < records; ++r) {
        HuffmanSymbolCodeStruct& record = list[in.Byte()];
        record.Symbol = in.Byte();
        const std::uint8_t kind = in.Byte();
        record.CodeLength = kind < 8 ? static_cast<std::int32_t>(in.Below(600)) - 300 : 1 + in.Below(kind < 40 ? 24 : 6);
        const std::uint32_t pattern = static_cast<std::uint32_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte();
        for (int j = 0; j < 256; ++j) record.CodeArray[j] = static_cast<std::int8_t>((pattern >> (j % 24)) & 1);
        if (kind == 255) record.CodeArray[in.Below(4)] = 2;
    }
    const std::int32_t count = static_cast<std::int32_t>(in.Below(24));
    std::vector<std::uint8_t> stream = in.Rest();
    stream.resize(32 * static_cast<std::size_t>(count) + 1, 0);  // all that the scan can reach
    Check(list, stream, count);
    return 0;
}

// Appends bits to a stream, the first bit in the top bit of its byte.
class BitWriter {
public:
    void Put(bool bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t bits_ = 0;
};

constexpr unsigned kLongest = 24;  // the longest code of the prefix code

int ManyCodes(FuzzInput& in) {
    // Lengths of 1 to 24 bits; each is lengthened until its code fits in
    // what the codes before it left of the code space, and dropped when
    // nothing is left. The codes are then given out shortest first, in
    // counting order, so that a code space left over lies at the all-ones
    // end.
    const unsigned wanted = 2 + in.Below(239);
    const std::uint8_t symbol_step = in.Byte() | 1, symbol_base = in.Byte();
    std::uint32_t space = std::uint32_t{1} << kLongest;
    std::vector<unsigned> lengths;
    for (unsigned c = 0; c < wanted && space != 0; ++c) {
        unsigned length = 1 + in.Byte() % kLongest;
        while ((std::uint32_t{1} << (kLongest - length)) > space) ++length;
        space -= std::uint32_t{1} << (kLongest - length);
        lengths.push_back(length);
    }
    struct Code {
        unsigned length;
        std::uint32_t bits;  // right-aligned
        std::uint8_t symbol;
    };
    std::vector<Code> codes;
    for (unsigned c = 0; c < lengths.size(); ++c) {
        codes.push_back({lengths[c], 0, static_cast<std::uint8_t>(symbol_base + c * symbol_step)});
    }
    std::stable_sort(codes.begin(), codes.end(), [](const Code& a, const Code& b) { return a.length < b.length; });
    std::uint32_t next = 0;
    for (std::size_t c = 0; c < codes.size(); ++c) {
        if (c != 0) next = (next + 1) << (codes[c].length - codes[c - 1].length);
        codes[c].bits = next;
    }

    // The codes at places in the list spread by an odd step; elements past
    // a code's length hold leftovers, which must not count.
    CodeList list(256);
    for (auto& record : list) record = HuffmanSymbolCodeStruct{0, 0, {}};
    const std::uint8_t place_step = in.Byte() | 1, place_base = in.Byte();
    const auto place = [&](unsigned i) -> HuffmanSymbolCodeStruct& {
        return list[static_cast<std::uint8_t>(place_base + i * place_step)];
    };
    const std::uint8_t filler = in.Byte();
    for (unsigned c = 0; c < codes.size(); ++c) {
        HuffmanSymbolCodeStruct& record = place(c);
        record.Symbol = codes[c].symbol;
        record.CodeLength = static_cast<std::int32_t>(codes[c].length);
        for (unsigned j = 0; j < 256; ++j) {
            record.CodeArray[j] = static_cast<std::int8_t>(
                j < codes[c].length ? codes[c].bits >> (codes[c].length - 1 - j) & 1 : filler >> (j % 8) & 1);
        }
    }
    // A few odd records in free places: a code given twice (the first in
    // list order wins), an element that is neither 0 nor 1, a code longer
    // than the prefix code's, a length above 256, and rarely a negative
    // length, which matches at any first bit.
    const unsigned odd = in.Below(5);
    for (unsigned r = 0; r < odd; ++r) {
        HuffmanSymbolCodeStruct& record = place(static_cast<unsigned>(codes.size()) + r);
        const HuffmanSymbolCodeStruct& model = place(in.Below(static_cast<unsigned>(codes.size())));
        record = model;
        record.Symbol = in.Byte();
        const std::uint8_t kind = in.Byte();
        if (kind < 64) {
            // the duplicate as it is
        } else if (kind < 128) {
            record.CodeArray[in.Below(static_cast<unsigned>(model.CodeLength))] = kind & 1 ? 2 : -1;
        } else if (kind < 192) {
            record.CodeLength = static_cast<std::int32_t>(kLongest + 1 + in.Below(256 - kLongest));
            for (unsigned j = 0; j < 256; ++j) record.CodeArray[j] = 1;  // within the left-over space, if any
        } else if (kind < 254) {
            record.CodeLength = static_cast<std::int32_t>(257 + in.Below(1000));
        } else {
            record.CodeLength = -static_cast<std::int32_t>(1 + in.Below(300));
        }
    }

    // 500 to 16000 positions, most of them near the low end; each takes the
    // code that the next input byte picks (the input taken round again, one
    // further on each time, when it runs out), and up to three take 256 bits
    // starting with ones, which match no code when the code space is not all
    // used.
    const unsigned pick = in.Below(65536);
    const auto count = static_cast<std::int32_t>(std::min<std::uint64_t>(16000, 500 + std::uint64_t{pick} * pick / 277000));
    std::int32_t spoilt[3];
    for (auto& at : spoilt) at = in.Byte() < 48 ? static_cast<std::int32_t>(in.Below(65536) % count) : -1;
    std::vector<std::uint8_t> picks = in.Rest();
    if (picks.empty()) picks.push_back(0);
    BitWriter out;
    for (std::int32_t i = 0; i < count; ++i) {
        if (std::find(std::begin(spoilt), std::end(spoilt), i) != std::end(spoilt)) {
            for (unsigned b = 0; b < 256; ++b) out.Put(b < kLongest || (picks[b % picks.size()] >> (b % 8) & 1));
            continue;
        }
        const std::size_t turn = static_cast<std::size_t>(i) / picks.size();
        const Code& code = codes[(picks[static_cast<std::size_t>(i) % picks.size()] + turn) % codes.size()];
        for (unsigned j = code.length; j-- > 0;) out.Put(code.bits >> j & 1);
    }
    std::vector<std::uint8_t>& stream = out.bytes();
    stream.resize(stream.size() + 32 * static_cast<std::size_t>(count) + 1, 0);  // where the odd records lead
    Check(list, stream, count);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size != 0 && (data[0] & 0xF0) == 0x80) {
        FuzzInput in(data + 1, size - 1);
        return ManyCodes(in);
    }
    FuzzInput in(data, size);
    return FewCodes(in);
}

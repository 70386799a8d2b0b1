// The C++ interface: thin wrappers that size vectors and call the reentrant
// codecs. It never goes through the C boundary, so it shares nothing with the
// result buffer and keeps no state of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "api_faults.hpp"
#include "huffman/bit_stream.hpp"
#include "huffman/huffman_packer.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"
#include "rle/rle_format.hpp"
#include "rle/rle_validator.hpp"
#include "tolvarin.hpp"

namespace tolvarin {
namespace {

static_assert(kRleHeaderSize == rle::kHeaderSize);
static_assert(kHuffmanMaxCodeLength == huffman::kMaxCodeLength);
static_assert(kHuffmanTableEntries == huffman::kCodeListSize);

// The public kinds name the same faults, in the same order.
static_assert(static_cast<int>(RleFaultKind::kHeaderIncomplete) == static_cast<int>(rle::FaultKind::kHeaderIncomplete));
static_assert(static_cast<int>(RleFaultKind::kLengthAboveLimit) == static_cast<int>(rle::FaultKind::kLengthAboveLimit));
static_assert(static_cast<int>(RleFaultKind::kTruncatedEscapeSequence) ==
              static_cast<int>(rle::FaultKind::kTruncatedEscapeSequence));
static_assert(static_cast<int>(RleFaultKind::kRepeatAtBodyStart) ==
              static_cast<int>(rle::FaultKind::kRepeatAtBodyStart));
static_assert(static_cast<int>(RleFaultKind::kRepeatAfterEscapeSequence) ==
              static_cast<int>(rle::FaultKind::kRepeatAfterEscapeSequence));
static_assert(static_cast<int>(RleFaultKind::kTooLong) == static_cast<int>(rle::FaultKind::kTooLong));
static_assert(static_cast<int>(RleFaultKind::kTooShort) == static_cast<int>(rle::FaultKind::kTooShort));

RleFault ToPublic(const rle::Fault& fault) {
    return RleFault{static_cast<RleFaultKind>(fault.kind), fault.offset, rle::DescribeFault(fault)};
}

// The plan for `data`, refused when the data is longer than a header can
// state. Whether the string itself fits is known only once it is written:
// its worst-case bound may pass the limit while its real length does not.
rle::EncodePlan PlanWithinLimits(std::span<const std::uint8_t> data) {
    if (data.size() > kRleMaxLength) {
        throw std::length_error("run-length data of " + std::to_string(data.size()) + " bytes is longer than " +
                                std::to_string(kRleMaxLength) + " bytes");
    }
    return rle::PlanEncoding(data);
}

void RequireStringWithinLimit(std::size_t length, std::size_t data_size) {
    if (length > kRleMaxLength) {
        throw std::length_error("run-length string of " + std::to_string(data_size) + " bytes of data is " +
                                std::to_string(length) + " bytes, longer than " + std::to_string(kRleMaxLength));
    }
}

// The DecodedLength that lenient decoding produces: 0 wherever
// RLE_DecompressString refuses the header.
std::size_t LenientDecodedLength(std::span<const std::uint8_t> string) noexcept {
    const std::optional<rle::Header> header = rle::ReadHeader(string);
    if (!header || !rle::IsPlausibleDecodedLength(header->decoded_length, string.size())) return 0;
    return static_cast<std::size_t>(header->decoded_length);
}

void RequireRoom(std::span<std::uint8_t> out, std::size_t needed, const char* what) {
    if (out.size() < needed) {
        throw std::length_error(std::string(what) + ": output of " + std::to_string(out.size()) +
                                " bytes is shorter than the " + std::to_string(needed) + " bytes needed");
    }
}

std::vector<std::uint8_t> DecodeToVector(std::span<const std::uint8_t> string, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    if (length != 0) rle::DecodeInto(string, out);
    return out;
}

std::size_t DecodeIntoSpan(std::span<const std::uint8_t> string, std::span<std::uint8_t> out, std::size_t length,
                           const char* what) {
    RequireRoom(out, length, what);
    if (length != 0) rle::DecodeInto(string, out.first(length));
    return length;
}

std::size_t StrictDecodedLength(std::span<const std::uint8_t> string) {
    if (const std::optional<rle::Fault> fault = rle::Validate(string)) throw RleError(ToPublic(*fault));
    return static_cast<std::size_t>(rle::ReadHeader(string)->decoded_length);
}

std::string HexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

}  // namespace

std::vector<std::uint8_t> RleCompress(std::span<const std::uint8_t> data) {
    const rle::EncodePlan plan = PlanWithinLimits(data);
    const auto bound = static_cast<std::size_t>(plan.bound);
    if (plan.bound <= kRleMaxLength) {
        std::vector<std::uint8_t> out(bound);
        out.resize(rle::EncodeInto(data, plan.escape_byte, out));
        return out;
    }
    // Near the limit: written into an uncleared block, of which only the
    // pages of the real string are touched, then copied when it fits.
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bound]);
    const std::size_t length = rle::EncodeInto(data, plan.escape_byte, {block.get(), bound});
    RequireStringWithinLimit(length, data.size());
    return std::vector<std::uint8_t>(block.get(), block.get() + length);
}

std::size_t RleCompressInto(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    const rle::EncodePlan plan = PlanWithinLimits(data);
    RequireRoom(out, static_cast<std::size_t>(plan.bound), "RleCompressInto");
    const std::size_t length = rle::EncodeInto(data, plan.escape_byte, out.first(static_cast<std::size_t>(plan.bound)));
    RequireStringWithinLimit(length, data.size());
    return length;
}

std::optional<RleHeader> RleReadHeader(std::span<const std::uint8_t> string) noexcept {
    const std::optional<rle::Header> header = rle::ReadHeader(string);
    if (!header) return std::nullopt;
    return RleHeader{static_cast<std::uint32_t>(header->decoded_length), header->escape_byte};
}

std::vector<std::uint8_t> RleDecompress(std::span<const std::uint8_t> string) {
    return DecodeToVector(string, LenientDecodedLength(string));
}

std::size_t RleDecompressInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) {
    return DecodeIntoSpan(string, out, LenientDecodedLength(string), "RleDecompressInto");
}

std::optional<RleFault> RleValidate(std::span<const std::uint8_t> string) {
    const std::optional<rle::Fault> fault = rle::Validate(string);
    if (!fault) return std::nullopt;
    return ToPublic(*fault);
}

std::vector<std::uint8_t> RleDecompressStrict(std::span<const std::uint8_t> string) {
    return DecodeToVector(string, StrictDecodedLength(string));
}

std::size_t RleDecompressStrictInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) {
    return DecodeIntoSpan(string, out, StrictDecodedLength(string), "RleDecompressStrictInto");
}

namespace {

RleSummary ToPublic(const rle::Summary& s) {
    RleSummary out;
    out.string_length = s.string_length;
    if (s.decoded_length) out.header = RleHeader{static_cast<std::uint32_t>(*s.decoded_length), s.escape_byte};
    out.plain_literals = s.plain_literals;
    out.escaped_literals = s.escaped_literals;
    out.repeat_sequences = s.repeat_sequences;
    out.block_bytes = s.block_bytes;
    out.decoded = s.decoded;
    out.longest_run = s.longest_run.length;
    out.longest_run_offset = s.longest_run.offset;
    out.longest_run_value = s.longest_run.value;
    if (s.fault) out.fault = ToPublic(*s.fault);
    return out;
}

}  // namespace

RleSummary RleInspect(std::span<const std::uint8_t> string) { return ToPublic(rle::Inspect(string)); }

class RleInspector::Impl {
public:
    rle::Inspector inspector;
};

RleInspector::RleInspector() : impl_(std::make_unique<Impl>()) {}
RleInspector::~RleInspector() = default;
RleInspector::RleInspector(RleInspector&&) noexcept = default;
RleInspector& RleInspector::operator=(RleInspector&&) noexcept = default;

void RleInspector::Update(std::span<const std::uint8_t> piece) noexcept { impl_->inspector.Update(piece); }

RleSummary RleInspector::Finish() { return ToPublic(impl_->inspector.Finish()); }

HuffmanCodeTable::HuffmanCodeTable() noexcept { std::memset(entries_.data(), 0, sizeof entries_); }

HuffmanCodeTable HuffmanCodeTable::FromEntries(std::span<const HuffmanTreeCodeStruct, kHuffmanTableEntries> entries) {
    HuffmanCodeTable table;
    for (std::size_t value = 0; value < kHuffmanTableEntries; ++value) {
        const HuffmanTreeCodeStruct& entry = entries[value];
        if (entry.CodeLength <= 0) continue;
        if (static_cast<std::size_t>(entry.CodeLength) > kHuffmanMaxCodeLength) {
            throw std::invalid_argument("entry " + HexByte(static_cast<unsigned>(value)) + ": CodeLength " +
                                        std::to_string(entry.CodeLength) + " is above " +
                                        std::to_string(kHuffmanMaxCodeLength));
        }
        for (std::int32_t i = 0; i < entry.CodeLength; ++i) {
            if (entry.CodeArray[i] != 0 && entry.CodeArray[i] != 1) {
                throw std::invalid_argument("entry " + HexByte(static_cast<unsigned>(value)) + ": code element " +
                                            std::to_string(i) + " is " +
                                            HexByte(static_cast<std::uint8_t>(entry.CodeArray[i])) +
                                            ", not 0 or 1");
            }
        }
        HuffmanTreeCodeStruct& own = table.entries_[value];
        own.CodeLength = entry.CodeLength;
        std::memcpy(own.CodeArray, entry.CodeArray, static_cast<std::size_t>(entry.CodeLength));
    }
    return table;
}

void HuffmanCodeTable::SetCode(std::uint8_t value, std::span<const std::uint8_t> code) {
    if (code.size() > kHuffmanMaxCodeLength) {
        throw std::invalid_argument("code of " + HexByte(value) + " has " + std::to_string(code.size()) +
                                    " elements, more than " + std::to_string(kHuffmanMaxCodeLength));
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] > 1) {
            throw std::invalid_argument("code of " + HexByte(value) + ": element " + std::to_string(i) + " is " +
                                        HexByte(code[i]) + ", not 0 or 1");
        }
    }
    HuffmanTreeCodeStruct& entry = entries_[value];
    std::memset(entry.CodeArray, 0, sizeof entry.CodeArray);
    if (!code.empty()) std::memcpy(entry.CodeArray, code.data(), code.size());
    entry.CodeLength = static_cast<std::int32_t>(code.size());
}

void HuffmanCodeTable::ClearCode(std::uint8_t value) noexcept { std::memset(&entries_[value], 0, sizeof entries_[value]); }

std::span<const std::uint8_t> HuffmanCodeTable::Code(std::uint8_t value) const noexcept {
    const HuffmanTreeCodeStruct& entry = entries_[value];
    // Unsigned char may view any object's bytes; every element is 0 or 1.
    return {reinterpret_cast<const std::uint8_t*>(entry.CodeArray), static_cast<std::size_t>(entry.CodeLength)};
}

namespace {

// From this length on, a string's bits are counted through the lengths of the
// whole table, read once, rather than through the entries of its bytes.
constexpr std::size_t kCountThroughLengths = 1024;
// Shorter strings are packed by HuffmanPackInto into the packer's own chunk
// first: their streams mostly fit it, and are then not counted at all.
// Longer ones into buffers of at most kMostHeldSpace bytes go on, if they
// outgrow the chunk, into space of the buffer's size from the heap, and are
// not counted either.
constexpr std::size_t kPackHeldBelow = 2048;
constexpr std::size_t kMostHeldSpace = std::size_t{4} << 20;
// From this length on, reading the table's lengths costs little beside the
// string: room for the longest code at every byte is checked first, and
// such a string is packed straight into the buffer, neither held nor
// counted.
constexpr std::size_t kBoundFirst = 64 << 10;

}  // namespace

std::uint64_t HuffmanPackedBits(const HuffmanCodeTable& table, std::span<const std::uint8_t> data) noexcept {
    const HuffmanTreeCodeStruct* entries = table.Entries().data();
    if (data.size() < kCountThroughLengths) return huffman::PackedBitCount(entries, data);
    return huffman::PackedBitCount(huffman::LengthsOf(entries), data);
}

std::vector<std::uint8_t> HuffmanPack(const HuffmanCodeTable& table, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>((HuffmanPackedBits(table, data) + 7) / 8));
    huffman::PackOver(table.Entries().data(), data, out.data());
    return out;
}

namespace {

// Held space for HuffmanPackInto from the heap, taken only when the stream
// outgrows the packer's own chunk, and freed with it.
struct HeapSpace {
    std::unique_ptr<std::uint8_t[]> block;

    static std::span<std::uint8_t> Get(void* context, std::size_t bytes) noexcept {
        auto& space = *static_cast<HeapSpace*>(context);
        space.block.reset(new (std::nothrow) std::uint8_t[bytes]);
        if (space.block == nullptr) return {};
        return {space.block.get(), bytes};
    }
};

// Packed into the packer's own chunk first, then, if it outgrows that, into
// held space of the buffer's size (at most kMostHeldSpace bytes), which
// gives T without a pass of its own; put into `out` only once it is known
// to fit.
[[gnu::noinline]] std::uint64_t PackHeldInto(const HuffmanTreeCodeStruct* entries, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out) {
    HeapSpace space;
    const std::uint64_t bits =
        huffman::PackOverIfFits(entries, data, out.data(), out.size(), {&HeapSpace::Get, &space});
    RequireRoom(out, static_cast<std::size_t>((bits + 7) / 8), "HuffmanPackInto");
    return bits;
}

// After the first stretch, a string is counted this much at a time between
// the checks whether the rest is known to fit.
constexpr std::size_t kCountStep = 16 << 10;

// HuffmanPackInto of a long string, or of one into a buffer larger than
// held space may be; out of line, so that short strings do not set up its
// frame. With room for the longest code at every byte, the string is packed
// straight into the buffer; else into a buffer of at most kMostHeldSpace
// bytes, it is held. Into a larger one, it is counted first: the stream fits
// once the bits counted so far and the longest code for every byte not yet
// counted fit, so the count stops there, and the bytes after that are read
// only by the packer. Only a string that does not fit is counted to its end.
[[gnu::noinline]] std::uint64_t PackLongInto(const HuffmanTreeCodeStruct* entries, std::span<const std::uint8_t> data,
                                             std::span<std::uint8_t> out) {
    const huffman::CodeLengths lengths = huffman::LengthsOf(entries);
    const std::uint64_t room = std::uint64_t{8} * out.size();
    const std::uint64_t longest = lengths.longest, spread = lengths.longest - lengths.shortest;
    if (data.size() * longest > room && out.size() <= kMostHeldSpace) return PackHeldInto(entries, data, out);
    std::uint64_t bits = 0;  // of the first `counted` bytes
    std::size_t counted = 0;
    for (std::uint64_t bound; (bound = bits + (data.size() - counted) * longest) > room;) {
        if (counted == data.size()) {
            RequireRoom(out, static_cast<std::size_t>((bits + 7) / 8), "HuffmanPackInto");
        }
        // A byte counted lowers the bound by at most the spread of the
        // lengths: fewer than excess / spread more bytes cannot settle it.
        std::size_t step = data.size() - counted;
        if (spread != 0) step = static_cast<std::size_t>(std::min<std::uint64_t>(
                             step, std::max<std::uint64_t>(kCountStep, (bound - room + spread - 1) / spread)));
        bits += huffman::PackedBitCount(lengths, data.subspan(counted, step));
        counted += step;
    }
    return huffman::PackOver(entries, data, out.data());
}

}  // namespace

std::uint64_t HuffmanPackInto(const HuffmanCodeTable& table, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out) {
    const HuffmanTreeCodeStruct* entries = table.Entries().data();
    if (data.size() < kPackHeldBelow) {
        // Held in the packer's own chunk, which such a stream seldom
        // outgrows, and put into `out` only once it is known to fit.
        const std::uint64_t bits = huffman::PackOverIfFits(entries, data, out.data(), out.size());
        RequireRoom(out, static_cast<std::size_t>((bits + 7) / 8), "HuffmanPackInto");
        return bits;
    }
    if (data.size() >= kBoundFirst || out.size() > kMostHeldSpace) return PackLongInto(entries, data, out);
    return PackHeldInto(entries, data, out);
}

HuffmanError UnpackError(HuffmanFaultKind kind, std::uint64_t symbol, std::uint64_t bit, std::uint64_t count,
                         std::uint64_t stream_bytes) {
    std::string message =
        kind == HuffmanFaultKind::kStreamEndsEarly
            ? "packed stream ends after " + std::to_string(symbol) + " of " + std::to_string(count) + " symbols (bit " +
                  std::to_string(bit) + " of " + std::to_string(std::uint64_t{8} * stream_bytes) + ")"
            : "no code matches the bits of symbol " + std::to_string(symbol) + " at bit " + std::to_string(bit);
    return HuffmanError(HuffmanFault{kind, symbol, bit, std::move(message)});
}

namespace {

// The unpacker stops at the first position that it cannot decode and says
// why: the stream ends inside it, or its 256 bits match no code.
std::uint64_t BitsOrThrow(const huffman::BoundedUnpackResult& result, std::size_t count, std::size_t stream_bytes) {
    if (result.unmatched != huffman::kNoPosition) {
        throw UnpackError(HuffmanFaultKind::kNoCodeMatches, result.unmatched, result.unmatched_bit, count,
                          stream_bytes);
    }
    if (!result.complete) {
        throw UnpackError(HuffmanFaultKind::kStreamEndsEarly, result.symbols, result.bits, count, stream_bytes);
    }
    return result.bits;
}

// Decodes `out` after its first `lead` symbols, which a leading one-bit code
// gave, and returns the bits of the whole output, or throws as above.
std::uint64_t UnpackAfterLead(const huffman::Unpacker& unpacker, std::span<const std::uint8_t> packed,
                              std::span<std::uint8_t> out, std::size_t lead) {
    huffman::BoundedUnpackResult result =
        unpacker.UnpackBounded(packed, out.subspan(lead), lead, huffman::OnNoMatch::kStop);
    if (lead != 0) result = huffman::WithLead(result, lead);
    return BitsOrThrow(result, out.size(), packed.size());
}

}  // namespace

std::uint64_t HuffmanUnpackInto(const HuffmanCodeTable& table, std::span<const std::uint8_t> packed,
                                std::span<std::uint8_t> out) {
    const HuffmanTreeCodeStruct* entries = table.Entries().data();
    const std::size_t lead =
        out.size() <= huffman::kShortOutput ? huffman::LeadingOneBitCode(entries, packed.data(), packed.size(), out) : 0;
    if (lead == out.size()) return lead;
    // About 70 KiB of tables: off the stack.
    const auto unpacker = std::make_unique<huffman::Unpacker>(entries, out.size() - lead);
    return UnpackAfterLead(*unpacker, packed, out, lead);
}

std::vector<std::uint8_t> HuffmanUnpack(const HuffmanCodeTable& table, std::span<const std::uint8_t> packed,
                                        std::size_t count) {
    std::vector<std::uint8_t> out(count);
    HuffmanUnpackInto(table, packed, out);
    return out;
}

// Tables for any number of symbols: the largest that the code allows.
class HuffmanUnpacker::Impl {
public:
    explicit Impl(const HuffmanCodeTable& table) noexcept
        : lead(huffman::LeadingCodeOf(table.Entries().data())), unpacker(table.Entries().data()) {}
    // For short outputs, as HuffmanUnpackInto takes them.
    const huffman::LeadingCode lead;
    const huffman::Unpacker unpacker;
};

HuffmanUnpacker::HuffmanUnpacker(const HuffmanCodeTable& table) : impl_(std::make_unique<const Impl>(table)) {}
HuffmanUnpacker::~HuffmanUnpacker() = default;
HuffmanUnpacker::HuffmanUnpacker(HuffmanUnpacker&&) noexcept = default;
HuffmanUnpacker& HuffmanUnpacker::operator=(HuffmanUnpacker&&) noexcept = default;

std::uint64_t HuffmanUnpacker::UnpackInto(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) const {
    std::size_t lead = 0;
    if (out.size() <= huffman::kShortOutput && impl_->lead.kind != huffman::LeadingCode::Kind::kNone) {
        lead = huffman::LeadingOneBitCode(impl_->lead, packed.data(), packed.size(), out);
        if (lead == out.size()) return lead;
    }
    return UnpackAfterLead(impl_->unpacker, packed, out, lead);
}

std::vector<std::uint8_t> HuffmanUnpacker::Unpack(std::span<const std::uint8_t> packed, std::size_t count) const {
    std::vector<std::uint8_t> out(count);
    UnpackInto(packed, out);
    return out;
}

bool operator==(const HuffmanCodeTable& a, const HuffmanCodeTable& b) noexcept {
    return std::memcmp(a.entries_.data(), b.entries_.data(), sizeof a.entries_) == 0;
}

}  // namespace tolvarin

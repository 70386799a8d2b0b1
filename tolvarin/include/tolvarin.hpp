// tolvarin.hpp - the reentrant C++ interface of the tolvarin compression
// library.
//
// The same codings as the C interface in tolvarin.h, over spans and vectors:
// run-length compression and decompression (lenient, as RLE_DecompressString
// decodes, or strict, with the first fault and its offset), and Huffman bit
// packing and unpacking with a code table. Nothing here touches the C
// interface's result buffer or any other shared state: every function works
// only on its arguments, so threads may call them freely.
//
// Errors: functions that take caller-sized output throw std::length_error
// when it is too small; the strict decoder throws RleError; allocation
// failures throw std::bad_alloc. Link tolvarin::tolvarin_cpp (CMake) or
// tolvarin-cpp (pkg-config).
#ifndef TOLVARIN_HPP
#define TOLVARIN_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvarin.h"

namespace tolvarin {

// ---------------------------------------------------------------------------
// Run-length coding. An RLE byte string is a 4-byte little-endian signed
// DecodedLength, one EscapeByte, then the body; it is exactly what
// RLE_CompressString writes.

inline constexpr std::size_t kRleHeaderSize = 5;
// The longest data the header can state, and the longest string the C
// interface can pass or return: 2^31 - 1 bytes.
inline constexpr std::uint64_t kRleMaxLength = 2147483647;

// An output size that always suffices for RleCompressInto: size + size / 256
// + 5 (the escape byte is the least frequent value, so it occurs at most
// size / 256 times, and each occurrence costs one byte more).
constexpr std::size_t RleCompressBound(std::size_t size) noexcept { return size + size / 256 + kRleHeaderSize; }

// The RLE byte string of `data`, byte for byte what RLE_CompressString gives.
// Throws std::length_error when `data` or the string is longer than
// kRleMaxLength bytes. (RLE_CompressString also refuses data whose
// worst-case bound passes kRleMaxLength; this does not.)
std::vector<std::uint8_t> RleCompress(std::span<const std::uint8_t> data);

// Writes the RLE byte string of `data` to the start of `out` and returns its
// length. Throws std::length_error, writing nothing, when `out` is too small
// for the longest string `data` can give (RleCompressBound(data.size()) is
// always enough) or `data` is longer than kRleMaxLength bytes; and, after
// writing, when the string is longer than kRleMaxLength bytes.
std::size_t RleCompressInto(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

struct RleHeader {
    std::uint32_t decoded_length;  // read unsigned: above kRleMaxLength it is negative as the format's signed field
    std::uint8_t escape_byte;
};

// The header of `string`; nullopt when it has fewer than kRleHeaderSize bytes.
std::optional<RleHeader> RleReadHeader(std::span<const std::uint8_t> string) noexcept;

// Lenient decoding, as RLE_DecompressString does it: the body is decoded
// without judging it, cut at DecodedLength bytes, stopped at the end of the
// string even inside an escape sequence, and bytes it does not provide are 0.
// Gives the empty vector, as RLE_DecompressString gives 0, for a string
// shorter than 5 bytes, a negative DecodedLength, or a DecodedLength that no
// body of this length could produce (more than 254 bytes per body byte).
std::vector<std::uint8_t> RleDecompress(std::span<const std::uint8_t> string);

// Lenient decoding into `out`; returns the number of bytes written, the
// DecodedLength (0 in the cases where RleDecompress gives the empty vector).
// Throws std::length_error, writing nothing, when `out` is shorter than
// DecodedLength.
std::size_t RleDecompressInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out);

// Why a string is not well formed. Well formed: a complete header with a
// DecodedLength of at most kRleMaxLength; every escape sequence complete;
// every escape sequence that repeats a byte standing right after a plain
// literal (not at the start of the body, not right after another escape
// sequence); and the body decoding to exactly DecodedLength bytes. Forms the
// encoder does not write but that mean one thing only (short repeats, 0xFF
// after block bytes, another EscapeByte) are well formed.
enum class RleFaultKind : std::uint8_t {
    kHeaderIncomplete,
    kLengthAboveLimit,
    kTruncatedEscapeSequence,
    kRepeatAtBodyStart,
    kRepeatAfterEscapeSequence,
    kTooLong,   // the body decodes to more than DecodedLength bytes
    kTooShort,  // the body ends before DecodedLength bytes
};

// A stable name of each kind, for reports meant for programs, e.g.
// "truncated_escape_sequence".
constexpr const char* RleFaultKindName(RleFaultKind kind) noexcept {
    switch (kind) {
        case RleFaultKind::kHeaderIncomplete: return "header_incomplete";
        case RleFaultKind::kLengthAboveLimit: return "length_above_limit";
        case RleFaultKind::kTruncatedEscapeSequence: return "truncated_escape_sequence";
        case RleFaultKind::kRepeatAtBodyStart: return "repeat_at_body_start";
        case RleFaultKind::kRepeatAfterEscapeSequence: return "repeat_after_escape_sequence";
        case RleFaultKind::kTooLong: return "body_too_long";
        case RleFaultKind::kTooShort: return "body_too_short";
    }
    return "unknown";
}

struct RleFault {
    RleFaultKind kind;
    // Byte offset in the string, header included: of the escape sequence at
    // fault, of the first body byte past DecodedLength, or the end of the
    // string for an incomplete header or a short body; 0 for the length.
    std::uint64_t offset;
    // One line, e.g. "truncated escape sequence at offset 1234".
    std::string message;
};

// An error that carries its fault; what() is the fault's message.
template <class Fault>
class CodingError : public std::runtime_error {
public:
    explicit CodingError(Fault fault) : std::runtime_error(fault.message), fault_(std::move(fault)) {}
    const Fault& fault() const noexcept { return fault_; }
    auto kind() const noexcept { return fault_.kind; }
    std::uint64_t offset() const noexcept
        requires requires(const Fault& f) { f.offset; }
    {
        return fault_.offset;
    }

private:
    Fault fault_;
};

using RleError = CodingError<RleFault>;

// The first fault of `string`, or nullopt when it is well formed. One pass,
// nothing decoded.
std::optional<RleFault> RleValidate(std::span<const std::uint8_t> string);

// Strict decoding: the decoded data of a well-formed string; throws RleError
// with the first fault otherwise.
std::vector<std::uint8_t> RleDecompressStrict(std::span<const std::uint8_t> string);

// Strict decoding into `out`; returns DecodedLength. Throws RleError for a
// string that is not well formed and std::length_error when `out` is shorter
// than DecodedLength, in both cases writing nothing.
std::size_t RleDecompressStrictInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out);

// What a string is made of. Counts cover the whole body, also past a fault;
// an escape sequence with block bytes that ends in 0xFF counts as a repeat
// sequence and an escaped literal.
struct RleSummary {
    std::uint64_t string_length = 0;
    std::optional<RleHeader> header;  // nullopt: fewer than 5 bytes, nothing else counted
    std::uint64_t plain_literals = 0;
    std::uint64_t escaped_literals = 0;
    std::uint64_t repeat_sequences = 0;
    std::uint64_t block_bytes = 0;
    std::uint64_t decoded = 0;  // bytes the body decodes to, whatever DecodedLength says
    // The longest stretch of equal bytes in the decoded data.
    std::uint64_t longest_run = 0;
    std::uint64_t longest_run_offset = 0;  // in the decoded data
    std::uint8_t longest_run_value = 0;
    std::optional<RleFault> fault;  // nullopt: well formed
};

RleSummary RleInspect(std::span<const std::uint8_t> string);

// RleInspect over a string fed in pieces of any size (0 included); escape
// sequences may straddle pieces. Finish(), called once after the last piece,
// gives what RleInspect gives for the whole string. Memory stays the same
// whatever the string's length.
class RleInspector {
public:
    RleInspector();
    ~RleInspector();
    RleInspector(RleInspector&&) noexcept;
    RleInspector& operator=(RleInspector&&) noexcept;

    void Update(std::span<const std::uint8_t> piece) noexcept;
    RleSummary Finish();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Huffman bit packing with caller-supplied codes.

inline constexpr std::size_t kHuffmanMaxCodeLength = 256;
inline constexpr std::size_t kHuffmanTableEntries = 256;

// The code of every byte value: up to 256 elements, each 0 or 1, first bit
// first; a byte value may have no code. Holds the codes in the layout that
// Huffman_CompressString takes, so Entries() can go to a host straight away.
class HuffmanCodeTable {
public:
    HuffmanCodeTable() noexcept;  // no byte value has a code

    // A table from the 256 entries a host passes to Huffman_CompressString; a
    // CodeLength of 0 or below gives no code. Throws std::invalid_argument,
    // naming the entry, for a CodeLength above 256 or a code element other
    // than 0 or 1 (the packer's rules for such elements are not kept here).
    static HuffmanCodeTable FromEntries(std::span<const HuffmanTreeCodeStruct, kHuffmanTableEntries> entries);

    // Sets the code of `value`; an empty code removes it. Throws
    // std::invalid_argument, changing nothing, for more than 256 elements or
    // an element other than 0 or 1.
    void SetCode(std::uint8_t value, std::span<const std::uint8_t> code);
    void ClearCode(std::uint8_t value) noexcept;

    // The code of `value`, one element per bit; empty when it has none.
    std::span<const std::uint8_t> Code(std::uint8_t value) const noexcept;
    bool HasCode(std::uint8_t value) const noexcept { return entries_[value].CodeLength > 0; }

    // The 256 entries, each CodeLength 0 to 256 with its elements 0 or 1 and
    // every element past it 0.
    std::span<const HuffmanTreeCodeStruct, kHuffmanTableEntries> Entries() const noexcept { return entries_; }

    friend bool operator==(const HuffmanCodeTable& a, const HuffmanCodeTable& b) noexcept;

private:
    std::array<HuffmanTreeCodeStruct, kHuffmanTableEntries> entries_;
};

// The number of bits T that packing `data` gives: the sum of the code lengths
// of its bytes; a byte whose value has no code adds none. The stream fills
// ceil(T / 8) bytes.
std::uint64_t HuffmanPackedBits(const HuffmanCodeTable& table, std::span<const std::uint8_t> data) noexcept;

// The packed stream of `data`, ceil(T / 8) bytes: what Huffman_CompressString
// writes into a cleared buffer. Codes back to back, most significant bit
// first, the bits after the last code 0; no header, no count, no end marker.
std::vector<std::uint8_t> HuffmanPack(const HuffmanCodeTable& table, std::span<const std::uint8_t> data);

// Packs into the first ceil(T / 8) bytes of `out`, clearing them first, and
// returns T; the bytes after them are not touched. Throws std::length_error,
// writing nothing, when `out` is shorter.
std::uint64_t HuffmanPackInto(const HuffmanCodeTable& table, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out);

enum class HuffmanFaultKind : std::uint8_t {
    kStreamEndsEarly,  // the stream ends inside a symbol
    kNoCodeMatches,    // 256 bits from where a symbol starts match no code
};

struct HuffmanFault {
    HuffmanFaultKind kind;
    std::uint64_t symbol;  // the symbol at fault, counted from 0: as many were decoded before it
    std::uint64_t bit;     // where that symbol starts in the stream, in bits from 0
    // One line, e.g. "packed stream ends after 12 of 20 symbols (bit 96 of 96)".
    std::string message;
};

using HuffmanError = CodingError<HuffmanFault>;

// Decodes out.size() symbols from `packed`, the whole stream, and returns
// the number of bits they took; bits after them are not looked at. Each
// symbol is the byte value whose code the next bits complete first (with a
// prefix-free table: the one code that matches; among equal codes the lowest
// byte value). Throws HuffmanError when the stream ends inside a symbol or
// when no code matches within 256 bits of where a symbol starts; `out` then
// holds the symbols before it, and the rest of it is unspecified. Never
// reads outside `packed`.
std::uint64_t HuffmanUnpackInto(const HuffmanCodeTable& table, std::span<const std::uint8_t> packed,
                                std::span<std::uint8_t> out);

// The `count` symbols of `packed`, as HuffmanUnpackInto decodes them.
std::vector<std::uint8_t> HuffmanUnpack(const HuffmanCodeTable& table, std::span<const std::uint8_t> packed,
                                        std::size_t count);

// A code table prepared for unpacking once, for many strings packed with it:
// HuffmanUnpackInto and HuffmanUnpack turn the table into look-up tables on
// every call, which for short strings costs about as much as the decoding.
// Its calls give exactly what those functions give for the table it was made
// from: the same symbols, bits and HuffmanError. It holds about 70 KiB, does
// not change after it is made, and may be used by many threads at once.
// A moved-from one may only be assigned to or destroyed.
class HuffmanUnpacker {
public:
    explicit HuffmanUnpacker(const HuffmanCodeTable& table);
    ~HuffmanUnpacker();
    HuffmanUnpacker(HuffmanUnpacker&&) noexcept;
    HuffmanUnpacker& operator=(HuffmanUnpacker&&) noexcept;

    // As HuffmanUnpackInto(table, packed, out).
    std::uint64_t UnpackInto(std::span<const std::uint8_t> packed, std::span<std::uint8_t> out) const;
    // As HuffmanUnpack(table, packed, count).
    std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> packed, std::size_t count) const;

    class Impl;

private:
    std::unique_ptr<const Impl> impl_;
};

// ---------------------------------------------------------------------------
// Streaming forms: the same codings over data that arrives and leaves in
// pieces, with memory bounded by a small fixed buffer whatever the data's
// size. Each object codes one string; pieces may have any size, 0 included,
// and the concatenation of what a sink receives is byte for byte what the
// whole-buffer form of the same coding gives. Objects share nothing, so
// separate objects may be used by separate threads.
//
// Output goes to a ByteSink, called with pieces of at most kStreamPieceSize
// bytes that are valid only during the call; everything a call codes has
// reached the sink when it returns. A call that throws, other than by the
// std::length_error of a length check (which codes nothing), leaves the
// object unusable: every later call throws std::logic_error, as do calls
// after Finish().

using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

inline constexpr std::size_t kStreamPieceSize = std::size_t{64} << 10;

// The first pass of run-length compression: counts the byte values of the
// data, fed in pieces, to pick the EscapeByte that RleCompress would pick.
class RleCounter {
public:
    void Update(std::span<const std::uint8_t> piece) noexcept;
    std::uint64_t size() const noexcept { return size_; }
    // The least frequent value, the lowest on a tie (0 for no data).
    std::uint8_t EscapeByte() const noexcept;
    // The longest RLE byte string the data counted so far can give.
    std::uint64_t Bound() const noexcept;

private:
    std::array<std::uint64_t, 256> counts_{};
    std::uint64_t size_ = 0;
};

// Run-length compression of data whose length and EscapeByte are known from
// a first pass: the header goes out first, then the body as the data comes.
// With the counter's EscapeByte the string is byte for byte RleCompress's.
// Holds at most one pending run as a count; a long run's block bytes go out
// while it grows.
class RleStreamEncoder {
public:
    // Throws std::length_error when `total_length` is above kRleMaxLength,
    // which the header cannot state.
    RleStreamEncoder(std::uint64_t total_length, std::uint8_t escape_byte);
    explicit RleStreamEncoder(const RleCounter& counter) : RleStreamEncoder(counter.size(), counter.EscapeByte()) {}
    ~RleStreamEncoder();
    RleStreamEncoder(RleStreamEncoder&&) noexcept;
    RleStreamEncoder& operator=(RleStreamEncoder&&) noexcept;

    // Codes the next piece of the data. Throws std::length_error, coding
    // nothing of it, when the data would become longer than total_length.
    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink);
    // Gives out the rest of the string. Throws std::length_error when fewer
    // than total_length bytes were given, and, once all is out, when the
    // string is longer than kRleMaxLength bytes (as RleCompress refuses it).
    void Finish(const ByteSink& sink);
    // Bytes of the string given out so far.
    std::uint64_t written() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Run-length decoding of a string fed in pieces; escape sequences may
// straddle pieces. Decoded bytes go out as soon as they are known.
//
// Lenient: what RleDecompress gives, so the string's whole length must be
// known up front (it decides the plausibility refusal): an empty result for
// a string shorter than 5 bytes, a negative DecodedLength, or one that no
// body of that length could produce; otherwise exactly DecodedLength bytes,
// the body cut there, 0 for what the body does not provide.
//
// Strict: what RleDecompressStrict gives for a well-formed string. At the
// first fault (the one RleValidate names, with the same offset) Update or
// Finish throws RleError; what went out before it is a prefix of the lenient
// result, to be discarded. No length needs to be known.
class RleStreamDecoder {
public:
    static RleStreamDecoder Lenient(std::uint64_t string_length);
    static RleStreamDecoder Strict();
    ~RleStreamDecoder();
    RleStreamDecoder(RleStreamDecoder&&) noexcept;
    RleStreamDecoder& operator=(RleStreamDecoder&&) noexcept;

    // Lenient: throws std::length_error, decoding nothing of the piece, when
    // the string would become longer than string_length.
    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink);
    // Lenient: throws std::length_error when fewer than string_length bytes
    // were given.
    void Finish(const ByteSink& sink);
    // The header, once 5 bytes have come.
    std::optional<RleHeader> header() const noexcept;
    // Decoded bytes given out so far.
    std::uint64_t written() const noexcept;

    class Impl;

private:
    explicit RleStreamDecoder(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// Huffman packing of data fed in pieces: the packed stream goes out in whole
// bytes as it fills, the last partial byte at Finish(), padded with 0 bits;
// together what HuffmanPack gives.
class HuffmanStreamPacker {
public:
    explicit HuffmanStreamPacker(const HuffmanCodeTable& table);
    ~HuffmanStreamPacker();
    HuffmanStreamPacker(HuffmanStreamPacker&&) noexcept;
    HuffmanStreamPacker& operator=(HuffmanStreamPacker&&) noexcept;

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink);
    void Finish(const ByteSink& sink);
    // The stream's length in bits so far, T at the end.
    std::uint64_t bits() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Huffman unpacking of `count` symbols from a stream fed in pieces; a code
// may straddle pieces. Symbols go out as they are decoded. The HuffmanError
// that HuffmanUnpackInto throws for the whole stream comes with the same
// symbol, bit and message: from Update() as soon as a symbol's 256 bits match
// no code, from Finish() when the stream ends inside a symbol. The symbols
// that went out before it are those before the fault. Bytes after the last
// symbol are accepted and counted.
class HuffmanStreamUnpacker {
public:
    HuffmanStreamUnpacker(const HuffmanCodeTable& table, std::uint64_t count);
    ~HuffmanStreamUnpacker();
    HuffmanStreamUnpacker(HuffmanStreamUnpacker&&) noexcept;
    HuffmanStreamUnpacker& operator=(HuffmanStreamUnpacker&&) noexcept;

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink);
    // Returns the number of bits the symbols took, as HuffmanUnpackInto does.
    std::uint64_t Finish(const ByteSink& sink);
    // Symbols given out so far, and stream bytes taken in.
    std::uint64_t written() const noexcept;
    std::uint64_t stream_bytes() const noexcept;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin

#endif  // TOLVARIN_HPP

// Strict reading of an RLE byte string: whether it is well formed, and what
// its body is made of.
//
// Well formed means that every byte of the string has one meaning that no
// reader can take differently, and that the meanings add up to the header:
//   - the header is complete and DecodedLength is 0 to 2^31 - 1;
//   - every escape sequence is complete (the string does not end after an
//     EscapeByte or inside its block bytes);
//   - every escape sequence that repeats a byte (one with block bytes or a
//     count byte) stands right after a plain literal, so that the byte it
//     repeats is a decoded byte: not header byte 4 at the start of the body,
//     not the final byte of the escape sequence before it;
//   - the body decodes to exactly DecodedLength bytes.
// Forms that the encoder never writes but that say one thing only are well
// formed: repeats of 1 or 2 copies, 0xFF after block bytes (254 copies per
// block, then one EscapeByte), runs written as plain literals, an EscapeByte
// other than the least frequent value. A hand-made string may use them.
#ifndef TOLVARIN_RLE_VALIDATOR_HPP
#define TOLVARIN_RLE_VALIDATOR_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tolvarin::rle {

enum class FaultKind : std::uint8_t {
    kHeaderIncomplete,           // fewer than 5 bytes
    kLengthAboveLimit,           // DecodedLength, read unsigned, above 2^31 - 1
    kTruncatedEscapeSequence,    // the string ends inside an escape sequence
    kRepeatAtBodyStart,          // a repeating escape sequence begins the body
    kRepeatAfterEscapeSequence,  // a repeating escape sequence follows another one directly
    kTooLong,                    // the body decodes to more than DecodedLength bytes
    kTooShort,                   // the body ends before DecodedLength bytes
};

// The first fault of a string. `offset` is a byte offset in the string, the
// header included: the escape sequence at fault, the first body byte past
// DecodedLength, or the end of the string for the header and a short body.
// `decoded` is the number of bytes the body decodes to before `offset`.
struct Fault {
    FaultKind kind;
    std::uint64_t offset;
    std::uint64_t decoded;
    std::uint64_t decoded_length;  // as the header states it, read unsigned; 0 without a header
};

// One line naming the fault and its offset, e.g.
// "truncated escape sequence at offset 1234".
std::string DescribeFault(const Fault& fault);

// The first fault of `string`, or nullopt when it is well formed. One pass,
// no allocation.
std::optional<Fault> Validate(std::span<const std::uint8_t> string) noexcept;

// Longest stretch of equal bytes in the decoded data.
struct Run {
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // in the decoded data
    std::uint8_t value = 0;
};

// What the body is made of, counted over the whole string even past a fault.
// An escape sequence with block bytes that ends in 0xFF counts as a repeat
// sequence and an escaped literal.
struct Summary {
    std::uint64_t string_length = 0;
    std::optional<std::int64_t> decoded_length;  // from the header, read unsigned
    std::uint8_t escape_byte = 0;
    std::uint64_t plain_literals = 0;
    std::uint64_t escaped_literals = 0;
    std::uint64_t repeat_sequences = 0;
    std::uint64_t block_bytes = 0;
    std::uint64_t decoded = 0;  // what the body decodes to, ignoring DecodedLength
    Run longest_run;
    std::optional<Fault> fault;
};

Summary Inspect(std::span<const std::uint8_t> string) noexcept;

// Inspect over a string fed in pieces of any size (0 included); escape
// sequences may straddle pieces. Finish() gives what Inspect gives for the
// whole string. Holds no more than the header and one escape sequence's
// state.
class Inspector {
public:
    Inspector();
    ~Inspector();
    Inspector(Inspector&&) noexcept;
    Inspector& operator=(Inspector&&) noexcept;

    void Update(std::span<const std::uint8_t> piece) noexcept;
    Summary Finish() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tolvarin::rle

#endif  // TOLVARIN_RLE_VALIDATOR_HPP

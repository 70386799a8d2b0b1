// Run-length encoder. Two linear passes: PlanEncoding counts the byte values,
// which picks the escape byte and bounds the output; EncodeInto writes the
// whole RLE byte string into a buffer of that bound in one forward scan.
//
// What the scan writes: every byte equal to the escape byte becomes an escaped
// literal; the last input byte is always a literal of its own; every other
// maximal run of m equal bytes becomes one plain literal followed by
//   m - 1 = 0: nothing;  1 or 2: that many more plain literals;
//   R = m - 1 >= 3: EscapeByte, ceil(R / 254) - 1 block bytes, count byte
//   R - 254 * (ceil(R / 254) - 1) - 1.
#ifndef TOLVARIN_RLE_ENCODER_HPP
#define TOLVARIN_RLE_ENCODER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvarin::rle {

struct EncodePlan {
    std::uint8_t escape_byte;      // least frequent value, lowest on a tie
    std::uint64_t least_frequency; // its number of occurrences
    std::uint64_t bound;           // input size + least_frequency + header: longest output
};

EncodePlan PlanEncoding(std::span<const std::uint8_t> input) noexcept;

// Writes the RLE byte string of `input` with `escape_byte` to `out` and
// returns its length.
// REQUIRES: input.size() <= INT32_MAX (the header holds a signed 32-bit
// length); out.size() >= PlanEncoding(input).bound when escape_byte is the
// plan's, or more generally input.size() + occurrences of escape_byte + 5.
std::size_t EncodeInto(std::span<const std::uint8_t> input, std::uint8_t escape_byte,
                       std::span<std::uint8_t> out) noexcept;

}  // namespace tolvarin::rle

#endif  // TOLVARIN_RLE_ENCODER_HPP

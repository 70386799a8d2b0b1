// Lenient run-length decoder: decodes what the body says without judging it,
// and never reads past the string nor writes past the output.
//
// The repeated byte of an escape sequence is the byte of the string just
// before its EscapeByte, whatever that byte is: a plain literal in what the
// encoder writes, but possibly header byte 4 or the final byte of the escape
// sequence before it in other strings.
#ifndef TOLVARIN_RLE_DECODER_HPP
#define TOLVARIN_RLE_DECODER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvarin::rle {

// Decodes the body of `string` (header included, at least kHeaderSize bytes)
// into `out`. Stops when `out` is full or the string ends, even inside an
// escape sequence (the block bytes read so far still count); sets every byte
// of `out` after the decoded ones to 0. Returns the number of bytes decoded.
std::size_t DecodeInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept;

}  // namespace tolvarin::rle

#endif  // TOLVARIN_RLE_DECODER_HPP

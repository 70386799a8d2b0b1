// The RLE byte string: a 4-byte little-endian signed DecodedLength, one
// EscapeByte, then the body. Body tokens:
//   plain literal    b (b != EscapeByte)                     -> b
//   escaped literal  EscapeByte 0xFF                         -> EscapeByte
//   repeat sequence  EscapeByte, k x 0xFE, count v <= 0xFD   -> 254k + v + 1 more
//                    copies of the byte just before the EscapeByte
// The escape byte is the least frequent value of the data (the lowest on a
// tie), so it occurs in the data only when all 256 values do.
#ifndef TOLVARIN_RLE_FORMAT_HPP
#define TOLVARIN_RLE_FORMAT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tolvarin::rle {

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kEscapeByteOffset = 4;
inline constexpr std::uint8_t kBlockByte = 0xFE;        // 254 copies, sequence goes on
inline constexpr std::uint8_t kEscapedLiteral = 0xFF;   // final byte: one EscapeByte
inline constexpr std::uint8_t kMaxCountByte = 0xFD;     // count bytes are 0x00..0xFD
inline constexpr std::uint32_t kCopiesPerBlock = 254;
// Every body byte decodes to at most this many bytes (a block byte, or a
// count byte 0xFD together with its EscapeByte), so a body of L bytes never
// decodes to more than kMaxExpansion * L bytes.
inline constexpr std::uint64_t kMaxExpansion = 254;

struct Header {
    std::int32_t decoded_length;
    std::uint8_t escape_byte;
};

// Reads the header; nullopt when fewer than kHeaderSize bytes are given.
inline std::optional<Header> ReadHeader(std::span<const std::uint8_t> string) noexcept {
    if (string.size() < kHeaderSize) return std::nullopt;
    const std::uint32_t raw = std::uint32_t{string[0]} | std::uint32_t{string[1]} << 8 |
                              std::uint32_t{string[2]} << 16 | std::uint32_t{string[3]} << 24;
    return Header{static_cast<std::int32_t>(raw), string[kEscapeByteOffset]};
}

inline void WriteHeader(std::uint8_t* out, std::int32_t decoded_length, std::uint8_t escape_byte) noexcept {
    const auto raw = static_cast<std::uint32_t>(decoded_length);
    out[0] = static_cast<std::uint8_t>(raw);
    out[1] = static_cast<std::uint8_t>(raw >> 8);
    out[2] = static_cast<std::uint8_t>(raw >> 16);
    out[3] = static_cast<std::uint8_t>(raw >> 24);
    out[kEscapeByteOffset] = escape_byte;
}

// Whether some body of string_size - kHeaderSize bytes could decode to
// decoded_length bytes. Lets a reader refuse a header that would make it
// allocate far more than the string can fill.
inline bool IsPlausibleDecodedLength(std::int64_t decoded_length, std::size_t string_size) noexcept {
    if (decoded_length < 0 || string_size < kHeaderSize) return false;
    return static_cast<std::uint64_t>(decoded_length) <=
           kMaxExpansion * static_cast<std::uint64_t>(string_size - kHeaderSize);
}

}  // namespace tolvarin::rle

#endif  // TOLVARIN_RLE_FORMAT_HPP

// The bit order of a packed Huffman stream, and the bit writer and reader
// that the packer and the unpacker share.
//
// Bit order: bits are numbered from the start of the stream; bit p (counted
// from 0 here) lies in byte p / 8 under the mask 0x80 >> (p % 8), so every
// byte fills from its most significant bit down and the stream starts at the
// top bit of byte 0. Codes follow each other with no separator, header or end
// marker. Bit positions are 64-bit: a stream may hold 2^31 bits or more.
//
// A code held as packed bits is "left-aligned": its first bit is the most
// significant bit of the first 64-bit word, and every bit after its length is
// 0. A word of the stream read at bit p holds bit p in its top bit.
//
// BitWriter invariants:
//   - bits [0, 64 * word_) of the stream are in the buffer (ORed into it);
//   - acc_ holds the bits [64 * word_, 64 * word_ + fill_), left-aligned, and
//     0 below them; 0 <= fill_ < 64;
//   - a word is ORed into the buffer only once all its 64 bits belong to the
//     stream, and not at all when it is 0; Finish() ORs the bytes of the last,
//     partial word that hold set bits. So no byte at or beyond
//     ceil(stream bits / 8) is read or written, and a byte into which no set
//     bit falls keeps its value.
//
// Reading: PeekBits gives the 64 bits from any bit on and reads no byte at or
// beyond the limit it is given (those bits read as 0); the caller picks the
// limit, so the reader itself never reads past what it is allowed.
#ifndef TOLVARIN_HUFFMAN_BIT_STREAM_HPP
#define TOLVARIN_HUFFMAN_BIT_STREAM_HPP

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvarin::huffman {

// The byte and the mask of bit p (counted from 0) of a stream.
constexpr std::uint64_t ByteOfBit(std::uint64_t p) noexcept { return p >> 3; }
constexpr std::uint8_t MaskOfBit(std::uint64_t p) noexcept { return static_cast<std::uint8_t>(0x80u >> (p & 7)); }

inline std::uint64_t ByteSwap64(std::uint64_t word) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(word);
#else
    std::uint64_t out = 0;
    for (int k = 0; k < 8; ++k) out = out << 8 | ((word >> (8 * k)) & 0xFF);
    return out;
#endif
}

// Eight bytes as one word, the first byte on top, and back.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::little) word = ByteSwap64(word);
    return word;
}

inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little) word = ByteSwap64(word);
    std::memcpy(p, &word, 8);
}

// The mask of the first `bits` bits of a left-aligned word, bits <= 64.
constexpr std::uint64_t LeadingMask(unsigned bits) noexcept { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

// Turns `count` code elements (count <= 256), one byte per bit, into packed
// left-aligned bits in `words`, and tells whether every element was 0 or 1;
// only then are the words the code. Reads no element at or beyond `count`.
inline bool PackElements(const std::int8_t* elements, unsigned count, std::uint64_t (&words)[4]) noexcept {
    constexpr std::uint64_t kLowBits = 0x0101010101010101u;
    // Eight elements of 0 or 1 at once: the multiply gathers the low bit of
    // byte k into bit 7 - k of the top byte, with no carries between them.
    constexpr std::uint64_t kGather = 0x8040201008040201u;
    std::fill(std::begin(words), std::end(words), 0);
    std::uint64_t others = 0;  // any bit of an element but its lowest
    for (unsigned w = 0; w * 64 < count; ++w) {
        const unsigned end = std::min(count, w * 64 + 64);
        std::uint64_t word = 0;
        unsigned j = w * 64;
        for (; j + 8 <= end; j += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, elements + j, 8);
            if constexpr (std::endian::native == std::endian::big) eight = ByteSwap64(eight);
            others |= eight & ~kLowBits;
            word |= (((eight & kLowBits) * kGather) >> 56) << (56 - j % 64);
        }
        for (; j < end; ++j) {
            const auto e = static_cast<std::uint8_t>(elements[j]);
            others |= e & ~1u;
            word |= std::uint64_t{e & 1u} << (63 - j % 64);
        }
        words[w] = word;
    }
    return others == 0;
}

class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) noexcept : out_(out) {}

    // Appends the first `bits` bits of the left-aligned `code`, bits <= 64.
    void Append(std::uint64_t code, unsigned bits) noexcept {
        acc_ |= code >> fill_;
        const unsigned total = fill_ + bits;
        if (total < 64) {
            fill_ = total;
            return;
        }
        FlushWord();
        acc_ = fill_ != 0 ? code << (64 - fill_) : 0;
        fill_ = total - 64;
    }

    // Appends `bits` 0 bits without touching the buffer under them.
    void Skip(std::uint64_t bits) noexcept {
        const std::uint64_t total = fill_ + bits;
        if (total < 64) {
            fill_ = static_cast<unsigned>(total);
            return;
        }
        FlushWord();
        word_ += total / 64 - 1;
        acc_ = 0;
        fill_ = static_cast<unsigned>(total % 64);
    }

    // ORs `value` into the byte that holds the next bit to be written, then
    // moves on by one bit. This is how a code element of any value enters the
    // stream: value is the element times the mask of its bit, low 8 bits.
    void OrIntoCurrentByteAndAdvance(std::uint8_t value) noexcept {
        acc_ |= std::uint64_t{value} << (56 - (fill_ & ~7u));
        if (++fill_ == 64) {
            FlushWord();
            acc_ = 0;
            fill_ = 0;
        }
    }

    // The mask of the next bit to be written within its byte.
    std::uint8_t CurrentMask() const noexcept { return MaskOfBit(fill_); }

    std::uint64_t BitCount() const noexcept { return word_ * 64 + fill_; }

    // ORs the bytes of the partial last word that hold set bits.
    void Finish() noexcept {
        std::uint8_t* p = out_ + static_cast<std::size_t>(word_) * 8;
        for (unsigned k = 0; k * 8 < fill_; ++k) {
            const auto byte = static_cast<std::uint8_t>(acc_ >> (56 - 8 * k));
            if (byte != 0) p[k] |= byte;
        }
    }

private:
    void FlushWord() noexcept {
        if (acc_ != 0) {
            std::uint8_t* p = out_ + static_cast<std::size_t>(word_) * 8;
            StoreBigEndian64(p, LoadBigEndian64(p) | acc_);
        }
        ++word_;
    }

    std::uint8_t* out_;
    std::uint64_t word_ = 0;  // index of the 64-bit word that acc_ belongs to
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

// The 64 stream bits from bit p on, left-aligned, reading only the bytes
// below `limit`; bits in bytes at or beyond it read as 0.
inline std::uint64_t PeekBits(const std::uint8_t* stream, std::uint64_t p, std::uint64_t limit) noexcept {
    const std::uint64_t byte = ByteOfBit(p);
    const unsigned offset = static_cast<unsigned>(p & 7);
    if (byte + 9 <= limit) {
        const std::uint64_t word = LoadBigEndian64(stream + byte);
        return offset == 0 ? word : (word << offset) | (stream[byte + 8] >> (8 - offset));
    }
    std::uint64_t word = 0;
    for (unsigned k = 0; k < 9 && byte + k < limit; ++k) {
        const int shift = 56 - 8 * static_cast<int>(k) + static_cast<int>(offset);
        const std::uint64_t b = stream[byte + k];
        word |= shift >= 0 ? b << shift : b >> -shift;
    }
    return word;
}

}  // namespace tolvarin::huffman

#endif  // TOLVARIN_HUFFMAN_BIT_STREAM_HPP

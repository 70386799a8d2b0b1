#include "rle_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "rle_format.hpp"

// SSE2 where the target has it; TOLVARIN_PORTABLE forces the plain path, so
// that tests check it on any machine.
#if defined(__SSE2__) && !defined(TOLVARIN_PORTABLE)
#define TOLVARIN_RLE_SSE2 1
#include <emmintrin.h>
#endif

namespace tolvarin::rle {
namespace {

// Plain literals from p up to the next EscapeByte, copied to o; returns how
// many, at most `room`. Sixteen at a time while 16 bytes can be read and
// written; the over-wide stores land inside [o, o + room) and are overwritten
// by what is decoded next or by the final zeroing.
inline std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o, std::size_t room,
                                     std::uint8_t escape_byte) noexcept {
    std::size_t k = 0;
#if defined(TOLVARIN_RLE_SSE2)
    const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
    while (k + 16 <= room) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), bytes);
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape)));
        if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
        k += 16;
    }
#endif
    const void* found = std::memchr(p + k, escape_byte, room - k);
    const std::size_t rest = found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - (p + k))
                                              : room - k;
    std::memcpy(o + k, p + k, rest);
    return k + rest;
}

// Writes `copies` bytes `value` at o, copies <= room.
inline void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies, std::size_t room) noexcept {
#if defined(TOLVARIN_RLE_SSE2)
    // Short fills, the common case, as whole 16-byte stores where they fit.
    if (copies <= 32 && room >= 32) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), v);
        return;
    }
#else
    (void)room;
#endif
    std::memset(o, value, copies);
}

}  // namespace

std::size_t DecodeInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    assert(string.size() >= kHeaderSize);
    const std::uint8_t escape_byte = string[kEscapeByteOffset];
    const std::uint8_t* p = string.data() + kHeaderSize;
    const std::uint8_t* const end = string.data() + string.size();
    std::uint8_t* o = out.data();
    std::uint8_t* const out_end = o + out.size();

    // Invariants: string.data() + kHeaderSize <= p <= end, out.data() <= o <= out_end.
    // Every read checks p < end first, every write is clamped to out_end.
    while (p < end && o < out_end) {
        const std::size_t room = std::min<std::size_t>(end - p, out_end - o);
        const std::size_t literals = CopyPlainLiterals(p, o, room, escape_byte);
        o += literals;
        p += literals;
        if (literals == room) continue;  // the string or the output is used up

        // An escape sequence: its repeated byte stands just before the EscapeByte
        // (p > string.data() + 4 holds, so p[-1] is inside the string).
        const std::uint8_t repeated = p[-1];
        ++p;
        while (p < end) {
            const std::uint8_t b = *p++;
            if (b == kEscapedLiteral) {
                *o++ = escape_byte;  // o < out_end: checked by the loop or by the block byte below
                break;
            }
            const std::size_t copies = b == kBlockByte ? kCopiesPerBlock : std::size_t{b} + 1;
            const auto out_room = static_cast<std::size_t>(out_end - o);
            const std::size_t n = std::min(copies, out_room);
            Fill(o, repeated, n, out_room);
            o += n;
            if (b != kBlockByte || o == out_end) break;
        }
    }

    const auto decoded = static_cast<std::size_t>(o - out.data());
    if (o != out_end) std::memset(o, 0, static_cast<std::size_t>(out_end - o));
    return decoded;
}

}  // namespace tolvarin::rle

#include "rle_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "cpu.hpp"
#include "rle_format.hpp"

#if defined(TOLVARIN_X86)
#include <immintrin.h>
#endif

namespace tolvarin::rle {
namespace {

// The decoder's two inner steps in each processor variant (see cpu.hpp).
//
// CopyPlainLiterals copies the plain literals from p up to the next
// EscapeByte to o and returns how many, at most `room`. The vector variants
// go one vector at a time while a whole vector can be read and written; the
// over-wide stores land inside [o, o + room) and are overwritten by what is
// decoded next or by the final zeroing.
//
// Fill writes `copies` bytes `value` at o, copies <= room.

inline std::size_t CopyPlainLiteralsTail(const std::uint8_t* p, std::uint8_t* o, std::size_t room,
                                         std::uint8_t escape_byte) noexcept {
    const void* found = std::memchr(p, escape_byte, room);
    const std::size_t rest =
        found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p) : room;
    std::memcpy(o, p, rest);
    return rest;
}

struct PortableSteps {
    static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o, std::size_t room,
                                         std::uint8_t escape_byte) noexcept {
        return CopyPlainLiteralsTail(p, o, room, escape_byte);
    }

    static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies, std::size_t /*room*/) noexcept {
        std::memset(o, value, copies);
    }
};

#if defined(TOLVARIN_X86)
struct Sse2Steps {
    TOLVARIN_TARGET_SSE2 static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o,
                                                              std::size_t room, std::uint8_t escape_byte) noexcept {
        std::size_t k = 0;
        const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
        while (k + 16 <= room) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), bytes);
            const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape)));
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
            k += 16;
        }
        return k + CopyPlainLiteralsTail(p + k, o + k, room - k, escape_byte);
    }

    TOLVARIN_TARGET_SSE2 static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies,
                                          std::size_t room) noexcept {
        // Short fills, the common case, as whole 16-byte stores where they fit.
        if (copies <= 32 && room >= 32) {
            const __m128i v = _mm_set1_epi8(static_cast<char>(value));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), v);
            return;
        }
        std::memset(o, value, copies);
    }
};

struct Avx2Steps {
    TOLVARIN_TARGET_AVX2 static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o,
                                                              std::size_t room, std::uint8_t escape_byte) noexcept {
        std::size_t k = 0;
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        while (k + 32 <= room) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), bytes);
            const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, escape)));
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
            k += 32;
        }
        return k + Sse2Steps::CopyPlainLiterals(p + k, o + k, room - k, escape_byte);
    }

    TOLVARIN_TARGET_AVX2 static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies,
                                          std::size_t room) noexcept {
        if (copies <= 32 && room >= 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_set1_epi8(static_cast<char>(value)));
            return;
        }
        std::memset(o, value, copies);
    }
};
#endif

// The decoder with one variant's steps; each variant's entry below inlines
// all of it, so that it is compiled for that variant's instruction set.
template <class Steps>
inline std::size_t DecodeWith(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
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
        const std::size_t literals = Steps::CopyPlainLiterals(p, o, room, escape_byte);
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
            Steps::Fill(o, repeated, n, out_room);
            o += n;
            if (b != kBlockByte || o == out_end) break;
        }
    }

    const auto decoded = static_cast<std::size_t>(o - out.data());
    if (o != out_end) std::memset(o, 0, static_cast<std::size_t>(out_end - o));
    return decoded;
}

__attribute__((flatten)) std::size_t DecodePortable(std::span<const std::uint8_t> string,
                                                    std::span<std::uint8_t> out) noexcept {
    return DecodeWith<PortableSteps>(string, out);
}

#if defined(TOLVARIN_X86)
TOLVARIN_TARGET_SSE2 __attribute__((flatten)) std::size_t DecodeSse2(std::span<const std::uint8_t> string,
                                                                     std::span<std::uint8_t> out) noexcept {
    return DecodeWith<Sse2Steps>(string, out);
}

TOLVARIN_TARGET_AVX2 __attribute__((flatten)) std::size_t DecodeAvx2(std::span<const std::uint8_t> string,
                                                                     std::span<std::uint8_t> out) noexcept {
    return DecodeWith<Avx2Steps>(string, out);
}
#endif

}  // namespace

std::size_t DecodeInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    switch (cpu::ActiveVariant()) {
#if defined(TOLVARIN_X86)
        case cpu::CpuVariant::kAvx2: return DecodeAvx2(string, out);
        case cpu::CpuVariant::kSse2: return DecodeSse2(string, out);
#endif
        default: return DecodePortable(string, out);
    }
}

}  // namespace tolvarin::rle

#include "rle_encoder.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include "rle_format.hpp"

// SSE2 where the target has it (every x86-64); eight bytes at a time in
// 64-bit words elsewhere, 32-bit Windows builds among them. TOLVARIN_PORTABLE
// forces the word path, so that tests check it on any machine.
#if defined(__SSE2__) && !defined(TOLVARIN_PORTABLE)
#define TOLVARIN_RLE_SSE2 1
#include <emmintrin.h>
#endif

namespace tolvarin::rle {
namespace {

// Length of the stretch starting at `i` that the encoder writes as it
// stands, looking only at positions below `limit`: it ends at the first
// escape byte or the first place where four equal bytes start. Runs of two
// or three are plain literals, so they belong to the stretch. `i` must start
// a run (the byte before it, if any, differs from it or was an escape byte),
// so the first four equal bytes found also start their run.
//
// Copies the stretch to `out` as it goes; the copy may run up to 15 bytes
// past the stretch, which the output bound leaves room for (see EncodeInto).
inline std::size_t CopyLiterals(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                std::uint8_t escape_byte, std::uint8_t* out) noexcept {
    const std::size_t start = i;
#if defined(TOLVARIN_RLE_SSE2)
    const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
    while (i + 16 + 3 <= limit) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i - start)), a);
        const __m128i run4 = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c)),
                                           _mm_cmpeq_epi8(a, d));
        const unsigned stop =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(run4, _mm_cmpeq_epi8(a, escape))));
        if (stop != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(stop));
        i += 16;
    }
#else
    // Eight bytes at a time: a zero byte in (a ^ b) | (a ^ c) | (a ^ d) starts
    // four equal bytes, one in (a ^ escape) is an escape byte. The lowest
    // flagged byte of this zero-byte test is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    const std::uint64_t escape = kOnes * escape_byte;
    while (i + 8 + 3 <= limit) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, s + i, 8);
        std::memcpy(&b, s + i + 1, 8);
        std::memcpy(&c, s + i + 2, 8);
        std::memcpy(&d, s + i + 3, 8);
        std::memcpy(out + (i - start), &a, 8);
        const std::uint64_t x = (a ^ b) | (a ^ c) | (a ^ d), y = a ^ escape;
        const std::uint64_t stop = ((x - kOnes) & ~x & kHighs) | ((y - kOnes) & ~y & kHighs);
        if (stop != 0) return i - start + static_cast<std::size_t>(__builtin_ctzll(stop) >> 3);
        i += 8;
    }
#endif
    for (; i < limit; ++i) {
        const std::uint8_t v = s[i];
        if (v == escape_byte || (i + 3 < limit && s[i + 1] == v && s[i + 2] == v && s[i + 3] == v)) break;
        out[i - start] = v;
    }
    return i - start;
}

// First position at or after `i`, below `limit`, whose byte differs from `v`.
inline std::size_t RunEnd(const std::uint8_t* s, std::size_t i, std::size_t limit, std::uint8_t v) noexcept {
#if defined(TOLVARIN_RLE_SSE2)
    const __m128i value = _mm_set1_epi8(static_cast<char>(v));
    while (i + 16 <= limit) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, value)));
        if (same != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~same));
        i += 16;
    }
#endif
    while (i < limit && s[i] == v) ++i;
    return i;
}

}  // namespace

EncodePlan PlanEncoding(std::span<const std::uint8_t> input) noexcept {
    // Four tables so that runs of one value do not serialise on one counter.
    std::uint64_t counts[4][256] = {};
    const std::uint8_t* s = input.data();
    const std::size_t n = input.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][s[i]];
        ++counts[1][s[i + 1]];
        ++counts[2][s[i + 2]];
        ++counts[3][s[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][s[i]];

    EncodePlan plan{0, std::numeric_limits<std::uint64_t>::max(), 0};
    for (unsigned v = 0; v < 256; ++v) {
        const std::uint64_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
        if (c < plan.least_frequency) {
            plan.least_frequency = c;
            plan.escape_byte = static_cast<std::uint8_t>(v);
        }
    }
    plan.bound = static_cast<std::uint64_t>(n) + plan.least_frequency + kHeaderSize;
    return plan;
}

std::size_t EncodeInto(std::span<const std::uint8_t> input, std::uint8_t escape_byte,
                       std::span<std::uint8_t> out) noexcept {
    const std::uint8_t* s = input.data();
    const std::size_t n = input.size();
    assert(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    std::uint8_t* o = out.data() + kHeaderSize;

    // Every output byte so far stands for at least one input byte, or is the
    // 0xFF of an escaped literal; so while the input has r bytes left, the
    // bound leaves at least r bytes of room. CopyLiterals stores 16 bytes only
    // while more than 16 are left, so its over-wide stores stay inside.
    if (n != 0) {
        const std::size_t limit = n - 1;  // the last byte is always a literal of its own
        std::size_t i = 0;
        while (i < limit) {
            const std::size_t literals = CopyLiterals(s, i, limit, escape_byte, o);
            o += literals;
            i += literals;
            if (i >= limit) break;

            const std::uint8_t v = s[i];
            if (v == escape_byte) {
                *o++ = escape_byte;
                *o++ = kEscapedLiteral;
                ++i;
                continue;
            }
            // Four or more equal bytes before the last one: a plain literal,
            // then a repeat sequence of R >= 3 copies.
            const std::size_t end = RunEnd(s, i + 4, limit, v);
            const std::size_t repeats = end - i - 1;
            const std::size_t blocks = (repeats + kCopiesPerBlock - 1) / kCopiesPerBlock;
            *o++ = v;
            *o++ = escape_byte;
            std::memset(o, kBlockByte, blocks - 1);
            o += blocks - 1;
            *o++ = static_cast<std::uint8_t>(repeats - (blocks - 1) * kCopiesPerBlock - 1);
            i = end;
        }
        const std::uint8_t last = s[limit];
        *o++ = last;
        if (last == escape_byte) *o++ = kEscapedLiteral;
    }

    WriteHeader(out.data(), static_cast<std::int32_t>(n), escape_byte);
    const auto length = static_cast<std::size_t>(o - out.data());
    assert(length <= out.size());
    return length;
}

}  // namespace tolvarin::rle

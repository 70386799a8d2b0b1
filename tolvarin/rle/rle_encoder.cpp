#include "rle_encoder.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include "rle_format.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvarin::rle {
namespace {

// Length of the stretch starting at `i` in which every byte is a run of one
// that is not the escape byte, so that it can be copied as it stands, looking
// only at positions below `limit`. Copies the stretch to `out` as it goes;
// the copy may run up to 15 bytes past the stretch, which the output bound
// leaves room for (see EncodeInto).
inline std::size_t CopySingles(const std::uint8_t* s, std::size_t i, std::size_t limit,
                               std::uint8_t escape_byte, std::uint8_t* out) noexcept {
    const std::size_t start = i;
#if defined(__SSE2__)
    const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
    while (i + 16 <= limit) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i - start)), here);
        const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(here, next), _mm_cmpeq_epi8(here, escape))));
        if (stop != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(stop));
        i += 16;
    }
#else
    // Eight bytes at a time: a zero byte in (here ^ next) is a repeat, one in
    // (here ^ escape) an escape byte; the lowest flagged byte is exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    const std::uint64_t escape = kOnes * escape_byte;
    while (i + 8 <= limit) {
        std::uint64_t here, next;
        std::memcpy(&here, s + i, 8);
        std::memcpy(&next, s + i + 1, 8);
        std::memcpy(out + (i - start), &here, 8);
        const std::uint64_t a = here ^ next, b = here ^ escape;
        const std::uint64_t stop = ((a - kOnes) & ~a & kHighs) | ((b - kOnes) & ~b & kHighs);
        if (stop != 0) return i - start + static_cast<std::size_t>(__builtin_ctzll(stop) >> 3);
        i += 8;
    }
#endif
    while (i < limit && s[i] != escape_byte && s[i] != s[i + 1]) {
        out[i - start] = s[i];
        ++i;
    }
    return i - start;
}

// First position at or after `i`, below `limit`, whose byte differs from `v`.
inline std::size_t RunEnd(const std::uint8_t* s, std::size_t i, std::size_t limit, std::uint8_t v) noexcept {
#if defined(__SSE2__)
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
    // bound leaves at least r bytes of room. CopySingles runs only while 16
    // bytes are left before the last, so its over-wide stores stay inside.
    if (n != 0) {
        const std::size_t limit = n - 1;  // the last byte is always a literal of its own
        std::size_t i = 0;
        while (i < limit) {
            const std::size_t singles = CopySingles(s, i, limit, escape_byte, o);
            o += singles;
            i += singles;
            if (i >= limit) break;

            const std::uint8_t v = s[i];
            if (v == escape_byte) {
                *o++ = escape_byte;
                *o++ = kEscapedLiteral;
                ++i;
                continue;
            }
            const std::size_t end = RunEnd(s, i + 1, limit, v);
            const std::size_t repeats = end - i - 1;
            *o++ = v;
            if (repeats <= 2) {
                for (std::size_t k = 0; k < repeats; ++k) *o++ = v;
            } else {
                const std::size_t blocks = (repeats + kCopiesPerBlock - 1) / kCopiesPerBlock;
                *o++ = escape_byte;
                std::memset(o, kBlockByte, blocks - 1);
                o += blocks - 1;
                *o++ = static_cast<std::uint8_t>(repeats - (blocks - 1) * kCopiesPerBlock - 1);
            }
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

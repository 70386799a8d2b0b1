#include "rle_decoder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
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
// go one vector at a time while a whole vector can be read and written, and
// 64-bit builds then one word at a time; the over-wide stores land inside
// [o, o + room) and are overwritten by what is decoded next or by the final
// zeroing.
//
// Fill writes `copies` bytes `value` at o, 1 <= copies <= room; it may store
// up to 31 bytes more (7 in the portable variant of 64-bit builds) where the
// room allows.

// Words of eight bytes, for the steps below a vector's width and for the
// small outputs.
using Word = std::uint64_t;
inline constexpr Word kLowBits = 0x0101010101010101u;
inline constexpr Word kHighBits = 0x8080808080808080u;

// Byte i of the word is p[i], in either byte order.
inline Word LoadWord(const std::uint8_t* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

inline void StoreWord(std::uint8_t* o, Word w) noexcept {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(o, &w, sizeof w);
}

inline void StoreFour(std::uint8_t* o, Word w) noexcept {
    auto four = static_cast<std::uint32_t>(w);
    if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
    std::memcpy(o, &four, sizeof four);
}

// The high bit of every byte of w that is 0. A borrow may also mark bytes
// above a zero byte, so only the lowest mark is exact: the callers use no
// other.
inline Word ZeroBytes(Word w) noexcept { return (w - kLowBits) & ~w & kHighBits; }

// Stores the low n bytes of w at o, n < 8, without touching o[n] or beyond.
inline void StoreLowBytes(std::uint8_t* o, Word w, std::size_t n) noexcept {
    if (n >= 4) {
        StoreFour(o, w);
        StoreFour(o + n - 4, w >> (8 * (n - 4)));
    } else if (n != 0) {
        o[0] = static_cast<std::uint8_t>(w);
        o[n / 2] = static_cast<std::uint8_t>(w >> (8 * (n / 2)));
        o[n - 1] = static_cast<std::uint8_t>(w >> (8 * (n - 1)));
    }
}

// Writes n bytes `value` at o, 1 <= n <= room; with room >= 8 in whole
// words, which may store up to 7 bytes past the n inside the room.
inline void FillSmall(std::uint8_t* o, std::uint8_t value, std::size_t n, std::size_t room) noexcept {
    const Word w = kLowBits * value;
    if (room < 8) {
        StoreLowBytes(o, w, n);
        return;
    }
    std::size_t k = 0;
    for (; k + 8 < n; k += 8) StoreWord(o + k, w);
    StoreWord(o + (n > 8 ? n - 8 : 0), w);
}

// Whether the body loop's steps near the ends go a word at a time. Not in
// 32-bit builds, where a word takes two registers of the few there are and
// the body loop measured slower with them.
inline constexpr bool kWordSteps = sizeof(std::size_t) == 8;

// The EscapeByte in every byte of a word.
inline Word EscapeWord(std::uint8_t escape_byte) noexcept { return kLowBits * escape_byte; }

inline std::size_t CopyPlainLiteralsTail(const std::uint8_t* p, std::uint8_t* o, std::size_t room,
                                         std::uint8_t escape_byte) noexcept {
    if (room < 32) {  // a few bytes: cheaper than two calls into the C library
        std::size_t k = 0;
        if constexpr (kWordSteps) {
            const Word escapes = EscapeWord(escape_byte);
            for (; k + 8 <= room; k += 8) {
                const Word w = LoadWord(p + k);
                StoreWord(o + k, w);
                const Word found = ZeroBytes(w ^ escapes);
                if (found != 0) return k + (static_cast<std::size_t>(__builtin_ctzll(found)) >> 3);
            }
        }
        while (k < room && p[k] != escape_byte) {
            o[k] = p[k];
            ++k;
        }
        return k;
    }
    const void* found = std::memchr(p, escape_byte, room);
    const std::size_t rest =
        found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p) : room;
    std::memcpy(o, p, rest);
    return rest;
}

// A fill where no vector store fits: words below 256 bytes (see FillSmall),
// more by memset; without word steps, a loop below 32 bytes.
inline void FillTail(std::uint8_t* o, std::uint8_t value, std::size_t copies, std::size_t room) noexcept {
    if constexpr (kWordSteps) {
        if (copies < 256) {
            FillSmall(o, value, copies, room);
            return;
        }
    } else if (copies < 32) {
        for (std::size_t k = 0; k < copies; ++k) o[k] = value;
        return;
    }
    std::memset(o, value, copies);
}

// The bulk loop's stride: one bit of a std::size_t mask per byte.
inline constexpr std::size_t kBulkWidth = sizeof(std::size_t) * 8;
// The output the bulk loop needs left before each window and token.
inline constexpr std::size_t kBulkOutputSlack = kBulkWidth + 256;

struct PortableSteps {
    static constexpr bool kHasBulk = false;

    static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o, std::size_t room,
                                         std::uint8_t escape_byte) noexcept {
        return CopyPlainLiteralsTail(p, o, room, escape_byte);
    }

    static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies, std::size_t room) noexcept {
        FillTail(o, value, copies, room);
    }
};

#if defined(TOLVARIN_X86)
struct Sse2Steps {
    static constexpr bool kHasBulk = true;

    // Copies kBulkWidth bytes (as many as a mask of std::size_t has bits)
    // from p to o and returns the mask of those that are the EscapeByte (bit
    // i for p[i]).
    TOLVARIN_TARGET_SSE2 static std::size_t CopyAndFind(const std::uint8_t* p, std::uint8_t* o,
                                                        std::uint8_t escape_byte) noexcept {
        const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
        std::size_t found = 0;
        for (std::size_t k = 0; k < kBulkWidth; k += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), a);
            found |= static_cast<std::size_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, escape))))
                     << k;
        }
        return found;
    }

    // Copies kBulkWidth bytes from p to o.
    TOLVARIN_TARGET_SSE2 static void Copy(const std::uint8_t* p, std::uint8_t* o) noexcept {
        for (std::size_t k = 0; k < kBulkWidth; k += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
        }
    }

    // Stores `copies` bytes `value` at o, and up to 31 more, in whole stores.
    TOLVARIN_TARGET_SSE2 static void FillRun(std::uint8_t* o, std::uint8_t value, std::size_t copies) noexcept {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        for (std::size_t k = 0; k < copies; k += 32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k + 16), v);
        }
    }

    // Stores 32 bytes `value` at o, and 256 when `wide`.
    TOLVARIN_TARGET_SSE2 static void Splat(std::uint8_t* o, std::uint8_t value, bool wide) noexcept {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), v);
        if (wide) {
            for (int k = 32; k < 256; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
        }
    }

    TOLVARIN_TARGET_SSE2 static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o,
                                                              std::size_t room, std::uint8_t escape_byte) noexcept {
        std::size_t k = 0;
        const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
        while (k + 32 <= room) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k + 16), b);
            const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, escape))) |
                               static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, escape))) << 16;
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
            k += 32;
        }
        if (k + 16 <= room) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), bytes);
            const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape)));
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
            k += 16;
        }
        return k + CopyPlainLiteralsTail(p + k, o + k, room - k, escape_byte);
    }

    // Fills of up to 32 bytes as two stores and of up to 128 as eight, where
    // the room allows: a fixed number of stores costs less than a loop whose
    // end the processor cannot foresee. Up to 512 bytes in a loop of whole
    // stores.
    TOLVARIN_TARGET_SSE2 static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies,
                                          std::size_t room) noexcept {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        if (copies <= 32 && room >= 32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), v);
            return;
        }
        if (copies <= 128 && room >= 128) {
            for (int k = 0; k < 128; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
            return;
        }
        if (copies <= 512 && room >= copies + 31) {
            std::size_t k = 0;
            do {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k + 16), v);
                k += 32;
            } while (k < copies);
            return;
        }
        if (copies >= 16 && copies < 256) {  // whole stores inside the fill, the last one overlapping
            FillExactly(o, v, copies);
            return;
        }
        FillTail(o, value, copies, room);
    }

    // Stores `copies` bytes `v` at o and nothing past them, 16 <= copies.
    TOLVARIN_TARGET_SSE2 static void FillExactly(std::uint8_t* o, __m128i v, std::size_t copies) noexcept {
        for (std::size_t k = 0; k + 16 < copies; k += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + copies - 16), v);
    }
};

struct Avx2Steps {
    static constexpr bool kHasBulk = true;

    TOLVARIN_TARGET_AVX2 static std::size_t CopyAndFind(const std::uint8_t* p, std::uint8_t* o,
                                                        std::uint8_t escape_byte) noexcept {
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        std::size_t found = 0;
        for (std::size_t k = 0; k < kBulkWidth; k += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), a);
            found |= static_cast<std::size_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, escape))))
                     << k;
        }
        return found;
    }

    TOLVARIN_TARGET_AVX2 static void Copy(const std::uint8_t* p, std::uint8_t* o) noexcept {
        for (std::size_t k = 0; k < kBulkWidth; k += 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)));
        }
    }

    TOLVARIN_TARGET_AVX2 static void FillRun(std::uint8_t* o, std::uint8_t value, std::size_t copies) noexcept {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
        for (std::size_t k = 0; k < copies; k += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), v);
    }

    TOLVARIN_TARGET_AVX2 static void Splat(std::uint8_t* o, std::uint8_t value, bool wide) noexcept {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
        if (wide) {
            for (int k = 32; k < 256; k += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), v);
        }
    }

    TOLVARIN_TARGET_AVX2 static std::size_t CopyPlainLiterals(const std::uint8_t* p, std::uint8_t* o,
                                                              std::size_t room, std::uint8_t escape_byte) noexcept {
        std::size_t k = 0;
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        while (k + 64 <= room) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k + 32), b);
            const auto found_a = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, escape)));
            const auto found_b = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, escape)));
            const std::uint64_t found = found_a | std::uint64_t{found_b} << 32;
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctzll(found));
            k += 64;
        }
        if (k + 32 <= room) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), bytes);
            const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, escape)));
            if (found != 0) return k + static_cast<std::size_t>(__builtin_ctz(found));
            k += 32;
        }
        return k + Sse2Steps::CopyPlainLiterals(p + k, o + k, room - k, escape_byte);
    }

    // As the SSE2 fill, with one store up to 32 bytes and eight up to 256.
    TOLVARIN_TARGET_AVX2 static void Fill(std::uint8_t* o, std::uint8_t value, std::size_t copies,
                                          std::size_t room) noexcept {
        const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
        if (copies <= 32 && room >= 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
            return;
        }
        if (copies <= 256 && room >= 256) {
            for (int k = 0; k < 256; k += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), v);
            return;
        }
        if (copies <= 512 && room >= copies + 31) {
            std::size_t k = 0;
            do {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), v);
                k += 32;
            } while (k < copies);
            return;
        }
        if (copies >= 32 && copies < 256) {  // whole stores inside the fill, the last one overlapping
            for (std::size_t k = 0; k + 32 < copies; k += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), v);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + copies - 32), v);
            return;
        }
        if (copies >= 16 && copies < 32) {
            Sse2Steps::FillExactly(o, _mm256_castsi256_si128(v), copies);
            return;
        }
        FillTail(o, value, copies, room);
    }
};
#endif

// Outputs of up to kSmallOutput bytes, and mostly filled ones of up to
// kMostlyFilledOutput, in every variant: there the vector steps' set-up and
// the variant's dispatch would cost more than the decoding. Decodes exactly
// as DecodeWith does.
//
// Where eight bytes can be read and eight written, the literals go a 64-bit
// word at a time: the word is copied whole and its EscapeBytes found by one
// test of all its bytes. The bytes stored past the literals stay inside the
// output and are overwritten by what is decoded next or by the final zeroing.
// Closer than eight bytes to either end, literals go one at a time. Fills
// are whole words where eight bytes of output are left, and otherwise at
// most three overlapping stores inside the fill. No load leaves the string,
// no store leaves the output.
inline constexpr std::size_t kSmallOutput = 32;
// Outputs of up to this many bytes whose body is less than half as long
// also go to the small decoder: fills make most of them, and the word steps
// there cost less than the variants' tests for which vector stores fit.
inline constexpr std::size_t kMostlyFilledOutput = 254;
// A block byte alone fills an output that the small decoder takes.
static_assert(kSmallOutput <= kCopiesPerBlock && kMostlyFilledOutput <= kCopiesPerBlock);

// Not inlined: DecodeInto then reaches it, and the variants, with a jump
// and no registers to save.
__attribute__((noinline)) std::size_t DecodeSmall(std::span<const std::uint8_t> string,
                                                  std::span<std::uint8_t> out) noexcept {
    const std::uint8_t escape_byte = string[kEscapeByteOffset];
    const Word escapes = kLowBits * escape_byte;
    const std::uint8_t* p = string.data() + kHeaderSize;
    const std::uint8_t* const end = string.data() + string.size();
    std::uint8_t* o = out.data();
    std::uint8_t* const out_end = o + out.size();

    // Invariants: string.data() + kHeaderSize <= p <= end, out.data() <= o <= out_end.
    for (;;) {
        const auto in_room = static_cast<std::size_t>(end - p);
        const auto out_room = static_cast<std::size_t>(out_end - o);
        std::size_t literals;
        if (in_room >= 8 && out_room >= 8) {
            const Word w = LoadWord(p);
            StoreWord(o, w);
            const Word found = ZeroBytes(w ^ escapes);
            if (found == 0) {
                p += 8;
                o += 8;
                continue;
            }
            literals = static_cast<std::size_t>(__builtin_ctzll(found)) >> 3;
        } else {
            const std::size_t room = std::min(in_room, out_room);  // < 8
            if (room == 0) break;
            literals = 0;
            while (literals < room && p[literals] != escape_byte) {
                o[literals] = p[literals];
                ++literals;
            }
            if (literals == room) {  // the string or the output is used up
                p += room;
                o += room;
                break;
            }
        }
        p += literals;
        o += literals;

        // An escape sequence at p, o < out_end. Its repeated byte stands just
        // before the EscapeByte (p > string.data() + 4).
        const std::uint8_t repeated = p[-1];
        if (++p == end) break;
        const std::uint8_t c = *p++;
        const auto room = static_cast<std::size_t>(out_end - o);
        if (c == kEscapedLiteral) {
            *o++ = escape_byte;
        } else {
            // A block byte's 254 copies fill what is left of the output.
            const std::size_t copies = c == kBlockByte ? kCopiesPerBlock : std::size_t{c} + 1;
            const std::size_t n = std::min(copies, room);
            FillSmall(o, repeated, n, room);
            o += n;
        }
        if (o == out_end) break;
    }

    const auto decoded = static_cast<std::size_t>(o - out.data());
    if (o != out_end) {
        const auto rest = static_cast<std::size_t>(out_end - o);
        FillSmall(o, 0, rest, rest);
    }
    return decoded;
}

inline int CountTrailingZeros(std::size_t mask) noexcept {
    if constexpr (sizeof(std::size_t) == 8) {
        return __builtin_ctzll(mask);
    } else {
        return __builtin_ctz(static_cast<unsigned>(mask));
    }
}

// An escape sequence with block bytes, for the bulk loop: `escape` points
// at its EscapeByte, o at where its copies go. Decodes it whole and returns
// the string position after it, when its final byte is in the string and the
// output holds all it decodes to and 31 bytes more (its stores are whole
// vectors); otherwise returns nullptr and changes nothing, for the careful
// loop to decode it.
template <class Steps>
inline const std::uint8_t* DecodeLongRun(const std::uint8_t* escape, const std::uint8_t* end, std::uint8_t*& o,
                                         std::uint8_t* out_end, std::uint8_t escape_byte) noexcept {
    const auto out_room = static_cast<std::size_t>(out_end - o);
    // More block bytes than this would make more copies than the room holds.
    const std::size_t max_blocks = out_room / kCopiesPerBlock + 1;
    const std::uint8_t* const first = escape + 1;
    const std::uint8_t* const blocks_end = first + std::min<std::size_t>(max_blocks, static_cast<std::size_t>(end - first));
    const std::uint8_t* q = first;
    while (q < blocks_end && *q == kBlockByte) ++q;
    const auto blocks = static_cast<std::size_t>(q - first);  // >= 1: the bulk loop saw one
    if (q == end || blocks == max_blocks) return nullptr;
    const std::uint8_t final_byte = *q;  // not a block byte: a count byte or kEscapedLiteral
    const bool literal = final_byte == kEscapedLiteral;
    const std::size_t copies = blocks * kCopiesPerBlock +
                               (literal ? 0 : std::size_t{final_byte} + 1);
    // Room for the fill's whole stores, the escaped literal among them.
    if (copies + 32 > out_room) return nullptr;
    Steps::FillRun(o, escape[-1], copies);
    o += copies;
    if (literal) *o++ = escape_byte;
    return q + 1;
}

// The bulk of a body, a window of kBulkWidth string bytes at a time, while
// the string has 2 * kBulkWidth bytes left past the window's start and the
// output kBulkWidth + 256 bytes past each token. The window's EscapeBytes
// are found once, as a mask; each of its sequences then costs a few mask
// operations and a load of its final byte, with no branch on whether it is a
// repeat or an escaped literal: a 32-byte fill (256 bytes when the count asks
// for more), then the plain literals after it copied unconditionally, a
// window wide. Long runs (with block bytes) are filled in one go by
// DecodeLongRun and the windows start again after them. Stores past the
// decoded bytes stay inside the output and are overwritten by what follows.
// Returns at a long run that DecodeLongRun leaves to the careful loop, or
// when the room runs short, with p at a token; DecodeBody takes over from
// there. Returns whether there may be more for it to do: false once the room
// is short, which it stays.
//
// Windows without an EscapeByte move the string and the output on by the
// same amount, so their number is counted out from both rooms at once and
// the loop over them tests nothing but the mask and that count: in 32-bit
// builds the pointers to the ends would not stay in registers.
template <class Steps>
inline bool DecodeBulk(const std::uint8_t*& p_ref, const std::uint8_t* end, std::uint8_t*& o_ref,
                       std::uint8_t* out_end, std::uint8_t escape_byte) noexcept {
    // Reads: up to kBulkWidth bytes from the start of the plain literals
    // after a sequence, which start at most kBulkWidth + 1 bytes into the
    // window. Writes: the same literals, or a 256-byte fill.
    constexpr std::size_t kInputSlack = 2 * kBulkWidth + 1;
    constexpr std::size_t kOutputSlack = kBulkOutputSlack;
    const std::uint8_t* p = p_ref;
    std::uint8_t* o = o_ref;
    for (;;) {
        const auto in_room = static_cast<std::size_t>(end - p);
        const auto out_room = static_cast<std::size_t>(out_end - o);
        if (in_room < kInputSlack || out_room < kOutputSlack) break;
        std::size_t found = 0;
        if constexpr (sizeof(std::size_t) == 4) {
            // Each window counted here leaves both rooms at least as large
            // as they are asked to be at the next one.
            std::size_t windows = std::min(in_room - kInputSlack, out_room - kOutputSlack) / kBulkWidth + 1;
            // Two windows at a time, one test for both: windows are narrow
            // in 32-bit builds.
            while (windows >= 2) {
                found = Steps::CopyAndFind(p, o, escape_byte);
                const std::size_t second = Steps::CopyAndFind(p + kBulkWidth, o + kBulkWidth, escape_byte);
                if ((found | second) != 0) {
                    if (found == 0) {  // the second window is in place too
                        p += kBulkWidth;
                        o += kBulkWidth;
                        found = second;
                    }
                    break;
                }
                p += 2 * kBulkWidth;
                o += 2 * kBulkWidth;
                windows -= 2;
            }
            if (found == 0 && windows != 0) {
                found = Steps::CopyAndFind(p, o, escape_byte);
                if (found == 0) {
                    p += kBulkWidth;
                    o += kBulkWidth;
                }
            }
        } else {
            // With registers to spare, the rooms are simply checked again
            // after each window.
            found = Steps::CopyAndFind(p, o, escape_byte);
            if (found == 0) {
                p += kBulkWidth;
                o += kBulkWidth;
                continue;
            }
        }
        if (found == 0) continue;

        // out_room >= kOutputSlack was checked above.
        const std::uint8_t* const out_stop = out_end - kOutputSlack;
        std::size_t at = 0;  // the next token's offset in the window; p + at is written to o
        bool left = false;   // whether a long run took p out of the window
        do {
            const auto k = static_cast<std::size_t>(CountTrailingZeros(found));
            const std::uint8_t c = p[k + 1];
            // The literals before this EscapeByte are in place already.
            o += k - at;
            if (c == kBlockByte) {
                const std::uint8_t* const next = DecodeLongRun<Steps>(p + k, end, o, out_end, escape_byte);
                if (next == nullptr) {
                    p_ref = p + k;
                    o_ref = o;
                    return true;
                }
                at = static_cast<std::size_t>(next - p);
                left = true;
                break;
            }
            // A count byte c repeats the byte before the EscapeByte c + 1
            // times (it is in the string: p + k > string.data() + 4); an
            // escaped literal is one EscapeByte.
            std::uint8_t value;
            std::size_t copies;
            if constexpr (sizeof(std::size_t) == 4) {
                // With few registers a branch here costs spills on both
                // arms: pick by arithmetic. c + 1 is 256 for an escaped
                // literal, whose EscapeByte is p[k] itself.
                const unsigned next = unsigned{c} + 1;
                const std::size_t literal = next >> 8;
                value = (p + k)[static_cast<std::ptrdiff_t>(literal) - 1];
                copies = (next & 0xFF) | literal;
            } else {
                // A predicted branch: the value need not wait for c.
                const bool literal = c == kEscapedLiteral;
                value = literal ? escape_byte : (p + k)[-1];
                copies = literal ? 1 : std::size_t{c} + 1;
            }
            Steps::Splat(o, value, copies > 32);
            o += copies;
            at = k + 2;
            // Neither this EscapeByte nor its final byte (which may have
            // the EscapeByte's value) starts a token.
            found &= found - 1;
            found &= ~(std::size_t{2} << k);
            if (o > out_stop) {
                p_ref = p + at;
                o_ref = o;
                return false;
            }
            Steps::Copy(p + at, o);
        } while (found != 0);
        // The rest of the window is in place (at <= kBulkWidth); a sequence
        // may have ended one byte past it.
        if (!left && at < kBulkWidth) {
            o += kBulkWidth - at;
            at = kBulkWidth;
        }
        p += at;
    }
    p_ref = p;
    o_ref = o;
    return false;
}

// The body loop: the bulk loop where kBulk, then one token at a time.
template <class Steps, bool kBulk>
inline std::size_t DecodeBody(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    const std::uint8_t escape_byte = string[kEscapeByteOffset];
    const std::uint8_t* p = string.data() + kHeaderSize;
    const std::uint8_t* const end = string.data() + string.size();
    std::uint8_t* o = out.data();
    std::uint8_t* const out_end = o + out.size();

    // Invariants: string.data() + kHeaderSize <= p <= end, out.data() <= o <= out_end.
    // Every read checks p < end first, every write is clamped to out_end.
    bool bulk = kBulk;  // whether the bulk loop may still have work
    while (p < end && o < out_end) {
        if constexpr (kBulk) {
            if (bulk) {
                bulk = DecodeBulk<Steps>(p, end, o, out_end, escape_byte);
                if (p == end || o == out_end) break;
            }
        }
        const std::size_t room = std::min<std::size_t>(end - p, out_end - o);
        const std::size_t literals = Steps::CopyPlainLiterals(p, o, room, escape_byte);
        o += literals;
        p += literals;
        if (literals == room) continue;  // the string or the output is used up

        // An escape sequence: its repeated byte stands just before the EscapeByte
        // (p > string.data() + 4 holds, so p[-1] is inside the string). Its
        // block bytes and its final byte make one fill: the block bytes are
        // counted first, no further than the output can take.
        const std::uint8_t repeated = p[-1];
        ++p;
        const auto out_room = static_cast<std::size_t>(out_end - o);
        // The common cases: a count byte alone, or an escaped literal.
        if (p < end && *p <= kMaxCountByte) {
            const std::size_t n = std::min(std::size_t{*p} + 1, out_room);
            ++p;
            Steps::Fill(o, repeated, n, out_room);
            o += n;
            continue;
        }
        if (p < end && *p == kEscapedLiteral) {
            ++p;
            *o++ = escape_byte;  // o < out_end: checked by the loop
            continue;
        }
        const std::size_t max_blocks = out_room / kCopiesPerBlock + 1;
        const std::uint8_t* const blocks_end = p + std::min<std::size_t>(max_blocks, end - p);
        const std::uint8_t* q = p;
        while (q < blocks_end && *q == kBlockByte) ++q;
        const auto blocks = static_cast<std::size_t>(q - p);
        if (blocks == max_blocks) {  // more copies than the output takes
            Steps::Fill(o, repeated, out_room, out_room);
            o = out_end;
            break;
        }
        std::size_t copies = blocks * kCopiesPerBlock;  // < out_room + 254
        bool escaped_literal = false;
        if (q < end) {
            const std::uint8_t b = *q++;
            if (b == kEscapedLiteral) {
                escaped_literal = true;
            } else {
                copies += std::size_t{b} + 1;
            }
        }
        p = q;
        const std::size_t n = std::min(copies, out_room);
        if (n != 0) Steps::Fill(o, repeated, n, out_room);  // none: FF, or the string ends
        o += n;
        if (escaped_literal && o != out_end) *o++ = escape_byte;
    }

    const auto decoded = static_cast<std::size_t>(o - out.data());
    if (o != out_end) std::memset(o, 0, static_cast<std::size_t>(out_end - o));
    return decoded;
}

// The decoder with one variant's steps; each variant's entry below inlines
// all of it, so that it is compiled for that variant's instruction set.
template <class Steps>
inline std::size_t DecodeWith(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    assert(string.size() >= kHeaderSize);
    // Short outputs get a copy of the loop without the bulk loop, which
    // spends no register or test on it: below kBulkFrom bytes the bulk loop
    // would soon run out of room and gain nothing.
    constexpr std::size_t kBulkFrom = 1024;
    static_assert(kBulkFrom >= kBulkOutputSlack);
    if constexpr (Steps::kHasBulk) {
        if (out.size() >= kBulkFrom) return DecodeBody<Steps, true>(string, out);
    }
    return DecodeBody<Steps, false>(string, out);
}

// None of them is inlined into DecodeInto, whose other paths would then
// save the registers that it needs. Each starts on a 64-byte boundary, so
// that where its loops fall in the instruction fetch does not change with
// the code placed before it (which moved the 256-byte decodes by a few per
// cent from build to build).
__attribute__((flatten, noinline, aligned(64))) std::size_t DecodePortable(std::span<const std::uint8_t> string,
                                                              std::span<std::uint8_t> out) noexcept {
    return DecodeWith<PortableSteps>(string, out);
}

#if defined(TOLVARIN_X86)
TOLVARIN_TARGET_SSE2 __attribute__((flatten, noinline, aligned(64))) std::size_t DecodeSse2(std::span<const std::uint8_t> string,
                                                                               std::span<std::uint8_t> out) noexcept {
    return DecodeWith<Sse2Steps>(string, out);
}

TOLVARIN_TARGET_AVX2 __attribute__((flatten, noinline, aligned(64))) std::size_t DecodeAvx2(std::span<const std::uint8_t> string,
                                                                               std::span<std::uint8_t> out) noexcept {
    return DecodeWith<Avx2Steps>(string, out);
}
#endif

using DecodeFunction = std::size_t (*)(std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept;

DecodeFunction VariantDecoder() noexcept {
    switch (cpu::ActiveVariant()) {
#if defined(TOLVARIN_X86)
        case cpu::CpuVariant::kAvx2: return &DecodeAvx2;
        case cpu::CpuVariant::kSse2: return &DecodeSse2;
#endif
        default: return &DecodePortable;
    }
}

std::size_t DecodeFirst(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept;

// The variant's decoder, once the first call past the small outputs has
// asked for it: the variant holds for the life of the process, so every
// thread that stores it stores the same. DecodeInto reaches it with one load
// and a jump, and saves no registers around a call to ask for the variant.
std::atomic<DecodeFunction> variant_decoder{&DecodeFirst};

std::size_t DecodeFirst(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    const DecodeFunction decode = VariantDecoder();
    variant_decoder.store(decode, std::memory_order_relaxed);
    return decode(string, out);
}

}  // namespace

std::size_t DecodeInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    assert(string.size() >= kHeaderSize);
    if (out.size() <= kSmallOutput ||
        (out.size() <= kMostlyFilledOutput && string.size() - kHeaderSize < out.size() / 2)) {
        return DecodeSmall(string, out);
    }
    return variant_decoder.load(std::memory_order_relaxed)(string, out);
}

}  // namespace tolvarin::rle

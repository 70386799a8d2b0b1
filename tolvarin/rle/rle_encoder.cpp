#include "rle_encoder.hpp"

#include <cassert>
#include <cstring>
#include <limits>

#include "cpu.hpp"
#include "rle_format.hpp"

#if defined(TOLVARIN_X86)
#include <immintrin.h>
#endif

namespace tolvarin::rle {
namespace {

// The scan's two loops in each processor variant (see cpu.hpp). Each
// variant's CopyLiterals returns the length of the stretch starting at `i`
// that the encoder writes as it stands, looking only at positions below
// `limit`: it ends at the first escape byte or the first place where four
// equal bytes start. Runs of two or three are plain literals, so they belong
// to the stretch. `i` must start a run (the byte before it, if any, differs
// from it or was an escape byte), so the first four equal bytes found also
// start their run. It copies the stretch to `out` as it goes; the copy may
// run up to one vector width past the stretch, which the output bound leaves
// room for (see EncodeInto). RunEnd returns the first position at or after
// `i`, below `limit`, whose byte differs from `v`.

// The byte-at-a-time tail shared by every variant.
inline std::size_t CopyLiteralsTail(const std::uint8_t* s, std::size_t start, std::size_t i, std::size_t limit,
                                    std::uint8_t escape_byte, std::uint8_t* out) noexcept {
    for (; i < limit; ++i) {
        const std::uint8_t v = s[i];
        if (v == escape_byte || (i + 3 < limit && s[i + 1] == v && s[i + 2] == v && s[i + 3] == v)) break;
        out[i - start] = v;
    }
    return i - start;
}

inline std::size_t RunEndTail(const std::uint8_t* s, std::size_t i, std::size_t limit, std::uint8_t v) noexcept {
    while (i < limit && s[i] == v) ++i;
    return i;
}

// The block scan's masks (see EncodeBlocks) hold a bit per position of a
// block. The widest block a variant uses: 64 positions where registers hold
// 64 bits, 32 in 32-bit builds, whose 64-bit shifts and bit scans take
// several instructions each.
#if defined(__x86_64__)
using WideMask = std::uint64_t;
#else
using WideMask = std::uint32_t;
#endif

// How far the block scan got: the next input position and output byte.
struct ScanProgress {
    std::size_t i;
    std::uint8_t* o;
};

inline unsigned LowestBit(std::uint32_t m) noexcept { return static_cast<unsigned>(__builtin_ctz(m)); }
inline unsigned LowestBit(std::uint64_t m) noexcept { return static_cast<unsigned>(__builtin_ctzll(m)); }

// Eight bytes at a time in 64-bit words: a zero byte in (a ^ b) | (a ^ c) |
// (a ^ d) starts four equal bytes, one in (a ^ escape) is an escape byte. The
// lowest flagged byte of this zero-byte test is exact.
struct PortableScan {
    static constexpr bool kBlockScan = false;

    static std::size_t CopyLiterals(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                    std::uint8_t escape_byte, std::uint8_t* out) noexcept {
        const std::size_t start = i;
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
        return CopyLiteralsTail(s, start, i, limit, escape_byte, out);
    }

    // The first byte that differs from v is the lowest non-zero byte of the
    // word XOR v in every byte.
    static std::size_t RunEnd(const std::uint8_t* s, std::size_t i, std::size_t limit, std::uint8_t v) noexcept {
        const std::uint64_t value = 0x0101010101010101ull * v;
        while (i + 8 <= limit) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            const std::uint64_t differ = w ^ value;
            if (differ != 0) return i + static_cast<std::size_t>(__builtin_ctzll(differ) >> 3);
            i += 8;
        }
        return RunEndTail(s, i, limit, v);
    }

    static bool AllSame32(const std::uint8_t* s) noexcept {
        std::uint64_t w[4];
        std::memcpy(w, s, 32);
        const std::uint64_t first = 0x0101010101010101ull * s[0];
        return ((w[0] ^ first) | (w[1] ^ first) | (w[2] ^ first) | (w[3] ^ first)) == 0;
    }
};

#if defined(TOLVARIN_X86)
struct Sse2Scan {
    static constexpr bool kBlockScan = true;
    // Four vectors to a 64-position block cost more than the wider block saves.
    using BlockMask = std::uint32_t;
    static constexpr unsigned kBlockSize = 32;

    TOLVARIN_TARGET_SSE2 static std::size_t CopyLiterals(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                                         std::uint8_t escape_byte, std::uint8_t* out) noexcept {
        const std::size_t start = i;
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
        return CopyLiteralsTail(s, start, i, limit, escape_byte, out);
    }

    TOLVARIN_TARGET_SSE2 static std::size_t RunEnd(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                                   std::uint8_t v) noexcept {
        const __m128i value = _mm_set1_epi8(static_cast<char>(v));
        while (i + 16 <= limit) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, value)));
            if (same != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~same));
            i += 16;
        }
        return RunEndTail(s, i, limit, v);
    }

    TOLVARIN_TARGET_SSE2 static bool AllSame32(const std::uint8_t* s) noexcept {
        const __m128i first = _mm_set1_epi8(static_cast<char>(s[0]));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        return _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, first))) == 0xFFFF;
    }

    // The block scan's masks over the kBlockSize positions s[0, kBlockSize),
    // reading kBlockSize + 3 bytes: Stops has bit j set where s[j] is an
    // escape byte or four equal bytes start, Escapes where s[j] is an escape
    // byte, Ends where s[j] differs from s[j + 1], the last byte of a run.
    TOLVARIN_TARGET_SSE2 static BlockMask Stops(const std::uint8_t* s, std::uint8_t escape_byte) noexcept {
        const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
        BlockMask stop = 0;
        for (unsigned q = 0; q < kBlockSize / 16; ++q) {
            const std::uint8_t* p = s + 16 * q;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3));
            const __m128i run4 = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(a, c)),
                                               _mm_cmpeq_epi8(a, d));
            stop |= BlockMask{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(run4, _mm_cmpeq_epi8(a, escape))))}
                    << (16 * q);
        }
        return stop;
    }

    TOLVARIN_TARGET_SSE2 static BlockMask Escapes(const std::uint8_t* s, std::uint8_t escape_byte) noexcept {
        const __m128i escape = _mm_set1_epi8(static_cast<char>(escape_byte));
        BlockMask escapes = 0;
        for (unsigned q = 0; q < kBlockSize / 16; ++q) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * q));
            escapes |= BlockMask{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, escape)))} << (16 * q);
        }
        return escapes;
    }

    TOLVARIN_TARGET_SSE2 static BlockMask Ends(const std::uint8_t* s) noexcept {
        BlockMask same = 0;
        for (unsigned q = 0; q < kBlockSize / 16; ++q) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * q));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * q + 1));
            same |= BlockMask{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))} << (16 * q);
        }
        return static_cast<BlockMask>(~same);
    }

    static ScanProgress EncodeBlocks(const std::uint8_t* s, std::size_t limit, std::uint8_t escape_byte,
                                     std::uint8_t* o) noexcept;

    TOLVARIN_TARGET_SSE2 static void CopyBlock(std::uint8_t* out, const std::uint8_t* s) noexcept {
        for (unsigned q = 0; q < kBlockSize / 16; ++q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * q),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * q)));
        }
    }
};

struct Avx2Scan {
    static constexpr bool kBlockScan = true;
    using BlockMask = WideMask;
    static constexpr unsigned kBlockSize = 8 * sizeof(BlockMask);

    TOLVARIN_TARGET_AVX2 static std::size_t CopyLiterals(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                                         std::uint8_t escape_byte, std::uint8_t* out) noexcept {
        const std::size_t start = i;
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        while (i + 32 + 3 <= limit) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 2));
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 3));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (i - start)), a);
            const __m256i run4 = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(a, b), _mm256_cmpeq_epi8(a, c)), _mm256_cmpeq_epi8(a, d));
            const auto stop = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_or_si256(run4, _mm256_cmpeq_epi8(a, escape))));
            if (stop != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(stop));
            i += 32;
        }
        return Sse2Scan::CopyLiterals(s, i, limit, escape_byte, out + (i - start)) + (i - start);
    }

    TOLVARIN_TARGET_AVX2 static std::size_t RunEnd(const std::uint8_t* s, std::size_t i, std::size_t limit,
                                                   std::uint8_t v) noexcept {
        const __m256i value = _mm256_set1_epi8(static_cast<char>(v));
        while (i + 32 <= limit) {
            const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            const auto same = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(here, value)));
            if (same != 0xFFFFFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~same));
            i += 32;
        }
        return Sse2Scan::RunEnd(s, i, limit, v);
    }

    TOLVARIN_TARGET_AVX2 static bool AllSame32(const std::uint8_t* s) noexcept {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i first = _mm256_set1_epi8(static_cast<char>(s[0]));
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, first))) == 0xFFFFFFFFu;
    }

    TOLVARIN_TARGET_AVX2 static BlockMask Stops(const std::uint8_t* s, std::uint8_t escape_byte) noexcept {
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        BlockMask stop = 0;
        for (unsigned h = 0; h < kBlockSize / 32; ++h) {
            const std::uint8_t* p = s + 32 * h;
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
            const __m256i run4 = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(a, b), _mm256_cmpeq_epi8(a, c)), _mm256_cmpeq_epi8(a, d));
            stop |= BlockMask{static_cast<std::uint32_t>(
                        _mm256_movemask_epi8(_mm256_or_si256(run4, _mm256_cmpeq_epi8(a, escape))))}
                    << (32 * h);
        }
        return stop;
    }

    TOLVARIN_TARGET_AVX2 static BlockMask Escapes(const std::uint8_t* s, std::uint8_t escape_byte) noexcept {
        const __m256i escape = _mm256_set1_epi8(static_cast<char>(escape_byte));
        BlockMask escapes = 0;
        for (unsigned h = 0; h < kBlockSize / 32; ++h) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * h));
            escapes |= BlockMask{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, escape)))}
                       << (32 * h);
        }
        return escapes;
    }

    TOLVARIN_TARGET_AVX2 static BlockMask Ends(const std::uint8_t* s) noexcept {
        BlockMask same = 0;
        for (unsigned h = 0; h < kBlockSize / 32; ++h) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * h));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * h + 1));
            same |= BlockMask{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)))} << (32 * h);
        }
        return static_cast<BlockMask>(~same);
    }

    static ScanProgress EncodeBlocks(const std::uint8_t* s, std::size_t limit, std::uint8_t escape_byte,
                                     std::uint8_t* o) noexcept;

    TOLVARIN_TARGET_AVX2 static void CopyBlock(std::uint8_t* out, const std::uint8_t* s) noexcept {
        for (unsigned h = 0; h < kBlockSize / 32; ++h) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * h),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * h)));
        }
    }
};
#endif

// Writes the repeat sequence of a run of m >= 4 bytes v before the last
// input byte: a plain literal, then R = m - 1 copies.
inline std::uint8_t* WriteRun(std::uint8_t* o, std::uint8_t v, std::uint8_t escape_byte, std::size_t m) noexcept {
    const std::size_t repeats = m - 1;
    const std::size_t blocks = (repeats + kCopiesPerBlock - 1) / kCopiesPerBlock;
    *o++ = v;
    *o++ = escape_byte;
    if (blocks > 1) {  // runs longer than 255, the rare case
        std::memset(o, kBlockByte, blocks - 1);
        o += blocks - 1;
    }
    *o++ = static_cast<std::uint8_t>(repeats - (blocks - 1) * kCopiesPerBlock - 1);
    return o;
}

// The block scan of the vector variants: kBlockSize positions at a time,
// with the variant's masks giving every stop, escape byte and run end of the
// block as bits. The stops of a block are then taken from the masks one after
// the other, so that each token costs a few register operations rather than
// a fresh load whose address waits on the token before. A run that reaches
// the end of a block goes on through the next blocks with the run-end mask
// alone. Literals are copied a block at a time from the first one on; the
// token written after them overwrites what lies beyond.
//
// Stops while at least kBlockReach bytes are left before `limit`, so that a
// copy from any position of the block reads and writes inside the input and
// the bound, and returns the position the token loop goes on from (a run
// start, with no run pending) and the output byte to match.
template <class Scan>
inline constexpr std::size_t kBlockReach = 2 * Scan::kBlockSize + 3;

template <class Scan>
inline ScanProgress EncodeBlocksWith(const std::uint8_t* s, std::size_t limit, std::uint8_t escape_byte,
                                     std::uint8_t* o) noexcept {
    using BlockMask = typename Scan::BlockMask;
    constexpr unsigned kBlockSize = Scan::kBlockSize;
    constexpr std::size_t kReach = kBlockReach<Scan>;
    constexpr BlockMask kAll = static_cast<BlockMask>(~BlockMask{0});
    std::size_t p = 0;
    unsigned j = 0;  // the first position of block p not yet written
    while (p + kReach <= limit) {
        BlockMask stop = Scan::Stops(s + p, escape_byte) & static_cast<BlockMask>(kAll << j);
        if (stop == 0) {
            // Literals to the end of the block, and whole blocks of literals
            // after it, the common case of text.
            Scan::CopyBlock(o, s + p + j);
            o += kBlockSize - j;
            p += kBlockSize;
            j = 0;
            if (p + kReach > limit) break;
            const std::uint8_t* q = s + p;
            const std::uint8_t* const last = s + (limit - kReach);
            while ((stop = Scan::Stops(q, escape_byte)) == 0) {
                Scan::CopyBlock(o, q);
                o += kBlockSize;
                q += kBlockSize;
                if (q > last) break;
            }
            p = static_cast<std::size_t>(q - s);
            if (stop == 0) break;
        }
        const std::uint8_t* block = s + p;
        Scan::CopyBlock(o, block + j);
        const BlockMask escapes = Scan::Escapes(block, escape_byte), ends = Scan::Ends(block);
        std::size_t run_start = 0;
        bool run_goes_on = false;
        do {
            const unsigned k = LowestBit(stop);
            o += k - j;
            if ((escapes >> k) & 1) {
                o[0] = escape_byte;
                o[1] = kEscapedLiteral;
                o += 2;
                j = k + 1;
            } else {
                const BlockMask rest = ends >> k;
                if (rest == 0) {  // the run reaches the next block
                    run_start = p + k;
                    run_goes_on = true;
                    break;
                }
                const unsigned m = LowestBit(rest) + 1;
                o = WriteRun(o, block[k], escape_byte, m);
                j = k + m;
            }
            if (j >= kBlockSize) break;
            stop &= static_cast<BlockMask>(kAll << j);
            Scan::CopyBlock(o, block + j);
        } while (stop != 0);
        p += kBlockSize;
        if (!run_goes_on) {
            o += kBlockSize - j;
            j = 0;
            continue;
        }
        // Whole blocks of the run, then the block where it ends.
        const std::uint8_t v = s[run_start];
        BlockMask run_ends = 0;
        while (p + kReach <= limit && (run_ends = Scan::Ends(s + p)) == 0) p += kBlockSize;
        if (run_ends == 0) {
            const std::size_t end = Scan::RunEnd(s, p, limit, v);
            return {end, WriteRun(o, v, escape_byte, end - run_start)};
        }
        j = LowestBit(run_ends) + 1;
        o = WriteRun(o, v, escape_byte, p + j - run_start);
        if (j == kBlockSize) {
            p += kBlockSize;
            j = 0;
        }
    }
    return {p + j, o};
}

#if defined(TOLVARIN_X86)
// Out of line, so that short inputs, which never reach a block, do not pay
// for the block scan's registers on entry.
TOLVARIN_TARGET_SSE2 __attribute__((noinline, flatten)) ScanProgress Sse2Scan::EncodeBlocks(
    const std::uint8_t* s, std::size_t limit, std::uint8_t escape_byte, std::uint8_t* o) noexcept {
    return EncodeBlocksWith<Sse2Scan>(s, limit, escape_byte, o);
}

TOLVARIN_TARGET_AVX2 __attribute__((noinline, flatten)) ScanProgress Avx2Scan::EncodeBlocks(
    const std::uint8_t* s, std::size_t limit, std::uint8_t escape_byte, std::uint8_t* o) noexcept {
    return EncodeBlocksWith<Avx2Scan>(s, limit, escape_byte, o);
}
#endif

// The scan with one variant's loops; each variant's entry below inlines all
// of it, so that the loops are compiled for that variant's instruction set.
template <class Scan>
inline std::size_t EncodeWith(std::span<const std::uint8_t> input, std::uint8_t escape_byte,
                              std::span<std::uint8_t> out) noexcept {
    const std::uint8_t* s = input.data();
    const std::size_t n = input.size();
    assert(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    std::uint8_t* o = out.data() + kHeaderSize;

    // Every output byte so far stands for at least one input byte, or is the
    // 0xFF of an escaped literal; so while the input has r bytes left, the
    // bound leaves at least r bytes of room. CopyLiterals stores a vector only
    // while more than its width are left, so its over-wide stores stay inside.
    if (n != 0) {
        const std::size_t limit = n - 1;  // the last byte is always a literal of its own
        std::size_t i = 0;
        if constexpr (Scan::kBlockScan) {
            if (limit >= kBlockReach<Scan>) {
                const ScanProgress done = Scan::EncodeBlocks(s, limit, escape_byte, o);
                i = done.i;
                o = done.o;
            }
        }
        while (i < limit) {
            const std::size_t literals = Scan::CopyLiterals(s, i, limit, escape_byte, o);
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
            const std::size_t end = Scan::RunEnd(s, i + 4, limit, v);
            o = WriteRun(o, v, escape_byte, end - i);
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

__attribute__((flatten)) std::size_t EncodePortable(std::span<const std::uint8_t> input, std::uint8_t escape_byte,
                                                    std::span<std::uint8_t> out) noexcept {
    return EncodeWith<PortableScan>(input, escape_byte, out);
}

#if defined(TOLVARIN_X86)
TOLVARIN_TARGET_SSE2 __attribute__((flatten)) std::size_t EncodeSse2(std::span<const std::uint8_t> input,
                                                                     std::uint8_t escape_byte,
                                                                     std::span<std::uint8_t> out) noexcept {
    return EncodeWith<Sse2Scan>(input, escape_byte, out);
}

TOLVARIN_TARGET_AVX2 __attribute__((flatten)) std::size_t EncodeAvx2(std::span<const std::uint8_t> input,
                                                                     std::uint8_t escape_byte,
                                                                     std::span<std::uint8_t> out) noexcept {
    return EncodeWith<Avx2Scan>(input, escape_byte, out);
}
#endif

// The plan of at most 255 bytes: some value does not occur, and the lowest
// such is the escape byte. Marking the values seen is all it takes.
inline EncodePlan PlanShort(const std::uint8_t* s, std::size_t n) noexcept {
    std::uint8_t seen[256] = {};
    for (std::size_t i = 0; i < n; ++i) seen[s[i]] = 1;
    unsigned v = 0;
    while (seen[v] != 0) ++v;
    return {static_cast<std::uint8_t>(v), 0, static_cast<std::uint64_t>(n) + kHeaderSize};
}

// The least frequent value of `counts` (the lowest on a tie) and its count.
template <class Count>
inline EncodePlan PlanOfCounts(const Count* counts, std::size_t n) noexcept {
    Count least = counts[0];
    for (unsigned v = 1; v < 256; ++v) least = counts[v] < least ? counts[v] : least;
    unsigned v = 0;
    while (counts[v] != least) ++v;
    return {static_cast<std::uint8_t>(v), least, static_cast<std::uint64_t>(n) + least + kHeaderSize};
}

// Counts the byte values of s[0, m), m <= 2^30, into `sums`. Eight tables of
// 32-bit counters, fed from 32-bit words, so that equal bytes close together
// do not wait on one counter's store; a block of 32 equal bytes adds 32 to
// one counter at once. Below 1 KiB one table: zeroing and adding eight would
// cost more than they save.
template <class Scan>
inline void CountChunkWith(const std::uint8_t* s, std::size_t m, std::uint32_t* sums) noexcept {
    if (m < 1024) {
        for (unsigned v = 0; v < 256; ++v) sums[v] = 0;
        for (std::size_t i = 0; i < m; ++i) ++sums[s[i]];
        return;
    }
    std::uint32_t c[8][256] = {};
    std::size_t i = 0;
    for (; i + 32 <= m; i += 32) {
        if (Scan::AllSame32(s + i)) {
            c[0][s[i]] += 32;
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            std::uint32_t w[4];
            std::memcpy(w, s + i + 16 * half, 16);
            for (int j = 0; j < 4; ++j) {
                ++c[(2 * j) & 7][w[j] & 0xFF];
                ++c[(2 * j + 1) & 7][(w[j] >> 8) & 0xFF];
                ++c[(2 * j + 2) & 7][(w[j] >> 16) & 0xFF];
                ++c[(2 * j + 3) & 7][w[j] >> 24];
            }
        }
    }
    for (; i < m; ++i) ++c[i & 7][s[i]];
    for (unsigned v = 0; v < 256; ++v) {
        sums[v] = c[0][v] + c[1][v] + c[2][v] + c[3][v] + c[4][v] + c[5][v] + c[6][v] + c[7][v];
    }
}

// The plan: the counts in chunks of at most 2^30 bytes, so that no 32-bit
// counter can overflow, then the least frequent value.
template <class Scan>
inline EncodePlan PlanWith(const std::uint8_t* s, std::size_t n) noexcept {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    if (n < 256) return PlanShort(s, n);
    std::uint32_t sums[256];
    if (n <= kChunk) {
        CountChunkWith<Scan>(s, n, sums);
        return PlanOfCounts(sums, n);
    }
    std::uint64_t totals[256] = {};
    for (std::size_t done = 0; done < n; done += kChunk) {
        CountChunkWith<Scan>(s + done, n - done < kChunk ? n - done : kChunk, sums);
        for (unsigned v = 0; v < 256; ++v) totals[v] += sums[v];
    }
    return PlanOfCounts(totals, n);
}

__attribute__((flatten)) EncodePlan PlanPortable(const std::uint8_t* s, std::size_t n) noexcept {
    return PlanWith<PortableScan>(s, n);
}

#if defined(TOLVARIN_X86)
TOLVARIN_TARGET_SSE2 __attribute__((flatten)) EncodePlan PlanSse2(const std::uint8_t* s, std::size_t n) noexcept {
    return PlanWith<Sse2Scan>(s, n);
}

TOLVARIN_TARGET_AVX2 __attribute__((flatten)) EncodePlan PlanAvx2(const std::uint8_t* s, std::size_t n) noexcept {
    return PlanWith<Avx2Scan>(s, n);
}
#endif

}  // namespace

EncodePlan PlanEncoding(std::span<const std::uint8_t> input) noexcept {
    switch (cpu::ActiveVariant()) {
#if defined(TOLVARIN_X86)
        case cpu::CpuVariant::kAvx2: return PlanAvx2(input.data(), input.size());
        case cpu::CpuVariant::kSse2: return PlanSse2(input.data(), input.size());
#endif
        default: return PlanPortable(input.data(), input.size());
    }
}

std::size_t EncodeInto(std::span<const std::uint8_t> input, std::uint8_t escape_byte,
                       std::span<std::uint8_t> out) noexcept {
    switch (cpu::ActiveVariant()) {
#if defined(TOLVARIN_X86)
        case cpu::CpuVariant::kAvx2: return EncodeAvx2(input, escape_byte, out);
        case cpu::CpuVariant::kSse2: return EncodeSse2(input, escape_byte, out);
#endif
        default: return EncodePortable(input, escape_byte, out);
    }
}

}  // namespace tolvarin::rle

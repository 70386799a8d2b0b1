// The length of a packed stream before it is packed: T, the sum over the
// string's bytes of their code lengths.
//
// From a host's table, which may end after its highest used entry, only the
// entries of values that occur are read: short strings add up their lengths
// byte by byte, longer ones count the bytes of each value in four tables, so
// that repeated values do not wait on each other, and multiply at the end.
//
// From a whole table (the C++ interface's), the 256 lengths are read once into
// a small table of their own, and the string goes through that, four bytes at
// a time into four sums. In the AVX2 variant, where the lengths fit a byte, the
// count runs 32 bytes per step with no table in memory at all: bit j of
// every length forms a 256-bit set of byte values, kept in registers as two
// 16-byte shuffle tables; a shuffle by the low four bits of each byte picks the
// set's bits for its row, a second shuffle the bit of its column, and a
// compare tells whether the byte is in the set. T is the sum over j of 2^j
// times the number of bytes in set j.
#include <algorithm>
#include <bit>
#include <cstring>

#include "cpu.hpp"
#include "huffman_packer.hpp"

#if defined(TOLVARIN_X86)
#include <immintrin.h>
#endif

namespace tolvarin::huffman {
namespace {

// Below this many bytes, one step per byte through the host's entries costs
// less than clearing and then adding up the count tables.
constexpr std::size_t kDirectSum = 2048;

// The sums over a string's bytes, in pieces short enough that no 32-bit sum
// can overflow: a quarter of 2^24 lengths of at most 256 bits each.
constexpr std::size_t kSumPiece = std::size_t{1} << 24;

std::uint64_t SumOfLengths(const std::uint32_t* of, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t total = 0;
    while (n != 0) {
        const std::size_t m = std::min(n, kSumPiece);
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
        std::size_t i = 0;
        if constexpr (sizeof(std::uintptr_t) < 8) {
            // Where registers are 32 bits wide and few: a byte per load, two
            // sums, so that nothing waits on the stack.
            for (; i + 4 <= m; i += 4) {
                a += of[p[i]];
                b += of[p[i + 1]];
                a += of[p[i + 2]];
                b += of[p[i + 3]];
                asm("" : "+r"(a), "+r"(b));  // keeps the loop scalar (see below)
            }
        } else {
            for (; i + 8 <= m; i += 8) {
                std::uint32_t low, high;
                std::memcpy(&low, p + i, 4);
                std::memcpy(&high, p + i + 4, 4);
                a += of[low & 0xFF];
                b += of[(low >> 8) & 0xFF];
                c += of[(low >> 16) & 0xFF];
                d += of[low >> 24];
                a += of[high & 0xFF];
                b += of[(high >> 8) & 0xFF];
                c += of[(high >> 16) & 0xFF];
                d += of[high >> 24];
                // Keeps the loop scalar: as vectors, it moves every byte
                // between register files and runs slower.
                asm("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
            }
        }
        for (; i < m; ++i) a += of[p[i]];
        total += std::uint64_t{a} + b + c + d;
        p += m;
        n -= m;
    }
    return total;
}

#if defined(TOLVARIN_X86)
// The sets of the bit planes of the lengths: for plane j, low[j] has bit h of
// byte l set when bit j of the length of value 16 h + l is (h < 8), high[j]
// the same for h >= 8 (bit h - 8); each 16-byte table twice, once per
// 128-bit lane.
struct LengthPlanes {
    alignas(32) std::uint8_t low[8][32];
    alignas(32) std::uint8_t high[8][32];
    unsigned count;  // planes in use: the bit width of the longest length
};

// Lengths up to this take a byte each: at most 8 planes.
constexpr std::uint32_t kLongestForPlanes = 255;

LengthPlanes PlanesOf(const CodeLengths& lengths) noexcept {
    LengthPlanes planes;
    planes.count = static_cast<unsigned>(std::bit_width(lengths.longest));
    // Column h of row l: the lengths of values l, 16 + l, ..., as the bytes
    // of one word per half; a multiply gathers bit j of each byte h into bit
    // h of the top byte, with no carries between them.
    constexpr std::uint64_t kLowBits = 0x0101010101010101u, kGather = 0x0102040810204080u;
    for (unsigned l = 0; l < 16; ++l) {
        std::uint64_t half[2] = {0, 0};
        for (unsigned h = 0; h < 16; ++h) half[h / 8] |= std::uint64_t{lengths.of[16 * h + l]} << (8 * (h % 8));
        for (unsigned j = 0; j < planes.count; ++j) {
            const auto low = static_cast<std::uint8_t>((((half[0] >> j) & kLowBits) * kGather) >> 56);
            const auto high = static_cast<std::uint8_t>((((half[1] >> j) & kLowBits) * kGather) >> 56);
            planes.low[j][l] = planes.low[j][l + 16] = low;
            planes.high[j][l] = planes.high[j][l + 16] = high;
        }
    }
    return planes;
}

// Adds to totals[0, G) how many of the 32 * vectors bytes from p lie in each
// of the G sets; vectors <= 255, so that a byte's tally cannot overflow.
template <unsigned G>
TOLVARIN_TARGET_AVX2 __attribute__((always_inline)) inline void CountInPlanes(const LengthPlanes& planes, unsigned first,
                                                                      const std::uint8_t* p, std::size_t vectors,
                                                                      std::uint64_t* totals) noexcept {
    // The bit of column h within its byte of the row.
    const __m256i column_bit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                                16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i top = _mm256_set1_epi8(-128), nibble = _mm256_set1_epi8(0x0F);
    __m256i low[G], high[G], tally[G];
    for (unsigned k = 0; k < G; ++k) {
        low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.low[first + k]));
        high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.high[first + k]));
        tally[k] = _mm256_setzero_si256();
    }
    for (std::size_t v = 0; v < vectors; ++v) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * v));
        // A shuffle gives 0 where its index has the top bit set: x picks
        // from the low tables the bytes of columns 0 to 7, x ^ 0x80 from the
        // high tables those of columns 8 to 15.
        const __m256i flipped = _mm256_xor_si256(x, top);
        const __m256i bit = _mm256_shuffle_epi8(column_bit, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
#pragma GCC unroll 8
        for (unsigned k = 0; k < G; ++k) {
            const __m256i row = _mm256_or_si256(_mm256_shuffle_epi8(low[k], x), _mm256_shuffle_epi8(high[k], flipped));
            // -1 where the byte is in the set.
            tally[k] = _mm256_sub_epi8(tally[k], _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit));
        }
    }
    for (unsigned k = 0; k < G; ++k) {
        const __m256i sums = _mm256_sad_epu8(tally[k], _mm256_setzero_si256());
        std::uint64_t four[4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(four), sums);
        totals[first + k] += four[0] + four[1] + four[2] + four[3];
    }
}

// Up to this many planes are counted in one pass over a piece; more take a
// second pass over the same piece, which is still in the first level cache.
constexpr unsigned kPlanesPerPass = 5;

TOLVARIN_TARGET_AVX2 std::uint64_t SumOfLengthsAvx2(const CodeLengths& lengths, const std::uint8_t* p,
                                                    std::size_t n) noexcept {
    const LengthPlanes planes = PlanesOf(lengths);
    std::uint64_t totals[8] = {};
    std::size_t i = 0;
    for (; i + 32 <= n;) {
        const std::size_t vectors = std::min<std::size_t>((n - i) / 32, 255);
        for (unsigned j = 0; j < planes.count; j += kPlanesPerPass) {
            switch (std::min(kPlanesPerPass, planes.count - j)) {
                case 1: CountInPlanes<1>(planes, j, p + i, vectors, totals); break;
                case 2: CountInPlanes<2>(planes, j, p + i, vectors, totals); break;
                case 3: CountInPlanes<3>(planes, j, p + i, vectors, totals); break;
                case 4: CountInPlanes<4>(planes, j, p + i, vectors, totals); break;
                default: CountInPlanes<5>(planes, j, p + i, vectors, totals); break;
            }
        }
        i += 32 * vectors;
    }
    std::uint64_t bits = 0;
    for (unsigned j = 0; j < planes.count; ++j) bits += totals[j] << j;
    return bits + SumOfLengths(lengths.of, p + i, n - i);
}
#endif

}  // namespace

std::uint64_t PackedBitCount(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input) noexcept {
    if (input.size() < kDirectSum) {
        std::uint64_t bits = 0;
        for (const std::uint8_t b : input) bits += static_cast<std::uint64_t>(std::max(table[b].CodeLength, 0));
        return bits;
    }
    // Four tables of counts, eight bytes per load; 32-bit counts, added up
    // before they can overflow.
    constexpr std::size_t kBlock = std::size_t{1} << 30;
    std::uint64_t totals[256] = {};
    std::uint32_t counts[4][256];
    const std::uint8_t* p = input.data();
    std::size_t left = input.size();
    while (left != 0) {
        const std::size_t n = std::min(left, kBlock);
        std::fill(&counts[0][0], &counts[0][0] + 4 * 256, 0u);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if constexpr (sizeof(std::uintptr_t) < 8) {
                // Two 32-bit loads where registers are 32 bits wide: the
                // shifts of a 64-bit word would take register pairs.
                std::uint32_t low, high;
                std::memcpy(&low, p + i, 4);
                std::memcpy(&high, p + i + 4, 4);
                ++counts[0][low & 0xFF];
                ++counts[1][(low >> 8) & 0xFF];
                ++counts[2][(low >> 16) & 0xFF];
                ++counts[3][low >> 24];
                ++counts[0][high & 0xFF];
                ++counts[1][(high >> 8) & 0xFF];
                ++counts[2][(high >> 16) & 0xFF];
                ++counts[3][high >> 24];
            } else {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                ++counts[0][w & 0xFF];
                ++counts[1][(w >> 8) & 0xFF];
                ++counts[2][(w >> 16) & 0xFF];
                ++counts[3][(w >> 24) & 0xFF];
                ++counts[0][(w >> 32) & 0xFF];
                ++counts[1][(w >> 40) & 0xFF];
                ++counts[2][(w >> 48) & 0xFF];
                ++counts[3][w >> 56];
            }
        }
        for (; i < n; ++i) ++counts[0][p[i]];
        for (unsigned v = 0; v < 256; ++v) totals[v] += std::uint64_t{counts[0][v]} + counts[1][v] + counts[2][v] + counts[3][v];
        p += n;
        left -= n;
    }
    std::uint64_t bits = 0;
    for (unsigned v = 0; v < 256; ++v) {
        if (totals[v] != 0 && table[v].CodeLength > 0) bits += totals[v] * static_cast<std::uint64_t>(table[v].CodeLength);
    }
    return bits;
}

CodeLengths LengthsOf(const HuffmanTreeCodeStruct* table) noexcept {
    CodeLengths lengths;
    std::uint32_t longest = 0;
    for (unsigned v = 0; v < 256; ++v) {
        const auto length = static_cast<std::uint32_t>(std::max(table[v].CodeLength, 0));
        lengths.of[v] = length;
        longest = std::max(longest, length);
    }
    lengths.longest = longest;
    return lengths;
}

std::uint64_t PackedBitCount(const CodeLengths& lengths, std::span<const std::uint8_t> input) noexcept {
#if defined(TOLVARIN_X86)
    if (lengths.longest <= kLongestForPlanes && cpu::ActiveVariant() == cpu::CpuVariant::kAvx2) {
        return SumOfLengthsAvx2(lengths, input.data(), input.size());
    }
#endif
    return SumOfLengths(lengths.of, input.data(), input.size());
}

}  // namespace tolvarin::huffman

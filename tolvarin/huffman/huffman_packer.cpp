#include "huffman_packer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "bit_stream.hpp"
#include "cpu.hpp"
#include "platform.hpp"

#if defined(TOLVARIN_X86)
#include <immintrin.h>
#endif

namespace tolvarin::huffman {
namespace {

// The path from the project's root: the build maps the source folder away.
constexpr const char* kSourceFile = __FILE__;

// Bits that one flush may add: with fewer than 8 bits left over from the
// last flush, the accumulator then holds at most 63, so every shift stays
// below 64 and a flush stores at most 7 whole bytes.
constexpr unsigned kFlushBits = 56;
// The length of a code that is not appended by the fast loops: one longer
// than kFlushBits, or one with elements other than 0 and 1. Any group that
// holds one (or a value not prepared yet, below) adds up to more than
// kFlushBits.
constexpr std::uint8_t kNotFast = 0xFF;
// The long form's entry of a value not prepared yet: a length above
// kFlushBits as well, so that the group loop stops at it.
constexpr std::uint64_t kUnprepared = 0xFE;
// The entries of values not prepared yet hold this byte in all eight bytes:
// the table is then set by one string store (or whole vectors), where entry
// by entry it cost as much as packing a few hundred bytes. Their low byte is
// kUnprepared, and so is their length, read as a byte or as the low 32
// bits; a group holding one, whatever its other codes, adds up to more than
// a flush, also in 32 bits.
constexpr int kUnpreparedByte = 0xFE;
constexpr std::size_t kChunkBytes = 4096;

// The word that the group loop gathers codes in: 64 bits where registers are
// that wide, 32 bits where they are not, as on i686 (there a 64-bit shift or
// OR takes a pair of instructions and a register pair, of only seven). With
// fewer than 8 bits left over from the last flush, a flush may add
// kFlushBits: so every shift stays below the word's width.
template <typename Word>
struct GroupWord {
    static constexpr unsigned kBits = 8 * sizeof(Word);
    static constexpr unsigned kFlushBits = kBits - 8;
    // The group size that the mean code length suggests aims at kHopedBits,
    // so that groups seldom exceed kFlushBits.
    static constexpr std::uint64_t kHopedBits = kFlushBits - kFlushBits / 7;
    // The top kBits of a fast entry: its code, when it has at most kFlushBits
    // bits; a longer one has its length above kFlushBits.
    static Word Code(std::uint64_t entry) noexcept { return static_cast<Word>(entry >> (64 - kBits)); }
    static void Store(std::uint8_t* p, Word word) noexcept {
        if constexpr (kBits == 64) {
            StoreBigEndian64(p, word);
        } else {
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
            std::memcpy(p, &word, 4);
        }
    }
};
// The group loop's word for this build.
using NativeGroupWord = std::conditional_t<sizeof(std::uintptr_t) < 8, std::uint32_t, std::uint64_t>;
// Whether the group loop of this build has variants in vector registers:
// where general registers are 32 bits wide, a 64-bit word fits one xmm
// register, and the SSE2 shifts (psrlq, psllq) work on all of it.
#if defined(TOLVARIN_X86)
constexpr bool kVectorGroups = std::is_same_v<NativeGroupWord, std::uint32_t>;
#else
constexpr bool kVectorGroups = false;
#endif

#if defined(TOLVARIN_X86)
// The operations of the group loop on a 64-bit word in the low half of an
// xmm register, per variant; AppendFastVector is inlined into a function of
// each variant's instruction set. The same shifts as with a general register:
// a count of 64 or more gives 0.
struct Sse2Word {
    using Reg = __m128i;
    TOLVARIN_TARGET_SSE2 static Reg Load(const std::uint64_t* p) noexcept {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
    TOLVARIN_TARGET_SSE2 static void Save(std::uint64_t* p, Reg word) noexcept {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), word);
    }
    TOLVARIN_TARGET_SSE2 static Reg ShiftRight(Reg word, unsigned n) noexcept {
        return _mm_srl_epi64(word, _mm_cvtsi32_si128(static_cast<int>(n)));
    }
    TOLVARIN_TARGET_SSE2 static Reg ShiftLeft(Reg word, unsigned n) noexcept {
        return _mm_sll_epi64(word, _mm_cvtsi32_si128(static_cast<int>(n)));
    }
    TOLVARIN_TARGET_SSE2 static Reg Or(Reg a, Reg b) noexcept { return _mm_or_si128(a, b); }
    TOLVARIN_TARGET_SSE2 static Reg ShiftRightBy(Reg word, Reg count) noexcept { return _mm_srl_epi64(word, count); }
    TOLVARIN_TARGET_SSE2 static Reg Add(Reg a, Reg b) noexcept { return _mm_add_epi64(a, b); }
    TOLVARIN_TARGET_SSE2 static Reg LowByte(Reg word) noexcept { return _mm_and_si128(word, _mm_cvtsi32_si128(0xFF)); }
    TOLVARIN_TARGET_SSE2 static unsigned Low32(Reg word) noexcept { return static_cast<unsigned>(_mm_cvtsi128_si32(word)); }
    // The join without the low byte, where it holds lengths.
    TOLVARIN_TARGET_SSE2 static Reg CodeBits(Reg join) noexcept {
        return _mm_andnot_si128(_mm_cvtsi32_si128(0xFF), join);
    }
    // The first N / 2 codes from `in` joined, each shifted right by the
    // lengths before it in its half, and the sum of their lengths (low
    // bytes, as a shift count); the same for the other codes. The low bytes
    // of the joins hold lengths, below the code bits. With N = 1 the one code
    // is the low half.
    struct Halves {
        Reg low, low_sum, high, high_sum;
    };
    template <unsigned N>
    TOLVARIN_TARGET_SSE2 static Halves JoinHalves(const std::uint64_t* fast,
                                                                       const std::uint8_t* in) noexcept {
        constexpr unsigned kHalf = N / 2;
        Halves h;
        h.low = Load(fast + in[0]);
        h.low_sum = LowByte(h.low);
#pragma GCC unroll 16
        for (unsigned k = 1; k < (kHalf != 0 ? kHalf : N); ++k) {
            const Reg entry = Load(fast + in[k]);
            h.low = Or(h.low, ShiftRightBy(entry, h.low_sum));
            h.low_sum = Add(h.low_sum, LowByte(entry));
        }
        h.high = h.low;
        h.high_sum = h.low_sum;
        if constexpr (kHalf != 0) {
            h.high = Load(fast + in[kHalf]);
            h.high_sum = LowByte(h.high);
#pragma GCC unroll 16
            for (unsigned k = kHalf + 1; k < N; ++k) {
                const Reg entry = Load(fast + in[k]);
                h.high = Or(h.high, ShiftRightBy(entry, h.high_sum));
                h.high_sum = Add(h.high_sum, LowByte(entry));
            }
        }
        return h;
    }
    // The eight bytes of the word, its top byte first: words reversed, then
    // the bytes within each word swapped.
    TOLVARIN_TARGET_SSE2 static void StoreBigEndian(std::uint8_t* p, Reg word) noexcept {
        const Reg words = _mm_shufflelo_epi16(word, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8)));
    }
};

// As SSE2, with the byte order turned by one shuffle, and the two halves
// of a group joined side by side: the low half in the low lane, the high one
// in the high lane, each lane shifted by its own sums (vpsrlvq).
struct Avx2Word : Sse2Word {
    template <unsigned N>
    TOLVARIN_TARGET_AVX2 static Halves JoinHalves(const std::uint64_t* fast,
                                                                       const std::uint8_t* in) noexcept {
        constexpr unsigned kHalf = N / 2;
        if constexpr (kHalf == 0) {
            return Sse2Word::JoinHalves<N>(fast, in);
        } else {
            const Reg mask = _mm_set1_epi64x(0xFF);
            Reg both = LoadPair(fast + in[0], fast + in[kHalf]);
            Reg sums = _mm_and_si128(both, mask);
#pragma GCC unroll 16
            for (unsigned k = 1; k < kHalf; ++k) {
                const Reg entries = LoadPair(fast + in[k], fast + in[kHalf + k]);
                both = _mm_or_si128(both, _mm_srlv_epi64(entries, sums));
                sums = _mm_add_epi64(sums, _mm_and_si128(entries, mask));
            }
            if constexpr (N % 2 != 0) {
                // The high half's last code, beside a code of no bits.
                const Reg entries = _mm_unpacklo_epi64(_mm_setzero_si128(), Load(fast + in[N - 1]));
                both = _mm_or_si128(both, _mm_srlv_epi64(entries, sums));
                sums = _mm_add_epi64(sums, _mm_and_si128(entries, mask));
            }
            // The high lanes of low and low_sum are left as they are: only
            // the low 64 bits of a word or a count are used.
            return {both, sums, _mm_unpackhi_epi64(both, both), _mm_unpackhi_epi64(sums, sums)};
        }
    }
    // The entries at `low` and `high`, in the low and the high lane.
    TOLVARIN_TARGET_AVX2 static Reg LoadPair(const std::uint64_t* low, const std::uint64_t* high) noexcept {
        return _mm_castpd_si128(
            _mm_loadh_pd(_mm_castsi128_pd(Load(low)), reinterpret_cast<const double*>(high)));
    }

    TOLVARIN_TARGET_AVX2 static void StoreBigEndian(std::uint8_t* p, Reg word) noexcept {
        const Reg reverse = _mm_set_epi8(15, 14, 13, 12, 11, 10, 9, 8, 0, 1, 2, 3, 4, 5, 6, 7);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(word, reverse));
    }
};
#endif

struct OtherCode {
    std::uint64_t words[5];       // the first head_bits bits, left-aligned, then 0 (binary codes)
    unsigned head_bits;           // min(CodeLength, 256)
    std::uint64_t tail_bits;      // CodeLength - 256 when above 256: 0 bits, no elements
    const std::int8_t* elements;  // set when an element is not 0 or 1: pack element by element
};

// The codes of the byte values met so far. An entry is read, and prepared,
// only when its byte value first occurs (a host may pass a table that ends
// after its highest used entry).
struct PreparedTable {
    // A fast code, left-aligned, with its length (0 to kFlushBits, or
    // kNotFast) in the low byte, below the code's bits; kUnpreparedByte in
    // every byte for the values not met yet. (One load tells whether a value
    // is prepared: a separate set of bits, written for each new value, made
    // each test wait for the bits of the values before it.)
    std::uint64_t fast[256];
    unsigned longest_fast = 0;  // of the fast codes prepared
    OtherCode other[256];       // of the prepared values that are not fast

    // (Only the low byte is read: no other entry has 0xFE there.)
    bool IsPrepared(std::uint8_t value) const noexcept {
        return static_cast<std::uint8_t>(fast[value]) != kUnprepared;
    }
};

#if defined(TOLVARIN_X86)
// Marks every entry of `fast` not prepared, in whole vectors.
TOLVARIN_TARGET_AVX2 void ClearPreparedAvx2(std::uint64_t* fast) noexcept {
    const __m256i unprepared = _mm256_set1_epi8(static_cast<char>(kUnpreparedByte));
#pragma GCC unroll 8
    for (unsigned k = 0; k < 256; k += 4) _mm256_storeu_si256(reinterpret_cast<__m256i*>(fast + k), unprepared);
}
#endif

void ClearPrepared(cpu::CpuVariant variant, PreparedTable& table) noexcept {
#if defined(TOLVARIN_X86)
    if (variant == cpu::CpuVariant::kAvx2) {
        ClearPreparedAvx2(table.fast);
        return;
    }
#endif
    (void)variant;
    std::memset(table.fast, kUnpreparedByte, sizeof table.fast);
}

// The second half of the C export's contract: into a buffer that is supposed
// to be cleared but may not be, bytes are ORed, and only those that get a set
// bit are written at all. The C++ API owns its buffer and stores every byte.
// kStoreIfFits, for short strings only: stored once the stream is known to
// fit the room given, else not at all.
enum class Sink : std::uint8_t { kOr, kStore, kStoreIfFits };

bool HasZeroByte(std::uint64_t word) noexcept {
    constexpr std::uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    return ((word - kLow) & ~word & kHigh) != 0;
}

// The top bit of each byte of `word` that is not 0, and no other bit.
std::uint64_t NonzeroBytes(std::uint64_t word) noexcept {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    return (((word & kLow7) + kLow7) | word) & ~kLow7;
}

// ORs `n` bytes of `src` into `dst`, writing only the bytes that get a set
// bit: eight at a time where all eight are nonzero, byte by byte where some
// are not.
void OrBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, src + i, 8);
        if (word == 0) continue;
        if (!HasZeroByte(word)) {
            std::uint64_t old;
            std::memcpy(&old, dst + i, 8);
            old |= word;
            std::memcpy(dst + i, &old, 8);
            continue;
        }
        // Only the bytes that have set bits, one by one: a branch per byte
        // would go either way at random on packed data.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        for (std::uint64_t set = NonzeroBytes(word); set != 0; set &= set - 1) {
            const std::size_t k = i + static_cast<std::size_t>(std::countr_zero(set) / 8);
            dst[k] |= src[k];
        }
    }
    for (; i < n; ++i) {
        if (src[i] != 0) dst[i] |= src[i];
    }
}

#if defined(TOLVARIN_X86)
// As OrBytes, a vector of Steps::kWidth bytes at a time: ORed as a whole
// where none of its bytes is 0, skipped where all are, and left to OrBytes
// where some are. Inlined into the variants' functions below.
// Where some are, the mask of its bytes that are not 0 (bit j for byte j)
// picks the work: eight bytes ORed as a word where all eight have set bits,
// else only those bytes that have, one by one.
template <class Steps>
inline void OrBytesWide(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + Steps::kWidth <= n; i += Steps::kWidth) {
        const std::uint32_t nonzero = Steps::OrUnlessMixed(dst + i, src + i);
        if (nonzero == 0) continue;
        for (unsigned q = 0; q < Steps::kWidth; q += 8) {
            const unsigned here = (nonzero >> q) & 0xFFu;
            std::uint8_t* const to = dst + i + q;
            const std::uint8_t* const from = src + i + q;
            if (here == 0xFFu) {
                std::uint64_t word, old;
                std::memcpy(&word, from, 8);
                std::memcpy(&old, to, 8);
                old |= word;
                std::memcpy(to, &old, 8);
                continue;
            }
            for (unsigned set = here; set != 0; set &= set - 1) {
                const auto k = static_cast<unsigned>(std::countr_zero(set));
                to[k] |= from[k];
            }
        }
    }
    OrBytes(dst + i, src + i, n - i);
}

// ORs the vector at `src` into `dst` when none of its bytes is 0 and
// returns 0; else returns the mask of its bytes that are not 0 (0 when all
// are), bit j for byte j.
struct Sse2Bytes {
    static constexpr std::size_t kWidth = 16;
    TOLVARIN_TARGET_SSE2 static std::uint32_t OrUnlessMixed(std::uint8_t* dst, const std::uint8_t* src) noexcept {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
        if (zeros == 0) {
            auto* const to = reinterpret_cast<__m128i*>(dst);
            _mm_storeu_si128(to, _mm_or_si128(_mm_loadu_si128(to), bytes));
            return 0;
        }
        return zeros ^ 0xFFFFu;
    }
};

struct Avx2Bytes {
    static constexpr std::size_t kWidth = 32;
    TOLVARIN_TARGET_AVX2 static std::uint32_t OrUnlessMixed(std::uint8_t* dst, const std::uint8_t* src) noexcept {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const auto zeros = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
        if (zeros == 0) {
            auto* const to = reinterpret_cast<__m256i*>(dst);
            _mm256_storeu_si256(to, _mm256_or_si256(_mm256_loadu_si256(to), bytes));
            return 0;
        }
        return ~zeros;
    }
};

TOLVARIN_TARGET_SSE2 __attribute__((flatten)) void OrBytesSse2(std::uint8_t* dst, const std::uint8_t* src,
                                                               std::size_t n) noexcept {
    OrBytesWide<Sse2Bytes>(dst, src, n);
}

TOLVARIN_TARGET_AVX2 __attribute__((flatten)) void OrBytesAvx2(std::uint8_t* dst, const std::uint8_t* src,
                                                               std::size_t n) noexcept {
    OrBytesWide<Avx2Bytes>(dst, src, n);
}
#endif

// Puts `n` bytes of a chunk into place: stored, or ORed (OrBytes, in the
// variant's width) so that only bytes that get a set bit are written.
void PutBytes(Sink sink, cpu::CpuVariant variant, std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
    if (n == 0) return;  // the buffer may be empty, without an address
    if (sink == Sink::kStore) {
        std::memcpy(dst, src, n);
        return;
    }
    switch (variant) {
#if defined(TOLVARIN_X86)
        case cpu::CpuVariant::kAvx2: OrBytesAvx2(dst, src, n); return;
        case cpu::CpuVariant::kSse2: OrBytesSse2(dst, src, n); return;
#endif
        default: OrBytes(dst, src, n); return;
    }
}

// A caller's buffer of `room` bytes that the stream is put into only once it
// is known to fit: until then it stays in the chunk. If the chunk fills
// first, each full chunk is copied on into the caller's held space, of room
// bytes, when it lends some; a stream whose whole bytes outgrow the room does
// not fit. Without held space, the whole string's bits are counted. A stream
// that does not fit goes nowhere, and packing runs on only to give its
// length.
struct HeldStream {
    const HuffmanTreeCodeStruct* host_table;
    std::span<const std::uint8_t> input;
    std::uint64_t room;  // bytes
    HeldSpace space;
    std::uint8_t* gathered = nullptr;  // the space given, with the stream's first bytes
};
// From this length on, a held stream's bits are counted through the lengths
// of the whole table, read once, rather than through the entries of its bytes.
constexpr std::size_t kHeldCountThroughLengths = 1024;

// Gathers the stream in a 64-bit accumulator and flushes it without a
// branch: all eight bytes are stored into a private chunk, which moves on by
// the whole bytes among them. The bits after the accumulator's are 0, so the
// chunk holds the stream up to its current byte; PutBytes moves it into the
// caller's buffer, which is never read or written at or beyond ceil(T / 8).
//
// Invariants between appends: acc_ holds fill_ < 8 bits left-aligned, 0
// below them; they belong to the byte at p_, which the next flush stores
// again; the stream's bits before them are in the chunk before p_ and, before
// the chunk, in out_[0, at_).
class ChunkWriter {
public:
    ChunkWriter(std::uint8_t* out, Sink sink, cpu::CpuVariant variant, HeldStream* held = nullptr) noexcept
        : out_(out), sink_(sink), variant_(variant), held_(held) {}

    // Appends the first `bits` bits of the left-aligned `code`, which are
    // all it holds; bits <= kFlushBits. Needs 8 bytes of room.
    void Append(std::uint64_t code, unsigned bits) noexcept {
        acc_ |= code >> fill_;
        fill_ += bits;
        Flush();
    }

    // ORs `value` into the byte of the next bit, then moves on by one bit:
    // how an element of any value enters the stream (value is the element
    // times the mask of its bit, low 8 bits).
    void OrIntoCurrentByteAndAdvance(std::uint8_t value) noexcept {
        acc_ |= std::uint64_t{value} << 56;
        ++fill_;
        Flush();
    }

    // The mask of the next bit within its byte.
    std::uint8_t CurrentMask() const noexcept { return MaskOfBit(fill_); }

    // Appends `bits` 0 bits; no byte under them that gets no set bit is touched.
    void Skip(std::uint64_t bits) noexcept {
        if (bits <= kFlushBits) {
            Append(0, static_cast<unsigned>(bits));
            return;
        }
        // Written straight into the buffer: a held stream is settled first.
        if (held_ != nullptr) {
            DrainHeld(true);
        } else {
            Drain();
        }
        const std::uint64_t total = fill_ + bits;  // >= 8: the current byte is complete
        const auto byte = static_cast<std::uint8_t>(acc_ >> 56);
        if (!refused_) PutPartial(byte, static_cast<std::size_t>(total / 8));
        at_ += total / 8;
        acc_ = 0;
        fill_ = static_cast<unsigned>(total % 8);
    }

    // Room in the chunk for at least `bytes` more stored bytes.
    void MakeRoom(std::size_t bytes) noexcept {
        if (static_cast<std::size_t>(chunk_ + kChunkBytes + 8 - p_) < bytes) Drain();
    }

    // Puts what the chunk holds before the current byte into place.
    void Drain() noexcept {
        if (held_ != nullptr || refused_) [[unlikely]] {
            DrainHeld(false);
            return;
        }
        const auto n = static_cast<std::size_t>(p_ - chunk_);
        PutBytes(sink_, variant_, out_ + at_, chunk_, n);
        at_ += n;
        p_ = chunk_;
        ++drains_;
    }

    // The stream's length so far, in bits.
    std::uint64_t BitsSoFar() const noexcept {
        return (at_ + static_cast<std::uint64_t>(p_ - chunk_)) * 8 + fill_;
    }

    // How many times the chunk has been put into place.
    std::uint64_t Drains() const noexcept { return drains_; }

    // Puts the rest into place, the last partial byte only if it has set
    // bits (or when storing), and returns the stream's length in bits.
    std::uint64_t Finish() noexcept {
        if (held_ != nullptr) [[unlikely]] {
            // The whole stream is in the chunk: it is put into place if it fits.
            if ((BitsSoFar() + 7) / 8 > held_->room) return BitsSoFar();
            PutGathered();
            held_ = nullptr;
        }
        Drain();
        if (fill_ != 0) {
            const auto byte = static_cast<std::uint8_t>(acc_ >> 56);
            if (!refused_) PutPartial(byte, 1);
        }
        return at_ * 8 + fill_;
    }

    // Appends whole groups of N fast codes, each group one flush, for as long
    // as the chunk has room and every code of a group is fast and the group's
    // bits fit one flush of a Word; returns where it stopped.
    // kNarrow: no fast code prepared has more than 32 bits, so the low 32
    // bits of every entry are its length (the code bits lie above them) and
    // are added as they are, without picking out the low byte.
    template <typename Word, unsigned N, bool kNarrow = false>
    const std::uint8_t* AppendFast(const std::uint8_t* in, const std::uint8_t* end,
                                   const PreparedTable& table) noexcept {
        using Group = GroupWord<Word>;
        // A flush moves on by at most (7 + Group::kFlushBits) / 8 bytes.
        constexpr std::size_t kStep = sizeof(Word) - 1;
        std::uint8_t* const room_end = chunk_ + kChunkBytes;
        std::size_t groups = std::min(static_cast<std::size_t>(room_end - p_) / kStep, static_cast<std::size_t>(end - in) / N);
        Word acc = static_cast<Word>(acc_ >> (64 - Group::kBits));
        unsigned fill = fill_;
        std::uint8_t* p = p_;
        for (; groups != 0; --groups) {
            // Join the group's codes first: that chain does not wait for the
            // accumulator's. The lengths in the low bytes of the entries land
            // in the low byte of the join, below its code bits.
            const auto length_of = [](std::uint64_t entry) -> unsigned {
                if constexpr (kNarrow) return static_cast<std::uint32_t>(entry);
                return static_cast<std::uint8_t>(entry);
            };
            const std::uint64_t first = table.fast[in[0]];
            Word codes = Group::Code(first);
            unsigned bits = length_of(first);
#pragma GCC unroll 16
            for (unsigned k = 1; k < N; ++k) {
                const std::uint64_t entry = table.fast[in[k]];
                codes |= Group::Code(entry) >> (bits & (Group::kBits - 1));
                bits += length_of(entry);
            }
            if (bits > Group::kFlushBits) [[unlikely]] {
                // Too long for one flush. Small groups of a narrow word often
                // are: then one flush per code, while the codes are fast and
                // fit one alone and the chunk has room. Wide groups stop, and
                // the caller takes the group the general way.
                if (Group::kBits == 64 || static_cast<std::size_t>(room_end - p) < N * kStep) break;
                unsigned k = 0;
                for (; k < N; ++k) {
                    const std::uint64_t entry = table.fast[in[k]];
                    const unsigned length = static_cast<std::uint8_t>(entry);
                    if (length > Group::kFlushBits) break;
                    acc |= (Group::Code(entry) & ~Word{0xFF}) >> fill;
                    fill += length;
                    Group::Store(p, acc);
                    p += fill >> 3;
                    acc <<= fill & ~7u;
                    fill &= 7;
                }
                in += k;
                if (k != N) break;
                groups = std::min(static_cast<std::size_t>(room_end - p) / kStep, static_cast<std::size_t>(end - in) / N) + 1;
                continue;
            }
            acc |= (codes & ~Word{0xFF}) >> fill;
            fill += bits;
            Group::Store(p, acc);
            p += fill >> 3;
            acc <<= fill & ~7u;
            fill &= 7;
            in += N;
        }
        acc_ = std::uint64_t{acc} << (64 - Group::kBits);
        fill_ = fill;
        p_ = p;
        return in;
    }

#if defined(TOLVARIN_X86)
    // As AppendFast with a 64-bit word, held in an xmm register through
    // Steps (Sse2Word, Avx2Word): for builds whose general registers are 32
    // bits wide. A group longer than one flush is flushed code by code.
    // Always inlined into the variants' functions below (in unoptimised
    // builds too), so that its vector values never cross a call made with
    // the baseline's convention, which has no vector registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
    // One flush: `join` holds `bits` code bits, left-aligned, and lengths in
    // its low byte.
    template <class Steps>
    [[gnu::always_inline]] static void FlushVector(typename Steps::Reg& acc, unsigned& fill, std::uint8_t*& p,
                                                   typename Steps::Reg join, unsigned bits) noexcept {
        acc = Steps::Or(acc, Steps::ShiftRight(Steps::CodeBits(join), fill));
        fill += bits;
        Steps::StoreBigEndian(p, acc);
        p += fill >> 3;
        acc = Steps::ShiftLeft(acc, fill & ~7u);
        fill &= 7;
    }

    template <class Steps, unsigned N>
    [[gnu::always_inline]] const std::uint8_t* AppendFastVector(const std::uint8_t* in, const std::uint8_t* end,
                                         const PreparedTable& table) noexcept {
        using Reg = typename Steps::Reg;
        constexpr std::size_t kStep = 7;  // bytes one flush moves on by, at most
        std::uint8_t* const room_end = chunk_ + kChunkBytes;
        std::size_t groups =
            std::min(static_cast<std::size_t>(room_end - p_) / kStep, static_cast<std::size_t>(end - in) / N);
        Reg acc = Steps::Load(&acc_);
        unsigned fill = fill_;
        std::uint8_t* p = p_;
        // The length of an entry is its low byte, read as a byte of its own.
        const auto length_of = [](const std::uint64_t* entry) { return unsigned{*reinterpret_cast<const std::uint8_t*>(entry)}; };
        // A group is joined in two halves, each from its first bit: the
        // chains of sums are half as long, and a group too long for one
        // flush mostly goes out in two, one per half.
        constexpr unsigned kHalf = N / 2;
        for (; groups != 0; --groups) {
            const auto halves = Steps::template JoinHalves<N>(table.fast, in);
            Reg codes = halves.low, sum = halves.low_sum;
            if constexpr (kHalf != 0) {
                // The lengths in the high half's low byte stay below the
                // code bits.
                codes = Steps::Or(halves.low, Steps::ShiftRightBy(halves.high, halves.low_sum));
                sum = Steps::Add(halves.low_sum, halves.high_sum);
            }
            const unsigned bits = Steps::Low32(sum);
            if (bits > kFlushBits) [[unlikely]] {
                // Each half in one flush where each fits, taking the room of
                // one more group; else one flush per code, while the codes
                // are fast and the chunk has room.
                if constexpr (kHalf != 0) {
                    const unsigned low_bits = Steps::Low32(halves.low_sum), high_bits = Steps::Low32(halves.high_sum);
                    if (low_bits <= kFlushBits && high_bits <= kFlushBits) {
                        if (groups < 2) break;
                        --groups;
                        FlushVector<Steps>(acc, fill, p, halves.low, low_bits);
                        FlushVector<Steps>(acc, fill, p, halves.high, high_bits);
                        in += N;
                        continue;
                    }
                }
                if (static_cast<std::size_t>(room_end - p) < N * kStep) break;
                unsigned k = 0;
                for (; k < N; ++k) {
                    const std::uint64_t* const entry = &table.fast[in[k]];
                    const unsigned length = length_of(entry);
                    if (length > kFlushBits) break;
                    FlushVector<Steps>(acc, fill, p, Steps::Load(entry), length);
                }
                in += k;
                if (k != N) break;
                groups = std::min(static_cast<std::size_t>(room_end - p) / kStep,
                                  static_cast<std::size_t>(end - in) / N) + 1;
                continue;
            }
            FlushVector<Steps>(acc, fill, p, codes, bits);
            in += N;
        }
        Steps::Save(&acc_, acc);
        fill_ = fill;
        p_ = p;
        return in;
    }
#pragma GCC diagnostic pop

    template <unsigned N>
    TOLVARIN_TARGET_SSE2 __attribute__((flatten)) const std::uint8_t* AppendFastSse2(const std::uint8_t* in, const std::uint8_t* end,
                                                                             const PreparedTable& table) noexcept {
        return AppendFastVector<Sse2Word, N>(in, end, table);
    }

    template <unsigned N>
    TOLVARIN_TARGET_AVX2 __attribute__((flatten)) const std::uint8_t* AppendFastAvx2(const std::uint8_t* in, const std::uint8_t* end,
                                                                             const PreparedTable& table) noexcept {
        return AppendFastVector<Avx2Word, N>(in, end, table);
    }
#endif

#if defined(TOLVARIN_X86)
    // The general-register group loop with three-operand shifts (shrx), whose
    // count needs no copy into cl and no mask: about one instruction less
    // per code. Where general registers are 64 bits wide, the AVX2 variant
    // runs it (every processor of that variant has them).
    template <unsigned N>
    TOLVARIN_TARGET_AVX2_BMI2 __attribute__((flatten)) const std::uint8_t* AppendFastBmi2(
        const std::uint8_t* in, const std::uint8_t* end, const PreparedTable& table) noexcept {
        if (table.longest_fast <= 32) return AppendFast<NativeGroupWord, N, true>(in, end, table);
        return AppendFast<NativeGroupWord, N>(in, end, table);
    }
#endif

    // The group loop of the variant that the processor runs, in this build.
    template <unsigned N>
    const std::uint8_t* AppendFastFor(cpu::CpuVariant variant, const std::uint8_t* in, const std::uint8_t* end,
                                      const PreparedTable& table) noexcept {
#if defined(TOLVARIN_X86)
        if constexpr (kVectorGroups) {
            if (variant == cpu::CpuVariant::kAvx2) return AppendFastAvx2<N>(in, end, table);
            if (variant == cpu::CpuVariant::kSse2) return AppendFastSse2<N>(in, end, table);
        } else {
            if (variant == cpu::CpuVariant::kAvx2) return AppendFastBmi2<N>(in, end, table);
        }
#endif
        (void)variant;
        if constexpr (sizeof(NativeGroupWord) == 8) {
            if (table.longest_fast <= 32) return AppendFast<NativeGroupWord, N, true>(in, end, table);
        }
        return AppendFast<NativeGroupWord, N>(in, end, table);
    }

    // Groups of more than 8 codes, which only the vector loops take.
    template <unsigned N>
    const std::uint8_t* AppendWideFor(cpu::CpuVariant variant, const std::uint8_t* in, const std::uint8_t* end,
                                      const PreparedTable& table) noexcept {
        if constexpr (kVectorGroups) return AppendFastFor<N>(variant, in, end, table);
        return AppendFastFor<8>(variant, in, end, table);
    }

private:
    // Puts the byte at out_[at_] into place: stored, with the `bytes` - 1
    // bytes after it cleared, or ORed in only when it has a set bit.
    void PutPartial(std::uint8_t byte, std::size_t bytes) noexcept {
        if (sink_ == Sink::kStore) {
            std::memset(out_ + at_, 0, bytes);
            out_[at_] = byte;
        } else if (byte != 0) {
            out_[at_] |= byte;
        }
    }

    // Drain of a held stream. While it is held, each full chunk is copied
    // on into the held space (taken at the first drain), after the bytes
    // before it; whole bytes beyond the room show that the stream does not
    // fit. Without space, or when `settle` asks for it, the stream's bits are
    // counted. Once it is known to fit, what the space holds and then the
    // chunk are put into place.
    [[gnu::noinline]] void DrainHeld(bool settle) noexcept {
        const auto n = static_cast<std::size_t>(p_ - chunk_);
        if (held_ != nullptr) {
            const HeldSpace& space = held_->space;
            bool count = settle || space.get == nullptr;
            if (!count && at_ + n > held_->room) {
                refused_ = true;
            } else if (!count) {
                if (held_->gathered == nullptr) {
                    const std::span<std::uint8_t> got = space.get(space.context, static_cast<std::size_t>(held_->room));
                    if (got.size() >= held_->room) held_->gathered = got.data();
                }
                if (held_->gathered != nullptr) {
                    std::memcpy(held_->gathered + at_, chunk_, n);
                    at_ += n;
                    p_ = chunk_;
                    ++drains_;
                    return;
                }
                count = true;
            }
            if (count) {
                const std::uint64_t bits = held_->input.size() < kHeldCountThroughLengths
                                               ? PackedBitCount(held_->host_table, held_->input)
                                               : PackedBitCount(LengthsOf(held_->host_table), held_->input);
                refused_ = (bits + 7) / 8 > held_->room;
            }
            if (!refused_) PutGathered();
            held_ = nullptr;
        }
        if (!refused_) PutBytes(sink_, variant_, out_ + at_, chunk_, n);
        at_ += n;
        p_ = chunk_;
        ++drains_;
    }

    // Puts the at_ bytes that the held space holds into place, once the
    // stream is known to fit.
    void PutGathered() noexcept {
        if (held_->gathered != nullptr) PutBytes(sink_, variant_, out_, held_->gathered, static_cast<std::size_t>(at_));
    }

    void Flush() noexcept {
        StoreBigEndian64(p_, acc_);
        p_ += fill_ >> 3;
        acc_ <<= fill_ & ~7u;  // fill_ < 64: see kFlushBits
        fill_ &= 7;
    }

    std::uint8_t* out_;
    Sink sink_;
    cpu::CpuVariant variant_;
    std::uint64_t at_ = 0;  // bytes put into place
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
    std::uint64_t drains_ = 0;
    HeldStream* held_;        // until the stream is known to fit
    bool refused_ = false;    // it does not: nothing is put into place
    std::uint8_t chunk_[kChunkBytes + 8];
    std::uint8_t* p_ = chunk_;
};

// The low bits of the four bytes of `four` (byte k in bits 8k to 8k + 7)
// with one 32-bit multiply and no carries between them: byte k's to bit
// 3 - k, so that byte 0's is the top bit of the four.
constexpr std::uint32_t GatherFour(std::uint32_t four) noexcept {
    return ((four & 0x01010101u) * 0x08040201u) >> 24;
}

// The first `count` elements (1 to 8) as the low bytes of a word, element j
// in byte j and 0 above them, reading no element at or beyond `count`: two
// loads that overlap where count is not a power of two.
inline std::uint64_t LoadElements(const std::int8_t* elements, unsigned count) noexcept {
    if (count >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, elements, 4);
        std::memcpy(&high, elements + count - 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            low = __builtin_bswap32(low);
            high = __builtin_bswap32(high);
        }
        return std::uint64_t{low} | std::uint64_t{high} << (8 * (count - 4));
    }
    if (count >= 2) {
        const std::uint64_t low = static_cast<std::uint8_t>(elements[0]) | static_cast<std::uint8_t>(elements[1]) << 8;
        return low | std::uint64_t{static_cast<std::uint8_t>(elements[count - 1])} << (8 * (count - 1));
    }
    return static_cast<std::uint8_t>(elements[0]);
}

// The code of `length` (1 to kFlushBits) elements as packed left-aligned
// bits in `code`, when every element is 0 or 1; false otherwise. Reads no
// element at or beyond `length`.
inline bool FastCode(const std::int8_t* elements, unsigned length, std::uint64_t& code) noexcept {
    if constexpr (sizeof(std::uintptr_t) < 8) {
        // Where registers are 32 bits wide, a 64-bit multiply and shift take
        // several instructions each: the code's two halves are gathered in
        // 32-bit words, four elements at a time.
        constexpr std::uint32_t kLowBits32 = 0x01010101u;
        std::uint32_t top = 0, bottom = 0, others32 = 0;  // elements 0 to 31, and 32 on
        const auto place = [&](std::uint32_t four, unsigned j) noexcept {
            others32 |= four & ~kLowBits32;
            const std::uint32_t gathered = GatherFour(four);  // element j in bit 3
            if (j < 32) {
                top |= gathered << (28 - j);
            } else {
                bottom |= gathered << (60 - j);
            }
        };
        unsigned j = 0;
        for (; j + 4 <= length; j += 4) {
            std::uint32_t four;
            std::memcpy(&four, elements + j, 4);
            if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
            place(four, j);
        }
        if (j < length) place(static_cast<std::uint32_t>(LoadElements(elements + j, length - j)), j);
        code = std::uint64_t{top} << 32 | bottom;
        return others32 == 0;
    }
    constexpr std::uint64_t kLowBits = 0x0101010101010101u;
    // Gathers the low bit of byte k into bit 7 - k of the top byte, with no
    // carries between them.
    constexpr std::uint64_t kGather = 0x8040201008040201u;
    std::uint64_t bits = 0, others = 0;
    unsigned j = 0;
    for (; j + 8 <= length; j += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, elements + j, 8);
        if constexpr (std::endian::native == std::endian::big) eight = ByteSwap64(eight);
        others |= eight & ~kLowBits;
        bits |= (((eight & kLowBits) * kGather) >> 56) << (56 - j);
    }
    if (j < length) {
        const std::uint64_t rest = LoadElements(elements + j, length - j);
        others |= rest & ~kLowBits;
        bits |= (((rest & kLowBits) * kGather) >> 56) << (56 - j);
    }
    code = bits;
    return others == 0;
}

// The general form of a code that is not fast.
[[gnu::noinline]] void PrepareOther(const HuffmanTreeCodeStruct& entry, OtherCode& code) noexcept {
    const std::int32_t length = entry.CodeLength;
    code.head_bits = static_cast<unsigned>(std::min(length, kMaxCodeLength));
    code.tail_bits = static_cast<std::uint64_t>(length) - code.head_bits;
    std::uint64_t words[4];
    const bool binary = PackElements(entry.CodeArray, code.head_bits, words);
    std::copy(std::begin(words), std::end(words), code.words);
    code.words[4] = 0;
    code.elements = binary ? nullptr : entry.CodeArray;
}

// The fast-table entry of a host entry: its code and length, 0 when it
// adds no bits, or kNotFast.
[[gnu::always_inline]] inline std::uint64_t FastEntry(const HuffmanTreeCodeStruct& entry) noexcept {
    const std::int32_t length = entry.CodeLength;
    if (length <= 0) return 0;
    std::uint64_t code;
    if (length <= static_cast<std::int32_t>(kFlushBits) &&
        FastCode(entry.CodeArray, static_cast<unsigned>(length), code))
        return code | static_cast<unsigned>(length);
    return kNotFast;
}

// Reads entry `value` of the host's table, the first time the value occurs.
// `longest` is the longest fast code so far, kept where the caller likes.
[[gnu::always_inline]] inline void Prepare(const HuffmanTreeCodeStruct& entry, std::uint8_t value,
                                           PreparedTable& table, unsigned& longest) noexcept {
    const std::uint64_t fast = FastEntry(entry);
    table.fast[value] = fast;
    if (fast == kNotFast) [[unlikely]] {
        PrepareOther(entry, table.other[value]);
    } else {
        longest = std::max(longest, static_cast<unsigned>(static_cast<std::uint8_t>(fast)));
    }
}

[[gnu::always_inline]] inline void Prepare(const HuffmanTreeCodeStruct& entry, std::uint8_t value,
                                           PreparedTable& table) noexcept {
    Prepare(entry, value, table, table.longest_fast);
}

// The element check: every element read is checked, and each one that
// fails is reported. The packing loops only count failures; the elements of
// a code with any are checked again here once it is packed, so the reports
// come in the same number and order and no call sits in those loops.
void ReportFailedChecks(const std::int8_t* elements, unsigned count) noexcept {
    for (unsigned j = 0; j < count; ++j) {
        if (elements[j] >= kElementLimit) platform::ReportAssertion(kElementCheckText, kSourceFile, __LINE__);
    }
}

// Element by element: each element e is checked, then ORs the low 8 bits of
// e times the mask of its bit into the byte of that bit.
void AppendElements(ChunkWriter& writer, const std::int8_t* elements, unsigned count) noexcept {
    unsigned failed = 0;
    for (unsigned j = 0; j < count; ++j) {
        const int e = elements[j];
        failed += e >= kElementLimit;
        writer.OrIntoCurrentByteAndAdvance(static_cast<std::uint8_t>(e * writer.CurrentMask()));
    }
    if (failed != 0) ReportFailedChecks(elements, count);
}

// A code that is not fast: element by element, or in pieces of kFlushBits
// bits, then the zeros past its stored elements.
[[gnu::noinline]] void AppendOther(ChunkWriter& writer, const OtherCode& code) noexcept {
    if (code.elements != nullptr) {
        AppendElements(writer, code.elements, code.head_bits);
    } else {
        // Pieces of kFlushBits bits, taken across the words.
        for (unsigned j = 0; j < code.head_bits; j += kFlushBits) {
            const unsigned w = j / 64, s = j % 64;
            const std::uint64_t piece = s == 0 ? code.words[w] : code.words[w] << s | code.words[w + 1] >> (64 - s);
            const unsigned bits = std::min(kFlushBits, code.head_bits - j);
            writer.Append(piece & LeadingMask(bits), bits);
        }
    }
    if (code.tail_bits != 0) writer.Skip(code.tail_bits);
}

// One byte value's code, whatever it holds.
void AppendOne(ChunkWriter& writer, const HuffmanTreeCodeStruct* host_table, std::uint8_t value,
               PreparedTable& table) noexcept {
    if (!table.IsPrepared(value)) Prepare(host_table[value], value, table);
    writer.MakeRoom(kMaxCodeLength / 8 + 16);
    if (table.fast[value] != kNotFast) {
        writer.Append(table.fast[value] & ~std::uint64_t{0xFF}, static_cast<std::uint8_t>(table.fast[value]));
        return;
    }
    AppendOther(writer, table.other[value]);
}

// Strings this short are packed code by code straight into the buffer: the
// group loop's table, with every entry marked, and its chunk would cost more
// to set up than they save.
constexpr std::size_t kShortInput = 128;

// Element by element straight into the buffer from stream bit n on, which
// it returns at the end: each element checked, and the low 8 bits of the
// element times the mask of its bit ORed into the byte of that bit.
std::uint64_t OrElementByElement(const HuffmanTreeCodeStruct* host_table, std::span<const std::uint8_t> input,
                                 std::uint8_t* packed, std::uint64_t n) noexcept {
    for (const std::uint8_t b : input) {
        const HuffmanTreeCodeStruct& entry = host_table[b];
        if (entry.CodeLength <= 0) continue;
        const auto stored = static_cast<unsigned>(std::min(entry.CodeLength, kMaxCodeLength));
        unsigned failed = 0;
        for (unsigned j = 0; j < stored; ++j, ++n) {
            const int e = entry.CodeArray[j];
            if (e == 0) continue;  // passes the check, sets nothing
            failed += e >= kElementLimit;
            const auto value = static_cast<std::uint8_t>(e * MaskOfBit(n));
            if (value != 0) packed[ByteOfBit(n)] |= value;
        }
        if (failed != 0) ReportFailedChecks(entry.CodeArray, stored);
        n += static_cast<std::uint64_t>(entry.CodeLength) - stored;
    }
    return n;
}

// Puts a whole or partial byte of the stream into place: stored, or ORed in
// only when it has a set bit.
template <Sink kSink>
void PutByte(std::uint8_t* packed, std::size_t at, std::uint8_t byte) noexcept {
    if constexpr (kSink == Sink::kStore) {
        packed[at] = byte;
    } else if (byte != 0) {
        packed[at] |= byte;
    }
}

// Clears `n` bytes (a multiple of 16) with 16-byte stores: a call's few
// hundred bytes of flags cost less this way than through a string store.
inline void ClearFlags(std::uint8_t* flags, std::size_t n) noexcept {
    using Block = std::uint8_t __attribute__((vector_size(16)));
    for (std::size_t i = 0; i < n; i += 16) {
        const Block zero = {};
        std::memcpy(flags + i, &zero, 16);
        asm("" : : "r"(flags) : "memory");  // keeps the stores from becoming one string store
    }
}

// Where the code-by-code loop's stream stands: the accumulator, and the
// bytes before it already in the buffer.
template <typename Word>
struct CodeByCodeState {
    Word acc = 0;  // fill < 8 bits left-aligned between codes, 0 below them
    unsigned fill = 0;
    // The byte that acc's first bit belongs to. Only fast codes pass through
    // acc, so it stays small; a word-sized index keeps 32-bit builds from
    // carrying it in a register pair.
    std::size_t at = 0;
};

// Fast codes go through an accumulator of one general register (Word) that
// gives out whole bytes;
// from the first code that is not fast on, the rest of the string is packed
// element by element. `entry_of(b)` gives the fast-table entry of value b,
// asked once per run of equal bytes. The codes of a run are joined by
// doubling, as many copies as fit one append, and appended so; the rest of
// the run is the start of that join. `start`: nothing written yet, or where
// the short strings' loop of small codes stopped.
template <Sink kSink, typename Word, typename EntryOf>
[[gnu::always_inline]] inline std::uint64_t PackCodeByCode(const HuffmanTreeCodeStruct* host_table,
                                                           std::span<const std::uint8_t> input, std::uint8_t* packed,
                                                           EntryOf&& entry_of,
                                                           CodeByCodeState<Word> start = {}) noexcept {
    constexpr unsigned kWordBits = 8 * sizeof(Word);
    constexpr unsigned kJoinedBits = kWordBits - 8;  // with fewer than 8 bits in acc, an append of this many fits
    Word acc = start.acc;
    unsigned fill = start.fill;
    std::size_t at = start.at;
    const auto append = [&](Word code, unsigned bits) noexcept {
        acc |= code >> fill;
        fill += bits;
        while (fill >= 8) {
            PutByte<kSink>(packed, at++, static_cast<std::uint8_t>(acc >> (kWordBits - 8)));
            acc <<= 8;
            fill -= 8;
        }
    };
    const std::size_t n = input.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = input[i];
        std::size_t run = 1;
        while (i + run < n && input[i + run] == b) ++run;
        const Word entry = entry_of(b);
        if (entry == kNotFast) {
            if (fill != 0) PutByte<kSink>(packed, at, static_cast<std::uint8_t>(acc >> (kWordBits - 8)));
            const std::uint64_t bit = std::uint64_t{at} * 8 + fill;
            const std::span<const std::uint8_t> rest = input.subspan(i);
            if constexpr (kSink == Sink::kStore) {
                // The element rule ORs: the bytes after the partial one are
                // cleared first.
                const std::uint64_t from = fill != 0 ? at + 1 : at;
                const std::uint64_t to = (bit + PackedBitCount(host_table, rest) + 7) / 8;
                if (to > from) std::memset(packed + from, 0, static_cast<std::size_t>(to - from));
            }
            return OrElementByElement(host_table, rest, packed, bit);
        }
        i += run;
        const Word code = entry & ~Word{0xFF};
        const auto bits = static_cast<unsigned>(static_cast<std::uint8_t>(entry));
        if (run == 1) [[likely]] {
            append(code, bits);
            continue;
        }
        if (bits == 0) continue;
        // `copies` codes joined: doubled while that fits one append.
        Word joined = code;
        unsigned joined_bits = bits;
        std::size_t copies = 1;
        while (2 * copies <= run && 2 * joined_bits <= kJoinedBits) {
            joined |= joined >> joined_bits;
            joined_bits *= 2;
            copies *= 2;
        }
        for (; run >= copies; run -= copies) append(joined, joined_bits);
        // The rest are the first run * bits bits of the joined codes.
        if (run != 0) {
            const unsigned rest = static_cast<unsigned>(run) * bits;  // 0 < rest < joined_bits
            append(joined & static_cast<Word>(~Word{0} << (kWordBits - rest)), rest);
        }
    }
    if (fill != 0) PutByte<kSink>(packed, at, static_cast<std::uint8_t>(acc >> (kWordBits - 8)));
    return std::uint64_t{at} * 8 + fill;
}

// As FastEntry, in a 32-bit word for 32-bit builds: fast codes have at most
// 24 bits there, so that an accumulator of one register takes them, and the
// elements are gathered four at a time with a 32-bit multiply. Reads no
// element at or beyond CodeLength.
[[gnu::always_inline]] inline std::uint32_t FastEntry32(const HuffmanTreeCodeStruct& entry) noexcept {
    constexpr unsigned kMostBits = 24;
    constexpr std::uint32_t kLowBits = 0x01010101u;
    const std::int32_t length = entry.CodeLength;
    if (length <= 0) return 0;
    if (length > static_cast<std::int32_t>(kMostBits)) return kNotFast;
    const auto count = static_cast<unsigned>(length);
    std::uint32_t bits = 0, others = 0;
    unsigned j = 0;
    for (; j + 4 <= count; j += 4) {
        std::uint32_t four;
        std::memcpy(&four, entry.CodeArray + j, 4);
        if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
        others |= four & ~kLowBits;
        bits |= GatherFour(four) << (28 - j);
    }
    if (j < count) {
        const auto rest = static_cast<std::uint32_t>(LoadElements(entry.CodeArray + j, count - j));
        others |= rest & ~kLowBits;
        bits |= GatherFour(rest) << (28 - j);
    }
    return others == 0 ? bits | count : kNotFast;
}

// The short paths' accumulator: one general register.
using ShortWord = NativeGroupWord;

[[gnu::always_inline]] inline ShortWord ShortEntry(const HuffmanTreeCodeStruct& entry) noexcept {
    if constexpr (sizeof(ShortWord) == 4) {
        return FastEntry32(entry);
    } else {
        return FastEntry(entry);
    }
}

// Short strings, and rests of them, up to this long gather a value's code
// again for each of its runs: clearing the flags of 256 values would cost
// more than that.
constexpr std::size_t kTinyInput = 24;

// The rest of a short string from `start` on, the general code-by-code way.
template <Sink kSink>
[[gnu::noinline]] std::uint64_t PackShortRest(const HuffmanTreeCodeStruct* host_table,
                                              std::span<const std::uint8_t> rest, std::uint8_t* packed,
                                              CodeByCodeState<ShortWord> start) noexcept {
    if (rest.size() <= kTinyInput) {
        return PackCodeByCode<kSink, ShortWord>(
            host_table, rest, packed, [&](std::uint8_t b) noexcept { return ShortEntry(host_table[b]); }, start);
    }
    // The fast-table entries of the values met so far; only those are read.
    ShortWord fast[256];
    alignas(16) std::uint8_t met[256];
    ClearFlags(met, sizeof met);
    return PackCodeByCode<kSink, ShortWord>(
        host_table, rest, packed,
        [&](std::uint8_t b) noexcept {
            if (met[b] == 0) {
                met[b] = 1;
                fast[b] = ShortEntry(host_table[b]);
            }
            return fast[b];
        },
        start);
}

// The elements of a code of 1 to 8 elements, gathered without a branch on
// its length: the 8 bytes that end at its last element, element j in byte
// 8 - length + j and the bytes below the code 0. The two 4-byte loads stay
// inside the entry (the 4 bytes of CodeLength come right before the
// elements) and read no element at or past CodeLength: the high one ends at
// the last element and starts at most 3 bytes before the first, where
// CodeLength's upper bytes are 0 (its value is below 256); the low one is
// kept only for codes of more than 4 elements, where it starts at most 4
// bytes before the first and ends before the last 4.
//
// kSelect: the low load is made for every code and masked (no branch),
// else made only where it is kept (a branch on the length, which costs less
// where it settles, as in strings of a few codes).
template <bool kSelect>
[[gnu::always_inline]] inline std::uint64_t SmallWindow(const HuffmanTreeCodeStruct& entry, unsigned length) noexcept {
    static_assert(offsetof(HuffmanTreeCodeStruct, CodeArray) == sizeof(std::int32_t));
    const std::uint8_t* const end = reinterpret_cast<const std::uint8_t*>(entry.CodeArray) + length;
    std::uint32_t high, low;
    std::memcpy(&high, end - 4, 4);
    if constexpr (kSelect) {
        std::memcpy(&low, length > 4 ? end - 8 : end - 4 - length, 4);
        asm("" : "+r"(low));  // one load and a mask, not a branch around the load
        low &= -static_cast<std::uint32_t>(length > 4);
    } else {
        std::memcpy(&low, end - 8 + (length > 4 ? 0 : 4 - length), 4);
        low = length > 4 ? low : 0;
    }
    return std::uint64_t{high} << 32 | low;
}

// The gather of the low bits of the window's 8 bytes: byte k to bit 7 - k,
// so that the code's first element is its bit length - 1.
[[gnu::always_inline]] inline unsigned GatherWindow(std::uint64_t window) noexcept {
    if constexpr (sizeof(std::uintptr_t) < 8) {
        // Two 32-bit multiplies, one per half.
        const auto low = static_cast<std::uint32_t>(window), high = static_cast<std::uint32_t>(window >> 32);
        return GatherFour(low) << 4 | GatherFour(high);
    } else {
        constexpr std::uint64_t kLowBits = 0x0101010101010101u, kGather = 0x8040201008040201u;
        return static_cast<unsigned>(((window & kLowBits) * kGather) >> 56);
    }
}

// A short string's stream so far, in a private chunk: fewer than 8 bits
// left-aligned in one register (Word), the bytes before them in the chunk.
// Each append stores the whole register at the byte of its first bit, so
// that the bytes it completed are in the chunk, and the first of them is
// where that store starts (a later read of the byte is then served from the
// store at once).
template <typename Word>
class SmallCodeStream {
    // A 1 at every bits-th bit from bit 0, per code length 1 to 8: a code
    // of that length times it is copies of the code side by side.
    static constexpr auto kRepeats = [] {
        std::array<std::uint64_t, 9> repeats{};
        for (unsigned bits = 1; bits <= 8; ++bits) {
            for (unsigned at = 0; at < 64; at += bits) repeats[bits] |= std::uint64_t{1} << at;
        }
        return repeats;
    }();
    // The most copies of a code of each length that one append takes.
    static constexpr auto kMostCopies = [] {
        std::array<std::uint8_t, 9> most{};
        for (unsigned bits = 1; bits <= 8; ++bits)
            most[bits] = static_cast<std::uint8_t>((8 * sizeof(Word) - 8) / bits);
        return most;
    }();

public:
    static constexpr unsigned kWordBits = 8 * sizeof(Word);
    // With fewer than 8 bits in the register, an append of this many fits.
    static constexpr unsigned kPieceBits = kWordBits - 8;
    // The most bytes a short string of codes of at most 8 bits fills.
    static constexpr std::size_t kBytes = kShortInput - 1;
    // `chunk`: kBytes + sizeof(Word) bytes, for the last store. Apart from
    // the register, so that its stores cannot alias the register's copy in
    // memory.
    explicit SmallCodeStream(std::uint8_t* chunk) noexcept : chunk_(chunk) {}

    // Appends `code`, its `bits` bits (1 to kPieceBits) left-aligned and 0
    // below them.
    [[gnu::always_inline]] void Append(Word code, unsigned bits) noexcept {
        acc_ |= code >> fill_;
        fill_ += bits;
        if constexpr (kWordBits == 64) {
            StoreBigEndian64(chunk_ + at_, acc_);
        } else {
            const std::uint32_t big = __builtin_bswap32(acc_);
            std::memcpy(chunk_ + at_, &big, 4);
        }
        at_ += fill_ >> 3;
        acc_ <<= fill_ & ~7u;
        fill_ &= 7;
    }
    // `count` copies of a code of `bits` bits (1 to 8), right-aligned in
    // `code`: as many at once as fit one append, joined by one multiply.
    [[gnu::always_inline]] void AppendCopies(Word code, unsigned bits, std::size_t count) noexcept {
        const Word joined = static_cast<Word>(code * static_cast<Word>(kRepeats[bits]));
        const std::size_t most = kMostCopies[bits];
        for (; count > most; count -= most) {
            Append(static_cast<Word>(joined << (kWordBits - most * bits)), static_cast<unsigned>(most * bits));
        }
        const auto rest = static_cast<unsigned>(count) * bits;
        Append(static_cast<Word>(joined << (kWordBits - rest)), rest);
    }
    // Bytes [0, WholeBytes()) are complete in Bytes(); the partial one after
    // them is the register's top byte, and also in the chunk.
    std::size_t WholeBytes() const noexcept { return at_; }
    std::uint64_t Bits() const noexcept { return std::uint64_t{at_} * 8 + fill_; }
    const std::uint8_t* Bytes() const noexcept { return chunk_; }
    // The state for the general code-by-code loop, which goes on from here.
    CodeByCodeState<Word> State() const noexcept { return {acc_, fill_, at_}; }

private:
    Word acc_ = 0;  // fill_ < 8 bits left-aligned, 0 below them
    unsigned fill_ = 0;
    std::size_t at_ = 0;  // the byte that acc_'s first bit belongs to
    std::uint8_t* chunk_;
};

// Puts bytes [0, n) of a packed chunk into place: stored, or ORed only
// where a byte has a set bit. (A select of the address, a byte of the stack
// for a byte without set bits, measured slower than this branch.)
template <Sink kSink>
[[gnu::always_inline]] inline void PutBytes(std::uint8_t* packed, const std::uint8_t* bytes, std::size_t n) noexcept {
    if constexpr (kSink != Sink::kOr) {
        // Up to 16 bytes as two loads and stores that overlap where n is not
        // a power of two, without a call; an empty stream may have no buffer.
        const auto copy = [&]<std::size_t kSize>() noexcept {
            std::uint8_t head[kSize], tail[kSize];
            std::memcpy(head, bytes, kSize);
            std::memcpy(tail, bytes + n - kSize, kSize);
            std::memcpy(packed, head, kSize);
            std::memcpy(packed + n - kSize, tail, kSize);
        };
        if (n >= 8) {
            if (n <= 16) {
                copy.template operator()<8>();
            } else {
                std::memcpy(packed, bytes, n);
            }
        } else if (n >= 4) {
            copy.template operator()<4>();
        } else if (n != 0) {
            packed[0] = bytes[0];
            packed[n / 2] = bytes[n / 2];
            packed[n - 1] = bytes[n - 1];
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint8_t byte = bytes[k];
            if (byte != 0) packed[k] |= byte;
        }
    }
}

// As PackShortRest, for a stream that is put into place only if it fits
// `room` bytes: `bytes`, the whole bytes before `start`, and the rest go
// into a buffer on the stack first, copied once the stream is known to fit.
[[gnu::noinline]] std::uint64_t PackShortRestIfFits(const HuffmanTreeCodeStruct* host_table,
                                                    std::span<const std::uint8_t> rest, const std::uint8_t* bytes,
                                                    CodeByCodeState<ShortWord> start, std::uint8_t* packed,
                                                    std::size_t room) noexcept {
    std::uint8_t stream[(kShortInput - 1) * kMaxCodeLength / 8];
    if (start.at != 0) std::memcpy(stream, bytes, start.at);
    const std::uint64_t bits = PackShortRest<Sink::kStore>(host_table, rest, stream, start);
    const auto n = static_cast<std::size_t>((bits + 7) / 8);
    if (n <= room && n != 0) std::memcpy(packed, stream, n);
    return bits;
}

// A code of 1 to 8 elements of 0 and 1: its bits right-aligned, the first
// element the top one, and its length; length 0 for any other code.
struct SmallCode {
    std::uint32_t bits, length;
};

template <bool kSelect>
[[gnu::always_inline]] inline SmallCode GatherSmallCode(const HuffmanTreeCodeStruct& entry) noexcept {
    const auto length = static_cast<std::uint32_t>(entry.CodeLength);
    if (length - 1 >= 8) [[unlikely]] {
        return {0, 0};
    }
    if constexpr (!kSelect && sizeof(std::uintptr_t) < 8) {
        // Where registers are 32 bits wide, a code of up to 4 elements is
        // gathered from the high load alone (the branch is taken anyway).
        if (length <= 4) {
            std::uint32_t high;
            std::memcpy(&high, reinterpret_cast<const std::uint8_t*>(entry.CodeArray) + length - 4, 4);
            if ((high & ~std::uint32_t{0x01010101u}) != 0) [[unlikely]] {
                return {0, 0};
            }
            return {GatherFour(high), length};
        }
    }
    const std::uint64_t window = SmallWindow<kSelect>(entry, length);
    if ((window & ~std::uint64_t{0x0101010101010101u}) != 0) [[unlikely]] {
        return {0, 0};
    }
    // The gathered bits above the code are those of the 0 bytes below it.
    return {GatherWindow(window), length};
}

// The end of the run of bytes equal to `b` that goes on at `from`: the
// first byte from `from` on, before `end`, that is not b, else `end`. A word
// at a time (NativeGroupWord: one general register), the last of them the
// word that ends at `end`, shifted past the bytes before `from`; byte by
// byte in strings (from `begin`) shorter than a word. Little-endian only:
// the first byte that differs is the lowest nonzero one of a word XOR
// copies of b.
[[gnu::always_inline]] inline const std::uint8_t* RunEnd(const std::uint8_t* begin, const std::uint8_t* from,
                                                         const std::uint8_t* end, std::uint8_t b) noexcept {
    using Word = NativeGroupWord;
    constexpr std::size_t kWord = sizeof(Word);
    if (static_cast<std::size_t>(end - begin) < kWord) {
        while (from < end && *from == b) ++from;
        return from;
    }
    const Word copies = static_cast<Word>(b) * static_cast<Word>(~Word{0} / 0xFF);
    for (; static_cast<std::size_t>(end - from) >= kWord; from += kWord) {
        Word word;
        std::memcpy(&word, from, kWord);
        if (const Word differ = word ^ copies; differ != 0) return from + std::countr_zero(differ) / 8;
    }
    if (from == end) return end;
    Word word;
    std::memcpy(&word, end - kWord, kWord);
    const Word differ = static_cast<Word>((word ^ copies) >> (8 * (kWord - static_cast<std::size_t>(end - from))));
    return differ != 0 ? from + std::countr_zero(differ) / 8 : end;
}

// Strings shorter than kShortInput, while every code has 1 to 8 elements
// of 0 and 1: code by code into a SmallCodeStream, `code_of(b)` asked once
// per run of equal bytes, the copies of a run appended joined. Then the
// chunk's bytes are put into place. With the first other code, the whole
// bytes done so far are put into place and the rest of the string goes the
// general code-by-code way from there.
template <Sink kSink, typename CodeOf>
[[gnu::always_inline]] inline std::uint64_t PackSmallCodes(const HuffmanTreeCodeStruct* host_table,
                                                           std::span<const std::uint8_t> input, std::uint8_t* packed,
                                                           std::size_t room, CodeOf&& code_of) noexcept {
    std::uint8_t chunk[SmallCodeStream<ShortWord>::kBytes + sizeof(ShortWord)];
    SmallCodeStream<ShortWord> stream(chunk);
    const std::uint8_t* const begin = input.data();
    const std::uint8_t* const end = begin + input.size();
    const std::uint8_t* in = begin;
    while (in < end) {
        const std::uint8_t b = *in;
        const SmallCode c = code_of(b);
        if (c.length == 0) [[unlikely]] {
            break;
        }
        const auto code = static_cast<ShortWord>(c.bits);
        stream.Append(static_cast<ShortWord>(code << (8 * sizeof(ShortWord) - c.length)), c.length);
        ++in;
        if (in < end && *in == b) [[unlikely]] {
            const std::uint8_t* const run_end = RunEnd(begin, in + 1, end, b);
            stream.AppendCopies(code, c.length, static_cast<std::size_t>(run_end - in));
            in = run_end;
        }
    }
    const auto i = static_cast<std::size_t>(in - begin);
    if (in == end) {
        const auto bytes = static_cast<std::size_t>(stream.Bits() + 7) / 8;
        if (kSink == Sink::kStoreIfFits && bytes > room) return stream.Bits();
        PutBytes<kSink>(packed, stream.Bytes(), bytes);
        return stream.Bits();
    }
    if constexpr (kSink == Sink::kStoreIfFits) {
        return PackShortRestIfFits(host_table, input.subspan(i), stream.Bytes(), stream.State(), packed, room);
    } else {
        PutBytes<kSink>(packed, stream.Bytes(), stream.WholeBytes());
        return PackShortRest<kSink>(host_table, input.subspan(i), packed, stream.State());
    }
}

// Up to kTinyInput bytes a code is gathered again at each run; longer
// strings keep the codes of the values met so far, only those read, and
// gather without a branch on the length (there that branch does not settle).
// Aligned, as PackLong is: where its loop falls against fetch boundaries
// moved its speed by a tenth from build to build.
template <Sink kSink>
[[gnu::noinline, gnu::aligned(64)]] std::uint64_t PackShort(const HuffmanTreeCodeStruct* host_table,
                                                            std::span<const std::uint8_t> input,
                                                            std::uint8_t* packed, std::size_t room = 0) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        if constexpr (kSink == Sink::kStoreIfFits) {
            return PackShortRestIfFits(host_table, input, nullptr, {}, packed, room);
        } else {
            return PackShortRest<kSink>(host_table, input, packed, {});
        }
    } else if (input.size() <= kTinyInput) {
        return PackSmallCodes<kSink>(host_table, input, packed, room,
                                     [&](std::uint8_t b) noexcept { return GatherSmallCode<false>(host_table[b]); });
    } else {
        std::uint16_t codes[256];  // length << 8 | bits
        alignas(16) std::uint8_t met[256];
        ClearFlags(met, sizeof met);
        return PackSmallCodes<kSink>(host_table, input, packed, room, [&](std::uint8_t b) noexcept {
            if (met[b] == 0) {
                met[b] = 1;
                const SmallCode c = GatherSmallCode<true>(host_table[b]);
                codes[b] = static_cast<std::uint16_t>(c.length << 8 | c.bits);
                return c;
            }
            return SmallCode{codes[b] & 0xFFu, static_cast<std::uint32_t>(codes[b] >> 8)};
        });
    }
}

// The bits that one flush of the group loop may take, and those that its
// groups aim at; per variant where it has several.
// `most`: the largest group; the vector loops also take groups of 12 and
// 16 codes, which short codes fill.
struct GroupBits {
    unsigned flush;
    std::uint64_t hoped;
    unsigned most = 8;
};

template <typename Word>
constexpr GroupBits kGroupBitsOf{GroupWord<Word>::kFlushBits, GroupWord<Word>::kHopedBits};

GroupBits GroupBitsFor(cpu::CpuVariant variant) noexcept {
    if (kVectorGroups && variant != cpu::CpuVariant::kPortable) {
        GroupBits limits = kGroupBitsOf<std::uint64_t>;
        limits.most = 16;
        return limits;
    }
    return kGroupBitsOf<NativeGroupWord>;
}

// The group size that AppendFast is made for at or below n (1 to 16).
unsigned MadeGroupSize(unsigned n) noexcept { return n >= 16 ? 16 : n >= 12 ? 12 : std::min(n, 8u); }

// The most codes per flush that the longest fast code allows, from the
// group sizes that AppendFast is made for.
unsigned GroupSize(unsigned longest, const GroupBits& limits) noexcept {
    for (const unsigned n : {16u, 12u, 8u, 7u, 6u, 5u, 4u, 3u, 2u}) {
        if (n <= limits.most && n * longest <= limits.flush) return n;
    }
    return 1;
}

// The group size that the mean code length so far suggests: groups whose
// mean length is the hoped one seldom exceed a flush. A group that does
// is flushed in halves or code by code, or stops AppendFast, and its first
// code goes the general way.
unsigned HopedGroupSize(std::uint64_t bits, std::uint64_t codes, const GroupBits& limits) noexcept {
    if (bits == 0) return limits.most;
    return MadeGroupSize(static_cast<unsigned>(std::min<std::uint64_t>(limits.most, limits.hoped * codes / bits)));
}

// How many of the n codes from `in` come before the first one that is not
// fast or not prepared yet: n when all are, and a group of them that
// AppendFast did not take was too long for one flush.
unsigned FastRun(const std::uint8_t* in, unsigned n, const PreparedTable& table) noexcept {
    unsigned k = 0;
    while (k < n && static_cast<std::uint8_t>(table.fast[in[k]]) <= kFlushBits) ++k;
    return k;
}

// A value met for the first time stops the group loop. It is prepared with
// the new values after it, up to the first `quiet` bytes in a row that bring
// none. Where new values come densely (the start of a string of many values)
// the look ahead grows, so that the loop stops once for a stretch of them;
// where they come one at a time it stays short and costs little.
constexpr std::size_t kLeastQuiet = 4, kMostQuiet = 64;

// Returns how many values it prepared, and sets `next` to the first byte
// it did not look at.
unsigned PrepareAhead(const HuffmanTreeCodeStruct* host_table, const std::uint8_t* in, const std::uint8_t* end,
                      PreparedTable& table, std::size_t& quiet_bytes, const std::uint8_t*& next,
                      unsigned most) noexcept {
    const std::uint8_t* quiet = in;  // where the look ahead ends unless a new value comes first
    unsigned found = 0;
    unsigned longest = table.longest_fast;
    for (; in < end && in <= quiet; ++in) {
        const std::uint8_t b = *in;
        if (table.IsPrepared(b)) continue;
        Prepare(host_table[b], b, table, longest);
        ++found;
        quiet = in + quiet_bytes;
        if (found == most) {
            ++in;
            break;
        }
    }
    table.longest_fast = longest;
    quiet_bytes = found > 1 ? std::min(2 * quiet_bytes, kMostQuiet) : kLeastQuiet;
    next = in;
    return found;
}

// Where new values come densely, as in the start of a string of many
// values, each would stop the group loop, with branches that go either way.
// When one look ahead has found at least kDenseValues of them, and at least
// kLeastMarked bytes follow, the values of the bytes after it are marked
// instead, a block at a time, and those marked and not yet prepared are
// then prepared one after another; blocks are marked while each brings at
// least kLeastNewPerBlock new values. Strings of fewer values (text, runs,
// mostly zeros) never get there. Only the entries of values that occur are
// read.
constexpr unsigned kDenseValues = 24;
constexpr std::size_t kLeastMarked = 768;
constexpr std::size_t kMarkBlock = 256;
constexpr unsigned kLeastNewPerBlock = 8;

// The flags (0 or 1) of 64 values as the bits of a word, value j in bit j.
inline std::uint64_t MarkedBits(const std::uint8_t* flags) noexcept {
#if defined(__SSE2__)
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i sixteen = _mm_load_si128(reinterpret_cast<const __m128i*>(flags + 16 * k));
        mask |= std::uint64_t(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(sixteen, 7)))) << (16 * k);
    }
    return mask;
#else
    if constexpr (sizeof(std::uintptr_t) < 8) {
        // Four flags per 32-bit multiply, where 64-bit ones take several.
        std::uint32_t halves[2] = {0, 0};
        for (unsigned k = 0; k < 16; ++k) {
            std::uint32_t four;
            std::memcpy(&four, flags + 4 * k, 4);
            if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
            halves[k / 8] |= ((four * 0x10204080u) >> 28) << (4 * (k % 8));  // byte j to bit j
        }
        return std::uint64_t{halves[1]} << 32 | halves[0];
    } else {
        std::uint64_t mask = 0;
        for (unsigned k = 0; k < 8; ++k) {
            std::uint64_t eight;
            std::memcpy(&eight, flags + 8 * k, 8);
            if constexpr (std::endian::native == std::endian::big) eight = ByteSwap64(eight);
            mask |= ((eight * 0x0102040810204080u) >> 56) << (8 * k);  // byte j to bit j
        }
        return mask;
    }
#endif
}

[[gnu::noinline]] void PrepareMarked(const HuffmanTreeCodeStruct* host_table, const std::uint8_t* in,
                                     const std::uint8_t* end, PreparedTable& table) noexcept {
    alignas(16) std::uint8_t marked[256];
    ClearFlags(marked, sizeof marked);
    std::uint64_t done[4] = {};  // the values marked in the blocks before
    unsigned longest = table.longest_fast;
    while (in < end) {
        const std::uint8_t* const block_end = in + std::min(kMarkBlock, static_cast<std::size_t>(end - in));
        // A word of bytes from one load, each marked from a shift of it (in
        // whatever order).
        using Word = std::uintptr_t;
        for (; in + sizeof(Word) <= block_end; in += sizeof(Word)) {
            Word word;
            std::memcpy(&word, in, sizeof word);
#pragma GCC unroll 8
            for (unsigned k = 0; k < sizeof(Word); ++k) marked[static_cast<std::uint8_t>(word >> (8 * k))] = 1;
        }
        for (; in < block_end; ++in) marked[*in] = 1;
        unsigned found = 0;
        for (unsigned w = 0; w < 4; ++w) {
            std::uint64_t fresh = MarkedBits(marked + 64 * w) & ~done[w];
            done[w] |= fresh;
            for (; fresh != 0; fresh &= fresh - 1) {
                const auto value = static_cast<std::uint8_t>(64 * w + static_cast<unsigned>(std::countr_zero(fresh)));
                if (table.IsPrepared(value)) continue;  // met before the marking
                ++found;
                Prepare(host_table[value], value, table, longest);
            }
        }
        if (found < kLeastNewPerBlock) break;
    }
    table.longest_fast = longest;
}

// Not inlined: its tables and chunk (some 20 KiB of stack) are set up only
// for strings that are not short. Aligned, so that where its loops fall
// against fetch boundaries does not move with the code placed before it
// (that alone made it up to a quarter slower or faster).
[[gnu::noinline, gnu::aligned(64)]] std::uint64_t PackLong(const HuffmanTreeCodeStruct* host_table,
                                                            std::span<const std::uint8_t> input, std::uint8_t* packed,
                                                            Sink sink, HeldStream* held = nullptr) noexcept {
    PreparedTable table;
    const cpu::CpuVariant variant = cpu::ActiveVariant();
    ClearPrepared(variant, table);
    ChunkWriter writer(packed, sink, variant, held);
    const std::uint8_t* in = input.data();
    const std::uint8_t* const end = in + input.size();
    // Groups larger than the longest code allows are tried while they seldom
    // overflow: each chunk starts from the mean length's size, and each
    // overflow makes the groups one code smaller until the next chunk.
    unsigned hoped = 1;
    std::uint64_t drains = 0;
    std::size_t quiet_bytes = kLeastQuiet;  // of PrepareAhead
    bool marked = false;                    // PrepareMarked has run
    const GroupBits limits = GroupBitsFor(variant);
    while (in < end) {
        if (writer.Drains() != drains) {
            drains = writer.Drains();
            hoped = HopedGroupSize(writer.BitsSoFar(), static_cast<std::uint64_t>(in - input.data()), limits);
        }
        const unsigned n = MadeGroupSize(std::max(GroupSize(table.longest_fast, limits), hoped));
        const std::uint8_t* const from = in;
        switch (n) {
            case 16: in = writer.AppendWideFor<16>(variant, in, end, table); break;
            case 12: in = writer.AppendWideFor<12>(variant, in, end, table); break;
            case 8: in = writer.AppendFastFor<8>(variant, in, end, table); break;
            case 7: in = writer.AppendFastFor<7>(variant, in, end, table); break;
            case 6: in = writer.AppendFastFor<6>(variant, in, end, table); break;
            case 5: in = writer.AppendFastFor<5>(variant, in, end, table); break;
            case 4: in = writer.AppendFastFor<4>(variant, in, end, table); break;
            case 3: in = writer.AppendFastFor<3>(variant, in, end, table); break;
            case 2: in = writer.AppendFastFor<2>(variant, in, end, table); break;
            default: in = writer.AppendFastFor<1>(variant, in, end, table); break;
        }
        // Stopped by a full chunk, by a code that is not fast (or not
        // prepared yet), by a group too long for one flush, or by the last
        // few bytes. The codes up to and including the first that is not
        // fast go the general way; after an overflow, the whole group does.
        if (in == from && in < end) {
            const unsigned count = static_cast<unsigned>(std::min<std::size_t>(n, static_cast<std::size_t>(end - in)));
            const unsigned run = FastRun(in, count, table);
            if (run < count && !table.IsPrepared(in[run])) {
                const std::uint8_t* next;
                const bool may_mark = !marked && static_cast<std::size_t>(end - in) >= kLeastMarked;
                const unsigned most = may_mark ? kDenseValues : 256;
                if (PrepareAhead(host_table, in + run, end, table, quiet_bytes, next, most) == most && may_mark) {
                    marked = true;
                    PrepareMarked(host_table, next, end, table);
                }
            } else {
                if (run == n) hoped = n - 1;
                const std::uint8_t* const stop = in + std::min(run + 1, count);
                while (in < stop) AppendOne(writer, host_table, *in++, table);
            }
        }
        writer.MakeRoom(64);
    }
    return writer.Finish();
}

std::uint64_t Pack(const HuffmanTreeCodeStruct* host_table, std::span<const std::uint8_t> input, std::uint8_t* packed,
                   Sink sink) noexcept {
    if (input.size() < kShortInput) {
        return sink == Sink::kOr ? PackShort<Sink::kOr>(host_table, input, packed)
                                 : PackShort<Sink::kStore>(host_table, input, packed);
    }
    return PackLong(host_table, input, packed, sink);
}

}  // namespace

std::uint64_t PackInto(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                       std::uint8_t* packed) noexcept {
    return Pack(table, input, packed, Sink::kOr);
}

std::uint64_t PackOver(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                       std::uint8_t* packed) noexcept {
    return Pack(table, input, packed, Sink::kStore);
}

std::uint64_t PackOverIfFits(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                             std::uint8_t* packed, std::size_t room, HeldSpace space) noexcept {
    if (input.size() < kShortInput) return PackShort<Sink::kStoreIfFits>(table, input, packed, room);
    HeldStream held{table, input, room, space};
    return PackLong(table, input, packed, Sink::kStore, &held);
}

std::uint64_t PackOverIfFits(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                             std::uint8_t* packed, std::size_t room) noexcept {
    if (input.size() < kShortInput) return PackShort<Sink::kStoreIfFits>(table, input, packed, room);
    HeldStream held{table, input, room, {}};
    return PackLong(table, input, packed, Sink::kStore, &held);
}

}  // namespace tolvarin::huffman

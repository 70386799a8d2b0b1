#include "huffman_unpacker.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "bit_stream.hpp"
#include "cpu.hpp"

namespace tolvarin::huffman {
namespace {

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// The bit window of the decoding loops: a machine word, so that shifts and
// masks stay in single registers on 32-bit targets too.
using Window = std::conditional_t<sizeof(std::size_t) >= 8, std::uint64_t, std::uint32_t>;

// An entry of the primary table, one word: the shortest code that the first
// primary bits start with, if any has at most that many bits; otherwise the
// group of longer codes starting with those bits (none: no code can match).
// The length sits in the low byte, so that a loop can shift its window by
// the entry itself (lengths are at most kMaxPrimaryBits, below any word's
// shift mask).
class PrimaryEntry {
public:
    constexpr explicit PrimaryEntry(std::uint32_t word = 0) noexcept : word_(word) {}
    static constexpr PrimaryEntry ForCode(std::uint8_t symbol, unsigned length) noexcept {
        return PrimaryEntry(length | std::uint32_t{symbol} << 8);
    }
    constexpr unsigned length() const noexcept { return word_ & 0xFF; }  // 0: no code of primary bits or fewer
    constexpr std::uint8_t symbol() const noexcept { return static_cast<std::uint8_t>(word_ >> 8); }
    constexpr unsigned group() const noexcept { return word_ >> 16; }  // 1 + index into groups_; 0: none
    constexpr void set_group(unsigned group) noexcept { word_ = (word_ & 0xFFFF) | group << 16; }
    constexpr std::uint32_t word() const noexcept { return word_; }

private:
    std::uint32_t word_;
};

// Whether the code of `words` and `length` (or any first bit) equals the
// stream bits from `pos` on, reading only bytes below `limit`, which must
// hold them.
bool Matches(const std::uint64_t (&words)[4], unsigned length, bool any_first_bit, const std::uint8_t* stream,
             std::uint64_t pos, std::uint64_t limit) noexcept {
    if (any_first_bit) return true;
    for (unsigned j = 0; j < length; j += 64) {
        const std::uint64_t bits = PeekBits(stream, pos + j, limit);
        if (((bits ^ words[j / 64]) & LeadingMask(std::min(64u, length - j))) != 0) return false;
    }
    return true;
}

// The next sizeof(W) bytes of the stream as one word, the first byte on top.
template <typename W>
W LoadWord(const std::uint8_t* p) noexcept {
    if constexpr (sizeof(W) == 8) {
        return LoadBigEndian64(p);
    } else {
        static_assert(sizeof(W) == 4);
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        if constexpr (std::endian::native == std::endian::little) word = static_cast<std::uint32_t>(ByteSwap64(word) >> 32);
        return word;
    }
}

// The 8 elements of 0 or 1 in the bytes of `eight` (the first in the low
// byte) as the top 8 bits of a word, the first on top: the multiply gathers
// the low bit of byte k into bit 7 - k of the top byte, with no carries
// between them.
constexpr std::uint64_t kLowBits = 0x0101010101010101u;
constexpr std::uint64_t GatherLowBits(std::uint64_t eight) noexcept {
    return ((eight & kLowBits) * 0x8040201008040201u) >> 56 << 56;
}

template <typename T>
std::uint64_t LoadLittle(const std::int8_t* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = static_cast<T>(ByteSwap64(value) >> (64 - 8 * sizeof(T)));
    return value;
}

// A code of 1 to 16 elements packed left-aligned into `word`, and whether
// every element was 0 or 1: the first 8 (or 4, 2, 1) elements and the last
// as many, which overlap or meet. Reads no element at or beyond `count`.
[[gnu::always_inline]] inline bool PackShortCode(const std::int8_t* elements, unsigned count,
                                                 std::uint64_t& word) noexcept {
    std::uint64_t head, tail;
    if (count >= 8) {
        head = LoadLittle<std::uint64_t>(elements);
        tail = LoadLittle<std::uint64_t>(elements + count - 8);
        word = GatherLowBits(head) | GatherLowBits(tail) >> (count - 8);
    } else {
        if (count >= 4) {
            head = LoadLittle<std::uint32_t>(elements);
            tail = LoadLittle<std::uint32_t>(elements + count - 4) << (8 * (count - 4));
        } else if (count >= 2) {
            head = LoadLittle<std::uint16_t>(elements);
            tail = LoadLittle<std::uint16_t>(elements + count - 2) << (8 * (count - 2));
        } else {
            head = tail = static_cast<std::uint8_t>(elements[0]);
        }
        word = GatherLowBits(head | tail);
    }
    return ((head | tail) & ~kLowBits) == 0;
}

// The length at which a record can match (a negative CodeLength: at the
// first bit, comparing nothing), or 0 when it never can; and its code. Out of
// line, which keeps the scan of the records short.
[[gnu::noinline]] unsigned MatchableLength(std::int32_t code_length, const std::int8_t* elements, unsigned max_bits,
                                           std::uint64_t (&words)[4]) noexcept {
    if (code_length == 0 || code_length > static_cast<std::int32_t>(max_bits) || code_length < 0) {
        std::fill(std::begin(words), std::end(words), 0);
        return code_length < 0 ? 1 : 0;
    }
    const auto length = static_cast<unsigned>(code_length);
    return PackElements(elements, length, words) ? length : 0;
}

// The primary entry of the first `real` bits of y (the first on top), the
// rest padded with 0 or cut off. It stands when its code is no longer than
// the real bits: every code that short compares real bits only.
PrimaryEntry LookupPrefix(const std::uint32_t* primary, unsigned primary_bits, std::uint32_t y, unsigned real) noexcept {
    return PrimaryEntry(primary[real <= primary_bits ? y << (primary_bits - real) : y >> (real - primary_bits)]);
}

// The symbols that the primary table resolves one after another from the
// start of the `real` bits of y while each code lies wholly within them, at
// most `max_symbols`: an entry of the multi-symbol table.
std::uint64_t MultiEntry(const std::uint32_t* primary, unsigned primary_bits, std::uint32_t y, unsigned real,
                         unsigned max_symbols) noexcept {
    std::uint64_t entry = 0;
    unsigned used = 0, symbols = 0;
    while (symbols < max_symbols && used < real) {
        const PrimaryEntry e = LookupPrefix(primary, primary_bits, (y << used) & ((1u << real) - 1), real);
        if (e.length() == 0 || e.length() > real - used) break;
        entry |= std::uint64_t{e.symbol()} << (8 * symbols);
        used += e.length();
        ++symbols;
    }
    return entry | std::uint64_t{symbols} << 48 | std::uint64_t{used} << 56;
}

// A block of the primary table that a code took, as one word (whose
// stores do not alias the tables): the code's bits in the low 16, its
// length, its symbol.
constexpr std::uint32_t MakeClaim(std::uint32_t prefix, unsigned length, std::uint8_t symbol) noexcept {
    return prefix | length << 16 | std::uint32_t{symbol} << 24;
}
constexpr std::uint32_t ClaimPrefix(std::uint32_t claim) noexcept { return claim & 0xFFFF; }
constexpr unsigned ClaimLength(std::uint32_t claim) noexcept { return claim >> 16 & 0xFF; }
constexpr std::uint8_t ClaimSymbol(std::uint32_t claim) noexcept { return static_cast<std::uint8_t>(claim >> 24); }

}  // namespace

// Where the multi-symbol loop finds an entry's count and bits taken.
constexpr unsigned kMultiCountByte = 6;
constexpr unsigned kMultiLengthByte = 7;
// Where it finds a narrow entry's bits taken and count.
constexpr unsigned kNarrowTakenByte = 3;

// Below this many symbols the multi-symbol table does not pay for itself;
// with a one-bit code, whose table holds full entries that take longer to
// build, below the second.
constexpr std::size_t kMultiWorthwhile = 512;
constexpr std::size_t kMultiWorthwhileOneBit = 640;
// With codes of at least 3 bits, a 12-bit table rarely has room for more
// than three symbols per entry: from five eighths of its entries to three
// times as many symbols, the narrow table, which is built in about two
// thirds of the time, pays for a slightly slower loop.
constexpr std::size_t kNarrowFrom = 2560;
constexpr std::size_t kNarrowBelow = 3 << 12;
// Below that, from three quarters of its entries, a narrow table of 10
// bits, built in about the time of the 9-bit one, resolves more.
constexpr unsigned kNarrowSmallBits = 10;
constexpr std::size_t kNarrowSmallFrom = 768;
// Symbols gathered in a private stage before they go to the output: a
// look-up stores all its slots, and only decoded positions may be written.
constexpr std::size_t kStageSymbols = 1024;
// The fewest symbols left for which the multi-symbol loop is entered.
constexpr std::size_t kMultiMinSymbols = 144;
// Symbols that the fixed-length loop decodes per call: their bit offsets,
// at most 12 bits each, stay below 2^28.
constexpr std::uint64_t kFixedRunSymbols = std::uint64_t{1} << 24;

// A record as CollectCodes reads it.
struct RecordView {
    std::uint8_t symbol;
    std::int32_t length;
    const std::int8_t* elements;
};

Unpacker::Unpacker(SymbolCodeList list, std::size_t symbols) noexcept {
    CollectCodes([list](std::size_t r) {
        return RecordView{list[r].Symbol, list[r].CodeLength, list[r].CodeArray};
    });
    Build(symbols);
}

Unpacker::Unpacker(const HuffmanTreeCodeStruct* table, std::size_t symbols) noexcept {
    CollectCodes([table](std::size_t r) {
        return RecordView{static_cast<std::uint8_t>(r), table[r].CodeLength, table[r].CodeArray};
    });
    Build(symbols);
}

void Unpacker::Build(std::size_t symbols) noexcept {
    unsigned multi_bits = 0;
    bool narrow = false;
    if (fixed_bits_ == 0 && symbols >= (min_bits_ == 1 ? kMultiWorthwhileOneBit : kMultiWorthwhile)) {
        // The largest table from as many symbols as its entries, where
        // building it costs less than the look-ups it saves; none when no
        // entry could hold two symbols. With a one-bit code every row of
        // kMaxMultiSymbols bits or more holds full entries, which take longer
        // to build, and a table of kMaxMultiSymbols + 4 bits holds full
        // entries of that code already: that size from eight times as many
        // symbols as its entries, the largest from sixteen times.
        unsigned bits = symbols >= (std::size_t{1} << kMaxMultiBits) ? kMaxMultiBits : kMinMultiBits;
        if (min_bits_ == 1 && symbols < (std::size_t{16} << kMaxMultiBits))
            bits = symbols >= (std::size_t{8} << (kMaxMultiSymbols + 4)) ? kMaxMultiSymbols + 4 : kMinMultiBits;
        if (2 * min_bits_ <= bits) multi_bits = bits;
        // Where that table is built for codes of at least 3 bits, the
        // narrow one instead, for the sizes where it pays.
        if (multi_bits != 0 && min_bits_ >= 3 && symbols >= kNarrowSmallFrom && symbols < kNarrowBelow) {
            multi_bits = symbols >= kNarrowFrom ? kMaxMultiBits : kNarrowSmallBits;
            narrow = true;
        }
    }
    // The multi-symbol table is made from the primary table's blocks.
    if (multi_bits != 0) {
        BuildPrimary<true>();
    } else {
        BuildPrimary<false>();
    }
    // Groups hold the codes longer than the primary table's bits, if any.
    if (code_count_ != 0 && codes_[code_count_ - 1].length > primary_bits_) BuildGroups();
    if (fixed_bits_ == 8) BuildByteMap();
    if (multi_bits == 0) return;
    if (narrow) {
        BuildNarrow(multi_bits);
    } else {
        BuildMulti(multi_bits);
    }
}

// Every byte value resolves to a code of 8 bits: each byte of the stream is
// one symbol.
void Unpacker::BuildByteMap() noexcept {
    const unsigned shift = primary_bits_ - 8;  // primary_bits_ is 8 here
    bool same = true;
    for (unsigned b = 0; b < 256; ++b) {
        const PrimaryEntry entry(primary_[b << shift]);
        if (entry.length() != 8) return;
        byte_map_[b] = entry.symbol();
        same = same && entry.symbol() == b;
    }
    byte_codes_ = same ? ByteCodes::kSame : ByteCodes::kMapped;
}

BoundedUnpackResult Unpacker::UnpackBounded(std::span<const std::uint8_t> packed, std::span<std::uint8_t> output,
                                            std::uint64_t first_bit, OnNoMatch on_no_match) const noexcept {
    return Run(packed.data(), packed.size(), first_bit, output, on_no_match);
}

std::uint64_t Unpacker::Unpack(const std::uint8_t* packed, std::span<std::uint8_t> output,
                               std::uint64_t first_bit) const noexcept {
    return Run(packed, kNoEnd, first_bit, output, OnNoMatch::kSkip).bits;
}

// Decodes into `output`. `stream_bytes` is the stream's size, or kNoEnd when
// the caller vouches for every bit that the decoding reaches.
BoundedUnpackResult Unpacker::Run(const std::uint8_t* stream, std::uint64_t stream_bytes, std::uint64_t first_bit,
                                  std::span<std::uint8_t> output, OnNoMatch on_no_match) const noexcept {
    const std::uint64_t end_bits = stream_bytes >= kNoEnd / 8 ? kNoEnd : stream_bytes * 8;
    const std::size_t count = output.size();
    BoundedUnpackResult result{0, first_bit, count == 0};
    if (count == 0) return result;
    if (first_bit >= end_bits) return result;
    constexpr unsigned kWordBits = sizeof(Window) * 8;
    const unsigned shift = kWordBits - primary_bits_;
    std::uint64_t pos = first_bit;
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t byte = ByteOfBit(pos);
        const std::uint64_t readable = Readable(stream_bytes, pos, count - i);
        if (byte + sizeof(Window) <= readable) {
            if (fixed_bits_ != 0 || (multi_bits_ != 0 && count - i >= kMultiMinSymbols)) {
                const std::size_t done =
                    fixed_bits_ != 0 ? RunFixed<Window>(stream, readable, pos, output.data() + i, count - i)
                                     : RunMultiOfSize(stream, readable, end_bits, pos, output.data() + i, count - i);
                i += done;
                if (done != 0) continue;
            } else {
                const std::size_t done = RunSingle<Window>(stream, readable, pos, output.data() + i, count - i);
                i += done;
                if (done != 0) continue;
                // Resolve look-ups inside one readable word for as long as
                // the next primary bits lie within.
                const Window window = LoadWord<Window>(stream + byte);
                auto offset = static_cast<unsigned>(pos & 7);
                PrimaryEntry entry{};
                while (i < count && offset <= shift) {
                    entry = PrimaryEntry(primary_[(window << offset) >> shift]);
                    if (entry.length() == 0) break;
                    output[i++] = entry.symbol();
                    offset += entry.length();
                }
                pos = byte * 8 + offset;
                if (i == count || entry.length() != 0) continue;
            }
        } else if (byte < readable) {
            // Fewer readable bytes than a word: the same look-ups in a window
            // padded with 0, taking only codes that lie wholly in real bits.
            std::uint64_t window = 0;
            for (std::uint64_t k = byte; k < readable; ++k) window |= std::uint64_t{stream[k]} << (56 - 8 * (k - byte));
            const std::uint64_t base = byte * 8, real_end = readable * 8;
            const unsigned window_shift = 64 - primary_bits_;
            const std::size_t from = i;
            while (i < count && pos - base <= window_shift) {
                const PrimaryEntry entry(primary_[(window << (pos - base)) >> window_shift]);
                if (entry.length() == 0 || pos + entry.length() > real_end) break;
                output[i++] = entry.symbol();
                pos += entry.length();
            }
            if (i != from) continue;
        }
        const Step step = DecodeOne(stream, pos, Readable(stream_bytes, pos, count - i), end_bits);
        if (step.outcome == Outcome::kEnded) {
            result.symbols = i;
            result.bits = pos;
            return result;
        }
        if (step.outcome == Outcome::kNoMatch) {
            if (result.unmatched == kNoPosition) {
                result.unmatched = i;
                result.unmatched_bit = pos;
            }
            if (on_no_match == OnNoMatch::kStop) {
                result.symbols = i;
                result.bits = pos;
                return result;
            }
        } else {
            output[i] = step.symbol;
        }
        pos += step.bits;
        ++i;
    }
    result.symbols = count;
    result.bits = pos;
    result.complete = true;
    return result;
}

// Every code that can match has fixed_bits_ bits: symbol k lies at bit
// pos + k * fixed_bits_, so the look-ups do not wait on each other. Stops at
// the first that resolves nothing (a position without a match), where a
// word from the next symbol's first byte would pass `readable`, and after
// kFixedRunSymbols, so that bit offsets stay within a word.
template <typename W>
std::size_t Unpacker::RunFixed(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t& pos,
                               std::uint8_t* out, std::size_t count) const noexcept {
    if (byte_codes_ != ByteCodes::kNone && (pos & 7) == 0) {
        const std::uint8_t* in = stream + ByteOfBit(pos);
        const std::size_t n = std::min<std::uint64_t>(count, readable - ByteOfBit(pos));
        if (byte_codes_ == ByteCodes::kSame) {
            std::memcpy(out, in, n);
        } else {
            for (std::size_t k = 0; k < n; ++k) out[k] = byte_map_[in[k]];
        }
        pos += std::uint64_t{8} * n;
        return n;
    }
    constexpr unsigned kWordBits = sizeof(W) * 8;
    const unsigned bits = fixed_bits_;
    const unsigned shift = kWordBits - primary_bits_;
    // Symbols whose first bit p has ByteOfBit(p) + sizeof(W) <= readable.
    const std::uint64_t end = (readable - (sizeof(W) - 1)) * 8;
    const std::uint64_t fit = (end - pos + bits - 1) / bits;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({count, fit, kFixedRunSymbols}));
    const std::uint8_t* const base = stream + ByteOfBit(pos);
    std::size_t p = pos & 7;  // from the first bit of `base`
    std::size_t k = 0;
    // Groups of symbols from one word, loaded at the first one's byte: the
    // group's bits lie within it, since they start in that byte's first 7.
    const std::size_t group = (kWordBits - 7) / bits;
    const std::size_t group_bits = group * bits;
    bool stopped = false;
    for (; k + group <= n && !stopped; k += group, p += group_bits) {
        W word = LoadWord<W>(base + (p >> 3)) << (p & 7);
        for (std::size_t j = 0; j < group; ++j, word <<= bits) {
            const std::uint32_t entry = primary_[word >> shift];
            if ((entry & 0xFF) == 0) {
                // The rest from this symbol on, one by one below.
                k += j;
                p += j * bits;
                stopped = true;
                break;
            }
            out[k + j] = static_cast<std::uint8_t>(entry >> 8);
        }
        if (stopped) break;
    }
    for (; k < n; ++k, p += bits) {
        const PrimaryEntry entry(primary_[(LoadWord<W>(base + (p >> 3)) << (p & 7)) >> shift]);
        if (entry.length() == 0) break;
        out[k] = entry.symbol();
    }
    pos = ByteOfBit(pos) * 8 + p;
    return k;
}

// One symbol per look-up of the primary table, from a window of W bits
// refilled as in RunMulti: each refill leaves at least W - 8 bits, enough
// for `lookups` look-ups of primary_bits_ bits each. Only the look-up, the
// shift by the entry's length and the shift to the index wait on each
// other; the refill's load does not wait on the look-ups. Stops at a
// look-up that resolves nothing, where a word would pass `readable`, and
// fewer than `lookups` symbols before `count`, which the caller finishes.
template <typename W>
std::size_t Unpacker::RunSingle(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t& pos,
                                std::uint8_t* out, std::size_t count) const noexcept {
    constexpr unsigned kWordBits = sizeof(W) * 8;
    const unsigned index_shift = kWordBits - primary_bits_;
    const std::size_t lookups = (kWordBits - 8 - primary_bits_) / primary_bits_ + 1;
    const std::uint32_t* const table = primary_;
    const std::uint8_t* next = stream + ByteOfBit(pos);
    const std::uint8_t* const last = stream + (readable - sizeof(W));  // the last place a word may be loaded
    W bits = LoadWord<W>(next) << (pos & 7);
    unsigned avail = kWordBits - 8 - static_cast<unsigned>(pos & 7);
    next += sizeof(W) - 1;
    std::size_t done = 0;
    while (next <= last && count - done >= lookups) {
        bits |= LoadWord<W>(next) >> avail;
        next += (kWordBits - 1 - avail) >> 3;
        avail |= kWordBits - 8;
        std::size_t j = 0;
        for (; j < lookups; ++j) {
            const std::uint32_t entry = table[bits >> index_shift];
            if ((entry & 0xFF) == 0) break;
            out[done + j] = static_cast<std::uint8_t>(entry >> 8);
            bits <<= entry & (kWordBits - 1);
            avail -= entry & 0xFF;
        }
        done += j;
        if (j != lookups) break;
    }
    pos = static_cast<std::uint64_t>(next - stream) * 8 - avail;
    return done;
}

// The multi-symbol loop's way past a code that its table does not resolve:
// one symbol through the primary table (the window holds at least
// kMaxMultiBits bits), or else the slow way, the window then starting again
// after it. False, with the window as it was, for anything but a symbol,
// which the caller's loop handles. Kept out of line, and given a copy of the
// loop's state rather than the loop's own variables, so that the loop keeps
// them in registers.
template <typename W>
[[gnu::noinline]] bool Unpacker::TakeLongCode(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits,
                                              MultiCursor<W>& c) const noexcept {
    constexpr unsigned kWordBits = sizeof(W) * 8;
    const PrimaryEntry entry(primary_[c.bits >> (kWordBits - primary_bits_)]);
    if (entry.length() != 0) {
        *c.o++ = entry.symbol();
        c.bits <<= entry.length();
        c.avail -= entry.length();
        return true;
    }
    std::uint64_t p = static_cast<std::uint64_t>(c.next - stream) * 8 - c.avail;
    const Step step = entry.group() != 0 ? TakeGroupCode(stream, p, readable, end_bits, entry.group())
                                         : DecodeOne(stream, p, readable, end_bits);
    if (step.outcome != Outcome::kSymbol || ByteOfBit(p + step.bits) + sizeof(W) > readable) return false;
    *c.o++ = step.symbol;
    p += step.bits;
    c.next = stream + ByteOfBit(p);
    c.bits = LoadWord<W>(c.next) << (p & 7);
    c.avail = kWordBits - 8 - static_cast<unsigned>(p & 7);
    c.next += sizeof(W) - 1;
    return true;
}

// The symbol at `pos` when its first primary bits, all within `readable`,
// resolve to `group`: the group's codes of up to kWordCodeBits bits are
// compared with one word of the stream, in scan order, and only a longer
// one (or none) takes the slow way.
Unpacker::Step Unpacker::TakeGroupCode(const std::uint8_t* stream, std::uint64_t pos, std::uint64_t readable,
                                       std::uint64_t end_bits, unsigned group) const noexcept {
    constexpr unsigned kWordCodeBits = 25;  // a 4-byte word holds at least this many bits from any bit on
    if (ByteOfBit(pos) + 4 <= readable) {
        const std::uint32_t word = LoadWord<std::uint32_t>(stream + ByteOfBit(pos)) << (pos & 7);
        const Group& g = groups_[group - 1];
        for (unsigned t = g.first; t < g.first + g.count; ++t) {
            const Code& code = codes_[by_prefix_[t]];
            if (code.length > kWordCodeBits) break;
            const std::uint32_t mask = ~std::uint32_t{0} << (32 - code.length);
            if (((word ^ static_cast<std::uint32_t>(code.words[0] >> 32)) & mask) == 0)
                return {Outcome::kSymbol, code.symbol, code.length};
        }
    }
    return DecodeOne(stream, pos, readable, end_bits);
}

// Up to kMaxMultiSymbols symbols per look-up of K bits (the table's size),
// from a window of W bits. Each refill ORs in the next word of the stream
// below the bits the window holds and counts only the whole bytes it adds,
// so that the window then holds at least W - 8 bits: enough for kLookups
// look-ups before the next refill, each with kMaxMultiBits bits in the
// window for TakeLongCode. The address of a refill's load does not wait for the
// look-ups before it, only the shift of the word loaded does; the bits past
// the counted ones are the stream's own, so ORing them in again is harmless.
// A 32-bit window keeps the look-ups in single registers where words are 32
// bits. A look-up copies its entry's 8 bytes to the stage as they are and
// reads the count and the bits taken as bytes of their own, which do not
// wait for each other: so the next look-up waits only for the load of the
// bits taken. Symbols go through a stage, since a look-up stores all its
// slots; the output receives only decoded ones. Stops at a look-up that
// resolves nothing, where a word would pass `readable`, and some symbols
// before `count`, which the caller finishes.
template <typename W, unsigned K, bool Narrow>
std::size_t Unpacker::RunMulti(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits,
                               std::uint64_t& pos, std::uint8_t* out, std::size_t count) const noexcept {
    constexpr unsigned kWordBits = sizeof(W) * 8;
    constexpr unsigned kIndexShift = kWordBits - K;
    constexpr unsigned kLookups = (kWordBits - 8 - kMaxMultiBits) / K + 1;
    constexpr std::size_t kRoundSymbols = kLookups * (Narrow ? kNarrowSymbols : kMaxMultiSymbols);
    constexpr std::size_t kEntryBytes = Narrow ? 4 : 8;
    // A narrow entry's count rides along in `avail` as a multiple of 64,
    // which keeps the mask off the look-ups' chain: only avail's low bits
    // (modulo the word's bits) count.
    constexpr unsigned kAvail = Narrow ? kWordBits - 1 : ~0u;
    std::uint8_t stage[kStageSymbols + 8];
    const auto* const table =
        Narrow ? reinterpret_cast<const std::uint8_t*>(narrow_multi_) : reinterpret_cast<const std::uint8_t*>(multi_);
    std::size_t done = 0;
    const std::uint8_t* next = stream + ByteOfBit(pos);
    const std::uint8_t* const last = stream + (readable - sizeof(W));  // the last place a word may be loaded
    // The window holds `avail` bits from the position on, left-aligned;
    // `next` is the byte whose first bit comes right after them.
    W bits = LoadWord<W>(next) << (pos & 7);
    unsigned avail = kWordBits - 8 - static_cast<unsigned>(pos & 7);
    next += sizeof(W) - 1;
    bool resolved = true;
    while (resolved && next <= last && done + kRoundSymbols <= count) {
        // Rounds while the stage and the output have room for a whole one.
        std::uint8_t* o = stage;
        std::uint8_t* const stop = stage + std::min(kStageSymbols, count - done) - kRoundSymbols;
        for (;;) {
            while (next <= last && o <= stop) {
                bits |= LoadWord<W>(next) >> (avail & kAvail);
                next += ((kWordBits - 1 - avail) & kAvail) >> 3;
                avail |= kWordBits - 8;
#pragma GCC unroll 8
                for (unsigned j = 0; j < kLookups; ++j) {
                    const std::uint8_t* const entry = table + (bits >> kIndexShift) * kEntryBytes;
                    if constexpr (Narrow) {
                        // The bits taken sit below bit 4 of the byte, the
                        // count above bit 5: the shift's own mask drops it.
                        const unsigned taken = entry[kNarrowTakenByte];
                        std::memcpy(o, entry, 4);
                        if (taken == 0) goto unresolved;
                        o += taken >> 6;
                        bits <<= taken & (kWordBits - 1);
                        avail -= taken;
                    } else {
                        const unsigned length = entry[kMultiLengthByte];
                        std::memcpy(o, entry, 8);
                        if (length == 0) goto unresolved;
                        o += entry[kMultiCountByte];
                        bits <<= length;
                        avail -= length;
                    }
                }
            }
            break;  // the stage or the readable bytes are used up
        unresolved:
            MultiCursor<W> cursor{bits, avail & kAvail, next, o};
            if (!TakeLongCode(stream, readable, end_bits, cursor)) {
                resolved = false;
                break;
            }
            bits = cursor.bits;
            avail = cursor.avail;
            next = cursor.next;
            o = cursor.o;
        }
        const auto staged = static_cast<std::size_t>(o - stage);
        std::memcpy(out + done, stage, staged);
        done += staged;
    }
    pos = static_cast<std::uint64_t>(next - stream) * 8 - (avail & kAvail);
    return done;
}

// The multi-symbol loop for the table's size.
std::size_t Unpacker::RunMultiOfSize(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits,
                                     std::uint64_t& pos, std::uint8_t* out, std::size_t count) const noexcept {
    // The sizes that Build picks.
    static_assert(kMaxMultiBits == 12 && kMinMultiBits == 9 && kMaxMultiSymbols + 4 == 10 && kNarrowSmallBits == 10);
    if (narrow_) {
        return multi_bits_ == 10 ? RunMulti<Window, 10, true>(stream, readable, end_bits, pos, out, count)
                                 : RunMulti<Window, 12, true>(stream, readable, end_bits, pos, out, count);
    }
    switch (multi_bits_) {
        case 9: return RunMulti<Window, 9, false>(stream, readable, end_bits, pos, out, count);
        case 10: return RunMulti<Window, 10, false>(stream, readable, end_bits, pos, out, count);
        default: return RunMulti<Window, 12, false>(stream, readable, end_bits, pos, out, count);
    }
}

// The multi-symbol table for `bits` bits (up to kMaxMultiBits), row by row:
// row r holds MultiEntry(y, r) for every y of r bits. In row r the entries
// that start with one code of L bits form a block, and each is that code's
// symbol in front of the entry of row r - L for the bits after it (what
// MultiEntry gives, found again a code at a time), unless
// that one already has kMaxMultiSymbols symbols (then it is made directly).
// So each entry costs a few operations instead of one look-up per symbol.
// The last row is the table.
void Unpacker::BuildMulti(unsigned bits) noexcept {
#if defined(TOLVARIN_X86)
    const cpu::CpuVariant variant = cpu::ActiveVariant();
    if (variant == cpu::CpuVariant::kAvx2) {
        BuildMultiAvx2(bits);
        return;
    }
    if (sizeof(void*) == 4 && variant == cpu::CpuVariant::kSse2) {
        BuildMultiSse2(bits);
        return;
    }
#endif
    BuildMultiRows(bits);
}

#if defined(TOLVARIN_X86)
// On 32-bit x86, with SSE2 the rows' 64-bit entries go two to an
// instruction instead of as pairs of words (x86-64 has SSE2 throughout);
// with AVX2, four to an instruction on either.
TOLVARIN_TARGET_SSE2 void Unpacker::BuildMultiSse2(unsigned bits) noexcept { BuildMultiRows(bits); }
TOLVARIN_TARGET_AVX2 void Unpacker::BuildMultiAvx2(unsigned bits) noexcept { BuildMultiRows(bits); }
#endif

[[gnu::always_inline]] inline void Unpacker::BuildMultiRows(unsigned bits) noexcept {
    constexpr std::uint64_t kSymbolMask = (std::uint64_t{1} << 48) - 1;
    constexpr std::uint64_t kOneSymbol = std::uint64_t{1} << 48;
    // Row r at [2^r, 2^(r + 1)); the last row goes straight into multi_
    // when it is the full one.
    alignas(64) std::uint64_t rows[std::size_t{1} << kMaxMultiBits];
    rows[1] = 0;  // row 0: no bits, no symbol
    // The bits of each symbol's code, when no symbol has two codes that an
    // entry could hold: then the bits that a full entry's first five symbols
    // take follow from its sixth symbol.
    std::uint8_t code_bits[256] = {};
    bool one_code_each = true;
    for (unsigned c = 0; c < code_count_ && codes_[c].length <= bits; ++c) {
        one_code_each = one_code_each && code_bits[codes_[c].symbol] == 0;
        code_bits[codes_[c].symbol] = static_cast<std::uint8_t>(codes_[c].length);
    }
    // The blocks of codes of up to `bits` bits: in row r, block b covers
    // the entries that start with its code, none of them in another's; an
    // entry in none of them starts with no code of r bits or fewer.
    // Per length, how many; and the lengths there are.
    unsigned of_length[kMaxMultiBits + 1] = {};
    std::uint32_t lengths = 0;
    for (unsigned b = 0; b < claim_count_ && ClaimLength(claims_[b]) <= bits; ++b) {
        ++of_length[ClaimLength(claims_[b])];
        lengths |= 1u << ClaimLength(claims_[b]);
    }
    // Only the rows that some entry of the table is made from: the table's
    // own, and row r - L of every row r made and every code length L.
    std::uint32_t needed = 1u << bits;
    for (unsigned r = bits; r >= 1; --r) {
        if ((needed >> r & 1) == 0) continue;
        for (std::uint32_t l = lengths & ((2u << r) - 1); l != 0; l &= l - 1)
            needed |= 1u << (r - static_cast<unsigned>(std::countr_zero(l)));
    }
    unsigned upto = 0;        // the blocks of codes of r bits or fewer
    std::uint32_t covered = 0;  // the entries of row r in them
    for (unsigned r = 1; r <= bits; ++r) {
        covered = 2 * covered + of_length[r];
        upto += of_length[r];
        if ((needed >> r & 1) == 0) continue;
        std::uint64_t* const row = r < bits ? rows + (std::size_t{1} << r) : multi_;
        const std::uint32_t size = 1u << r;
        if (covered != size) std::fill(row, row + size, 0);
        for (unsigned b = 0; b < upto; ++b) {
            const std::uint32_t claim = claims_[b];
            const unsigned length = ClaimLength(claim);
            const std::uint8_t symbol = ClaimSymbol(claim);
            const unsigned rest = r - length;
            const std::uint32_t y = ClaimPrefix(claim) << rest;
            const std::uint64_t* const after = rows + (std::size_t{1} << rest);
            std::uint64_t* const block = row + y;
            const std::uint64_t head = symbol | kOneSymbol | std::uint64_t{length} << 56;
            const std::uint32_t block_size = 1u << rest;
            for (std::uint32_t j = 0; j < block_size; ++j) {
                const std::uint64_t tail = after[j];
                block[j] = ((tail & kSymbolMask) << 8) + (tail & ~kSymbolMask) + head;
            }
            // Only a row of at least kMaxMultiSymbols times the shortest
            // code can hold entries that are full already; such an entry
            // keeps its first five symbols behind this code's.
            if (rest >= kMaxMultiSymbols * min_bits_) {
                // Such a block holds at least 2^6 entries; eight at a time
                // are checked for a full one together (the count plus 2 sets
                // bit 3 of the count's byte only at 6).
                constexpr std::uint64_t kFullCarry = std::uint64_t{8 - kMaxMultiSymbols} << 48;
                constexpr std::uint64_t kFullBit = std::uint64_t{8} << 48;
                for (std::uint32_t j = 0; j < block_size; ++j) {
                    if (j % 8 == 0) {
                        std::uint64_t any = 0;
                        for (std::uint32_t k = 0; k < 8; ++k) any |= after[j + k] + kFullCarry;
                        if ((any & kFullBit) == 0) {
                            j += 7;
                            continue;
                        }
                    }
                    const std::uint64_t tail = after[j];
                    if ((tail >> 48 & 0xFF) != kMaxMultiSymbols) continue;
                    if (one_code_each) {
                        const unsigned taken = length + static_cast<unsigned>(tail >> 56) - code_bits[tail >> 40 & 0xFF];
                        block[j] = ((tail << 8) & kSymbolMask) | symbol | (tail & (std::uint64_t{0xFF} << 48)) |
                                   std::uint64_t{taken} << 56;
                    } else {
                        block[j] = MultiEntry(primary_, primary_bits_, y + j, r, kMaxMultiSymbols);
                    }
                }
            }
        }
    }
    // Each entry's bytes in memory: the symbols, the count, the bits taken.
    if constexpr (std::endian::native == std::endian::big)
        for (std::uint32_t y = 0; y < (1u << bits); ++y) multi_[y] = ByteSwap64(multi_[y]);
    multi_bits_ = bits;
}

// The narrow table for `bits` bits: entries of at most k symbols for k = 1,
// 2 and 3, each from those of k - 1. In the rows of at most k symbols, row
// r holds the entries of every y of r bits; an entry that starts with a
// code of L bits is that code's symbol in front of the entry of at most
// k - 1 symbols in row r - L for the bits after it (none for k = 1). No
// entry needs to be cut short, so each is a shift and two additions. Only
// the rows that the table is made from are built.
void Unpacker::BuildNarrow(unsigned bits) noexcept {
#if defined(TOLVARIN_X86)
    const cpu::CpuVariant variant = cpu::ActiveVariant();
    if (variant == cpu::CpuVariant::kAvx2) {
        BuildNarrowAvx2(bits);
        return;
    }
    if (sizeof(void*) == 4 && variant == cpu::CpuVariant::kSse2) {
        BuildNarrowSse2(bits);
        return;
    }
#endif
    BuildNarrowRows(bits);
}

#if defined(TOLVARIN_X86)
TOLVARIN_TARGET_SSE2 void Unpacker::BuildNarrowSse2(unsigned bits) noexcept { BuildNarrowRows(bits); }
TOLVARIN_TARGET_AVX2 void Unpacker::BuildNarrowAvx2(unsigned bits) noexcept { BuildNarrowRows(bits); }
#endif

[[gnu::always_inline]] inline void Unpacker::BuildNarrowRows(unsigned bits) noexcept {
    constexpr unsigned kTakenShift = 8 * kNarrowTakenByte;
    constexpr std::uint32_t kTakenMask = std::uint32_t{0xFF} << kTakenShift;
    // Rows of at most 1 and 2 symbols, row r at [2^r, 2^(r + 1)).
    alignas(64) std::uint32_t rows[kNarrowSymbols - 1][std::size_t{1} << kMaxMultiBits];
    // The blocks of codes of up to `bits` bits, as in BuildMultiRows.
    unsigned of_length[kMaxMultiBits + 1] = {};
    std::uint32_t lengths = 0;
    for (unsigned b = 0; b < claim_count_ && ClaimLength(claims_[b]) <= bits; ++b) {
        ++of_length[ClaimLength(claims_[b])];
        lengths |= 1u << ClaimLength(claims_[b]);
    }
    std::uint32_t needed[kNarrowSymbols + 1] = {};
    needed[kNarrowSymbols] = 1u << bits;
    for (unsigned k = kNarrowSymbols; k > 1; --k)
        for (std::uint32_t l = lengths; l != 0; l &= l - 1) needed[k - 1] |= needed[k] >> std::countr_zero(l);
    for (unsigned k = 1; k <= kNarrowSymbols; ++k) {
        const std::uint32_t* const tails = k > 1 ? rows[k - 2] : nullptr;
        if (k < kNarrowSymbols) rows[k - 1][1] = 0;  // row 0: no bits, no symbol
        unsigned upto = 0;
        std::uint32_t covered = 0;
        for (unsigned r = 1; r <= bits; ++r) {
            covered = 2 * covered + of_length[r];
            upto += of_length[r];
            if ((needed[k] >> r & 1) == 0) continue;
            std::uint32_t* const row = k < kNarrowSymbols ? rows[k - 1] + (std::size_t{1} << r) : narrow_multi_;
            const std::uint32_t size = 1u << r;
            if (covered != size) std::fill(row, row + size, 0);
            for (unsigned b = 0; b < upto; ++b) {
                const std::uint32_t claim = claims_[b];
                const unsigned length = ClaimLength(claim);
                const unsigned rest = r - length;
                const std::uint32_t block_size = 1u << rest;
                std::uint32_t* const block = row + (ClaimPrefix(claim) << rest);
                const std::uint32_t head = ClaimSymbol(claim) | (length + 64) << kTakenShift;
                if (tails == nullptr) {
                    std::fill(block, block + block_size, head);
                } else {
                    // The tail has at most two symbols: its byte 2 is 0.
                    const std::uint32_t* const after = tails + (std::size_t{1} << rest);
                    for (std::uint32_t j = 0; j < block_size; ++j) {
                        const std::uint32_t tail = after[j];
                        block[j] = (tail << 8) + (tail & kTakenMask) + head;
                    }
                }
            }
        }
    }
    if constexpr (std::endian::native == std::endian::big)
        for (std::uint32_t y = 0; y < (1u << bits); ++y)
            narrow_multi_[y] = static_cast<std::uint32_t>(ByteSwap64(narrow_multi_[y]) >> 32);
    multi_bits_ = bits;
    narrow_ = true;
}

// The records that can match, as codes ordered by length and, within a
// length, by their place in the list: the order in which the bit-by-bit scan
// finds them.
template <typename Records>
void Unpacker::CollectCodes(const Records& records) noexcept {
    // The records that can match, in list order, staged; then sorted into
    // codes_ by length, keeping list order (by insertion when they are few,
    // by counting otherwise).
    Code staged[kCodeListSize];
    unsigned count = 0, longest = 0;
    // Eight records at a time first: their lengths are loaded side by side,
    // and eight unused ones cost one test.
    constexpr std::size_t kStride = 8;
    static_assert(kCodeListSize % kStride == 0);
    for (std::size_t r = 0; r < kCodeListSize; ++r) {
        if (r % kStride == 0) {
            std::int32_t any = 0;
            for (std::size_t q = 0; q < kStride; ++q) any |= records(r + q).length;
            if (any == 0) {
                r += kStride - 1;
                continue;
            }
        }
        const RecordView record = records(r);
        if (record.length == 0) continue;
        Code& code = staged[count];
        if (record.length >= 1 && record.length <= 16) {  // the usual codes, here; the others out of line
            code.words[1] = code.words[2] = code.words[3] = 0;
            code.length = PackShortCode(record.elements, static_cast<unsigned>(record.length), code.words[0])
                              ? static_cast<unsigned>(record.length)
                              : 0;
        } else {
            code.length = MatchableLength(record.length, record.elements, kMaxCodeBits, code.words);
        }
        if (code.length == 0) continue;
        code.symbol = record.symbol;
        code.any_first_bit = record.length < 0;
        longest = std::max(longest, code.length);
        ++count;
    }
    code_count_ = count;
    constexpr unsigned kFewCodes = 32;
    if (count <= kFewCodes) {
        for (unsigned c = 0; c < count; ++c) {
            unsigned d = c;
            for (; d > 0 && codes_[d - 1].length > staged[c].length; --d) codes_[d] = codes_[d - 1];
            codes_[d] = staged[c];
        }
    } else {
        // Counted in four runs of the list side by side, each with its own
        // counters, so that codes of one length do not wait on each other's
        // count; the runs go to their places in order, which keeps list order.
        constexpr unsigned kRuns = 4;
        const unsigned run = (count + kRuns - 1) / kRuns;
        unsigned next[kRuns][kMaxCodeBits + 1];
        for (unsigned q = 0; q < kRuns; ++q) std::fill(next[q], next[q] + longest + 1, 0u);
        for (unsigned c = 0; c < run; ++c)
            for (unsigned q = 0; q < kRuns; ++q)
                if (q * run + c < count) ++next[q][staged[q * run + c].length];
        unsigned at = 0;
        for (unsigned l = 1; l <= longest; ++l) {
            for (unsigned q = 0; q < kRuns; ++q) {
                const unsigned n = next[q][l];
                next[q][l] = at;
                at += n;
            }
        }
        for (unsigned c = 0; c < run; ++c)
            for (unsigned q = 0; q < kRuns; ++q)
                if (q * run + c < count) {
                    const Code& code = staged[q * run + c];
                    codes_[next[q][code.length]++] = code;
                }
    }
    min_bits_ = code_count_ != 0 ? codes_[0].length : kMaxCodeBits;
    const unsigned max_bits = code_count_ != 0 ? codes_[code_count_ - 1].length : 0;
    fixed_bits_ = code_count_ != 0 && min_bits_ == max_bits && max_bits <= kMaxPrimaryBits ? max_bits : 0;
    primary_bits_ = code_count_ != 0 ? std::clamp(codes_[code_count_ - 1].length, 1u, kMaxPrimaryBits) : 1;
}

// Codes of up to primary_bits_ bits, shortest first: each covers the aligned
// block of entries that start with it. Blocks of shorter or equal codes
// either hold a longer code's block whole or miss it, so a block whose first
// entry is taken is taken whole, by a code found earlier.
template <bool kClaims>
void Unpacker::BuildPrimary() noexcept {
    const unsigned k = primary_bits_;
    std::fill(primary_, primary_ + (std::size_t{1} << k), 0);
    unsigned claims = 0;
    for (unsigned c = 0; c < code_count_ && codes_[c].length <= k; ++c) {
        const Code& code = codes_[c];
        const unsigned first_bits = code.any_first_bit ? 2 : 1;  // either first bit, or its own
        for (unsigned f = 0; f < first_bits; ++f) {
            const std::uint64_t prefix = code.any_first_bit ? f : code.words[0] >> (64 - code.length);
            const std::size_t size = std::size_t{1} << (k - code.length);
            std::uint32_t* block = primary_ + prefix * size;
            if (PrimaryEntry(block[0]).length() != 0) continue;
            std::fill(block, block + size, PrimaryEntry::ForCode(code.symbol, code.length).word());
            if constexpr (kClaims) claims_[claims++] = MakeClaim(static_cast<std::uint32_t>(prefix), code.length, code.symbol);
        }
    }
    claim_count_ = claims;
}

// Codes longer than primary_bits_, grouped by their first primary bits, each
// group in scan order. A code whose first bits already end a shorter code is
// never reached and is left out.
void Unpacker::BuildGroups() noexcept {
    const unsigned shift = 64 - primary_bits_;
    std::uint16_t group_of[kCodeListSize];
    group_count_ = 0;
    for (unsigned c = 0; c < code_count_; ++c) {
        group_of[c] = 0;
        if (codes_[c].length <= primary_bits_) continue;
        std::uint32_t& slot = primary_[codes_[c].words[0] >> shift];
        PrimaryEntry entry(slot);
        if (entry.length() != 0) continue;
        if (entry.group() == 0) {
            groups_[group_count_] = Group{0, 0};
            entry.set_group(++group_count_);
            slot = entry.word();
        }
        group_of[c] = static_cast<std::uint16_t>(entry.group());
        ++groups_[entry.group() - 1].count;
    }
    std::uint16_t at = 0;
    for (unsigned g = 0; g < group_count_; ++g) {
        groups_[g].first = at;
        at = static_cast<std::uint16_t>(at + groups_[g].count);
        groups_[g].count = 0;
    }
    for (unsigned c = 0; c < code_count_; ++c) {
        if (group_of[c] == 0) continue;
        Group& group = groups_[group_of[c] - 1];
        by_prefix_[group.first + group.count++] = static_cast<std::uint8_t>(c);
    }
}

// The bytes that may be read with `remaining` symbols to go from bit `pos`:
// those of the stream that the bit-by-bit scan is sure to read, since each
// symbol takes at least min_bits_ bits.
std::uint64_t Unpacker::Readable(std::uint64_t stream_bytes, std::uint64_t pos, std::size_t remaining) const noexcept {
    constexpr std::uint64_t kCap = std::uint64_t{1} << 48;  // far beyond any buffer, and no overflow
    const std::uint64_t symbols = std::min<std::uint64_t>(remaining, kCap);
    return std::min(stream_bytes, (pos + symbols * min_bits_ + 7) / 8);
}

// The symbol at `pos`, reading the bytes below `readable` and beyond them
// only what the bit-by-bit scan reads.
Unpacker::Step Unpacker::DecodeOne(const std::uint8_t* stream, std::uint64_t pos, std::uint64_t readable,
                                   std::uint64_t end_bits) const noexcept {
    const PrimaryEntry entry(primary_[PeekBits(stream, pos, readable) >> (64 - primary_bits_)]);
    // Bits past `readable` were read as 0: a code settled by the real bits
    // alone stands, anything else needs the scan.
    if (entry.length() != 0 && pos + entry.length() <= readable * 8)
        return {Outcome::kSymbol, entry.symbol(), entry.length()};
    if (pos + primary_bits_ > readable * 8) return Scan(nullptr, 0, code_count_, stream, pos, readable, end_bits);
    // All primary bits were real: no code of that many bits or fewer matches.
    if (entry.group() != 0) {
        const Group& group = groups_[entry.group() - 1];
        return Scan(by_prefix_, group.first, group.count, stream, pos, readable, end_bits);
    }
    if (end_bits - pos < kMaxCodeBits) return {Outcome::kEnded, 0, 0};
    return {Outcome::kNoMatch, 0, kMaxCodeBits};
}

// Tries codes in scan order (those listed in `index`, or all when it is
// null). When a code of n bits is tried, every shorter one has failed, so the
// bit-by-bit scan reaches bit n of this symbol: reading its byte is reading
// no further than the scan does.
Unpacker::Step Unpacker::Scan(const std::uint8_t* index, unsigned first, unsigned count, const std::uint8_t* stream,
                              std::uint64_t pos, std::uint64_t readable, std::uint64_t end_bits) const noexcept {
    for (unsigned t = first; t < first + count; ++t) {
        const Code& code = codes_[index != nullptr ? index[t] : t];
        if (end_bits - pos < code.length) return {Outcome::kEnded, 0, 0};
        const std::uint64_t limit = std::max(readable, ByteOfBit(pos + code.length - 1) + 1);
        if (Matches(code.words, code.length, code.any_first_bit, stream, pos, limit))
            return {Outcome::kSymbol, code.symbol, code.length};
    }
    if (end_bits - pos < kMaxCodeBits) return {Outcome::kEnded, 0, 0};
    return {Outcome::kNoMatch, 0, kMaxCodeBits};
}

namespace {

// The leading code of records read through `records(r)`.
template <typename Records>
LeadingCode LeadingCodeOf(const Records& records) noexcept {
    std::size_t r = 0;
    while (r < kCodeListSize && records(r).length == 0) ++r;
    if (r == kCodeListSize) return {};
    const RecordView record = records(r);
    if (record.length < 0) return {LeadingCode::Kind::kAnyBit, 0, record.symbol};  // matches at the first bit
    if (record.length != 1 || (record.elements[0] != 0 && record.elements[0] != 1)) return {};
    return {LeadingCode::Kind::kBit, static_cast<std::uint8_t>(record.elements[0]), record.symbol};
}

}  // namespace

LeadingCode LeadingCodeOf(SymbolCodeList codes) noexcept {
    return LeadingCodeOf(
        [codes](std::size_t r) { return RecordView{codes[r].Symbol, codes[r].CodeLength, codes[r].CodeArray}; });
}

LeadingCode LeadingCodeOf(const HuffmanTreeCodeStruct* table) noexcept {
    return LeadingCodeOf([table](std::size_t r) {
        return RecordView{static_cast<std::uint8_t>(r), table[r].CodeLength, table[r].CodeArray};
    });
}

std::size_t LeadingOneBitCode(LeadingCode lead, const std::uint8_t* packed, std::uint64_t stream_bytes,
                              std::span<std::uint8_t> output) noexcept {
    if (lead.kind == LeadingCode::Kind::kNone) return 0;
    const std::size_t readable = static_cast<std::size_t>(std::min<std::uint64_t>(output.size(), 8 * stream_bytes));
    if (lead.kind == LeadingCode::Kind::kAnyBit) {
        std::fill_n(output.data(), readable, lead.symbol);
        return readable;
    }
    std::size_t i = 0;
    while (i < readable && ((packed[i / 8] >> (7 - i % 8)) & 1) == lead.bit) output[i++] = lead.symbol;
    return i;
}

std::size_t LeadingOneBitCode(SymbolCodeList codes, const std::uint8_t* packed, std::uint64_t stream_bytes,
                              std::span<std::uint8_t> output) noexcept {
    return LeadingOneBitCode(LeadingCodeOf(codes), packed, stream_bytes, output);
}

std::size_t LeadingOneBitCode(const HuffmanTreeCodeStruct* table, const std::uint8_t* packed,
                              std::uint64_t stream_bytes, std::span<std::uint8_t> output) noexcept {
    return LeadingOneBitCode(LeadingCodeOf(table), packed, stream_bytes, output);
}

std::uint64_t Unpack(SymbolCodeList codes, const std::uint8_t* packed, std::span<std::uint8_t> output) noexcept {
    if (output.empty()) return 0;
    const std::size_t lead = output.size() <= kShortOutput ? LeadingOneBitCode(codes, packed, kNoEnd / 8, output) : 0;
    if (lead == output.size()) return lead;
    const Unpacker unpacker(codes, output.size() - lead);
    return unpacker.Unpack(packed, output.subspan(lead), lead);
}

BoundedUnpackResult UnpackBounded(SymbolCodeList codes, std::span<const std::uint8_t> packed,
                                  std::span<std::uint8_t> output) noexcept {
    if (output.empty()) return {0, 0, true};
    const std::size_t lead =
        output.size() <= kShortOutput ? LeadingOneBitCode(codes, packed.data(), packed.size(), output) : 0;
    if (lead == output.size()) return {lead, lead, true};
    const Unpacker unpacker(codes, output.size() - lead);
    return WithLead(unpacker.UnpackBounded(packed, output.subspan(lead), lead), lead);
}

BoundedUnpackResult WithLead(BoundedUnpackResult rest, std::size_t lead) noexcept {
    rest.symbols += lead;
    if (rest.unmatched != kNoPosition) rest.unmatched += lead;
    return rest;
}

void Huffman_DecompressString(const HuffmanSymbolCodeStruct* CodeList, std::int32_t,
                              const std::uint8_t* PackedByteString, std::int32_t, std::int32_t SymbolCount,
                              std::uint8_t* Output) noexcept {
    if (SymbolCount <= 0) return;
    Unpack(SymbolCodeList(CodeList, kCodeListSize), PackedByteString,
           std::span<std::uint8_t>(Output, static_cast<std::size_t>(SymbolCount)));
}

}  // namespace tolvarin::huffman

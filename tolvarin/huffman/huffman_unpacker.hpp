// Huffman unpacker: turns a packed stream back into bytes with a list of 256
// code records, each pairing a code with the byte value it stands for.
//
// What a symbol decodes to: its bits are taken one by one, from where the
// previous symbol stopped, up to 256 of them. The symbol is the Symbol of the
// record whose code is complete first, that is the shortest code equal to
// the bits taken so far; among records of that length with that code, the
// first in the list. A record takes part only if its code can match: a
// CodeLength of 0, one above 256, or an element other than 0 or 1 among the
// first CodeLength never matches; a negative CodeLength compares nothing and
// so matches at the first bit of any symbol, competing there, in list order,
// with the codes of one bit. When 256 bits give no match, the output position
// keeps its value and the symbol has taken 256 bits. This is exactly what
// scanning the whole list after every bit gives, for any list: prefix-free or
// not, with duplicates or malformed records.
//
// How it runs: the list is turned into tables once (an Unpacker): a table
// indexed by the next (up to 12) bits, which resolves every code of up to
// that many bits in one look-up; groups of the longer codes by their first
// bits, compared as packed words, shortest first; and, for long enough
// outputs, a table indexed by the next 9 bits (12 from 4096 symbols on; with
// a one-bit code 10 from 8192 on, 12 from 65536) that resolves up to six
// codes one after another per look-up (with codes of at least 3 bits, from
// 768 to 12287 symbols, a narrow one of 10 bits, 12 from 2560 on, that
// resolves up to three and is quicker to build), decoded through a small
// private stage so that only decoded positions are written. The loops read the
// stream through a window of one machine word (32 bits on 32-bit targets),
// so that their shifts stay in single registers. When every code that
// can match has one length, symbols lie at fixed places and are looked up
// independently; codes of 8 bits for all 256 byte values make each stream
// byte one symbol (a copy when each byte stands for itself). The decoder
// never reads a byte of the stream that the bit-by-bit scan would not read:
// it reads ahead only as far as the remaining symbols must take (each takes
// at least as many bits as the shortest code that can match), and beyond
// that only the bytes of bits that it has shown the scan reaches.
#ifndef TOLVARIN_HUFFMAN_UNPACKER_HPP
#define TOLVARIN_HUFFMAN_UNPACKER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "tolvarin.h"

namespace tolvarin::huffman {

// One record of the unpacker's code list. Internal: no byte layout is fixed.
struct HuffmanSymbolCodeStruct {
    std::uint8_t Symbol;
    std::int32_t CodeLength;
    std::int8_t CodeArray[256];
};

inline constexpr std::size_t kCodeListSize = 256;
using SymbolCodeList = std::span<const HuffmanSymbolCodeStruct, kCodeListSize>;

inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// What the bounded form does at a position whose 256 bits match no code.
enum class OnNoMatch : std::uint8_t {
    kSkip,  // keep its byte and go on after those 256 bits, as Unpack does
    kStop,  // stop there: the position and the ones after it are not done
};

struct BoundedUnpackResult {
    std::size_t symbols;  // output positions done, decoded or left after 256 bits without a match
    std::uint64_t bits;   // the bit after those positions, counted from bit 0 of the stream
    bool complete;        // false: stopped before the end, at position `symbols`, which is left as it was
    // The first position whose 256 bits matched no code, and the bit where
    // they start; kNoPosition when every position done was decoded.
    std::size_t unmatched = kNoPosition;
    std::uint64_t unmatched_bit = 0;
};

// The code list turned into look-up tables once, for any number of calls
// (a stream decoded in pieces, for one). About 70 KiB: keep it off small
// stacks. Decoding with it gives exactly what the bit-by-bit scan gives.
class Unpacker {
public:
    // `symbols` is how many symbols the tables are likely to decode: the
    // table that resolves several symbols per look-up is built only when
    // that is enough to pay for it.
    explicit Unpacker(SymbolCodeList codes, std::size_t symbols = static_cast<std::size_t>(-1)) noexcept;
    // The list whose record v holds entry v of `table` (256 entries) and
    // Symbol v, without making it.
    explicit Unpacker(const HuffmanTreeCodeStruct* table, std::size_t symbols = static_cast<std::size_t>(-1)) noexcept;

    // Decodes output.size() symbols from bit `first_bit` of `packed`, the
    // whole stream as far as it is known: a symbol that needs bits past its
    // end is not decoded, decoding stops there (complete is false), and the
    // result says where. No byte outside `packed` is read, nor any byte that
    // the bit-by-bit scan would not read.
    BoundedUnpackResult UnpackBounded(std::span<const std::uint8_t> packed, std::span<std::uint8_t> output,
                                      std::uint64_t first_bit = 0, OnNoMatch on_no_match = OnNoMatch::kSkip) const noexcept;

    // As UnpackBounded, with a stream that the caller vouches holds every
    // bit that the decoding reaches; returns the bit after the last symbol.
    std::uint64_t Unpack(const std::uint8_t* packed, std::span<std::uint8_t> output,
                         std::uint64_t first_bit = 0) const noexcept;

private:
    struct Code {
        std::uint64_t words[4];  // the code, left-aligned
        unsigned length;         // 1 to 256
        std::uint8_t symbol;
        bool any_first_bit;  // a negative CodeLength: matches at the first bit, whatever it is
    };
    struct Group {
        std::uint16_t first;  // into by_prefix_
        std::uint16_t count;
    };
    enum class Outcome : std::uint8_t { kSymbol, kNoMatch, kEnded };
    struct Step {
        Outcome outcome;
        std::uint8_t symbol;
        unsigned bits;
    };
    static constexpr unsigned kMaxCodeBits = 256;
    static constexpr unsigned kMaxPrimaryBits = 12;
    static constexpr unsigned kMaxMultiBits = 12;
    static constexpr unsigned kMinMultiBits = 9;
    static constexpr unsigned kMaxMultiSymbols = 6;
    static constexpr unsigned kNarrowSymbols = 3;

    BoundedUnpackResult Run(const std::uint8_t* stream, std::uint64_t stream_bytes, std::uint64_t first_bit,
                            std::span<std::uint8_t> output, OnNoMatch on_no_match) const noexcept;
    template <typename Records>
    void CollectCodes(const Records& records) noexcept;
    void Build(std::size_t symbols) noexcept;
    template <bool kClaims>
    void BuildPrimary() noexcept;
    void BuildGroups() noexcept;
    void BuildMulti(unsigned bits) noexcept;
    void BuildMultiSse2(unsigned bits) noexcept;
    void BuildMultiAvx2(unsigned bits) noexcept;
    void BuildMultiRows(unsigned bits) noexcept;
    void BuildNarrow(unsigned bits) noexcept;
    void BuildNarrowSse2(unsigned bits) noexcept;
    void BuildNarrowAvx2(unsigned bits) noexcept;
    void BuildNarrowRows(unsigned bits) noexcept;
    void BuildByteMap() noexcept;
    template <typename W>
    std::size_t RunFixed(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t& pos, std::uint8_t* out,
                         std::size_t count) const noexcept;
    template <typename W>
    std::size_t RunSingle(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t& pos, std::uint8_t* out,
                          std::size_t count) const noexcept;
    // The multi-symbol loop's window, its next byte and its place in the stage.
    template <typename W>
    struct MultiCursor {
        W bits;
        unsigned avail;
        const std::uint8_t* next;
        std::uint8_t* o;
    };
    Step TakeGroupCode(const std::uint8_t* stream, std::uint64_t pos, std::uint64_t readable, std::uint64_t end_bits,
                       unsigned group) const noexcept;
    template <typename W>
    bool TakeLongCode(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits,
                      MultiCursor<W>& cursor) const noexcept;
    std::size_t RunMultiOfSize(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits,
                               std::uint64_t& pos, std::uint8_t* out, std::size_t count) const noexcept;
    template <typename W, unsigned K, bool Narrow>
    std::size_t RunMulti(const std::uint8_t* stream, std::uint64_t readable, std::uint64_t end_bits, std::uint64_t& pos,
                         std::uint8_t* out, std::size_t count) const noexcept;
    std::uint64_t Readable(std::uint64_t stream_bytes, std::uint64_t pos, std::size_t remaining) const noexcept;
    Step DecodeOne(const std::uint8_t* stream, std::uint64_t pos, std::uint64_t readable,
                   std::uint64_t end_bits) const noexcept;
    Step Scan(const std::uint8_t* index, unsigned first, unsigned count, const std::uint8_t* stream, std::uint64_t pos,
              std::uint64_t readable, std::uint64_t end_bits) const noexcept;

    Code codes_[kCodeListSize];
    unsigned code_count_ = 0;
    unsigned min_bits_ = kMaxCodeBits;
    unsigned primary_bits_ = 1;
    std::uint32_t primary_[std::size_t{1} << kMaxPrimaryBits];
    Group groups_[kCodeListSize];
    unsigned group_count_ = 0;
    std::uint8_t by_prefix_[kCodeListSize];
    // The length of every code that can match when they are all one length
    // of at most primary_bits_ bits, else 0: symbols then lie at fixed places.
    unsigned fixed_bits_ = 0;
    // With codes of 8 bits for every byte of the stream, when symbols start
    // on byte boundaries: the symbol of each byte, and whether that is the
    // byte itself (a copy).
    enum class ByteCodes : std::uint8_t { kNone, kMapped, kSame } byte_codes_ = ByteCodes::kNone;
    std::uint8_t byte_map_[256];
    // Entries of up to kMaxMultiSymbols symbols resolved by the next
    // multi_bits_ bits, 8 bytes each, in memory: the symbols in bytes 0 to 5,
    // their count in byte 6 and the bits they take (0: none) in byte 7.
    // multi_bits_ is 0 when the table is not built. A narrow table (half the
    // size, quicker to build) holds up to kNarrowSymbols symbols per entry
    // in 4 bytes: the symbols in bytes 0 to 2, and in byte 3 the bits they
    // take plus 64 times their count (0: none).
    unsigned multi_bits_ = 0;
    bool narrow_ = false;
    union {
        std::uint64_t multi_[std::size_t{1} << kMaxMultiBits];
        std::uint32_t narrow_multi_[std::size_t{1} << kMaxMultiBits];
    };
    // When the multi-symbol table is built, the aligned blocks that the
    // primary table's entries were filled by, in the order filled (shortest
    // code first), which do not overlap: each a code's bits (its first bit
    // for a negative CodeLength, which takes up to two), length and symbol.
    unsigned claim_count_ = 0;
    std::uint32_t claims_[2 * kCodeListSize];
};

// Outputs up to this many symbols first try LeadingOneBitCode, which reads
// only the records up to the first one in use, instead of building tables
// from all of them.
inline constexpr std::size_t kShortOutput = 64;

// The symbols at the start of `output` that the list's first record with a
// CodeLength other than 0 takes, when that record is a code of one bit
// (element 0 or 1) or has a negative CodeLength (any first bit): the
// bit-by-bit scan meets it first at a symbol's first bit, so each symbol
// whose first bit it matches is its Symbol and takes that one bit. Decodes
// while that holds, reading only bits in the first `stream_bytes` bytes, and
// returns how many symbols (and so bits) it took. The table form reads
// record v as entry v and Symbol v.
std::size_t LeadingOneBitCode(SymbolCodeList codes, const std::uint8_t* packed, std::uint64_t stream_bytes,
                              std::span<std::uint8_t> output) noexcept;
std::size_t LeadingOneBitCode(const HuffmanTreeCodeStruct* table, const std::uint8_t* packed,
                              std::uint64_t stream_bytes, std::span<std::uint8_t> output) noexcept;

// What LeadingOneBitCode takes from the list: its first record with a
// CodeLength other than 0, when that is a code of one bit or has a negative
// CodeLength; read once for a list that unpacks many outputs.
struct LeadingCode {
    enum class Kind : std::uint8_t {
        kNone,    // no such record: no symbol is taken this way
        kBit,     // a code of one bit, `bit`
        kAnyBit,  // a negative CodeLength: every symbol's first bit
    } kind = Kind::kNone;
    std::uint8_t bit = 0;
    std::uint8_t symbol = 0;
};
LeadingCode LeadingCodeOf(SymbolCodeList codes) noexcept;
LeadingCode LeadingCodeOf(const HuffmanTreeCodeStruct* table) noexcept;
// LeadingOneBitCode with the list's leading code read beforehand.
std::size_t LeadingOneBitCode(LeadingCode lead, const std::uint8_t* packed, std::uint64_t stream_bytes,
                              std::span<std::uint8_t> output) noexcept;

// The result of decoding the output after `lead` symbols of one bit each,
// as a result for the whole output.
BoundedUnpackResult WithLead(BoundedUnpackResult rest, std::size_t lead) noexcept;

// Decodes output.size() symbols from `packed` and returns the number of bits
// taken. Positions without a match keep their value.
// REQUIRES: `packed` holds every bit that the decoding reaches (at most
// 256 * output.size() bits); no byte beyond the last one reached is read.
std::uint64_t Unpack(SymbolCodeList codes, const std::uint8_t* packed, std::span<std::uint8_t> output) noexcept;

// Unpacker(codes).UnpackBounded(packed, output) with the tables on the stack.
BoundedUnpackResult UnpackBounded(SymbolCodeList codes, std::span<const std::uint8_t> packed,
                                  std::span<std::uint8_t> output) noexcept;

// The unpacker with its six arguments in their fixed order: the code list
// (256 records), an unread value, the packed stream, an unread value, the
// number of symbols to decode (0 or below decodes nothing) and the output.
void Huffman_DecompressString(const HuffmanSymbolCodeStruct* CodeList, std::int32_t,
                              const std::uint8_t* PackedByteString, std::int32_t, std::int32_t SymbolCount,
                              std::uint8_t* Output) noexcept;

}  // namespace tolvarin::huffman

#endif  // TOLVARIN_HUFFMAN_UNPACKER_HPP

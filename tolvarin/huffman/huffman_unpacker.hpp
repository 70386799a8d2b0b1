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
// How it runs: the list is turned, once per call, into a table indexed by
// the next (up to 12) bits, which resolves every code of up to that many
// bits in one look-up, and into groups of the longer codes by their first
// bits, which are compared as packed words, shortest first. The decoder never
// reads a byte of the stream that the bit-by-bit scan would not read: it
// reads ahead only as far as the remaining symbols must take (each takes at
// least as many bits as the shortest code that can match), and beyond that
// only the bytes of bits that it has shown the scan reaches. Nothing is
// allocated; the tables live on the stack for one call.
#ifndef TOLVARIN_HUFFMAN_UNPACKER_HPP
#define TOLVARIN_HUFFMAN_UNPACKER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

namespace tolvarin::huffman {

// One record of the unpacker's code list. Internal: no byte layout is fixed.
struct HuffmanSymbolCodeStruct {
    std::uint8_t Symbol;
    std::int32_t CodeLength;
    std::int8_t CodeArray[256];
};

inline constexpr std::size_t kCodeListSize = 256;
using SymbolCodeList = std::span<const HuffmanSymbolCodeStruct, kCodeListSize>;

// Decodes output.size() symbols from `packed` and returns the number of bits
// taken. Positions without a match keep their value.
// REQUIRES: `packed` holds every bit that the decoding reaches (at most
// 256 * output.size() bits); no byte beyond the last one reached is read.
std::uint64_t Unpack(SymbolCodeList codes, const std::uint8_t* packed, std::span<std::uint8_t> output) noexcept;

struct BoundedUnpackResult {
    std::size_t symbols;  // output positions done, decoded or left after 256 bits without a match
    std::uint64_t bits;   // bits those positions took
    bool complete;        // false: the stream ended inside position `symbols`, which is left as it was
};

// As Unpack, but `packed` is the whole stream: a symbol that needs bits past
// its end is not decoded, decoding stops there, and the result says so. No
// byte outside `packed` is read.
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

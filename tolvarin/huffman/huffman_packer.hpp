// Huffman packer: replaces every byte b of a string by the code in entry b of
// the caller's table and ORs the codes, back to back, into the caller's
// buffer in the bit order of bit_stream.hpp.
//
// A code element e at stream bit p (counted from 0) ORs the low 8 bits of
// e * (0x80 >> (p % 8)) into byte p / 8: for the elements 0 and 1 that is
// "leave the bit" and "set the bit"; other values set the bits that product
// gives. Each element of 20 or more (as a signed 8-bit value) is reported
// through the assertion report once per occurrence, and is then used the same
// way. A CodeLength of 0 or below adds no bits; one above 256 advances the
// stream by CodeLength bits, of which only the 256 stored elements are read
// and the rest count as 0.
//
// How it runs: no pass ahead of packing. An entry is read, and its code
// turned into packed bits, the first time its byte value occurs (a host may
// pass a table that ends after its highest used entry). Codes of up to 56
// bits made of 0 and 1 only are then appended in groups, as many per flush
// of a 64-bit accumulator as the longest of them allows, and the flush stores
// eight bytes into a small private chunk without a branch; the chunk goes
// into the caller's buffer a few KiB at a time. Other codes take the
// element-by-element rule above through the same accumulator, so the output
// is the same as packing element by element.
#ifndef TOLVARIN_HUFFMAN_PACKER_HPP
#define TOLVARIN_HUFFMAN_PACKER_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "tolvarin.h"

namespace tolvarin::huffman {

inline constexpr int kMaxCodeLength = 256;
// Elements at or above this value (as signed 8-bit values) are reported.
inline constexpr int kElementLimit = 20;
inline constexpr const char* kElementCheckText = "HuffmanTreeCodeStructArray[ByteString[Temp1]].CodeArray[Temp2] < 20";

// The number of bits T that packing `input` with `table` gives: the sum of
// the CodeLength of each byte's entry, a value below 1 counting 0. Reads only
// the CodeLength of the entries of byte values that occur in `input`.
std::uint64_t PackedBitCount(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input) noexcept;

// The CodeLength of each of a table's 256 entries, below 1 as 0, and the
// shortest and the longest of them. Read from a whole table, for strings long enough that
// reading every entry once costs less than a step per byte through entries
// 260 bytes apart.
struct CodeLengths {
    std::uint32_t of[256];
    std::uint32_t shortest, longest;
};

// REQUIRES: all 256 entries can be read, and no CodeLength is above
// kMaxCodeLength (as in the C++ interface's tables).
CodeLengths LengthsOf(const HuffmanTreeCodeStruct* table) noexcept;

// As PackedBitCount, from the lengths of the whole table.
std::uint64_t PackedBitCount(const CodeLengths& lengths, std::span<const std::uint8_t> input) noexcept;

// ORs the stream of `input` into `packed` and returns its length in bits.
// Reads only the entries of byte values that occur in `input`, and of each
// only CodeLength and its first min(CodeLength, 256) elements. Reads and
// writes no byte of `packed` at or beyond ceil(T / 8), and neither reads nor
// writes a byte into which no set bit falls.
// REQUIRES: `packed` holds ceil(PackedBitCount(table, input) / 8) bytes.
std::uint64_t PackInto(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                       std::uint8_t* packed) noexcept;

// As PackInto, but stores the stream over the first ceil(T / 8) bytes of
// `packed` whatever they held, as if they had been cleared first; the rest
// of the buffer is not touched.
std::uint64_t PackOver(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                       std::uint8_t* packed) noexcept;

// Memory that the caller lends for a stream held until it is known to fit:
// get(context, bytes) gives at least `bytes` bytes, or an empty span when
// it has none to give. Asked at most once per call, and only by a stream
// that outgrows the packer's own chunk.
struct HeldSpace {
    std::span<std::uint8_t> (*get)(void* context, std::size_t bytes) noexcept = nullptr;
    void* context = nullptr;
};

// As PackOver into the `room` bytes at `packed` when the stream fits them,
// ceil(T / 8) <= room; when it does not, writes no byte of `packed`.
// Returns T either way. The stream is gathered in the packer's own chunk,
// and, if it outgrows that, the chunk is copied on into `room` bytes of
// `space` each time it fills; its length is known at the end, so a string
// whose stream fits is not counted in a pass of its own. Without space (or
// when `space` gives too few bytes), a stream that outgrows the chunk is
// counted.
// REQUIRES: no CodeLength is above kMaxCodeLength (as in the C++
// interface's tables).
std::uint64_t PackOverIfFits(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                             std::uint8_t* packed, std::size_t room, HeldSpace space) noexcept;
// As PackOverIfFits without space.
std::uint64_t PackOverIfFits(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                             std::uint8_t* packed, std::size_t room) noexcept;

}  // namespace tolvarin::huffman

#endif  // TOLVARIN_HUFFMAN_PACKER_HPP

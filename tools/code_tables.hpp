// Code-table helpers beside the library, shared by the tool, the benchmarks
// and the fuzzers: deriving prefix-free codes from byte frequencies (optimal
// Huffman code lengths, optionally limited, turned into canonical codes) and
// reading and writing code table files.
//
// Code lengths: plain Huffman merging gives the optimal lengths; with a limit,
// package-merge gives the lengths that are optimal among those within it.
// Canonical codes then number the codes in order of length, and within a
// length in order of byte value, as consecutive binary numbers, so a table is
// fixed by its lengths alone.
//
// Table files come in two forms:
//   text    one line per coded byte value: two hex digits, white space, the
//           code as 0 and 1 characters; blank lines and lines starting with
//           '#' are ignored;
//   binary  256 entries of 260 bytes, the layout of HuffmanTreeCodeStruct
//           (CodeLength, signed 32-bit little-endian, then 256 elements).
// Readers refuse what a round trip could not survive: malformed lines or
// entries, a byte value given twice, and codes of which one is a prefix of
// another.
#ifndef TOLVARIN_TOOLS_CODE_TABLES_HPP
#define TOLVARIN_TOOLS_CODE_TABLES_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvarin.hpp"

namespace tolvarin::tools {

// How the tool writes a byte value in messages and reports: "0x0A".
std::string HexByte(unsigned value);

using Frequencies = std::array<std::uint64_t, 256>;
// Code length of every byte value, 0 for no code.
using CodeLengths = std::array<unsigned, 256>;

Frequencies CountFrequencies(std::span<const std::uint8_t> data) noexcept;

// Sum of frequency times length: the number of bits the data packs into.
std::uint64_t TotalBits(const Frequencies& frequencies, const CodeLengths& lengths) noexcept;

// Optimal code lengths for the byte values that occur (frequency above 0);
// a lone value gets length 1, since a code needs at least one bit.
CodeLengths HuffmanLengths(const Frequencies& frequencies);

// The smallest limit that can give every occurring value a code.
unsigned MinimumLimit(const Frequencies& frequencies) noexcept;

// Optimal code lengths of at most `max_length` bits (1 to 256), by
// package-merge. Throws std::invalid_argument when more values occur than
// 2^max_length codes can tell apart.
CodeLengths LimitedLengths(const Frequencies& frequencies, unsigned max_length);

// Canonical prefix-free codes for `lengths` (each 0 to 256). Throws
// std::invalid_argument when the lengths leave no room for prefix-free codes
// (their Kraft sum is above 1).
HuffmanCodeTable CanonicalCodes(const CodeLengths& lengths);

// Two byte values, the code of the first a prefix of (or equal to) the code
// of the second; nullopt when the table is prefix-free.
std::optional<std::pair<std::uint8_t, std::uint8_t>> FindPrefixPair(const HuffmanCodeTable& table);

// A table file that cannot be read: the message names the file and the line
// or entry, e.g. "codes.txt:3: code may hold only 0 and 1".
class TableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TableFormat { kText, kBinary };

inline constexpr std::size_t kBinaryTableSize = kHuffmanTableEntries * sizeof(HuffmanTreeCodeStruct);

// Reads a table file's contents; `name` is used in messages only.
HuffmanCodeTable ParseTable(std::span<const std::uint8_t> contents, TableFormat format, const std::string& name);
std::vector<std::uint8_t> FormatTable(const HuffmanCodeTable& table, TableFormat format);

HuffmanCodeTable ParseTextTable(std::string_view text, const std::string& name);
std::string FormatTextTable(const HuffmanCodeTable& table);
HuffmanCodeTable ParseBinaryTable(std::span<const std::uint8_t> contents, const std::string& name);
std::vector<std::uint8_t> FormatBinaryTable(const HuffmanCodeTable& table);

}  // namespace tolvarin::tools

#endif  // TOLVARIN_TOOLS_CODE_TABLES_HPP

// The literal versions (tests/oracle/) as the fuzz targets call them: out of
// line, from fuzz/literal.cpp, which the build compiles without the fuzzing
// engine's coverage hooks. The slow literal loops then neither dominate the
// time of a run (the hooks made them many times slower) nor steer the engine
// towards their own branches instead of the library's. AddressSanitizer
// still checks them.
#ifndef TOLVARIN_FUZZ_LITERAL_HPP
#define TOLVARIN_FUZZ_LITERAL_HPP

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "huffman/huffman_unpacker.hpp"
#include "oracle/huffman_oracle.hpp"
#include "oracle/rle_validator_oracle.hpp"
#include "rle/rle_validator.hpp"
#include "tolvarin.h"

namespace literal {

std::vector<std::uint8_t> RleCompress(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> RleDecompress(const std::vector<std::uint8_t>& string);
std::optional<std::pair<tolvarin::rle::FaultKind, std::uint64_t>> RleFirstFault(
    const std::vector<std::uint8_t>& string);
oracle::RleTokens RleReadTokens(const std::vector<std::uint8_t>& string);
int HuffmanCompress(const HuffmanTreeCodeStruct* table, std::int32_t length, const std::uint8_t* data,
                    std::uint8_t* packed);
oracle::DecodeTrace HuffmanDecompress(const tolvarin::huffman::HuffmanSymbolCodeStruct* list,
                                      const std::uint8_t* packed, std::int32_t count, std::uint8_t* out);

}  // namespace literal

#endif  // TOLVARIN_FUZZ_LITERAL_HPP

/*
 * Forwards each call with its arguments unchanged to the oracle function of the same name, keeping
 * no state and checking nothing itself.
 */
#include "literal.hpp"

#include "oracle/huffman_oracle.hpp"
#include "oracle/rle_oracle.hpp"
#include "oracle/rle_validator_oracle.hpp"

namespace literal {

std::vector<std::uint8_t> RleCompress(const std::vector<std::uint8_t>& data) { return oracle::RleCompress(data); }

std::vector<std::uint8_t> RleDecompress(const std::vector<std::uint8_t>& string) {
    return oracle::RleDecompress(string);
}

std::optional<std::pair<tolvarin::rle::FaultKind, std::uint64_t>> RleFirstFault(
    const std::vector<std::uint8_t>& string) {
    return oracle::RleFirstFault(string);
}

oracle::RleTokens RleReadTokens(const std::vector<std::uint8_t>& string) { return oracle::RleReadTokens(string); }

// Old contents of `packed` matter, since bits are ORed in; the pack target compares the returned
// count with the fast packer's failed checks.
int HuffmanCompress(const HuffmanTreeCodeStruct* table, std::int32_t length, const std::uint8_t* data,
                    std::uint8_t* packed) {
    return oracle::HuffmanCompress(table, length, data, packed);
}

// `packed` comes without a length, so it must cover all the scan can reach: the unpack target
// supplies at least 32 * count + 1 bytes, 97 for count 3.
oracle::DecodeTrace HuffmanDecompress(const tolvarin::huffman::HuffmanSymbolCodeStruct* list,
                                      const std::uint8_t* packed, std::int32_t count, std::uint8_t* out) {
    return oracle::HuffmanDecompress(list, packed, count, out);
}

}  // namespace literal

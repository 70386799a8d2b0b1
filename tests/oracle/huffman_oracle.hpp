// Slow, literal versions of the Huffman packer and unpacker, a bit at a time,
// with the interface's own names for their variables; the fast code is
// checked against them. Slow on purpose: keep it obvious, not clever.
#ifndef TOLVARIN_TESTS_HUFFMAN_ORACLE_HPP
#define TOLVARIN_TESTS_HUFFMAN_ORACLE_HPP

#include <algorithm>
#include <cstdint>
#include <vector>

#include "huffman/huffman_unpacker.hpp"
#include "tolvarin.h"

namespace oracle {

// Packs element by element and returns the number of failed element checks.
// The bit counter is 64-bit, and positions of a CodeLength above 256 past the
// stored elements take their bit as a 0 element, reading nothing.
inline int HuffmanCompress(const HuffmanTreeCodeStruct* HuffmanTreeCodeStructArray, std::int32_t ByteStringLength,
                           const std::uint8_t* ByteString, std::uint8_t* PackedByteString) {
    int failed_checks = 0;
    std::int64_t n = 0;  // the bits of the stream so far
    for (std::int32_t Temp1 = 0; Temp1 < ByteStringLength; ++Temp1) {
        const HuffmanTreeCodeStruct& entry = HuffmanTreeCodeStructArray[ByteString[Temp1]];
        for (std::int32_t Temp2 = 0; Temp2 < entry.CodeLength; ++Temp2) {
            n += 1;
            if (Temp2 >= 256) continue;
            const int e = entry.CodeArray[Temp2];
            if (!(e < 20)) ++failed_checks;
            if (e == 0) continue;  // a 0 bit: nothing to OR in
            // Bit n lies in byte (n - 1) / 8, most significant bit first.
            const std::int64_t i = (n - 1) / 8;
            const int m = 0x80 >> ((n - 1) % 8);
            PackedByteString[i] |= static_cast<std::uint8_t>(e * m);
        }
    }
    return failed_checks;
}

struct DecodeTrace {
    std::vector<std::uint64_t> bits_after;  // bit counter after each output position
    std::vector<bool> matched;              // whether a record matched at each output position
    std::int64_t last_byte_read = -1;
};

// Decodes by collecting bits and scanning all 256 records after each one.
inline DecodeTrace HuffmanDecompress(const tolvarin::huffman::HuffmanSymbolCodeStruct* CodeList,
                                     const std::uint8_t* PackedByteString, std::int32_t SymbolCount,
                                     std::uint8_t* Output) {
    DecodeTrace trace;
    std::uint64_t BitCounter = 0;
    std::int8_t CollectedBits[256] = {};
    for (std::int32_t i = 0; i < SymbolCount; ++i) {
        bool matched = false;
        // One more bit per try, up to 256; after each, the first record (in
        // table order) whose code equals the bits collected is the symbol.
        for (int k = 0; k < 256 && !matched; ++k) {
            BitCounter += 1;
            const std::uint64_t n = BitCounter;
            const std::int64_t byte_index = static_cast<std::int64_t>((n - 1) / 8);
            trace.last_byte_read = std::max(trace.last_byte_read, byte_index);
            const int mask = 0x80 >> ((n - 1) % 8);
            CollectedBits[k] = (PackedByteString[byte_index] & mask) != 0 ? 1 : 0;
            for (int r = 0; r < 256; ++r) {
                const auto& record = CodeList[r];
                if (record.CodeLength == 0) continue;
                if (record.CodeLength > k + 1) continue;
                bool equal = true;
                for (int j = 0; j < record.CodeLength; ++j) {
                    if (record.CodeArray[j] != CollectedBits[j]) {
                        equal = false;
                        break;
                    }
                }
                if (equal) {
                    Output[i] = record.Symbol;
                    matched = true;
                    break;
                }
            }
        }
        // Without a match the counter stays where the 256 tries ended.
        trace.bits_after.push_back(BitCounter);
        trace.matched.push_back(matched);
    }
    return trace;
}

}  // namespace oracle

#endif  // TOLVARIN_TESTS_HUFFMAN_ORACLE_HPP

#include "huffman_packer.hpp"

#include <algorithm>

#include "bit_stream.hpp"
#include "platform.hpp"

namespace tolvarin::huffman {
namespace {

// The path from the project's root: the build maps the source folder away.
constexpr const char* kSourceFile = __FILE__;

// A code of up to 64 bits made of 0 and 1 only, the usual case, is appended
// in one step; kOtherCode marks the rest, which PreparedCode describes.
constexpr std::uint8_t kOtherCode = 0xFF;

struct PreparedCode {
    std::uint64_t words[4];       // the first head_bits bits, left-aligned (binary codes)
    unsigned head_bits;           // min(CodeLength, 256)
    std::uint64_t tail_bits;      // CodeLength - 256 when above 256: 0 bits, no elements
    const std::int8_t* elements;  // set when an element is not 0 or 1: pack element by element
};

struct PreparedTable {
    std::uint64_t short_code[256];
    std::uint8_t short_bits[256];  // 0 to 64, or kOtherCode
    PreparedCode other[256];
};

// Marks the byte values that occur; only their entries may be read.
void FindUsedValues(std::span<const std::uint8_t> input, bool (&used)[256]) noexcept {
    std::fill(std::begin(used), std::end(used), false);
    for (const std::uint8_t b : input) used[b] = true;
}

void Prepare(const HuffmanTreeCodeStruct& entry, std::uint8_t value, PreparedTable& table) noexcept {
    const std::int32_t length = entry.CodeLength;
    if (length <= 0) {
        table.short_code[value] = 0;
        table.short_bits[value] = 0;
        return;
    }
    PreparedCode& code = table.other[value];
    code = PreparedCode{};
    code.head_bits = static_cast<unsigned>(std::min(length, kMaxCodeLength));
    code.tail_bits = static_cast<std::uint64_t>(length) - code.head_bits;
    const bool binary = PackElements(entry.CodeArray, code.head_bits, code.words);
    if (!binary) code.elements = entry.CodeArray;
    if (binary && code.tail_bits == 0 && code.head_bits <= 64) {
        table.short_code[value] = code.words[0];
        table.short_bits[value] = static_cast<std::uint8_t>(code.head_bits);
    } else {
        table.short_bits[value] = kOtherCode;
    }
}

// Element by element: each element e is checked, then ORs the low 8 bits of
// e times the mask of its bit into the byte of that bit.
void AppendElements(BitWriter& writer, const std::int8_t* elements, unsigned count) noexcept {
    for (unsigned j = 0; j < count; ++j) {
        const int e = elements[j];
        if (e >= kElementLimit) platform::ReportAssertion(kElementCheckText, kSourceFile, __LINE__);
        writer.OrIntoCurrentByteAndAdvance(static_cast<std::uint8_t>(e * writer.CurrentMask()));
    }
}

void AppendOther(BitWriter& writer, const PreparedCode& code) noexcept {
    if (code.elements != nullptr) {
        AppendElements(writer, code.elements, code.head_bits);
    } else {
        for (unsigned j = 0; j < code.head_bits; j += 64)
            writer.Append(code.words[j / 64], std::min(64u, code.head_bits - j));
    }
    writer.Skip(code.tail_bits);
}

}  // namespace

std::uint64_t PackedBitCount(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input) noexcept {
    std::uint64_t counts[256] = {};
    for (const std::uint8_t b : input) ++counts[b];
    std::uint64_t bits = 0;
    for (unsigned v = 0; v < 256; ++v) {
        if (counts[v] != 0 && table[v].CodeLength > 0)
            bits += counts[v] * static_cast<std::uint64_t>(table[v].CodeLength);
    }
    return bits;
}

std::uint64_t PackInto(const HuffmanTreeCodeStruct* table, std::span<const std::uint8_t> input,
                       std::uint8_t* packed) noexcept {
    if (input.empty()) return 0;
    bool used[256];
    FindUsedValues(input, used);
    PreparedTable prepared;
    for (unsigned v = 0; v < 256; ++v) {
        if (used[v]) Prepare(table[v], static_cast<std::uint8_t>(v), prepared);
    }
    BitWriter writer(packed);
    for (const std::uint8_t b : input) {
        const unsigned bits = prepared.short_bits[b];
        if (bits != kOtherCode) {
            writer.Append(prepared.short_code[b], bits);
        } else {
            AppendOther(writer, prepared.other[b]);
        }
    }
    writer.Finish();
    return writer.BitCount();
}

}  // namespace tolvarin::huffman

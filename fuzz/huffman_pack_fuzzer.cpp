// Packing with arbitrary code tables: the fast packer must OR exactly the
// bytes that the literal packer ORs, into a buffer of exactly ceil(T / 8)
// bytes with arbitrary old contents, and report the same failed checks; both
// counts of T must agree.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "huffman/huffman_packer.hpp"
#include "literal.hpp"
#include "platform.hpp"

namespace {
int g_reports = 0;
void CountReport(const char*, const char*, int) { ++g_reports; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::vector<HuffmanTreeCodeStruct> table(256);
    for (auto& entry : table) entry.CodeLength = 0;
    // A few coded values; each code's elements mostly 0 and 1, sometimes not.
    const unsigned coded = 1 + in.Below(8);
    for (unsigned c = 0; c < coded; ++c) {
        HuffmanTreeCodeStruct& entry = table[in.Byte()];
        const std::uint8_t kind = in.Byte();
        entry.CodeLength = static_cast<std::int32_t>(kind % 64 == 0 ? in.Below(300) : in.Below(70)) - (kind == 1 ? 5 : 0);
        for (int j = 0; j < 256; ++j) {
            const std::uint8_t r = in.Byte();
            entry.CodeArray[j] = static_cast<std::int8_t>(kind & 0x80 && r < 16 ? r * 17 : r & 1);
        }
    }
    const std::vector<std::uint8_t> input = in.Bytes(in.Below(2000));
    const std::uint64_t bits = tolvarin::huffman::PackedBitCount(table.data(), input);
    const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);

    std::vector<std::uint8_t> expected(bytes), actual(bytes);
    for (std::size_t i = 0; i < bytes; ++i) expected[i] = actual[i] = i % 7 == 0 ? static_cast<std::uint8_t>(i) : 0;
    const int expected_reports = literal::HuffmanCompress(table.data(), static_cast<std::int32_t>(input.size()),
                                                         input.data(), expected.data());
    g_reports = 0;
    const auto previous = tolvarin::platform::SetAssertionHandler(&CountReport);
    const std::uint64_t packed_bits = tolvarin::huffman::PackInto(table.data(), input, actual.data());
    tolvarin::platform::SetAssertionHandler(previous);
    fuzz::FuzzSizes sizes;
    sizes.Note("input", input.size());
    sizes.Note("bits", bits);
    sizes.Note("packed_bits", packed_bits);
    FUZZ_CHECK(packed_bits == bits);
    FUZZ_CHECK(actual == expected);
    FUZZ_CHECK(g_reports == expected_reports);
    // The count through the whole table's lengths, where they are lengths
    // the C++ interface's tables can hold.
    bool within = true;
    for (const auto& entry : table) within = within && entry.CodeLength <= tolvarin::huffman::kMaxCodeLength;
    if (within) FUZZ_CHECK(tolvarin::huffman::PackedBitCount(tolvarin::huffman::LengthsOf(table.data()), input) == bits);
    return 0;
}

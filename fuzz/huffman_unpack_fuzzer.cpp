// Unpacking with arbitrary code lists: the fast unpacker must write what the
// literal scan writes, take as many bits, and read no byte past the last one
// that the scan reads (the stream handed to it ends right there). The bounded
// form, given that same stream, must agree up to where it stops.
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "huffman/huffman_unpacker.hpp"
#include "literal.hpp"

using tolvarin::huffman::HuffmanSymbolCodeStruct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    std::vector<HuffmanSymbolCodeStruct> list(256);
    for (auto& record : list) record = HuffmanSymbolCodeStruct{0, 0, {}};
    // Records at random places in the list, with short codes (so that
    // matches happen), odd lengths and odd elements now and then.
    const unsigned records = 1 + in.Below(12);
    for (unsigned r = 0; r < records; ++r) {
        HuffmanSymbolCodeStruct& record = list[in.Byte()];
        record.Symbol = in.Byte();
        const std::uint8_t kind = in.Byte();
        record.CodeLength = kind < 8 ? static_cast<std::int32_t>(in.Below(600)) - 300 : 1 + in.Below(kind < 40 ? 24 : 6);
        const std::uint32_t pattern = static_cast<std::uint32_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte();
        for (int j = 0; j < 256; ++j) record.CodeArray[j] = static_cast<std::int8_t>((pattern >> (j % 24)) & 1);
        if (kind == 255) record.CodeArray[in.Below(4)] = 2;
    }
    const std::int32_t count = static_cast<std::int32_t>(in.Below(24));
    std::vector<std::uint8_t> stream = in.Rest();
    stream.resize(32 * static_cast<std::size_t>(count) + 1, 0);  // all that the scan can reach

    std::vector<std::uint8_t> expected(count, 0xA5), actual(count, 0xA5), bounded(count, 0xA5);
    const oracle::DecodeTrace trace = literal::HuffmanDecompress(list.data(), stream.data(), count, expected.data());
    const std::vector<std::uint8_t> exact(stream.begin(), stream.begin() + (trace.last_byte_read + 1));
    const std::uint64_t bits = tolvarin::huffman::Unpack(tolvarin::huffman::SymbolCodeList(list.data(), 256),
                                                         exact.data(), actual);
    fuzz::FuzzSizes sizes;
    sizes.Note("count", static_cast<std::uint64_t>(count));
    sizes.Note("stream", exact.size());
    sizes.Note("bits", bits);
    FUZZ_CHECK(actual == expected);
    FUZZ_CHECK(bits == (count == 0 ? 0 : trace.bits_after.back()));

    const auto result =
        tolvarin::huffman::UnpackBounded(tolvarin::huffman::SymbolCodeList(list.data(), 256), exact, bounded);
    FUZZ_CHECK(result.complete);
    FUZZ_CHECK(result.symbols == static_cast<std::size_t>(count));
    FUZZ_CHECK(bounded == expected);
    return 0;
}

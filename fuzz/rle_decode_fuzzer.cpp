// Decoding arbitrary strings: never out of bounds (ASan checks the exact-size
// buffers), and the same bytes as the literal decoder. The DecodedLength in
// the header is capped to keep each run small; the rest is taken as it comes.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "literal.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < tolvarin::rle::kHeaderSize) return 0;
    std::vector<std::uint8_t> string(data, data + size);
    const auto header = tolvarin::rle::ReadHeader(string);
    const std::uint32_t capped = static_cast<std::uint32_t>(header->decoded_length) % (1u << 16);
    string[0] = static_cast<std::uint8_t>(capped);
    string[1] = static_cast<std::uint8_t>(capped >> 8);
    string[2] = string[3] = 0;

    fuzz::FuzzSizes sizes;
    sizes.Note("string", size);
    sizes.Note("decoded_length", capped);
    std::vector<std::uint8_t> out(capped);
    const std::size_t written = tolvarin::rle::DecodeInto(string, out);
    sizes.Note("written", written);
    FUZZ_CHECK(written <= out.size());
    FUZZ_CHECK(out == literal::RleDecompress(string));
    return 0;
}

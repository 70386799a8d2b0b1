// Uses the installed C++ interface beside the C one and checks they agree.
#include <tolvarin.h>

#include <cstdio>
#include <tolvarin.hpp>
#include <vector>

// Returns 1 at the first disagreement, so whatever runs the program sees the failure in its exit
// status. Run-length coding is checked first, then Huffman.
int main() {
    const std::vector<std::uint8_t> data(1000, 0x41);
    const std::vector<std::uint8_t> string = tolvarin::RleCompress(data);

    // The C interface works in two steps: this call returns the length, which sizes the buffer,
    // and the next call fetches the bytes. The order cannot be swapped.
    std::vector<std::uint8_t> from_c(static_cast<std::size_t>(
        RLE_CompressString(static_cast<std::int32_t>(data.size()), data.data())));
    GetCompressionByteString(0, from_c.data());
    if (from_c != string || tolvarin::RleDecompressStrict(string) != data) {
        std::fprintf(stderr, "cpp_consumer: run-length round trip failed\n");
        return 1;
    }
    try {
        // Without its last two bytes the string no longer yields all 1000 bytes, so the strict
        // decoder must throw; getting past this call is the failure.
        tolvarin::RleDecompressStrict(std::vector<std::uint8_t>(string.begin(), string.end() - 2));
        std::fprintf(stderr, "cpp_consumer: a truncated string was accepted\n");
        return 1;
    } catch (const tolvarin::RleError& e) {
        std::printf("cpp_consumer: %zu bytes -> %zu bytes; truncated: %s\n", data.size(), string.size(), e.what());
    }

    // Huffman: the C++ packer and the exported one give the same stream.
    tolvarin::HuffmanCodeTable table;
    table.SetCode(0x41, std::vector<std::uint8_t>{0, 1});
    table.SetCode(0x42, std::vector<std::uint8_t>{1, 1, 0});
    table.SetCode(0x43, std::vector<std::uint8_t>{1, 1, 1});
    const std::vector<std::uint8_t> text{0x41, 0x42, 0x41, 0x43};
    const std::vector<std::uint8_t> packed = tolvarin::HuffmanPack(table, text);
    // The C call receives no buffer size, so the C++ result sets it.
    std::vector<std::uint8_t> packed_by_c(packed.size(), 0);
    Huffman_CompressString(table.Entries().data(), 4, text.data(), 0, packed_by_c.data());
    // The codes 01 110 01 111 join to 01110011 11, padded with zeros to 73 C0. Unpacking takes the
    // symbol count so that it stops before the padding.
    if (packed != std::vector<std::uint8_t>{0x73, 0xC0} || packed_by_c != packed ||
        tolvarin::HuffmanUnpack(table, packed, text.size()) != text) {
        std::fprintf(stderr, "cpp_consumer: Huffman round trip failed\n");
        return 1;
    }
    std::printf("cpp_consumer: Huffman 4 symbols -> %zu bytes\n", packed.size());
    return 0;
}

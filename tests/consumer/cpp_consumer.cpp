// Uses the installed C++ interface beside the C one and checks they agree.
#include <tolvarin.h>

#include <cstdio>
#include <tolvarin.hpp>
#include <vector>

int main() {
    const std::vector<std::uint8_t> data(1000, 0x41);
    const std::vector<std::uint8_t> string = tolvarin::RleCompress(data);

    std::vector<std::uint8_t> from_c(static_cast<std::size_t>(
        RLE_CompressString(static_cast<std::int32_t>(data.size()), data.data())));
    GetCompressionByteString(0, from_c.data());
    if (from_c != string || tolvarin::RleDecompressStrict(string) != data) {
        std::fprintf(stderr, "cpp_consumer: run-length round trip failed\n");
        return 1;
    }
    try {
        tolvarin::RleDecompressStrict(std::vector<std::uint8_t>(string.begin(), string.end() - 2));
        std::fprintf(stderr, "cpp_consumer: a truncated string was accepted\n");
        return 1;
    } catch (const tolvarin::RleError& e) {
        std::printf("cpp_consumer: %zu bytes -> %zu bytes; truncated: %s\n", data.size(), string.size(), e.what());
    }
    return 0;
}

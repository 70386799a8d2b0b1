// Small helpers shared by the tests: byte strings from hex text, pieces of
// data to concatenate, and the C exports wrapped into vectors.
#ifndef TOLVARIN_TESTS_TEST_UTIL_HPP
#define TOLVARIN_TESTS_TEST_UTIL_HPP

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvarin.h"

namespace test {

using Bytes = std::vector<std::uint8_t>;

// "05 00 00 00 00 41" -> {0x05, 0x00, ...}; white space separates items, and
// besides single bytes "41*300" is 300 bytes 41 and "02-FF" the values 02
// to FF rising (the byte notation of worked_examples.inc).
inline Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        std::size_t end = 0;
        const unsigned long first = std::stoul(token, &end, 16);
        unsigned long last = first;
        std::size_t count = 1;
        if (end < token.size() && token[end] == '*') {
            count = std::stoul(token.substr(end + 1));
        } else if (end < token.size() && token[end] == '-') {
            last = std::stoul(token.substr(end + 1), nullptr, 16);
        } else if (end != token.size()) {
            throw std::invalid_argument("byte notation: " + token);
        }
        for (unsigned long v = first; v <= last; ++v) out.insert(out.end(), count, static_cast<std::uint8_t>(v));
    }
    return out;
}

inline Bytes Repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The values lo to hi, rising, both included.
inline Bytes Rising(unsigned lo, unsigned hi) {
    Bytes out;
    for (unsigned v = lo; v <= hi; ++v) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Header(std::uint32_t decoded_length, std::uint8_t escape_byte) {
    return {static_cast<std::uint8_t>(decoded_length), static_cast<std::uint8_t>(decoded_length >> 8),
            static_cast<std::uint8_t>(decoded_length >> 16), static_cast<std::uint8_t>(decoded_length >> 24),
            escape_byte};
}

inline std::string ToHex(const Bytes& bytes, std::size_t limit = 64) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (i != 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    if (bytes.size() > limit) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// The one comparison of byte strings: on a difference it prints both in
// hex around the first differing offset, with both sizes.
inline ::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
    const std::size_t common = std::min(actual.size(), expected.size());
    std::size_t at = 0;
    while (at < common && actual[at] == expected[at]) ++at;
    if (at == common && actual.size() == expected.size()) return ::testing::AssertionSuccess();
    const std::size_t from = at > 16 ? at - 16 : 0;
    const auto window = [&](const Bytes& b) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())),
                     b.begin() + static_cast<std::ptrdiff_t>(std::min(from + 48, b.size())));
    };
    return ::testing::AssertionFailure() << "byte strings differ at offset " << at << " (sizes " << actual.size()
                                         << " and " << expected.size() << "); from offset " << from
                                         << "\n  actual:   " << ToHex(window(actual), 48)
                                         << "\n  expected: " << ToHex(window(expected), 48);
}

// The one check of "throws this error with this message": runs `call`,
// expects an exception of type Error whose what() is `message` (any message
// when it is null), and hands the exception back for further checks
// (nothing when none was thrown).
template <typename Error, typename Call>
std::optional<Error> ExpectError(Call&& call, const char* message = nullptr) {
    try {
        call();
    } catch (const Error& e) {
        if (message != nullptr) {
            EXPECT_STREQ(e.what(), message);
        }
        return e;
    }
    ADD_FAILURE() << "no error; expected \"" << (message != nullptr ? message : "any message") << "\"";
    return std::nullopt;
}

// Copies out what the last run-length operation left, `length` bytes.
inline Bytes FetchResult(std::int32_t length) {
    Bytes out(static_cast<std::size_t>(length > 0 ? length : 0));
    GetCompressionByteString(0, out.data());
    return out;
}

inline Bytes CompressThroughExports(const Bytes& data) {
    return FetchResult(RLE_CompressString(static_cast<std::int32_t>(data.size()), data.data()));
}

inline Bytes DecompressThroughExports(const Bytes& string) {
    return FetchResult(RLE_DecompressString(static_cast<std::int32_t>(string.size()), string.data()));
}

// Random data made of runs: lengths drawn so that singles, short runs and
// runs across block boundaries all occur, from an alphabet of `alphabet`
// values starting at `base`.
inline Bytes RandomRuns(std::mt19937& rng, std::size_t size, unsigned alphabet, unsigned base = 0,
                        unsigned max_run = 600) {
    Bytes out;
    std::uniform_int_distribution<unsigned> value(0, alphabet - 1);
    std::uniform_int_distribution<unsigned> kind(0, 9);
    std::uniform_int_distribution<unsigned> long_run(1, max_run);
    while (out.size() < size) {
        const std::uint8_t v = static_cast<std::uint8_t>(base + value(rng));
        const unsigned k = kind(rng);
        const std::size_t m = k < 6 ? 1 : k < 8 ? 2 + k % 3 : long_run(rng);
        out.insert(out.end(), std::min(m, size - out.size()), v);
    }
    return out;
}

}  // namespace test

#endif  // TOLVARIN_TESTS_TEST_UTIL_HPP

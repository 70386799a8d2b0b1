// Literal, byte-at-a-time transcriptions of the run-length encoder and
// decoder, step by step with their own variable names, against which the
// fast code is checked. Slow on purpose: keep it obvious, not clever.
#ifndef TOLVARIN_TESTS_RLE_ORACLE_HPP
#define TOLVARIN_TESTS_RLE_ORACLE_HPP

#include <cmath>
#include <cstdint>
#include <vector>

namespace oracle {

inline std::uint8_t SubstituteValue(std::uint8_t b) { return b == 0x00 ? 0xFF : 0x00; }

inline std::vector<std::uint8_t> RleCompress(const std::vector<std::uint8_t>& S) {
    const std::int32_t n = static_cast<std::int32_t>(S.size());
    // 1. Count.
    std::int32_t FrequencyArray[256] = {};
    for (std::int32_t i = 0; i < n; ++i) FrequencyArray[S[i]] += 1;
    // 2. Least frequency.
    std::int32_t LeastFrequency = 16777216;
    for (int v = 0; v < 256; ++v)
        if (FrequencyArray[v] < LeastFrequency) LeastFrequency = FrequencyArray[v];
    // 3. Escape value.
    std::uint8_t EscapeByte = 0;
    for (int v = 0; v < 256; ++v) {
        if (FrequencyArray[v] == LeastFrequency) {
            EscapeByte = static_cast<std::uint8_t>(v);
            break;
        }
    }
    // 4. Size.
    std::vector<std::uint8_t> CompressionByteString(static_cast<std::size_t>(n) + LeastFrequency + 5);
    // 5. Start.
    std::int32_t CompressionByteStringLength = 5;
    auto write = [&](std::uint8_t b) { CompressionByteString.at(CompressionByteStringLength++) = b; };
    std::int32_t RepeatCount = 0;
    std::uint8_t PreviousByte = 0;
    if (n != 0) PreviousByte = SubstituteValue(S[0]);
    // 6. Scan.
    for (std::int32_t i = 0; i < n; ++i) {
        if (S[i] == PreviousByte) {
            RepeatCount += 1;
        } else {
            const std::int32_t R = RepeatCount;
            if (R == 1) {
                write(S[i - 1]);
            } else if (R == 2) {
                write(S[i - 2]);
                write(S[i - 1]);
            } else if (R >= 3) {
                write(EscapeByte);
                const double quotient = static_cast<double>(R) / 254.0;
                double truncated = std::trunc(quotient);
                std::int32_t BlockCount = static_cast<std::int32_t>(truncated);
                if (truncated != quotient) BlockCount += 1;
                for (std::int32_t k = 0; k < BlockCount - 1; ++k) write(0xFE);
                write(static_cast<std::uint8_t>(R - (BlockCount - 1) * 254 - 1));
            }
            RepeatCount = 0;
            if (S[i] == EscapeByte) {
                write(EscapeByte);
                write(0xFF);
            } else {
                write(S[i]);
            }
        }
        PreviousByte = S[i];
        if (i == n - 2) PreviousByte = SubstituteValue(S[i + 1]);
        if (PreviousByte == EscapeByte && i < n - 1) PreviousByte = SubstituteValue(S[i + 1]);
    }
    // 7. Header.
    const auto raw = static_cast<std::uint32_t>(n);
    CompressionByteString[0] = static_cast<std::uint8_t>(raw);
    CompressionByteString[1] = static_cast<std::uint8_t>(raw >> 8);
    CompressionByteString[2] = static_cast<std::uint8_t>(raw >> 16);
    CompressionByteString[3] = static_cast<std::uint8_t>(raw >> 24);
    CompressionByteString[4] = EscapeByte;
    // 8. Return the written length.
    CompressionByteString.resize(CompressionByteStringLength);
    return CompressionByteString;
}

// Decodes as the decoder's steps say, with two stops added where a malformed
// string would take the steps out of bounds: at the end of the string (also
// inside an escape sequence) and when DecodedLength bytes are written.
// Bytes that the body does not provide stay 0. The caller checks the header.
inline std::vector<std::uint8_t> RleDecompress(const std::vector<std::uint8_t>& ByteString) {
    const std::size_t ByteStringLength = ByteString.size();
    const std::int32_t DecodedLength = static_cast<std::int32_t>(
        std::uint32_t{ByteString[0]} | std::uint32_t{ByteString[1]} << 8 | std::uint32_t{ByteString[2]} << 16 |
        std::uint32_t{ByteString[3]} << 24);
    const std::uint8_t EscapeByte = ByteString[4];
    std::vector<std::uint8_t> CompressionByteString(static_cast<std::size_t>(DecodedLength));
    std::size_t output = 0;
    auto write = [&](std::uint8_t b) {
        if (output < CompressionByteString.size()) CompressionByteString[output++] = b;
    };
    std::size_t scan = 5;
    while (scan < ByteStringLength && output < CompressionByteString.size()) {
        const std::uint8_t b = ByteString[scan];
        if (b != EscapeByte) {
            write(b);
            scan += 1;
            continue;
        }
        const std::uint8_t repeated = ByteString[scan - 1];
        std::size_t lookahead = scan + 1;
        for (;;) {
            if (lookahead >= ByteStringLength) break;
            const std::uint8_t v = ByteString[lookahead];
            if (v == 0xFE) {
                for (int k = 0; k < 254; ++k) write(repeated);
                lookahead += 1;
                continue;
            }
            if (v == 0xFF) {
                write(EscapeByte);
            } else {
                for (int k = 0; k < v + 1; ++k) write(repeated);
            }
            break;
        }
        scan = lookahead + 1;
    }
    return CompressionByteString;
}

}  // namespace oracle

#endif  // TOLVARIN_TESTS_RLE_ORACLE_HPP

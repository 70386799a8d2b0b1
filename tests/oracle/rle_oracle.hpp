// Slow, literal versions of the run-length encoder and decoder, a byte at a
// time, with the format's own names for their variables; the fast code is
// checked against them. Slow on purpose: keep it obvious, not clever.
#ifndef TOLVARIN_TESTS_RLE_ORACLE_HPP
#define TOLVARIN_TESTS_RLE_ORACLE_HPP

#include <cmath>
#include <cstdint>
#include <vector>

namespace oracle {

inline std::uint8_t SubstituteValue(std::uint8_t b) { return b == 0x00 ? 0xFF : 0x00; }

inline std::vector<std::uint8_t> RleCompress(const std::vector<std::uint8_t>& S) {
    const std::int32_t n = static_cast<std::int32_t>(S.size());
    // How often each byte value occurs.
    std::int32_t FrequencyArray[256] = {};
    for (std::int32_t i = 0; i < n; ++i) FrequencyArray[S[i]] += 1;
    // The smallest of the counts. The start value only has to lie above it:
    // data holds at most 2^31 - 1 bytes, so some byte value occurs fewer than
    // 2^31 / 256 = 2^23 times, and 2^24 = 16777216 is always above.
    std::int32_t LeastFrequency = 16777216;
    for (int v = 0; v < 256; ++v)
        if (FrequencyArray[v] < LeastFrequency) LeastFrequency = FrequencyArray[v];
    // EscapeByte: the lowest byte value with that count.
    std::uint8_t EscapeByte = 0;
    for (int v = 0; v < 256; ++v) {
        if (FrequencyArray[v] == LeastFrequency) {
            EscapeByte = static_cast<std::uint8_t>(v);
            break;
        }
    }
    // Room for the longest string: the header, every byte, and a second byte
    // for each of the LeastFrequency occurrences of EscapeByte.
    std::vector<std::uint8_t> CompressionByteString(static_cast<std::size_t>(n) + LeastFrequency + 5);
    // The body starts after the header. PreviousByte starts as a value other
    // than the first byte, so that the first byte begins a run.
    std::int32_t CompressionByteStringLength = 5;
    auto write = [&](std::uint8_t b) { CompressionByteString.at(CompressionByteStringLength++) = b; };
    std::int32_t RepeatCount = 0;
    std::uint8_t PreviousByte = 0;
    if (n != 0) PreviousByte = SubstituteValue(S[0]);
    // Each byte repeats the one before or ends that run: RepeatCount repeats
    // go out as literals (up to 2) or as one repeat sequence, then the byte
    // itself, escaped when it is EscapeByte. The last byte and a byte after
    // an EscapeByte never count as a repeat.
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
    // The header: DecodedLength, little-endian, then EscapeByte.
    const auto raw = static_cast<std::uint32_t>(n);
    CompressionByteString[0] = static_cast<std::uint8_t>(raw);
    CompressionByteString[1] = static_cast<std::uint8_t>(raw >> 8);
    CompressionByteString[2] = static_cast<std::uint8_t>(raw >> 16);
    CompressionByteString[3] = static_cast<std::uint8_t>(raw >> 24);
    CompressionByteString[4] = EscapeByte;
    // As long as what was written.
    CompressionByteString.resize(CompressionByteStringLength);
    return CompressionByteString;
}

// Decodes token by token, stopping where a malformed string would lead out of
// bounds: at the end of the string (also inside an escape sequence) and when
// DecodedLength bytes are written.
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

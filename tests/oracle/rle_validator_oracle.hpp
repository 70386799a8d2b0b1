// A byte-at-a-time reading of the strict check, token by token as the format
// describes them, against which the validator is checked. Slow on purpose.
#ifndef TOLVARIN_TESTS_RLE_VALIDATOR_ORACLE_HPP
#define TOLVARIN_TESTS_RLE_VALIDATOR_ORACLE_HPP

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rle/rle_validator.hpp"

namespace oracle {

// The first fault as (kind, offset), nullopt for a well-formed string.
inline std::optional<std::pair<tolvarin::rle::FaultKind, std::uint64_t>> RleFirstFault(
    const std::vector<std::uint8_t>& ByteString) {
    using tolvarin::rle::FaultKind;
    const std::size_t ByteStringLength = ByteString.size();
    if (ByteStringLength < 5) return std::pair{FaultKind::kHeaderIncomplete, std::uint64_t{ByteStringLength}};
    const std::uint64_t DecodedLength = std::uint32_t{ByteString[0]} | std::uint32_t{ByteString[1]} << 8 |
                                        std::uint32_t{ByteString[2]} << 16 | std::uint32_t{ByteString[3]} << 24;
    if (DecodedLength > 0x7FFFFFFF) return std::pair{FaultKind::kLengthAboveLimit, std::uint64_t{0}};
    const std::uint8_t EscapeByte = ByteString[4];
    std::uint64_t decoded = 0;
    bool after_plain_literal = false;
    std::size_t scan = 5;
    while (scan < ByteStringLength) {
        if (ByteString[scan] != EscapeByte) {
            if (decoded + 1 > DecodedLength) return std::pair{FaultKind::kTooLong, std::uint64_t{scan}};
            decoded += 1;
            scan += 1;
            after_plain_literal = true;
            continue;
        }
        std::size_t lookahead = scan + 1;
        std::uint64_t copies = 0;
        while (lookahead < ByteStringLength && ByteString[lookahead] == 0xFE) {
            copies += 254;
            lookahead += 1;
        }
        if (lookahead == ByteStringLength) return std::pair{FaultKind::kTruncatedEscapeSequence, std::uint64_t{scan}};
        const std::uint8_t final_byte = ByteString[lookahead];
        const bool repeats = copies != 0 || final_byte != 0xFF;
        if (repeats && !after_plain_literal) {
            return std::pair{scan == 5 ? FaultKind::kRepeatAtBodyStart : FaultKind::kRepeatAfterEscapeSequence,
                             std::uint64_t{scan}};
        }
        const std::uint64_t size = copies + (final_byte == 0xFF ? 1 : final_byte + 1);
        if (decoded + size > DecodedLength) return std::pair{FaultKind::kTooLong, std::uint64_t{scan}};
        decoded += size;
        scan = lookahead + 1;
        after_plain_literal = false;
    }
    if (decoded < DecodedLength) return std::pair{FaultKind::kTooShort, std::uint64_t{ByteStringLength}};
    return std::nullopt;
}

// The body read token by token to its end, whatever the header says: the
// counts a summary of the string gives, the decoded bytes, and whether the
// string ends inside an escape sequence. REQUIRES: at least 5 bytes.
struct RleTokens {
    std::uint64_t plain_literals = 0;
    std::uint64_t escaped_literals = 0;   // sequences whose final byte is 0xFF
    std::uint64_t repeat_sequences = 0;   // sequences with block bytes or a count byte
    std::uint64_t block_bytes = 0;
    std::uint64_t sequences = 0;          // complete escape sequences
    std::uint64_t truncated_bytes = 0;    // of an escape sequence cut off by the end
    std::vector<std::uint8_t> decoded;
};

inline RleTokens RleReadTokens(const std::vector<std::uint8_t>& ByteString) {
    RleTokens t;
    const std::size_t ByteStringLength = ByteString.size();
    const std::uint8_t EscapeByte = ByteString[4];
    std::size_t scan = 5;
    while (scan < ByteStringLength) {
        if (ByteString[scan] != EscapeByte) {
            t.plain_literals += 1;
            t.decoded.push_back(ByteString[scan]);
            scan += 1;
            continue;
        }
        std::size_t lookahead = scan + 1;
        std::uint64_t blocks = 0;
        while (lookahead < ByteStringLength && ByteString[lookahead] == 0xFE) {
            blocks += 1;
            lookahead += 1;
        }
        if (lookahead == ByteStringLength) {
            t.truncated_bytes = ByteStringLength - scan;
            break;
        }
        const std::uint8_t repeated = ByteString[scan - 1];
        const std::uint8_t final_byte = ByteString[lookahead];
        t.sequences += 1;
        t.block_bytes += blocks;
        if (blocks != 0 || final_byte != 0xFF) t.repeat_sequences += 1;
        t.decoded.insert(t.decoded.end(), 254 * blocks, repeated);
        if (final_byte == 0xFF) {
            t.escaped_literals += 1;
            t.decoded.push_back(EscapeByte);
        } else {
            t.decoded.insert(t.decoded.end(), std::size_t{final_byte} + 1, repeated);
        }
        scan = lookahead + 1;
    }
    return t;
}

}  // namespace oracle

#endif  // TOLVARIN_TESTS_RLE_VALIDATOR_ORACLE_HPP

// The strict check and the summary of arbitrary strings against the literal
// readings: Validate's first fault and its offset are the literal checker's,
// Inspect reports the same fault and counts that add up to the string and to
// what its body decodes to, and a string that validates decodes to exactly
// DecodedLength bytes, the literal decoder's. Input byte 0 chooses whether
// the header is rewritten to (nearly) the body's decoded length, so that
// well-formed strings and the faults near the end are common.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "literal.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_format.hpp"
#include "rle/rle_validator.hpp"

namespace {

void SetDecodedLength(std::vector<std::uint8_t>& string, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) string[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

// The first longest run of equal bytes in `data`.
tolvarin::rle::Run LongestRun(const std::vector<std::uint8_t>& data) {
    tolvarin::rle::Run best;
    for (std::size_t i = 0; i < data.size();) {
        std::size_t j = i;
        while (j < data.size() && data[j] == data[i]) ++j;
        if (j - i > best.length) best = {j - i, i, data[i]};
        i = j;
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> string(data + 1, data + size);
    fuzz::FuzzSizes sizes;
    sizes.Note("string", string.size());
    if (mode & 1 && string.size() >= tolvarin::rle::kHeaderSize) {
        const auto body = literal::RleReadTokens(string).decoded.size();
        SetDecodedLength(string, static_cast<std::uint32_t>(body + (mode >> 1) % 5 - 2));
    }

    const auto fault = tolvarin::rle::Validate(string);
    const auto literal = literal::RleFirstFault(string);
    sizes.Note("fault_kind", fault ? static_cast<std::uint64_t>(fault->kind) + 1 : 0);
    sizes.Note("fault_offset", fault ? fault->offset : 0);
    sizes.Note("literal_kind", literal ? static_cast<std::uint64_t>(literal->first) + 1 : 0);
    sizes.Note("literal_offset", literal ? literal->second : 0);
    FUZZ_CHECK(fault.has_value() == literal.has_value());
    if (fault) {
        FUZZ_CHECK(fault->kind == literal->first);
        FUZZ_CHECK(fault->offset == literal->second);
        FUZZ_CHECK(fault->offset <= string.size());
        if (fault->kind != tolvarin::rle::FaultKind::kHeaderIncomplete) {
            const std::string message = tolvarin::rle::DescribeFault(*fault);
            FUZZ_CHECK(message.find("at offset " + std::to_string(fault->offset)) != std::string::npos);
        }
    }

    const tolvarin::rle::Summary summary = tolvarin::rle::Inspect(string);
    FUZZ_CHECK(summary.string_length == string.size());
    FUZZ_CHECK(summary.fault.has_value() == fault.has_value());
    if (fault) {
        FUZZ_CHECK(summary.fault->kind == fault->kind);
        FUZZ_CHECK(summary.fault->offset == fault->offset);
        FUZZ_CHECK(summary.fault->decoded == fault->decoded);
    }
    if (string.size() < tolvarin::rle::kHeaderSize) return 0;

    const oracle::RleTokens tokens = literal::RleReadTokens(string);
    sizes.Note("decoded", tokens.decoded.size());
    FUZZ_CHECK(summary.plain_literals == tokens.plain_literals);
    FUZZ_CHECK(summary.escaped_literals == tokens.escaped_literals);
    FUZZ_CHECK(summary.repeat_sequences == tokens.repeat_sequences);
    FUZZ_CHECK(summary.block_bytes == tokens.block_bytes);
    FUZZ_CHECK(summary.decoded == tokens.decoded.size());
    FUZZ_CHECK(summary.escape_byte == string[tolvarin::rle::kEscapeByteOffset]);
    // Every byte of the string is the header, a plain literal, part of an
    // escape sequence (EscapeByte, block bytes, final byte) or of the cut-off
    // one at the end.
    FUZZ_CHECK(tolvarin::rle::kHeaderSize + summary.plain_literals + 2 * tokens.sequences + summary.block_bytes +
                   tokens.truncated_bytes ==
               string.size());
    const tolvarin::rle::Run run = LongestRun(tokens.decoded);
    FUZZ_CHECK(summary.longest_run.length == run.length);
    if (run.length != 0) {
        FUZZ_CHECK(summary.longest_run.offset == run.offset);
        FUZZ_CHECK(summary.longest_run.value == run.value);
    }

    if (!fault) {
        const auto header = tolvarin::rle::ReadHeader(string);
        const auto length = static_cast<std::size_t>(header->decoded_length);
        FUZZ_CHECK(tokens.decoded.size() == length);
        std::vector<std::uint8_t> out(length);
        FUZZ_CHECK(tolvarin::rle::DecodeInto(string, out) == length);
        FUZZ_CHECK(out == tokens.decoded);
        FUZZ_CHECK(out == literal::RleDecompress(string));
    }
    return 0;
}

/*
 * Splits an RLE string into plain literals and escape sequences and checks, or tallies, what they
 * decode to without building the decoded data. A whole string goes through CheckHeader and then
 * ScanBody, which pushes tokens into a BodyReader; that reader holds the running decoded length
 * and the first fault. Validate stops at the first fault, while Inspect reads on to fill a
 * Summary. Inspector does the same tally for a string in pieces: Update first collects the header
 * and then feeds the same reader, and Finish closes the scan.
 */
#include "rle_validator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "rle_format.hpp"

namespace tolvarin::rle {
namespace {

constexpr std::uint64_t kMaxDecodedLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// What stands just before an escape sequence's EscapeByte.
enum class Before : std::uint8_t { kBodyStart, kPlainLiteral, kEscapeSequence };

struct EscapeSequence {
    std::uint64_t offset;       // of its EscapeByte
    std::uint64_t block_bytes;  // 0xFE bytes after the EscapeByte
    std::uint8_t final_byte;    // 0x00..0xFD a count byte, 0xFF an escaped literal
    std::uint8_t repeated;      // the string's byte just before the EscapeByte
    Before before;

    bool EndsInEscapedLiteral() const { return final_byte == kEscapedLiteral; }
    // Whether it copies the repeated byte at all; a bare escaped literal does not.
    bool Repeats() const { return block_bytes != 0 || !EndsInEscapedLiteral(); }
    // A count byte holds the copies less one, so block bytes 0xFE 0xFE and a final 0x03 give 2 *
    // 254 + 4 = 512 copies. The EscapeByte that a final 0xFF stands for is not a copy and is added
    // by the caller.
    std::uint64_t Copies() const {
        return kCopiesPerBlock * block_bytes + (EndsInEscapedLiteral() ? 0 : std::uint64_t{final_byte} + 1);
    }
};

// Splits the body into tokens and hands them to `reader` in order: a stretch
// of plain literals between escape sequences as one call, then each complete
// escape sequence, then either Truncated (the string ends inside an escape
// sequence) or End. A reader method returning false stops the scan.
template <class Reader>
void ScanBody(std::span<const std::uint8_t> string, Reader& reader) {
    // Needs a string with a whole header. Both callers return before the scan when the header is
    // incomplete.
    const std::uint8_t escape_byte = string[kEscapeByteOffset];
    const std::uint8_t* const begin = string.data();
    const std::uint8_t* const end = begin + string.size();
    const std::uint8_t* p = begin + kHeaderSize;
    Before before = Before::kBodyStart;
    // Invariant: begin + kHeaderSize <= p <= end; `before` tells what p[-1] is.
    while (p < end) {
        const void* found = std::memchr(p, escape_byte, static_cast<std::size_t>(end - p));
        const std::uint8_t* const q = found != nullptr ? static_cast<const std::uint8_t*>(found) : end;
        if (q != p) {
            if (!reader.Literals(static_cast<std::uint64_t>(p - begin), p, static_cast<std::size_t>(q - p))) return;
            before = Before::kPlainLiteral;
        }
        if (q == end) break;
        // From here to the final byte the EscapeByte value has no special meaning, so the search
        // for it resumes only after the sequence.
        const std::uint8_t* r = q + 1;
        while (r < end && *r == kBlockByte) ++r;
        if (r == end) {
            reader.Truncated(static_cast<std::uint64_t>(q - begin));
            return;
        }
        // q[-1] is always inside the string because the body starts after the header. At the body
        // start it is a header byte, which `before` lets the reader tell apart from a decoded one.
        const EscapeSequence sequence{static_cast<std::uint64_t>(q - begin), static_cast<std::uint64_t>(r - q - 1), *r,
                                      q[-1], before};
        if (!reader.Escape(sequence)) return;
        before = Before::kEscapeSequence;
        p = r + 1;
    }
    // Reached with an empty body too, so a bare header still gets its length compared.
    reader.End(string.size());
}

// Follows the decoded length through the tokens and keeps the first fault.
// With kSummarise it also counts the tokens and the longest run, and reads
// on past a fault; without, it stops at the first one.
template <bool kSummarise>
class BodyReader {
public:
    BodyReader(std::uint64_t decoded_length, std::optional<Fault> header_fault)
        : decoded_length_(decoded_length), fault_(header_fault) {}

    bool Literals(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
        // While no fault is recorded, decoded_ never exceeds decoded_length_, so the subtraction
        // below cannot wrap. With DecodedLength 10, 7 bytes decoded and 5 literals at offset 20,
        // the fault is at offset 23 with 10 decoded.
        if (!fault_ && decoded_ + n > decoded_length_) {
            Record(FaultKind::kTooLong, offset + (decoded_length_ - decoded_), decoded_length_);
        }
        if constexpr (kSummarise) {
            summary_.plain_literals += n;
            for (std::size_t i = 0; i < n; ++i) Extend(bytes[i], 1);
        } else {
            decoded_ += n;
        }
        return GoOn();
    }

    bool Escape(const EscapeSequence& s) {
        // Tested before the length, so a sequence that breaks both rules is reported as a
        // misplaced repeat.
        if (!fault_ && s.Repeats() && s.before != Before::kPlainLiteral) {
            Record(s.before == Before::kBodyStart ? FaultKind::kRepeatAtBodyStart
                                                  : FaultKind::kRepeatAfterEscapeSequence,
                   s.offset, decoded_);
        }
        const std::uint64_t size = s.Copies() + (s.EndsInEscapedLiteral() ? 1 : 0);
        // Unlike in Literals, the offset is that of the EscapeByte even if the limit falls partway
        // through the copies, and `decoded` excludes the whole sequence.
        if (!fault_ && decoded_ + size > decoded_length_) Record(FaultKind::kTooLong, s.offset, decoded_);
        if constexpr (kSummarise) {
            summary_.block_bytes += s.block_bytes;
            if (s.Repeats()) ++summary_.repeat_sequences;
            if (s.EndsInEscapedLiteral()) ++summary_.escaped_literals;
            // The copies go in before the escaped literal because that is their order in the
            // decoded data. They join the run of the literal they repeat: one plain literal and a
            // count byte of 0x03 make a run of 5.
            Extend(s.repeated, s.Copies());
            if (s.EndsInEscapedLiteral()) Extend(escape_byte_, 1);
        } else {
            decoded_ += size;
        }
        return GoOn();
    }

    void Truncated(std::uint64_t offset) {
        if (!fault_) Record(FaultKind::kTruncatedEscapeSequence, offset, decoded_);
    }

    void End(std::uint64_t string_size) {
        if (!fault_ && decoded_ < decoded_length_) Record(FaultKind::kTooShort, string_size, decoded_);
    }

    // Used only when summarising, and must be called before the first Escape, which adds this
    // value to the run for an escaped literal.
    void set_escape_byte(std::uint8_t escape_byte) { escape_byte_ = escape_byte; }
    const std::optional<Fault>& fault() const { return fault_; }
    // Copies the running totals in at the time of the call, so call it after the last token. The
    // reference points into the reader and must not outlive it.
    Summary& summary() {
        summary_.decoded = decoded_;
        summary_.fault = fault_;
        return summary_;
    }

private:
    // Overwrites without looking; the first fault survives because each caller tests fault_
    // beforehand.
    void Record(FaultKind kind, std::uint64_t offset, std::uint64_t decoded) {
        fault_ = Fault{kind, offset, decoded, decoded_length_};
    }
    bool GoOn() const { return kSummarise || !fault_; }

    // Adds `count` bytes of `value` to the decoded data, following runs.
    void Extend(std::uint8_t value, std::uint64_t count) {
        // A zero count must leave the run alone. In two bare escaped literals in a row, the second
        // has 0xFF as its repeated byte; without this return that would start a new run and split
        // the two equal decoded bytes.
        if (count == 0) return;
        // decoded_ has not been advanced yet, so it is the offset of the new run's first byte.
        if (run_.length == 0 || run_.value != value) run_ = Run{0, decoded_, value};
        run_.length += count;
        decoded_ += count;
        // The strict comparison keeps the earliest of several runs of equal length.
        if (run_.length > summary_.longest_run.length) summary_.longest_run = run_;
    }

    std::uint64_t decoded_length_;
    std::uint64_t decoded_ = 0;
    std::optional<Fault> fault_;
    std::uint8_t escape_byte_ = 0;
    Run run_;
    Summary summary_;
};

// The header as read unsigned, and its fault if any.
struct HeaderCheck {
    std::uint64_t decoded_length = 0;
    std::optional<Fault> fault;
};

HeaderCheck CheckHeader(std::span<const std::uint8_t> string) {
    const std::optional<Header> header = ReadHeader(string);
    if (!header) return {0, Fault{FaultKind::kHeaderIncomplete, string.size(), 0, 0}};
    // The cast to 32 bits comes first so that a negative length is not sign-extended: -1 becomes
    // 4294967295 and fails the limit test.
    const std::uint64_t length = static_cast<std::uint32_t>(header->decoded_length);
    if (length > kMaxDecodedLength) return {length, Fault{FaultKind::kLengthAboveLimit, 0, 0, length}};
    return {length, std::nullopt};
}

}  // namespace

std::string DescribeFault(const Fault& fault) {
    const std::string at = " at offset " + std::to_string(fault.offset);
    const std::string length = std::to_string(fault.decoded_length);
    switch (fault.kind) {
        case FaultKind::kHeaderIncomplete:
            // For this kind the offset is the size of the string, so it doubles as the number of
            // header bytes present.
            return "header incomplete: " + std::to_string(fault.offset) + " of " + std::to_string(kHeaderSize) +
                   " bytes";
        case FaultKind::kLengthAboveLimit:
            return "DecodedLength " + length + at + " is above the limit of " + std::to_string(kMaxDecodedLength) +
                   " bytes";
        case FaultKind::kTruncatedEscapeSequence:
            return "truncated escape sequence" + at;
        case FaultKind::kRepeatAtBodyStart:
            return "repeat sequence" + at + " begins the body: there is no byte to repeat";
        case FaultKind::kRepeatAfterEscapeSequence:
            return "repeat sequence" + at + " directly follows another escape sequence: there is no byte to repeat";
        case FaultKind::kTooLong:
            return "body decodes to more than DecodedLength (" + length + " bytes)" + at;
        case FaultKind::kTooShort:
            return "body ends" + at + " after " + std::to_string(fault.decoded) + " of DecodedLength " + length +
                   " bytes";
    }
    // Reached only for a value that is none of the enumerators.
    return "malformed string" + at;
}

std::optional<Fault> Validate(std::span<const std::uint8_t> string) noexcept {
    const HeaderCheck header = CheckHeader(string);
    if (header.fault) return header.fault;
    BodyReader<false> reader(header.decoded_length, std::nullopt);
    ScanBody(string, reader);
    return reader.fault();
}

Summary Inspect(std::span<const std::uint8_t> string) noexcept {
    const HeaderCheck header = CheckHeader(string);
    if (string.size() < kHeaderSize) {
        Summary summary;
        summary.string_length = string.size();
        summary.fault = header.fault;
        return summary;
    }
    // A length above the limit does not stop the tally. Handing that fault to the reader keeps it
    // as the first one, and later body faults are not recorded.
    BodyReader<true> reader(header.decoded_length, header.fault);
    reader.set_escape_byte(string[kEscapeByteOffset]);
    ScanBody(string, reader);
    Summary& summary = reader.summary();
    summary.string_length = string.size();
    summary.decoded_length = static_cast<std::int64_t>(header.decoded_length);
    summary.escape_byte = string[kEscapeByteOffset];
    return summary;
}

// ScanBody's local variables turned into members, so that a scan can pause at any byte and go on
// with the next piece.
struct Inspector::State {
    std::uint64_t length = 0;  // string bytes so far
    std::uint8_t header[kHeaderSize] = {};
    HeaderCheck check;
    // Stays empty until then, which is how Finish recognises an incomplete header.
    std::optional<BodyReader<true>> reader;  // once the header is whole
    std::uint8_t last = 0;                   // the string's byte before the next piece
    Before before = Before::kBodyStart;
    bool in_escape = false;  // inside an escape sequence, after its EscapeByte
    std::uint64_t escape_offset = 0;
    std::uint64_t block_bytes = 0;
    std::uint8_t repeated = 0;

    // The body bytes of one piece, `offset` being the first one's.
    void Body(const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
        const std::uint8_t escape_byte = header[kEscapeByteOffset];
        std::size_t i = 0;
        while (i < n) {
            if (in_escape) {
                while (i < n && p[i] == kBlockByte) {
                    ++block_bytes;
                    ++i;
                }
                if (i == n) break;
                // `before` still describes what preceded the EscapeByte, since it is changed only
                // afterwards. The result can be ignored: a summarising reader always asks to go
                // on.
                reader->Escape(EscapeSequence{escape_offset, block_bytes, p[i], repeated, before});
                before = Before::kEscapeSequence;
                in_escape = false;
                ++i;
                continue;
            }
            const void* found = std::memchr(p + i, escape_byte, n - i);
            const std::size_t q = found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p) : n;
            if (q != i) {
                // A stretch of literals cut by a piece boundary arrives as several calls, which
                // add up to the same counts, runs and fault offset as one.
                reader->Literals(offset + i, p + i, q - i);
                before = Before::kPlainLiteral;
            }
            if (q == n) break;
            in_escape = true;
            escape_offset = offset + q;
            block_bytes = 0;
            // When the EscapeByte opens the piece, the byte before it came in an earlier one and
            // is kept in `last`.
            repeated = q > 0 ? p[q - 1] : last;
            i = q + 1;
        }
        // An empty piece must not disturb the remembered byte.
        if (n > 0) last = p[n - 1];
    }
};

Inspector::Inspector() : state_(std::make_unique<State>()) {}
Inspector::~Inspector() = default;
// Moving leaves the source with a null state_, which Update and Finish dereference, so it may then
// only be destroyed or assigned to.
Inspector::Inspector(Inspector&&) noexcept = default;
Inspector& Inspector::operator=(Inspector&&) noexcept = default;

void Inspector::Update(std::span<const std::uint8_t> piece) noexcept {
    State& s = *state_;
    std::size_t used = 0;
    if (s.length < kHeaderSize) {
        // Takes just what the header still lacks. After a piece of 3 bytes, a piece of 10 gives 2
        // to the header and 8 to the body at offset 5.
        used = std::min<std::size_t>(piece.size(), kHeaderSize - static_cast<std::size_t>(s.length));
        std::memcpy(s.header + s.length, piece.data(), used);
        s.length += used;
        if (s.length < kHeaderSize) return;
        s.check = CheckHeader(s.header);
        s.reader.emplace(s.check.decoded_length, s.check.fault);
        s.reader->set_escape_byte(s.header[kEscapeByteOffset]);
        // Matches ScanBody's q[-1] for an escape sequence that begins the body.
        s.last = s.header[kEscapeByteOffset];
    }
    s.Body(piece.data() + used, piece.size() - used, s.length);
    // Advanced after Body, which needs the offset of the first body byte in this piece.
    s.length += piece.size() - used;
}

Summary Inspector::Finish() noexcept {
    State& s = *state_;
    if (!s.reader) {
        Summary summary;
        summary.string_length = s.length;
        summary.fault = CheckHeader({s.header, static_cast<std::size_t>(s.length)}).fault;
        return summary;
    }
    // An open sequence means its final byte never came. As in ScanBody, either Truncated or End is
    // called, not both.
    if (s.in_escape) {
        s.reader->Truncated(s.escape_offset);
    } else {
        s.reader->End(s.length);
    }
    Summary summary = s.reader->summary();
    summary.string_length = s.length;
    summary.decoded_length = static_cast<std::int64_t>(s.check.decoded_length);
    summary.escape_byte = s.header[kEscapeByteOffset];
    return summary;
}

}  // namespace tolvarin::rle

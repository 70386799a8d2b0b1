// Run-length coding in pieces: the counting pass, the encoder and the
// decoder of tolvarin.hpp's streaming forms, as state machines that carry
// across pieces only what the whole-buffer scans keep in locals.
//
// Encoder state: the pending run (its value, its length m, the block bytes
// already given out). The first byte of a run goes out at once, as it is a
// plain literal whatever follows; the second and third wait until the run
// ends (plain literals) or reaches four bytes (then the EscapeByte goes out
// and the run becomes a repeat sequence of R = m - 1 copies). A repeat
// sequence has ceil(R / 254) - 1 block bytes, a number that only grows with
// R, so they go out as the run grows and the count byte when it ends. The
// last byte of the data is always a literal of its own.
//
// Decoder state: the last string byte (the repeated byte of an escape
// sequence that begins next), whether an escape sequence is open and its
// block bytes so far. The strict decoder follows the validator's rules in the
// validator's order: an escape sequence is judged when its final byte comes,
// so that one the string cuts short is reported as truncated.
#include <cstring>
#include <limits>

#include "rle_format.hpp"
#include "rle_validator.hpp"
#include "stream_output.hpp"
#include "tolvarin.hpp"

namespace tolvarin {
namespace {

constexpr std::uint64_t kMaxDecodedLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void RequireLength(std::uint64_t done, std::size_t piece, std::uint64_t total, const char* what) {
    if (piece > total - done) {
        throw std::length_error(std::string(what) + ": " + std::to_string(done + piece) +
                                " bytes given, more than the " + std::to_string(total) + " announced");
    }
}

void RequireComplete(std::uint64_t done, std::uint64_t total, const char* what) {
    if (done != total) {
        throw std::length_error(std::string(what) + ": " + std::to_string(done) + " bytes given of the " +
                                std::to_string(total) + " announced");
    }
}

}  // namespace

void RleCounter::Update(std::span<const std::uint8_t> piece) noexcept {
    // Four tables so that runs of one value do not serialise on one counter.
    std::uint64_t counts[4][256] = {};
    const std::uint8_t* s = piece.data();
    const std::size_t n = piece.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[0][s[i]];
        ++counts[1][s[i + 1]];
        ++counts[2][s[i + 2]];
        ++counts[3][s[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][s[i]];
    for (unsigned v = 0; v < 256; ++v) counts_[v] += counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    size_ += n;
}

std::uint8_t RleCounter::EscapeByte() const noexcept {
    unsigned least = 0;
    for (unsigned v = 1; v < 256; ++v) {
        if (counts_[v] < counts_[least]) least = v;
    }
    return static_cast<std::uint8_t>(least);
}

std::uint64_t RleCounter::Bound() const noexcept { return size_ + counts_[EscapeByte()] + kRleHeaderSize; }

class RleStreamEncoder::Impl {
public:
    Impl(std::uint64_t total_length, std::uint8_t escape_byte) : total_(total_length), escape_(escape_byte) {}

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
        RequireLength(done_, piece.size(), total_, "RleStreamEncoder");
        state_.Enter("RleStreamEncoder::Update");
        out_.Bind(sink);
        StartString();
        const std::uint8_t* s = piece.data();
        const std::size_t n = piece.size();
        // Local positions below `limit` are not the data's last byte.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, total_ - 1 - done_));
        std::size_t i = 0;
        while (i < limit) {
            const std::uint8_t b = s[i];
            if (run_ != 0 && b == value_) {
                std::size_t j = i + 1;
                while (j < limit && s[j] == b) ++j;
                GrowRun(j - i);
                i = j;
                continue;
            }
            EndRun();
            if (b == escape_) {
                out_.Put(escape_);
                out_.Put(rle::kEscapedLiteral);
            } else {
                out_.Put(b);
                value_ = b;
                run_ = 1;
            }
            ++i;
        }
        if (i < n) {  // the last byte of the data
            EndRun();
            out_.Put(s[i]);
            if (s[i] == escape_) out_.Put(rle::kEscapedLiteral);
        }
        done_ += n;
        out_.Flush();
        state_.Done();
    }

    void Finish(const ByteSink& sink) {
        RequireComplete(done_, total_, "RleStreamEncoder");
        state_.Enter("RleStreamEncoder::Finish");
        out_.Bind(sink);
        StartString();
        out_.Flush();
        state_.Close();
        // Only data of nearly 2^31 bytes with all 256 values gives more.
        if (out_.written() > kRleMaxLength) {
            throw std::length_error("run-length string of " + std::to_string(total_) + " bytes of data is " +
                                    std::to_string(out_.written()) + " bytes, longer than " +
                                    std::to_string(kRleMaxLength));
        }
    }

    std::uint64_t written() const noexcept { return out_.written(); }

private:
    void StartString() {
        if (started_) return;
        std::uint8_t header[kRleHeaderSize];
        rle::WriteHeader(header, static_cast<std::int32_t>(total_), escape_);
        out_.Append(header, sizeof header);
        started_ = true;
    }

    void GrowRun(std::uint64_t more) {
        const std::uint64_t before = run_;
        run_ += more;
        if (run_ < 4) return;
        if (before < 4) out_.Put(escape_);
        const std::uint64_t repeats = run_ - 1;
        const std::uint64_t blocks = (repeats + rle::kCopiesPerBlock - 1) / rle::kCopiesPerBlock - 1;
        out_.Fill(rle::kBlockByte, blocks - blocks_);
        blocks_ = blocks;
    }

    void EndRun() {
        if (run_ >= 4) {
            out_.Put(static_cast<std::uint8_t>(run_ - 1 - blocks_ * rle::kCopiesPerBlock - 1));
        } else if (run_ >= 2) {
            out_.Fill(value_, run_ - 1);
        }
        run_ = 0;
        blocks_ = 0;
    }

    const std::uint64_t total_;
    const std::uint8_t escape_;
    std::uint64_t done_ = 0;
    bool started_ = false;
    std::uint8_t value_ = 0;
    std::uint64_t run_ = 0;     // bytes of the pending run, the first already out
    std::uint64_t blocks_ = 0;  // its block bytes already out
    PieceWriter out_;
    StreamState state_;
};

RleStreamEncoder::RleStreamEncoder(std::uint64_t total_length, std::uint8_t escape_byte) {
    if (total_length > kRleMaxLength) {
        throw std::length_error("run-length data of " + std::to_string(total_length) +
                                " bytes is longer than the header can state (" + std::to_string(kRleMaxLength) +
                                " bytes)");
    }
    impl_ = std::make_unique<Impl>(total_length, escape_byte);
}
RleStreamEncoder::~RleStreamEncoder() = default;
RleStreamEncoder::RleStreamEncoder(RleStreamEncoder&&) noexcept = default;
RleStreamEncoder& RleStreamEncoder::operator=(RleStreamEncoder&&) noexcept = default;
void RleStreamEncoder::Update(std::span<const std::uint8_t> piece, const ByteSink& sink) { impl_->Update(piece, sink); }
void RleStreamEncoder::Finish(const ByteSink& sink) { impl_->Finish(sink); }
std::uint64_t RleStreamEncoder::written() const noexcept { return impl_->written(); }

class RleStreamDecoder::Impl {
public:
    // `string_length` only for lenient decoding.
    explicit Impl(std::optional<std::uint64_t> string_length) : length_(string_length) {
        if (length_ && *length_ < kRleHeaderSize) refused_ = true;
    }

    void Update(std::span<const std::uint8_t> piece, const ByteSink& sink) {
        if (length_) RequireLength(pos_, piece.size(), *length_, "RleStreamDecoder");
        state_.Enter("RleStreamDecoder::Update");
        out_.Bind(sink);
        const std::uint8_t* s = piece.data();
        std::size_t n = piece.size();
        while (n != 0 && have_ < kRleHeaderSize) {
            header_[have_++] = *s++;
            --n;
            ++pos_;
            if (have_ == kRleHeaderSize) StartBody();
        }
        if (!refused_) Body(s, n);
        pos_ += n;
        out_.Flush();
        state_.Done();
    }

    void Finish(const ByteSink& sink) {
        if (length_) RequireComplete(pos_, *length_, "RleStreamDecoder");
        state_.Enter("RleStreamDecoder::Finish");
        out_.Bind(sink);
        if (!length_) {
            if (have_ < kRleHeaderSize) Fail(rle::FaultKind::kHeaderIncomplete, pos_, 0);
            if (in_escape_) Fail(rle::FaultKind::kTruncatedEscapeSequence, sequence_offset_, decoded_);
            if (decoded_ < decoded_length_) Fail(rle::FaultKind::kTooShort, pos_, decoded_);
        } else if (!refused_) {
            out_.Fill(0, decoded_length_ - decoded_);
        }
        out_.Flush();
        state_.Close();
    }

    std::optional<RleHeader> header() const noexcept {
        if (have_ < kRleHeaderSize) return std::nullopt;
        return RleReadHeader(header_);
    }

    std::uint64_t written() const noexcept { return out_.written(); }

private:
    enum class Before : std::uint8_t { kBodyStart, kPlainLiteral, kEscapeSequence };

    void StartBody() {
        const rle::Header h = *rle::ReadHeader(header_);
        escape_ = h.escape_byte;
        previous_ = h.escape_byte;  // an escape sequence at the body's start repeats header byte 4
        decoded_length_ = static_cast<std::uint32_t>(h.decoded_length);
        if (length_) {
            // As rle::IsPlausibleDecodedLength, in 64 bits whatever size_t is.
            refused_ = h.decoded_length < 0 ||
                       decoded_length_ > rle::kMaxExpansion * (*length_ - kRleHeaderSize);
        } else if (decoded_length_ > kMaxDecodedLength) {
            Fail(rle::FaultKind::kLengthAboveLimit, 0, 0);
        }
    }

    void Body(const std::uint8_t* s, std::size_t n) {
        const bool strict = !length_;
        std::size_t i = 0;
        while (i < n) {
            if (!strict && decoded_ == decoded_length_) return;  // the rest is cut off
            if (!in_escape_) {
                const void* found = std::memchr(s + i, escape_, n - i);
                const std::size_t stop = found != nullptr ? static_cast<std::size_t>(
                                                                static_cast<const std::uint8_t*>(found) - s)
                                                          : n;
                if (stop != i) {
                    Literals(s + i, stop - i, pos_ + i);
                    previous_ = s[stop - 1];
                    i = stop;
                }
                if (i == n) return;
                repeated_ = previous_;
                previous_ = escape_;
                in_escape_ = true;
                blocks_ = 0;
                sequence_offset_ = pos_ + i;
                ++i;
                continue;
            }
            const std::uint8_t b = s[i++];
            previous_ = b;
            if (b == rle::kBlockByte) {
                ++blocks_;
                if (!strict) Emit(repeated_, rle::kCopiesPerBlock);
                continue;
            }
            in_escape_ = false;
            if (strict) {
                EndSequenceStrictly(b);
            } else if (b == rle::kEscapedLiteral) {
                Emit(escape_, 1);
            } else {
                Emit(repeated_, std::uint64_t{b} + 1);
            }
        }
    }

    void Literals(const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
        const std::uint64_t room = decoded_length_ - decoded_;
        if (!length_ && count > room) Fail(rle::FaultKind::kTooLong, offset + room, decoded_length_);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        out_.Append(bytes, n);
        decoded_ += n;
        before_ = Before::kPlainLiteral;
    }

    void Emit(std::uint8_t value, std::uint64_t count) {
        const std::uint64_t n = std::min(count, decoded_length_ - decoded_);
        out_.Fill(value, n);
        decoded_ += n;
    }

    void EndSequenceStrictly(std::uint8_t final_byte) {
        const bool escaped_literal = final_byte == rle::kEscapedLiteral;
        const bool repeats = blocks_ != 0 || !escaped_literal;
        if (repeats && before_ != Before::kPlainLiteral) {
            Fail(before_ == Before::kBodyStart ? rle::FaultKind::kRepeatAtBodyStart
                                               : rle::FaultKind::kRepeatAfterEscapeSequence,
                 sequence_offset_, decoded_);
        }
        const std::uint64_t copies = rle::kCopiesPerBlock * blocks_ + (escaped_literal ? 0 : std::uint64_t{final_byte} + 1);
        if (copies + (escaped_literal ? 1 : 0) > decoded_length_ - decoded_) {
            Fail(rle::FaultKind::kTooLong, sequence_offset_, decoded_);
        }
        Emit(repeated_, copies);
        if (escaped_literal) Emit(escape_, 1);
        before_ = Before::kEscapeSequence;
    }

    [[noreturn]] void Fail(rle::FaultKind kind, std::uint64_t offset, std::uint64_t decoded) {
        const rle::Fault fault{kind, offset, decoded, have_ < kRleHeaderSize ? 0 : decoded_length_};
        out_.Flush();  // what was decoded before the fault
        throw RleError(RleFault{static_cast<RleFaultKind>(kind), offset, rle::DescribeFault(fault)});
    }

    const std::optional<std::uint64_t> length_;
    bool refused_ = false;  // lenient: the result is empty
    std::uint8_t header_[kRleHeaderSize] = {};
    std::size_t have_ = 0;
    std::uint64_t pos_ = 0;  // string bytes taken in
    std::uint8_t escape_ = 0;
    std::uint64_t decoded_length_ = 0;
    std::uint64_t decoded_ = 0;
    std::uint8_t previous_ = 0;  // the last string byte taken in
    std::uint8_t repeated_ = 0;  // of the open escape sequence
    bool in_escape_ = false;
    std::uint64_t blocks_ = 0;
    std::uint64_t sequence_offset_ = 0;
    Before before_ = Before::kBodyStart;
    PieceWriter out_;
    StreamState state_;
};

RleStreamDecoder::RleStreamDecoder(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
RleStreamDecoder RleStreamDecoder::Lenient(std::uint64_t string_length) {
    return RleStreamDecoder(std::make_unique<Impl>(string_length));
}
RleStreamDecoder RleStreamDecoder::Strict() { return RleStreamDecoder(std::make_unique<Impl>(std::nullopt)); }
RleStreamDecoder::~RleStreamDecoder() = default;
RleStreamDecoder::RleStreamDecoder(RleStreamDecoder&&) noexcept = default;
RleStreamDecoder& RleStreamDecoder::operator=(RleStreamDecoder&&) noexcept = default;
void RleStreamDecoder::Update(std::span<const std::uint8_t> piece, const ByteSink& sink) { impl_->Update(piece, sink); }
void RleStreamDecoder::Finish(const ByteSink& sink) { impl_->Finish(sink); }
std::optional<RleHeader> RleStreamDecoder::header() const noexcept { return impl_->header(); }
std::uint64_t RleStreamDecoder::written() const noexcept { return impl_->written(); }

}  // namespace tolvarin

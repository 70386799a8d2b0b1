// The output side of the streaming forms: bytes are gathered in a buffer of
// at most kStreamPieceSize bytes and handed to the caller's sink whenever it
// fills, and at the end of every call (Flush), so that nothing is held
// between calls and a run of any length costs no more than the buffer. The
// buffer grows from a few KiB as output comes, so that coding a short string
// costs no more than it needs.
#ifndef TOLVARIN_STREAM_OUTPUT_HPP
#define TOLVARIN_STREAM_OUTPUT_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvarin.hpp"

namespace tolvarin {

class PieceWriter {
public:
    PieceWriter() = default;

    // The sink for the call under way; Flush() before the call returns.
    void Bind(const ByteSink& sink) noexcept { sink_ = &sink; }

    void Put(std::uint8_t b) {
        if (used_ == buffer_.size()) MakeRoom();
        buffer_[used_++] = b;
    }

    void Fill(std::uint8_t value, std::uint64_t count) {
        while (count != 0) {
            if (used_ == buffer_.size()) MakeRoom();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size() - used_));
            std::memset(buffer_.data() + used_, value, n);
            used_ += n;
            count -= n;
        }
    }

    void Append(const std::uint8_t* bytes, std::size_t count) {
        while (count != 0) {
            if (used_ == buffer_.size()) MakeRoom();
            const std::size_t n = std::min(count, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, bytes, n);
            used_ += n;
            bytes += n;
            count -= n;
        }
    }

    void Flush() {
        if (used_ != 0) Drain();
        sink_ = nullptr;
    }

    std::uint64_t written() const noexcept { return written_ + used_; }

private:
    static constexpr std::size_t kFirstSize = std::size_t{4} << 10;

    // A full buffer grows while it is below kStreamPieceSize, and is handed
    // on once it has reached it.
    void MakeRoom() {
        if (buffer_.size() < kStreamPieceSize) {
            buffer_.resize(buffer_.empty() ? kFirstSize : std::min(kStreamPieceSize, 2 * buffer_.size()));
        } else {
            Drain();
        }
    }

    void Drain() {
        const std::size_t n = used_;
        used_ = 0;
        written_ += n;
        (*sink_)(std::span<const std::uint8_t>(buffer_.data(), n));
    }

    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    const ByteSink* sink_ = nullptr;
};

// Guards the life of a streaming object: a call that leaves by an exception
// leaves it broken, so that a half-done piece is never continued.
class StreamState {
public:
    // Throws std::logic_error unless the object is open; marks it broken
    // until Done() or Close() says the call went through.
    void Enter(const char* what) {
        if (state_ != kOpen) {
            throw std::logic_error(std::string(what) + (state_ == kFinished ? ": called after Finish()"
                                                                            : ": called after a failed call"));
        }
        state_ = kBroken;
    }
    void Done() noexcept { state_ = kOpen; }
    void Close() noexcept { state_ = kFinished; }

private:
    enum { kOpen, kBroken, kFinished } state_ = kOpen;
};

}  // namespace tolvarin

#endif  // TOLVARIN_STREAM_OUTPUT_HPP

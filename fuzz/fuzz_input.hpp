// Splits a fuzz input into parameters and payload: small integers are taken
// from the front, the rest stays as the payload. Runs out gracefully: a value
// asked of an exhausted input is 0.
#ifndef TOLVARIN_FUZZ_FUZZ_INPUT_HPP
#define TOLVARIN_FUZZ_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A value in 0..limit - 1 (limit >= 1).
    unsigned Below(unsigned limit) { return (static_cast<unsigned>(Byte()) << 8 | Byte()) % limit; }
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        std::vector<std::uint8_t> out;
        while (count-- != 0 && pos_ < size_) out.push_back(data_[pos_++]);
        return out;
    }
    std::vector<std::uint8_t> Rest() { return Bytes(size_ - pos_); }
    bool Empty() const { return pos_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

#endif  // TOLVARIN_FUZZ_FUZZ_INPUT_HPP

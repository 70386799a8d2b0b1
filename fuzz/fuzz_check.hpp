// FUZZ_CHECK(cond): the fuzz targets' assertion. A failed check prints the
// condition, its place in the source and the sizes the target noted for the
// current input (FuzzSizes), then aborts, so that the fuzzing engine keeps the
// input and the replay program fails on it.
//
//   FuzzSizes sizes;                     // at the start of each input
//   sizes.Note("string", string.size());
//   FUZZ_CHECK(out == expected);
#ifndef TOLVARIN_FUZZ_FUZZ_CHECK_HPP
#define TOLVARIN_FUZZ_FUZZ_CHECK_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// The sizes noted for the input being run, printed by a failed check. One
// set per process: the targets run one input at a time.
class FuzzSizes {
public:
    FuzzSizes() { Current() = this; }
    ~FuzzSizes() {
        if (Current() == this) Current() = nullptr;
    }
    FuzzSizes(const FuzzSizes&) = delete;
    FuzzSizes& operator=(const FuzzSizes&) = delete;

    // Notes (or updates) a named value; names must outlive the input.
    void Note(const char* name, std::uint64_t value) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (names_[i] == name) {
                values_[i] = value;
                return;
            }
        }
        if (count_ < kMax) {
            names_[count_] = name;
            values_[count_++] = value;
        }
    }

    static void Print() {
        const FuzzSizes* sizes = Current();
        if (sizes == nullptr || sizes->count_ == 0) return;
        std::fprintf(stderr, "  sizes:");
        for (std::size_t i = 0; i < sizes->count_; ++i) {
            std::fprintf(stderr, " %s=%llu", sizes->names_[i], static_cast<unsigned long long>(sizes->values_[i]));
        }
        std::fprintf(stderr, "\n");
    }

private:
    static constexpr std::size_t kMax = 16;
    static FuzzSizes*& Current() {
        static FuzzSizes* current = nullptr;
        return current;
    }
    const char* names_[kMax] = {};
    std::uint64_t values_[kMax] = {};
    std::size_t count_ = 0;
};

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: FUZZ_CHECK failed: %s\n", file, line, condition);
    FuzzSizes::Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                              \
    do {                                                              \
        if (!(cond)) ::fuzz::CheckFailed(#cond, __FILE__, __LINE__); \
    } while (false)

#endif  // TOLVARIN_FUZZ_FUZZ_CHECK_HPP

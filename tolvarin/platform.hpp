// The few platform services that the library relies on, in one place: the
// heap block behind the result buffer, the block copy, and the assertion
// report. The codecs never allocate; only the C boundary resizes blocks, and
// the Huffman packer reports failed code-element checks through here.
//
// Tests replace the resize and the assertion handler to observe or provoke
// what the host cannot (a heap that refuses to grow, the report's contents).
#ifndef TOLVARIN_PLATFORM_HPP
#define TOLVARIN_PLATFORM_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvarin::platform {

// Resizes `block` (nullptr for a new one) to `size` bytes, size >= 1, and
// returns the block to use from then on, or nullptr when the heap refuses; the
// old block then stays valid and unchanged, as with the C heap's resize.
void* ResizeBlock(void* block, std::size_t size) noexcept;

using ResizeFunction = void* (*)(void* block, std::size_t size);
// Installs `fn` as the resize behind ResizeBlock (nullptr: the C heap's) and
// returns the previous one.
ResizeFunction SetResizeFunction(ResizeFunction fn) noexcept;

// Copies exactly `size` bytes; touches neither pointer when size is 0.
// Up to 32 bytes without a call into the C library: by at most four
// overlapping loads and as many stores of up to 8 bytes, all inside the two
// blocks. Loads of 8 bytes also take the bytes straight from the stores of a
// decoder that has just written them a word at a time, where one load as
// wide as the copy would wait for all of them to reach the cache.
inline void CopyBlock(void* destination, const void* source, std::size_t size) noexcept;

// The assertion report: receives the expression text, the source file name
// and the line of a failed check, and returns. It never ends the process.
using AssertionHandler = void (*)(const char* expression, const char* file, int line);
void ReportAssertion(const char* expression, const char* file, int line) noexcept;
// Installs `handler` (nullptr: the default, one line on standard error, and on
// Windows also to the debugger) and returns the previous one.
AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

inline void CopyBlock(void* destination, const void* source, std::size_t size) noexcept {
    auto* const d = static_cast<unsigned char*>(destination);
    const auto* const s = static_cast<const unsigned char*>(source);
    if (size > 32) {
        std::memcpy(d, s, size);
    } else if (size >= 8) {
        // [0, 8), [8, 16), [size - 16, size - 8) and [size - 8, size) from 16
        // bytes on; below, [0, 8) and [size - 8, size), each twice.
        const std::size_t second = size >= 16 ? 8 : size - 8;
        const std::size_t third = size >= 16 ? size - 16 : 0;
        std::uint64_t a, b, c, e;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + second, 8);
        std::memcpy(&c, s + third, 8);
        std::memcpy(&e, s + size - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + second, &b, 8);
        std::memcpy(d + third, &c, 8);
        std::memcpy(d + size - 8, &e, 8);
    } else if (size >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + size - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + size - 4, &b, 4);
    } else if (size != 0) {
        const unsigned char a = s[0], b = s[size / 2], c = s[size - 1];
        d[0] = a;
        d[size / 2] = b;
        d[size - 1] = c;
    }
}

}  // namespace tolvarin::platform

#endif  // TOLVARIN_PLATFORM_HPP

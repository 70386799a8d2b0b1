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
void CopyBlock(void* destination, const void* source, std::size_t size) noexcept;

// The assertion report: receives the expression text, the source file name
// and the line of a failed check, and returns. It never ends the process.
using AssertionHandler = void (*)(const char* expression, const char* file, int line);
void ReportAssertion(const char* expression, const char* file, int line) noexcept;
// Installs `handler` (nullptr: the default, one line on standard error, and on
// Windows also to the debugger) and returns the previous one.
AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept;

}  // namespace tolvarin::platform

#endif  // TOLVARIN_PLATFORM_HPP

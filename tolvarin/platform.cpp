/*
 * Sends block resizes and assertion reports through two process-wide atomic function pointers,
 * which start at the defaults and never hold null, so the callers need no test.
 */
#include "platform.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
extern "C" __declspec(dllimport) void __stdcall OutputDebugStringA(const char* text);
#endif

namespace tolvarin::platform {
namespace {

void* HeapResize(void* block, std::size_t size) { return std::realloc(block, size); }

void DefaultAssertionHandler(const char* expression, const char* file, int line) {
    char text[512];
    // A longer message is cut to 511 characters, still terminated, and loses its newline.
    std::snprintf(text, sizeof text, "%s(%d): assertion failed: %s\n", file, line, expression);
    std::fputs(text, stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(text);
#endif
}

std::atomic<ResizeFunction> g_resize{&HeapResize};
std::atomic<AssertionHandler> g_assertion_handler{&DefaultAssertionHandler};

}  // namespace

void* ResizeBlock(void* block, std::size_t size) noexcept {
    // The relaxed load orders nothing else: data that a replacement function reads must reach
    // other threads by its own synchronisation.
    return g_resize.load(std::memory_order_relaxed)(block, size);
}

ResizeFunction SetResizeFunction(ResizeFunction fn) noexcept {
    return g_resize.exchange(fn != nullptr ? fn : &HeapResize);
}

void ReportAssertion(const char* expression, const char* file, int line) noexcept {
    g_assertion_handler.load(std::memory_order_relaxed)(expression, file, line);
}

AssertionHandler SetAssertionHandler(AssertionHandler handler) noexcept {
    // One atomic step swaps and returns the old handler, which can be passed back to restore it.
    return g_assertion_handler.exchange(handler != nullptr ? handler : &DefaultAssertionHandler);
}

}  // namespace tolvarin::platform

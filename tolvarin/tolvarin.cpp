// The C boundary: the exported functions, the process-wide result buffer and
// the load-time initialiser. Each export makes spans of its arguments, calls
// the reentrant core and stores the result; nothing here codes anything.
//
// Result buffer invariant, kept by every path below: CompressionByteString is
// a live heap block of CompressionByteStringCapacity bytes, at least
// max(1, CompressionByteStringLength), so GetCompressionByteString never
// copies past it, whatever the host passed to the run-length operation before.
//
// The block keeps its capacity from call to call: it grows by half again at
// least, and is given back only when a result needs less than a quarter of a
// block over 1 MiB. So a host that repeats operations on data of similar size
// neither asks the heap again nor touches fresh pages each time.
#include <cstdint>
#include <limits>
#include <span>

#include "huffman/huffman_packer.hpp"
#include "platform.hpp"
#include "rle/rle_decoder.hpp"
#include "rle/rle_encoder.hpp"
#include "rle/rle_format.hpp"
#include "tolvarin.h"

// Some 32-bit hosts call with the stack aligned to 4 bytes only; realign on
// entry wherever the compiler may keep SSE values on the stack.
#if defined(_WIN32) && !defined(_WIN64) && defined(__GNUC__)
#define TOLVARIN_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define TOLVARIN_ALIGN_STACK
#endif

namespace {

std::uint8_t* CompressionByteString = nullptr;
std::int32_t CompressionByteStringLength = 0;
std::size_t CompressionByteStringCapacity = 0;

// Runs once when the library is loaded, before any export can be called: the
// result buffer starts as a one-byte block from the heap that the run-length
// operations resize later.
struct LoadTimeInitialiser {
    LoadTimeInitialiser() noexcept {
        CompressionByteString = static_cast<std::uint8_t*>(tolvarin::platform::ResizeBlock(nullptr, 1));
        CompressionByteStringCapacity = CompressionByteString != nullptr ? 1 : 0;
    }
};
const LoadTimeInitialiser load_time_initialiser;

constexpr std::size_t kShrinkAbove = std::size_t{1} << 20;

bool ReplaceBlock(std::size_t capacity) noexcept {
    void* block = tolvarin::platform::ResizeBlock(CompressionByteString, capacity);
    if (block == nullptr) return false;
    CompressionByteString = static_cast<std::uint8_t*>(block);
    CompressionByteStringCapacity = capacity;
    return true;
}

// The block for `needed` bytes (1 or more) by the capacity rule above, when
// the one there does not suit it: too small, or over four times too large.
// On failure the old block stays as it was.
__attribute__((noinline)) bool ResizeBlockFor(std::size_t needed) noexcept {
    const std::size_t capacity = CompressionByteStringCapacity;
    if (needed <= capacity) {
        // A heap that refuses to shrink leaves the block as large as it was,
        // which still holds the result.
        ReplaceBlock(needed);
        return true;
    }
    // capacity < needed <= INT32_MAX here, so this does not wrap in 32 bits.
    const std::size_t grown = capacity + capacity / 2;
    if (grown > needed && ReplaceBlock(grown)) return true;
    // The heap may grant the size needed where it refuses the larger one.
    return ReplaceBlock(needed);
}

// Makes the result buffer hold at least `size` bytes (and at least one: the
// block always exists). A host that repeats operations on data of similar
// size finds the block suitable: that test alone is made in the operation.
inline bool ResizeResultBuffer(std::size_t size) noexcept {
    const std::size_t needed = size != 0 ? size : 1;
    const std::size_t capacity = CompressionByteStringCapacity;
    if (needed <= capacity && (capacity <= kShrinkAbove || needed >= capacity / 4)) return true;
    return ResizeBlockFor(needed);
}

// Leaves the result buffer empty, keeping its block, and gives the result 0.
std::int32_t EmptyResult() noexcept {
    CompressionByteStringLength = 0;
    return 0;
}

// The host's bytes; a length of 0 or below is an empty string, never read.
std::span<const std::uint8_t> InputBytes(const std::uint8_t* bytes, std::int32_t length) noexcept {
    return {bytes, length > 0 ? static_cast<std::size_t>(length) : 0};
}

constexpr std::uint64_t kMaxResultLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

extern "C" {

TOLVARIN_ALIGN_STACK TOLVARIN_API(std::int32_t) GetCompressionByteString(std::int32_t, std::uint8_t* Destination) {
    tolvarin::platform::CopyBlock(Destination, CompressionByteString,
                                  static_cast<std::size_t>(CompressionByteStringLength));
    return 1;
}

TOLVARIN_ALIGN_STACK TOLVARIN_API(void) Huffman_CompressString(const HuffmanTreeCodeStruct* HuffmanTreeCodeStructArray,
                                                               std::int32_t ByteStringLength,
                                                               const std::uint8_t* ByteString, std::int32_t,
                                                               std::uint8_t* PackedByteString) {
    const std::span<const std::uint8_t> input = InputBytes(ByteString, ByteStringLength);
    tolvarin::huffman::PackInto(HuffmanTreeCodeStructArray, input, PackedByteString);
}

TOLVARIN_ALIGN_STACK TOLVARIN_API(std::int32_t) RLE_CompressString(std::int32_t ByteStringLength,
                                                                   const std::uint8_t* ByteString) {
    const std::span<const std::uint8_t> input = InputBytes(ByteString, ByteStringLength);
    const tolvarin::rle::EncodePlan plan = tolvarin::rle::PlanEncoding(input);
    if (plan.bound > kMaxResultLength || !ResizeResultBuffer(static_cast<std::size_t>(plan.bound))) {
        return EmptyResult();
    }
    const std::size_t length = tolvarin::rle::EncodeInto(
        input, plan.escape_byte, std::span<std::uint8_t>(CompressionByteString, static_cast<std::size_t>(plan.bound)));
    CompressionByteStringLength = static_cast<std::int32_t>(length);
    return CompressionByteStringLength;
}

TOLVARIN_ALIGN_STACK TOLVARIN_API(std::int32_t) RLE_DecompressString(std::int32_t ByteStringLength,
                                                                     const std::uint8_t* ByteString) {
    if (ByteStringLength < static_cast<std::int32_t>(tolvarin::rle::kHeaderSize)) return EmptyResult();
    const std::span<const std::uint8_t> string(ByteString, static_cast<std::size_t>(ByteStringLength));
    const std::int32_t decoded_length = tolvarin::rle::ReadHeader(string)->decoded_length;
    if (!tolvarin::rle::IsPlausibleDecodedLength(decoded_length, string.size()) ||
        !ResizeResultBuffer(static_cast<std::size_t>(decoded_length))) {
        return EmptyResult();
    }
    tolvarin::rle::DecodeInto(string,
                              std::span<std::uint8_t>(CompressionByteString, static_cast<std::size_t>(decoded_length)));
    CompressionByteStringLength = decoded_length;
    return decoded_length;
}

#if defined(_WIN32)
// The DLL's entry routine. The runtime's start-up calls it on process attach
// after the static initialisers, the load-time initialiser above among them,
// so the result buffer exists before any export can be called. The library
// keeps no per-thread state and releases nothing at detach: the result
// buffer goes with the process. Not exported (the module definition lists
// the exports).
int __stdcall DllMain(void* /*module*/, unsigned long /*reason*/, void* /*reserved*/) { return 1; }
#endif

}  // extern "C"

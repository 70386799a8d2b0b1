// The four C functions driven as a host drives them: a fuzzer-chosen sequence
// of calls with fuzzer-chosen strings, tables and lengths, checked against a
// model of the result buffer (the result of each run-length operation, and
// the bytes a copy-out gives), built from the literal versions.
//
// Every input handed over ends at an inaccessible page and is read-only (the
// table right after the entry of the highest byte value packed);
// every destination has canary bytes after it, and a copy of an empty result
// goes to an inaccessible page. The heap behind the result buffer moves the
// block on every resize (so that a stale pointer reads freed memory, which
// AddressSanitizer reports) and refuses resizes at fuzzer-chosen calls.
// Headers are taken as they come, so the plausibility check and the resizing
// are reached; one form sets DecodedLength to what the body decodes to.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "guarded_bytes.hpp"
#include "literal.hpp"
#include "platform.hpp"
#include "tolvarin.h"

namespace {

constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kCanaryBytes = 16;

// The heap behind the result buffer while the target runs.
struct Heap {
    bool refuse = false;  // refuse every resize of the current call
    int refused = 0;      // resizes refused during the current call
};
Heap g_heap;

// A new block on every resize, the old contents copied and the old block
// freed, as a heap may do; refused at the calls the input chooses.
void* MovingResize(void* block, std::size_t size) {
    if (g_heap.refuse) {
        ++g_heap.refused;
        return nullptr;
    }
    void* fresh = std::malloc(size);
    if (fresh == nullptr) return nullptr;
    if (block != nullptr) {
        std::memcpy(fresh, block, std::min(size, malloc_usable_size(block)));
        std::free(block);
    }
    return fresh;
}

// What the host knows of the result buffer: the bytes the last run-length
// operation left, which a copy-out must give.
std::vector<std::uint8_t> g_model;

// Copies the result buffer out and checks it against the model: exactly
// those bytes, nothing written past them.
void CheckCopyOut(std::int32_t ignored) {
    if (g_model.empty()) {
        // Nothing may be written: the destination is an inaccessible page.
        fuzz::GuardedBytes nowhere(nullptr, 0);
        FUZZ_CHECK(GetCompressionByteString(ignored, nowhere.data()) == 1);
        return;
    }
    std::vector<std::uint8_t> out(g_model.size() + kCanaryBytes, kCanary);
    FUZZ_CHECK(GetCompressionByteString(ignored, out.data()) == 1);
    FUZZ_CHECK(std::equal(g_model.begin(), g_model.end(), out.begin()));
    FUZZ_CHECK(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(g_model.size()), out.end(),
                           [](std::uint8_t b) { return b == kCanary; }));
}

// A length as a host may pass it: mostly the real one, sometimes 0 or
// negative (an empty string that must not be read).
std::int32_t HostLength(FuzzInput& in, std::size_t real) {
    switch (in.Below(16)) {
        case 0:
            return 0;
        case 1:
            return -1 - static_cast<std::int32_t>(in.Below(1000));
        case 2:
            return INT32_MIN;
        default:
            return static_cast<std::int32_t>(real);
    }
}

void Compress(FuzzInput& in, fuzz::FuzzSizes& sizes) {
    const std::vector<std::uint8_t> data = in.Bytes(in.Below(4096));
    const std::int32_t length = HostLength(in, data.size());
    const std::vector<std::uint8_t> seen = length > 0 ? data : std::vector<std::uint8_t>{};
    fuzz::GuardedBytes input(seen.data(), seen.size());
    input.MakeReadOnly();
    sizes.Note("data", seen.size());
    const std::int32_t result = RLE_CompressString(length, input.data());
    sizes.Note("result", static_cast<std::uint64_t>(result));
    if (g_heap.refused != 0) {
        FUZZ_CHECK(result == 0);
        g_model.clear();
        return;
    }
    g_model = literal::RleCompress(seen);
    FUZZ_CHECK(result == static_cast<std::int32_t>(g_model.size()));
}

void Decompress(FuzzInput& in, fuzz::FuzzSizes& sizes) {
    const std::uint8_t form = in.Byte();
    std::vector<std::uint8_t> string = in.Bytes(in.Below(4096));
    if (form % 4 == 0 && string.size() >= 5) {
        // DecodedLength set to what the body decodes to, give or take one.
        const auto body = literal::RleReadTokens(string).decoded.size();
        const auto length = static_cast<std::uint32_t>(body + form / 4 % 3 - 1);
        for (int i = 0; i < 4; ++i) string[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    const std::int32_t length = HostLength(in, string.size());
    const std::size_t given = length > 0 ? static_cast<std::size_t>(length) : 0;
    fuzz::GuardedBytes input(string.data(), given);
    input.MakeReadOnly();
    sizes.Note("string", given);
    const std::int32_t result = RLE_DecompressString(length, input.data());
    sizes.Note("result", static_cast<std::uint64_t>(result));

    // The model: a string of a whole header whose DecodedLength is 0 or above
    // and at most 254 bytes per body byte decodes to DecodedLength bytes,
    // what the literal decoder gives; anything else, or a refused resize,
    // leaves an empty buffer.
    std::int64_t decoded_length = -1;
    if (given >= 5) {
        decoded_length = static_cast<std::int32_t>(std::uint32_t{string[0]} | std::uint32_t{string[1]} << 8 |
                                                   std::uint32_t{string[2]} << 16 | std::uint32_t{string[3]} << 24);
    }
    sizes.Note("decoded_length", static_cast<std::uint64_t>(decoded_length));
    const bool plausible = decoded_length >= 0 && static_cast<std::uint64_t>(decoded_length) <= 254 * (given - 5);
    if (!plausible || g_heap.refused != 0) {
        FUZZ_CHECK(result == 0);
        g_model.clear();
        return;
    }
    FUZZ_CHECK(result == decoded_length);
    g_model = literal::RleDecompress(string);
}

void Pack(FuzzInput& in, fuzz::FuzzSizes& sizes) {
    std::vector<HuffmanTreeCodeStruct> table(256);
    for (auto& entry : table) {
        entry.CodeLength = 0;
        std::memset(entry.CodeArray, 0, sizeof entry.CodeArray);
    }
    const unsigned coded = 1 + in.Below(6);
    for (unsigned c = 0; c < coded; ++c) {
        HuffmanTreeCodeStruct& entry = table[in.Byte()];
        const std::uint8_t kind = in.Byte();
        entry.CodeLength = kind < 4 ? static_cast<std::int32_t>(in.Below(600)) - 300 : 1 + in.Below(kind < 32 ? 300 : 12);
        const std::uint32_t pattern = static_cast<std::uint32_t>(in.Byte()) << 8 | in.Byte();
        for (int j = 0; j < 256; ++j) entry.CodeArray[j] = static_cast<std::int8_t>((pattern >> (j % 16)) & 1);
    }
    const std::vector<std::uint8_t> data = in.Bytes(in.Below(1024));
    const std::int32_t length = HostLength(in, data.size());
    const std::size_t given = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < given; ++i) bits += static_cast<std::uint64_t>(std::max(0, table[data[i]].CodeLength));
    const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
    sizes.Note("pack_input", given);
    sizes.Note("pack_bits", bits);

    // The table ends after the entry of the highest value packed: the
    // entries after it are never read.
    std::size_t entries = 0;
    for (std::size_t i = 0; i < given; ++i) entries = std::max<std::size_t>(entries, data[i] + 1u);
    fuzz::GuardedBytes guarded_table(table.data(), entries * sizeof table[0]);
    guarded_table.MakeReadOnly();
    fuzz::GuardedBytes input(data.data(), given);
    input.MakeReadOnly();
    // The packed bytes start with arbitrary contents and end at the page.
    std::vector<std::uint8_t> before(bytes);
    for (std::size_t i = 0; i < bytes; ++i) before[i] = static_cast<std::uint8_t>(i % 5 == 0 ? i * 37 : 0);
    fuzz::GuardedBytes packed(before.data(), bytes);
    std::vector<std::uint8_t> expected = before;
    expected.resize(bytes + 1);  // the literal packer may be given a table that writes no bits
    literal::HuffmanCompress(table.data(), length, data.data(), expected.data());
    expected.resize(bytes);

    const auto previous = tolvarin::platform::SetAssertionHandler([](const char*, const char*, int) {});
    Huffman_CompressString(reinterpret_cast<const HuffmanTreeCodeStruct*>(guarded_table.data()), length,
                           input.data(), static_cast<std::int32_t>(in.Byte()) - 128, packed.data());
    tolvarin::platform::SetAssertionHandler(previous);
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), packed.data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool heap_installed = (tolvarin::platform::SetResizeFunction(&MovingResize), true);
    (void)heap_installed;
    FuzzInput in(data, size);
    fuzz::FuzzSizes sizes;
    // The result buffer lives on from input to input: the model starts from
    // a run-length operation of its own.
    g_heap = Heap{};
    const std::uint8_t empty[1] = {0};
    FUZZ_CHECK(RLE_CompressString(0, empty) == 5);
    g_model = literal::RleCompress({});
    for (unsigned call = 0; call < 24 && !in.Empty(); ++call) {
        const std::uint8_t op = in.Byte();
        sizes.Note("call", call);
        sizes.Note("op", op);
        g_heap = Heap{};
        g_heap.refuse = (op & 0x80) != 0 && (op & 0x40) != 0;  // one call in four
        switch (op % 4) {
            case 0:
                Compress(in, sizes);
                break;
            case 1:
                Decompress(in, sizes);
                break;
            case 2:
                CheckCopyOut(static_cast<std::int32_t>(in.Byte()) - 128);
                break;
            case 3:
                Pack(in, sizes);
                break;
        }
        g_heap.refuse = false;
        // A copy-out after every call: the result equals the bytes in the
        // buffer, whatever came between.
        CheckCopyOut(0);
    }
    return 0;
}

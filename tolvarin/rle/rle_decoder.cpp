#include "rle_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "rle_format.hpp"

namespace tolvarin::rle {

std::size_t DecodeInto(std::span<const std::uint8_t> string, std::span<std::uint8_t> out) noexcept {
    assert(string.size() >= kHeaderSize);
    const std::uint8_t escape_byte = string[kEscapeByteOffset];
    const std::uint8_t* p = string.data() + kHeaderSize;
    const std::uint8_t* const end = string.data() + string.size();
    std::uint8_t* o = out.data();
    std::uint8_t* const out_end = o + out.size();

    // Invariants: string.data() + kHeaderSize <= p <= end, out.data() <= o <= out_end.
    // Every read checks p < end first, every write is clamped to out_end.
    while (p < end && o < out_end) {
        // Plain literals up to the next EscapeByte, as one copy.
        const std::size_t room = std::min<std::size_t>(end - p, out_end - o);
        const void* found = std::memchr(p, escape_byte, room);
        const std::size_t literals =
            found != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - p) : room;
        std::memcpy(o, p, literals);
        o += literals;
        p += literals;
        if (found == nullptr) continue;  // the string or the output is used up

        // An escape sequence: its repeated byte stands just before the EscapeByte
        // (p > string.data() + 4 holds, so p[-1] is inside the string).
        const std::uint8_t repeated = p[-1];
        ++p;
        while (p < end) {
            const std::uint8_t b = *p++;
            if (b == kEscapedLiteral) {
                *o++ = escape_byte;  // o < out_end: checked by the loop or by the block byte below
                break;
            }
            const std::size_t copies = b == kBlockByte ? kCopiesPerBlock : std::size_t{b} + 1;
            const std::size_t n = std::min<std::size_t>(copies, out_end - o);
            std::memset(o, repeated, n);
            o += n;
            if (b != kBlockByte || o == out_end) break;
        }
    }

    const auto decoded = static_cast<std::size_t>(o - out.data());
    if (o != out_end) std::memset(o, 0, static_cast<std::size_t>(out_end - o));
    return decoded;
}

}  // namespace tolvarin::rle

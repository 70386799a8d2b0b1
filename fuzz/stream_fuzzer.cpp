// The streaming forms against the whole-buffer forms, with the pieces cut
// where the input says: run-length compression, lenient and strict
// decoding of the payload taken as a string, Huffman packing with a random
// prefix-free-or-not table (also into buffers of other sizes), and unpacking
// of the payload taken as a stream.
// Any difference in bytes, faults or offsets fails a FUZZ_CHECK.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "tolvarin.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Cuts `data` into pieces whose sizes come from `sizes`, cycled: 0 means an
// empty piece (and a byte after it), others are 1 to 255 bytes, or 61
// times that now and then.
void Feed(const Bytes& sizes, const Bytes& data, const std::function<void(std::span<const std::uint8_t>)>& update) {
    std::size_t at = 0, k = 0;
    while (at < data.size()) {
        const std::size_t scale = ++k % 5 == 0 ? 61 : 1;  // a large piece now and then
        std::size_t want = sizes.empty() ? data.size() : sizes[k % sizes.size()] * scale;
        if (want == 0) {
            update({});
            want = 1;
        }
        const std::size_t n = std::min(want, data.size() - at);
        update(std::span<const std::uint8_t>(data).subspan(at, n));
        at += n;
    }
    update({});
}

struct Out {
    Bytes bytes;
    tolvarin::ByteSink sink = [this](std::span<const std::uint8_t> piece) {
        FUZZ_CHECK(!piece.empty() && piece.size() <= tolvarin::kStreamPieceSize);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    };
};

void RleCompress(const Bytes& sizes, const Bytes& data) {
    tolvarin::RleCounter counter;
    Feed(sizes, data, [&](auto piece) { counter.Update(piece); });
    Out out;
    tolvarin::RleStreamEncoder encoder(counter);
    Feed(sizes, data, [&](auto piece) { encoder.Update(piece, out.sink); });
    encoder.Finish(out.sink);
    FUZZ_CHECK(out.bytes == tolvarin::RleCompress(data));
}

void RleDecompress(const Bytes& sizes, Bytes string) {
    // Keep DecodedLength small enough for quick runs.
    if (string.size() >= 4) string[2] = string[3] = 0;
    Out lenient;
    auto decoder = tolvarin::RleStreamDecoder::Lenient(string.size());
    Feed(sizes, string, [&](auto piece) { decoder.Update(piece, lenient.sink); });
    decoder.Finish(lenient.sink);
    FUZZ_CHECK(lenient.bytes == tolvarin::RleDecompress(string));

    Out strict;
    std::optional<tolvarin::RleFault> fault;
    auto checker = tolvarin::RleStreamDecoder::Strict();
    try {
        Feed(sizes, string, [&](auto piece) { checker.Update(piece, strict.sink); });
        checker.Finish(strict.sink);
    } catch (const tolvarin::RleError& e) {
        fault = e.fault();
    }
    const std::optional<tolvarin::RleFault> expected = tolvarin::RleValidate(string);
    FUZZ_CHECK(fault.has_value() == expected.has_value());
    if (fault) {
        FUZZ_CHECK(fault->kind == expected->kind && fault->offset == expected->offset && fault->message == expected->message);
        if (!lenient.bytes.empty()) {
            FUZZ_CHECK(strict.bytes.size() <= lenient.bytes.size() &&
                  std::equal(strict.bytes.begin(), strict.bytes.end(), lenient.bytes.begin()));
        }
    } else {
        FUZZ_CHECK(strict.bytes == lenient.bytes);
    }
}

// A table of up to 12 codes of 1 to 24 bits from a pattern, or now and then
// of up to 256 bits: prefix-free or not, as the input says.
tolvarin::HuffmanCodeTable Table(FuzzInput& in) {
    tolvarin::HuffmanCodeTable table;
    const unsigned codes = 1 + in.Below(12);
    for (unsigned c = 0; c < codes; ++c) {
        const std::uint8_t value = in.Byte();
        const std::uint8_t kind = in.Byte();
        const unsigned length = kind < 8 ? 1 + in.Below(256) : 1 + in.Below(kind < 64 ? 24 : 6);
        const std::uint32_t pattern = static_cast<std::uint32_t>(in.Byte()) << 16 | in.Byte() << 8 | in.Byte();
        Bytes code(length);
        for (unsigned j = 0; j < length; ++j) code[j] = static_cast<std::uint8_t>((pattern >> (j % 24)) & 1);
        table.SetCode(value, code);
    }
    return table;
}

void HuffmanPack(const Bytes& sizes, const tolvarin::HuffmanCodeTable& table, const Bytes& data) {
    Out out;
    tolvarin::HuffmanStreamPacker packer(table);
    Feed(sizes, data, [&](auto piece) { packer.Update(piece, out.sink); });
    packer.Finish(out.sink);
    const Bytes whole = tolvarin::HuffmanPack(table, data);
    FUZZ_CHECK(out.bytes == whole);
    FUZZ_CHECK(packer.bits() == tolvarin::HuffmanPackedBits(table, data));
    // Into a buffer one byte short (refused, untouched), or with room to
    // spare as the first piece size says (the bytes after the stream kept).
    const std::size_t spare = sizes.empty() ? 0 : sizes[0];
    for (const std::size_t room : {whole.size() - 1, whole.size() + spare}) {
        if (room > whole.size() + spare) continue;  // no byte to be short of
        Bytes into(room, 0xA5);
        try {
            const std::uint64_t bits = tolvarin::HuffmanPackInto(table, data, into);
            FUZZ_CHECK(room >= whole.size() && bits == packer.bits());
            FUZZ_CHECK(std::equal(whole.begin(), whole.end(), into.begin()));
            FUZZ_CHECK(std::all_of(into.begin() + static_cast<std::ptrdiff_t>(whole.size()), into.end(),
                                   [](std::uint8_t b) { return b == 0xA5; }));
        } catch (const std::length_error&) {
            FUZZ_CHECK(room < whole.size() && into == Bytes(room, 0xA5));
        }
    }
}

void HuffmanUnpack(const Bytes& sizes, const tolvarin::HuffmanCodeTable& table, const Bytes& packed,
                   std::size_t count) {
    Bytes whole(count);
    std::optional<tolvarin::HuffmanFault> expected;
    std::uint64_t expected_bits = 0;
    try {
        expected_bits = tolvarin::HuffmanUnpackInto(table, packed, whole);
    } catch (const tolvarin::HuffmanError& e) {
        expected = e.fault();
    }
    Out out;
    std::optional<tolvarin::HuffmanFault> fault;
    std::uint64_t bits = 0;
    tolvarin::HuffmanStreamUnpacker unpacker(table, count);
    try {
        Feed(sizes, packed, [&](auto piece) { unpacker.Update(piece, out.sink); });
        bits = unpacker.Finish(out.sink);
    } catch (const tolvarin::HuffmanError& e) {
        fault = e.fault();
    }
    FUZZ_CHECK(fault.has_value() == expected.has_value());
    if (fault) {
        FUZZ_CHECK(fault->kind == expected->kind && fault->symbol == expected->symbol && fault->bit == expected->bit &&
              fault->message == expected->message);
        FUZZ_CHECK(out.bytes.size() >= fault->symbol && std::equal(whole.begin(), whole.begin() + fault->symbol,
                                                              out.bytes.begin()));
    } else {
        FUZZ_CHECK(out.bytes == whole && bits == expected_bits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t mode = in.Byte();
    const Bytes sizes = in.Bytes(in.Below(8));
    fuzz::FuzzSizes noted;
    noted.Note("mode", mode % 4);
    noted.Note("piece_sizes", sizes.size());
    noted.Note("input", size);
    switch (mode % 4) {
        case 0: RleCompress(sizes, in.Rest()); break;
        case 1: RleDecompress(sizes, in.Rest()); break;
        case 2: {
            const tolvarin::HuffmanCodeTable table = Table(in);
            HuffmanPack(sizes, table, in.Rest());
            break;
        }
        case 3: {
            const tolvarin::HuffmanCodeTable table = Table(in);
            const std::size_t count = in.Below(4096);
            HuffmanUnpack(sizes, table, in.Rest(), count);
            break;
        }
    }
    return 0;
}

// The binary code-table reader: a table it accepts is written out and read
// again to the same table (and the same bytes); a file it refuses gets a
// message naming the file and either its size or an entry that has the fault
// named. Byte 0 of the input chooses the form: the rest taken as the file
// as it stands (mostly of a wrong size), or a file of the right size, all
// zeros, with the rest of the input as (offset, byte) patches, so that whole
// entries, long codes and prefix pairs come up.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "code_tables.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr std::size_t kEntrySize = sizeof(HuffmanTreeCodeStruct);

std::int32_t CodeLengthOf(const std::vector<std::uint8_t>& file, unsigned entry) {
    const std::uint8_t* p = file.data() + entry * kEntrySize;
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

// Whether the code of `entry` (as the file gives it) is a prefix of, or
// equal to, another entry's code.
bool IsPrefixOfAnother(const std::vector<std::uint8_t>& file, unsigned entry) {
    const std::int32_t length = CodeLengthOf(file, entry);
    if (length <= 0) return false;
    for (unsigned other = 0; other < 256; ++other) {
        if (other == entry || CodeLengthOf(file, other) < length) continue;
        if (std::equal(file.begin() + entry * kEntrySize + 4, file.begin() + entry * kEntrySize + 4 + length,
                       file.begin() + other * kEntrySize + 4)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t form = in.Byte();
    std::vector<std::uint8_t> file;
    if (form % 8 == 0) {
        file = in.Rest();
    } else {
        file.assign(tolvarin::tools::kBinaryTableSize, 0);
        while (!in.Empty()) {
            const unsigned entry = in.Byte();
            const unsigned at = in.Below(kEntrySize);
            const std::uint8_t value = in.Byte();
            // Small CodeLengths and elements 0 and 1 mostly, as real files have.
            std::uint8_t& byte = file[entry * kEntrySize + at];
            byte = at == 0 ? value % 24 : at < 4 ? (value < 8 ? value : 0) : value < 240 ? value & 1 : value;
        }
    }
    fuzz::FuzzSizes sizes;
    sizes.Note("file", file.size());
    tolvarin::HuffmanCodeTable table;
    try {
        table = tolvarin::tools::ParseBinaryTable(file, "t.bin");
    } catch (const tolvarin::tools::TableError& e) {
        const std::string message = e.what();
        FUZZ_CHECK(message.rfind("t.bin: ", 0) == 0);
        if (file.size() != tolvarin::tools::kBinaryTableSize) {
            FUZZ_CHECK(message.rfind("t.bin: " + std::to_string(file.size()) + " bytes;", 0) == 0);
            return 0;
        }
        unsigned entry = 0;
        FUZZ_CHECK(std::sscanf(message.c_str(), "t.bin: entry 0x%2x:", &entry) == 1);
        sizes.Note("entry", entry);
        const std::int32_t length = CodeLengthOf(file, entry);
        sizes.Note("code_length", static_cast<std::uint64_t>(length));
        bool element_fault = false;
        for (std::int32_t k = 0; k < length && k < 256; ++k) {
            const std::uint8_t e = file[entry * kEntrySize + 4 + static_cast<std::size_t>(k)];
            element_fault = element_fault || (e != 0 && e != 1);
        }
        FUZZ_CHECK(length > 256 || element_fault || IsPrefixOfAnother(file, entry));
        return 0;
    }
    const std::vector<std::uint8_t> written = tolvarin::tools::FormatBinaryTable(table);
    const tolvarin::HuffmanCodeTable again = tolvarin::tools::ParseBinaryTable(written, "again.bin");
    FUZZ_CHECK(again == table);
    FUZZ_CHECK(tolvarin::tools::FormatBinaryTable(again) == written);
    for (unsigned v = 0; v < 256; ++v) {
        const std::int32_t length = CodeLengthOf(file, v);
        FUZZ_CHECK(table.Code(static_cast<std::uint8_t>(v)).size() == static_cast<std::size_t>(length > 0 ? length : 0));
    }
    return 0;
}

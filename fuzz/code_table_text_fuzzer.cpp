// The text code-table reader on arbitrary files: a table it accepts is
// written out and read again to the same table (and the same text); a file
// it refuses gets a message that names the file and a line of it that holds
// a code entry, never a blank or comment line or one past the end.
#include <cstdint>
#include <string>
#include <string_view>

#include "code_tables.hpp"
#include "fuzz_check.hpp"

namespace {

// The lines of `text` as the reader counts them, 1-based; trailing blanks,
// '\r' and leading blanks removed.
std::string_view Line(std::string_view text, std::size_t wanted) {
    std::size_t line = 0;
    for (std::size_t start = 0; start < text.size();) {
        ++line;
        const std::size_t newline = text.find('\n', start);
        std::string_view s = text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                 : newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        if (line != wanted) continue;
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::FuzzSizes sizes;
    sizes.Note("text", size);
    tolvarin::HuffmanCodeTable table;
    try {
        table = tolvarin::tools::ParseTextTable(text, "codes.txt");
    } catch (const tolvarin::tools::TableError& e) {
        const std::string message = e.what();
        const std::string prefix = "codes.txt:";
        FUZZ_CHECK(message.rfind(prefix, 0) == 0);
        std::size_t digits = 0;
        while (prefix.size() + digits < message.size() && message[prefix.size() + digits] >= '0' &&
               message[prefix.size() + digits] <= '9') {
            ++digits;
        }
        FUZZ_CHECK(digits != 0 && digits < 10);
        FUZZ_CHECK(message.compare(prefix.size() + digits, 2, ": ") == 0);
        const std::size_t line = std::stoul(message.substr(prefix.size(), digits));
        sizes.Note("line", line);
        const std::string_view named = Line(text, line);
        FUZZ_CHECK(!named.empty());
        FUZZ_CHECK(named.front() != '#');
        return 0;
    }
    const std::string written = tolvarin::tools::FormatTextTable(table);
    sizes.Note("written", written.size());
    const tolvarin::HuffmanCodeTable again = tolvarin::tools::ParseTextTable(written, "again.txt");
    FUZZ_CHECK(again == table);
    FUZZ_CHECK(tolvarin::tools::FormatTextTable(again) == written);
    FUZZ_CHECK(!tolvarin::tools::FindPrefixPair(table).has_value());
    return 0;
}

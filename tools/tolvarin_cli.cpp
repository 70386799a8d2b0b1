// The tolvarin command-line tool: run-length compression and decompression,
// a look inside RLE byte strings, and Huffman code tables, packing and
// unpacking. Written on the public C++ interface only; every file it writes
// appears complete or not at all.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "code_tables.hpp"
#include "tolvarin.hpp"
#include "tolvarin_version.h"
#include "tool_io.hpp"

namespace {

using tolvarin::tools::kExitData;
using tolvarin::tools::kExitUsage;
using tolvarin::tools::Progress;
using tolvarin::tools::TableFormat;
using tolvarin::tools::ToolError;
using Bytes = std::vector<std::uint8_t>;

// Symbol counts are signed 32-bit, as the library's string lengths are.
constexpr std::uint64_t kMaxSymbols = 2147483647;
constexpr std::uint64_t kMaxTableFileSize = std::uint64_t{16} << 20;

struct Options {
    std::string input = "-";
    std::string output = "-";
    bool force = false;
    bool no_progress = false;
    bool lenient = false;
    bool json = false;
    std::optional<std::string> max_length_text;
    std::optional<unsigned> max_length;
    std::string codes;
    std::string table_format = "text";
    std::string count_text;
    std::uint64_t count = 0;
};

// A count or length on the command line: decimal digits only, whatever they
// start with (no octal, no hexadecimal, no sign).
std::uint64_t ParseDecimal(const char* option, const std::string& text, std::uint64_t low, std::uint64_t high) {
    const auto refuse = [&](const std::string& why) -> std::uint64_t {
        throw ToolError(kExitUsage, std::string(option) + " '" + text + "': " + why + " (see tolvarin --help)");
    };
    if (text.empty()) return refuse("a decimal number is needed");
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return refuse(text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')
                              ? "hexadecimal is not accepted; write the number in decimal"
                              : "not a decimal number");
        }
        if (value > (high - static_cast<unsigned>(c - '0')) / 10) return refuse("not in range " + std::to_string(low) + " to " + std::to_string(high));
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low) return refuse("not in range " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

void AddFileOptions(CLI::App* command, Options& o) {
    command->add_option("IN", o.input, "Input file; '-' or none: standard input");
    command->add_option("-o,--output", o.output, "Output file; '-' or none: standard output");
    command->add_flag("-f,--force", o.force, "Overwrite an existing output file; allow binary output to a terminal");
    command->add_flag("--no-progress", o.no_progress, "No progress bar, even for large inputs on a terminal");
}

void AddTableFormat(CLI::App* command, Options& o) {
    command->add_option("--table-format", o.table_format, "Code table file format: text (default) or binary")
        ->check(CLI::IsMember({"text", "binary"}));
}

TableFormat FormatOf(const Options& o) { return o.table_format == "binary" ? TableFormat::kBinary : TableFormat::kText; }

std::string HexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

std::string InputName(const Options& o) { return tolvarin::tools::DisplayName(o.input, false); }

// Refuses what must not happen before any work: binary data to a terminal,
// an output that exists or is one of the inputs.
void CheckOutput(const Options& o, const char* binary_what, std::initializer_list<std::string> inputs) {
    if (binary_what != nullptr && tolvarin::tools::IsStandardStream(o.output) && ::isatty(STDOUT_FILENO) == 1 &&
        !o.force) {
        throw ToolError(kExitUsage, std::string("refusing to write ") + binary_what +
                                        " to a terminal; use -o FILE, or -f to write it anyway");
    }
    std::vector<tolvarin::tools::FileIdentity> identities;
    for (const std::string& input : inputs) {
        if (const auto identity = tolvarin::tools::IdentifyInput(input)) identities.push_back(*identity);
    }
    tolvarin::tools::CheckOutputTarget(o.output, o.force, identities);
}

// Runs `fn`; an `Error` it throws becomes a data error naming the input.
template <class Error, class Fn>
auto AboutInput(const Options& o, Fn&& fn) {
    try {
        return fn();
    } catch (const Error& e) {
        throw ToolError(kExitData, InputName(o) + ": " + e.what());
    }
}

Bytes ReadData(const Options& o, std::uint64_t limit, const char* too_large, Progress& progress) {
    return tolvarin::tools::ReadInput(o.input, limit, too_large, progress);
}

// Data made from the input: a new output file takes the input's mode and times.
void WriteData(const Options& o, const Bytes& data, Progress& progress) {
    tolvarin::tools::WriteOutput(o.output, data, o.force, progress, tolvarin::tools::DescribeSource(o.input));
}

// A report or table about the input.
void WriteReport(const Options& o, const Bytes& data, Progress& progress) {
    tolvarin::tools::WriteOutput(o.output, data, o.force, progress);
}

void WriteReport(const Options& o, const std::string& text, Progress& progress) {
    WriteReport(o, Bytes(text.begin(), text.end()), progress);
}

constexpr const char* kStringTooLarge = "input is larger than any run-length string";

int Compress(const Options& o) {
    CheckOutput(o, "compressed data", {o.input});
    Progress progress(!o.no_progress);
    const Bytes data =
        ReadData(o, tolvarin::kRleMaxLength, "input is larger than the run-length format allows", progress);
    progress.Busy("compressing", data.size());
    const Bytes string = AboutInput<std::length_error>(o, [&] { return tolvarin::RleCompress(data); });
    progress.Finish();
    WriteData(o, string, progress);
    return 0;
}

int Decompress(const Options& o) {
    CheckOutput(o, nullptr, {o.input});
    Progress progress(!o.no_progress);
    const Bytes string = ReadData(o, tolvarin::kRleMaxLength, kStringTooLarge, progress);
    progress.Busy("decompressing", string.size());
    Bytes data;
    if (o.lenient) {
        // The body is decoded as the library decodes it; a header that the
        // library would answer with an empty result is reported instead.
        const auto fault = tolvarin::RleValidate(string);
        if (fault && (fault->kind == tolvarin::RleFaultKind::kHeaderIncomplete ||
                      fault->kind == tolvarin::RleFaultKind::kLengthAboveLimit)) {
            throw ToolError(kExitData, InputName(o) + ": " + fault->message);
        }
        data = tolvarin::RleDecompress(string);
        const std::uint64_t length = tolvarin::RleReadHeader(string)->decoded_length;
        if (data.size() != length) {
            throw ToolError(kExitData, InputName(o) + ": DecodedLength " + std::to_string(length) +
                                           " is more than a body of " +
                                           std::to_string(string.size() - tolvarin::kRleHeaderSize) +
                                           " bytes can decode to");
        }
    } else {
        data = AboutInput<tolvarin::RleError>(o, [&] { return tolvarin::RleDecompressStrict(string); });
    }
    progress.Finish();
    WriteData(o, data, progress);
    return 0;
}

const char* FaultKindName(tolvarin::RleFaultKind kind) {
    switch (kind) {
        case tolvarin::RleFaultKind::kHeaderIncomplete: return "header_incomplete";
        case tolvarin::RleFaultKind::kLengthAboveLimit: return "length_above_limit";
        case tolvarin::RleFaultKind::kTruncatedEscapeSequence: return "truncated_escape_sequence";
        case tolvarin::RleFaultKind::kRepeatAtBodyStart: return "repeat_at_body_start";
        case tolvarin::RleFaultKind::kRepeatAfterEscapeSequence: return "repeat_after_escape_sequence";
        case tolvarin::RleFaultKind::kTooLong: return "body_too_long";
        case tolvarin::RleFaultKind::kTooShort: return "body_too_short";
    }
    return "unknown";
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Ratio(const tolvarin::RleSummary& s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(s.header->decoded_length) /
                                                 static_cast<double>(s.string_length));
    return text;
}

std::string InspectJson(const tolvarin::RleSummary& s, std::optional<bool> canonical) {
    const auto number = [](std::uint64_t v) { return std::to_string(v); };
    std::string j = "{\n";
    const auto field = [&](const char* name, const std::string& value, bool last = false) {
        j += std::string("  \"") + name + "\": " + value + (last ? "\n" : ",\n");
    };
    field("string_length", number(s.string_length));
    field("decoded_length", s.header ? number(s.header->decoded_length) : "null");
    field("escape_byte", s.header ? number(s.header->escape_byte) : "null");
    field("plain_literals", number(s.plain_literals));
    field("escaped_literals", number(s.escaped_literals));
    field("repeat_sequences", number(s.repeat_sequences));
    field("block_bytes", number(s.block_bytes));
    field("decoded_bytes", number(s.decoded));
    field("longest_run", "{\"length\": " + number(s.longest_run) + ", \"value\": " + number(s.longest_run_value) +
                             ", \"offset\": " + number(s.longest_run_offset) + "}");
    field("ratio", s.header ? Ratio(s) : "null");
    field("well_formed", s.fault ? "false" : "true");
    field("fault", s.fault ? "{\"kind\": \"" + std::string(FaultKindName(s.fault->kind)) +
                                 "\", \"offset\": " + number(s.fault->offset) +
                                 ", \"message\": " + JsonString(s.fault->message) + "}"
                           : "null");
    field("canonical", canonical ? (*canonical ? "true" : "false") : "null", true);
    return j + "}\n";
}

std::string InspectText(const tolvarin::RleSummary& s, std::optional<bool> canonical) {
    std::string t;
    const auto line = [&](const char* name, const std::string& value) {
        std::string label = name;
        label.resize(18, ' ');
        t += label + value + "\n";
    };
    line("string length", std::to_string(s.string_length) + " bytes");
    if (s.header) {
        line("DecodedLength", std::to_string(s.header->decoded_length) + " bytes");
        line("EscapeByte", HexByte(s.header->escape_byte));
        line("plain literals", std::to_string(s.plain_literals));
        line("escaped literals", std::to_string(s.escaped_literals));
        line("repeat sequences", std::to_string(s.repeat_sequences));
        line("block bytes", std::to_string(s.block_bytes));
        line("decoded bytes", std::to_string(s.decoded));
        line("longest run", s.longest_run == 0 ? "none"
                                               : std::to_string(s.longest_run) + " x " +
                                                     HexByte(s.longest_run_value) + " at decoded offset " +
                                                     std::to_string(s.longest_run_offset));
        line("ratio", Ratio(s) + " (DecodedLength / string length)");
    }
    line("well formed", s.fault ? "no: " + s.fault->message : "yes");
    line("canonical", canonical ? (*canonical ? "yes" : "no") : "-");
    return t;
}

int Inspect(const Options& o) {
    CheckOutput(o, nullptr, {o.input});
    Progress progress(!o.no_progress);
    const Bytes string = ReadData(o, tolvarin::kRleMaxLength, kStringTooLarge, progress);
    progress.Busy("inspecting", string.size());
    const tolvarin::RleSummary summary = tolvarin::RleInspect(string);
    // Canonical: byte for byte what compress writes for the decoded data.
    std::optional<bool> canonical;
    if (!summary.fault) {
        try {
            canonical = tolvarin::RleCompress(tolvarin::RleDecompress(string)) == string;
        } catch (const std::length_error&) {
            canonical = false;  // the encoder refuses data of this size
        }
    }
    progress.Finish();
    WriteReport(o, o.json ? InspectJson(summary, canonical) : InspectText(summary, canonical), progress);
    return 0;
}

int Codes(const Options& o) {
    const TableFormat format = FormatOf(o);
    CheckOutput(o, format == TableFormat::kBinary ? "a binary code table" : nullptr, {o.input});
    Progress progress(!o.no_progress);
    // The table is for packing, which takes at most kMaxSymbols bytes.
    const Bytes data = ReadData(o, kMaxSymbols, "input has more bytes than a symbol count can state", progress);
    const tolvarin::tools::Frequencies frequencies = tolvarin::tools::CountFrequencies(data);
    const tolvarin::tools::CodeLengths lengths = AboutInput<std::invalid_argument>(o, [&] {
        return o.max_length ? tolvarin::tools::LimitedLengths(frequencies, *o.max_length)
                            : tolvarin::tools::HuffmanLengths(frequencies);
    });
    const tolvarin::HuffmanCodeTable table = tolvarin::tools::CanonicalCodes(lengths);
    Bytes file = tolvarin::tools::FormatTable(table, format);
    if (format == TableFormat::kText) {
        const auto values = std::count_if(lengths.begin(), lengths.end(), [](unsigned l) { return l != 0; });
        const std::string note = "# " + std::to_string(data.size()) + " input bytes, " + std::to_string(values) +
                                 " byte values, " + std::to_string(tolvarin::tools::TotalBits(frequencies, lengths)) +
                                 " bits packed\n";
        file.insert(file.begin(), note.begin(), note.end());
    }
    WriteReport(o, file, progress);
    return 0;
}

// The code table of --codes; the table may come from standard input when
// the data does not.
tolvarin::HuffmanCodeTable LoadTable(const Options& o) {
    if (tolvarin::tools::IsStandardStream(o.codes) && tolvarin::tools::IsStandardStream(o.input)) {
        throw ToolError(kExitUsage, "the code table and the input cannot both come from standard input");
    }
    Progress silent(false);
    const Bytes contents = tolvarin::tools::ReadInput(o.codes, kMaxTableFileSize, "code table file is too large", silent);
    try {
        return tolvarin::tools::ParseTable(contents, FormatOf(o), tolvarin::tools::DisplayName(o.codes, false));
    } catch (const tolvarin::tools::TableError& e) {
        throw ToolError(kExitData, e.what());
    }
}

int Pack(const Options& o) {
    CheckOutput(o, "packed data", {o.input, o.codes});
    const tolvarin::HuffmanCodeTable table = LoadTable(o);
    Progress progress(!o.no_progress);
    const Bytes data = ReadData(o, kMaxSymbols, "input has more bytes than a symbol count can state", progress);
    // A byte without a code would add no bits and could never be unpacked.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (!table.HasCode(data[i])) {
            throw ToolError(kExitData, InputName(o) + ": byte " + HexByte(data[i]) + " at offset " + std::to_string(i) +
                                           " has no code in " + tolvarin::tools::DisplayName(o.codes, false));
        }
    }
    progress.Busy("packing", data.size());
    const Bytes packed = tolvarin::HuffmanPack(table, data);
    progress.Finish();
    WriteData(o, packed, progress);
    std::fprintf(stderr, "tolvarin: packed %zu symbols into %llu bits (%zu bytes)\n", data.size(),
                 static_cast<unsigned long long>(tolvarin::HuffmanPackedBits(table, data)), packed.size());
    return 0;
}

int Unpack(const Options& o) {
    CheckOutput(o, nullptr, {o.input, o.codes});
    const tolvarin::HuffmanCodeTable table = LoadTable(o);
    // Every code has at least `shortest` bits and at most `longest`: the
    // count bounds the stream, and the stream bounds the count.
    std::uint64_t shortest = 0, longest = 0;
    for (unsigned v = 0; v < tolvarin::kHuffmanTableEntries; ++v) {
        const std::uint64_t length = table.Code(static_cast<std::uint8_t>(v)).size();
        if (length == 0) continue;
        shortest = shortest == 0 ? length : std::min(shortest, length);
        longest = std::max(longest, length);
    }
    if (shortest == 0 && o.count != 0) {
        throw ToolError(kExitData, tolvarin::tools::DisplayName(o.codes, false) + ": the table has no codes to unpack " +
                                       std::to_string(o.count) + " symbols with");
    }
    Progress progress(!o.no_progress);
    // Bytes after the symbols are refused below; up to the unpacker's window
    // of one longest code more are read so that it can tell a code that
    // matches nothing from a stream that ends.
    const std::uint64_t most = (o.count * longest + 7) / 8 + tolvarin::kHuffmanMaxCodeLength / 8;
    const std::string too_long = "stream is far longer than " + std::to_string(o.count) + " symbols of at most " +
                                 std::to_string(longest) + " bits can fill";
    const Bytes packed = ReadData(o, most, too_long.c_str(), progress);
    const std::uint64_t bits_needed = o.count * shortest;
    if (bits_needed > std::uint64_t{8} * packed.size()) {
        throw ToolError(kExitData, InputName(o) + ": " + std::to_string(o.count) + " symbols of at least " +
                                       std::to_string(shortest) + " bits need " + std::to_string(bits_needed) +
                                       " bits; the stream has " + std::to_string(std::uint64_t{8} * packed.size()));
    }
    progress.Busy("unpacking", packed.size());
    Bytes data(static_cast<std::size_t>(o.count));
    const std::uint64_t bits =
        AboutInput<tolvarin::HuffmanError>(o, [&] { return tolvarin::HuffmanUnpackInto(table, packed, data); });
    // Whole bytes after the last symbol mean that --count is not the count
    // that the stream was packed with.
    const std::uint64_t used = (bits + 7) / 8;
    if (used < packed.size()) {
        throw ToolError(kExitData, InputName(o) + ": " + std::to_string(packed.size() - used) +
                                       " bytes of the stream are left after " + std::to_string(o.count) +
                                       " symbols (bit " + std::to_string(bits) + "); is --count right?");
    }
    progress.Finish();
    WriteData(o, data, progress);
    return 0;
}

std::string Describe(const CLI::Error& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message + " (see tolvarin --help)";
}

int Run(int argc, char** argv) {
    CLI::App app{"Run-length and Huffman coding of byte strings with the tolvarin library.", "tolvarin"};
    app.set_version_flag("--version", std::string("tolvarin ") + TOLVARIN_VERSION_STRING);
    app.require_subcommand(1, 1);
    Options o;

    CLI::App* compress = app.add_subcommand("compress", "Run-length compress IN into an RLE byte string");
    AddFileOptions(compress, o);

    CLI::App* decompress =
        app.add_subcommand("decompress", "Decode an RLE byte string, checking strictly that it is well formed");
    AddFileOptions(decompress, o);
    decompress->add_flag("--lenient", o.lenient, "Decode the body without judging it, as the library does");

    CLI::App* inspect = app.add_subcommand("inspect", "Show the header and the make-up of an RLE byte string");
    AddFileOptions(inspect, o);
    inspect->add_flag("--json", o.json, "Write JSON instead of aligned text");

    CLI::App* codes = app.add_subcommand("codes", "Derive a canonical prefix-free code table from IN's byte counts");
    AddFileOptions(codes, o);
    codes->add_option("--max-length", o.max_length_text, "Longest code allowed, 1 to 256 bits (decimal)");
    AddTableFormat(codes, o);

    CLI::App* pack = app.add_subcommand("pack", "Huffman-pack IN with the codes of TABLE");
    AddFileOptions(pack, o);
    pack->add_option("--codes", o.codes, "Code table file (TABLE)")->required();
    AddTableFormat(pack, o);

    CLI::App* unpack = app.add_subcommand("unpack", "Unpack N symbols from a packed stream with the codes of TABLE");
    AddFileOptions(unpack, o);
    unpack->add_option("--codes", o.codes, "Code table file (TABLE)")->required();
    unpack->add_option("--count", o.count_text, "Number of symbols (bytes) to unpack, as pack reported (decimal)")
        ->required();
    AddTableFormat(unpack, o);

    if (argc > 1 && argv[1][0] != '-') {
        const auto named = app.get_subcommands([&](CLI::App* command) { return command->get_name() == argv[1]; });
        if (named.empty()) throw ToolError(kExitUsage, "unknown command '" + std::string(argv[1]) + "' (see tolvarin --help)");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        throw ToolError(kExitUsage, Describe(e));
    }
    if (o.max_length_text) {
        o.max_length = static_cast<unsigned>(ParseDecimal("--max-length", *o.max_length_text, 1, 256));
    }
    if (unpack->parsed()) o.count = ParseDecimal("--count", o.count_text, 0, kMaxSymbols);
    if (compress->parsed()) return Compress(o);
    if (decompress->parsed()) return Decompress(o);
    if (inspect->parsed()) return Inspect(o);
    if (codes->parsed()) return Codes(o);
    if (pack->parsed()) return Pack(o);
    if (unpack->parsed()) return Unpack(o);
    throw ToolError(kExitUsage, "no command given (see tolvarin --help)");
}

}  // namespace

// Every message is one printable line, whatever names and bytes it quotes
// (a ToolError's message already is).
void ReportError(const std::string& message) { std::fprintf(stderr, "tolvarin: %s\n", message.c_str()); }

int main(int argc, char** argv) {
    tolvarin::tools::IgnoreFileSizeSignal();
    try {
        return Run(argc, argv);
    } catch (const ToolError& e) {
        ReportError(e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        ReportError("out of memory");
        return kExitData;
    } catch (const std::exception& e) {
        ReportError(tolvarin::tools::PrintableLine(e.what()));
        return kExitData;
    }
}

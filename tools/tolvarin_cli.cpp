// The tolvarin command-line tool: run-length compression and decompression,
// a look inside RLE byte strings, and Huffman code tables, packing and
// unpacking. Written on the public C++ interface only; every file it writes
// appears complete or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
    std::vector<std::string> inputs;  // compress, decompress, test: the files named
    std::string input = "-";          // the input of the job at hand
    std::string output = "-";
    bool output_given = false;
    bool to_stdout = false;
    bool force = false;
    bool keep = false;
    bool remove = false;
    bool quiet = false;
    bool verbose = false;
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

constexpr const char* kSuffix = ".rle";

// A count or length on the command line: decimal digits only, whatever they
// start with (no octal, no hexadecimal, no sign).
std::uint64_t ParseDecimal(const char* option, const std::string& text, std::uint64_t low, std::uint64_t high) {
    const std::string range = "not in range " + std::to_string(low) + " to " + std::to_string(high);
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
        const auto digit = static_cast<unsigned>(c - '0');
        if (value > (high - digit) / 10) return refuse(range);
        value = value * 10 + digit;
    }
    if (value < low) return refuse(range);
    return value;
}

void AddCommonOptions(CLI::App* command, Options& o, bool per_file) {
    command->add_option("-o,--output", o.output, "Output file; '-': standard output")
        ->each([&o](const std::string&) { o.output_given = true; });
    command->add_flag("-f,--force",
                      o.force, "Overwrite an existing output file; allow binary output to, and input from, a terminal");
    command->add_flag("-q,--quiet", o.quiet, "Print nothing but errors");
    if (per_file) command->add_flag("-v,--verbose", o.verbose, "Print a summary line per file on standard error");
    command->add_flag("--no-progress", o.no_progress, "No progress line, even for large inputs on a terminal");
}

// One input: IN, or standard input.
void AddFileOptions(CLI::App* command, Options& o) {
    command->add_option("IN", o.input, "Input file; '-' or none: standard input");
    AddCommonOptions(command, o, false);
}

// Several inputs, each to an output of its own beside it.
void AddFilesOptions(CLI::App* command, Options& o, bool writes) {
    command->add_option("FILE", o.inputs, "Input files; '-' or none: standard input");
    if (writes) {
        AddCommonOptions(command, o, true);
        command->add_flag("-c,--stdout", o.to_stdout, "Write to standard output whatever the input");
        command->add_flag("-k,--keep", o.keep, "Keep the input files (the default)");
        command->add_flag("--rm", o.remove, "Remove each input file once its output is complete");
    } else {
        command->add_flag("-q,--quiet", o.quiet, "Print nothing but errors");
        command->add_flag("-v,--verbose", o.verbose, "Print a line per file that passes");
        command->add_flag("--no-progress", o.no_progress, "No progress line, even for large inputs on a terminal");
    }
}

void AddTableFormat(CLI::App* command, Options& o) {
    command->add_option("--table-format", o.table_format, "Code table file format: text (default) or binary")
        ->check(CLI::IsMember({"text", "binary"}));
}

TableFormat FormatOf(const Options& o) { return o.table_format == "binary" ? TableFormat::kBinary : TableFormat::kText; }

using tolvarin::tools::HexByte;

std::string InputName(const Options& o) { return tolvarin::tools::DisplayName(o.input, false); }

// Data typed at a terminal is not what anyone means to code: refused unless
// forced.
void CheckNotTerminal(const std::string& input, bool force) {
    if (tolvarin::tools::IsStandardStream(input) && ::isatty(STDIN_FILENO) == 1 && !force) {
        throw ToolError(kExitUsage, "standard input is a terminal; name a file or pipe data in (-f reads it anyway)");
    }
}

// Refuses what must not happen before any work: binary data to a terminal,
// an output that exists or is one of the inputs.
void CheckOutput(const Options& o, const char* binary_what, std::initializer_list<std::string> inputs) {
    for (const std::string& input : inputs) CheckNotTerminal(input, o.force);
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

// A report or table about the input.
void WriteReport(const Options& o, const Bytes& data, Progress& progress) {
    tolvarin::tools::WriteOutput(o.output, data, o.force, progress);
}

void WriteReport(const Options& o, const std::string& text, Progress& progress) {
    WriteReport(o, Bytes(text.begin(), text.end()), progress);
}

constexpr const char* kStringTooLarge = "input is larger than any run-length string";

// What one file's job did, for the -v summary.
struct JobResult {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

// The output of a job as it is made: a new file takes the input's mode and
// times, and appears only once Commit() is called.
tolvarin::tools::OutputFile DataOutput(const Options& o) {
    return tolvarin::tools::OutputFile(o.output, o.force, tolvarin::tools::DescribeSource(o.input));
}

tolvarin::ByteSink SinkInto(tolvarin::tools::OutputFile& out) {
    return [&out](std::span<const std::uint8_t> piece) { out.Write(piece); };
}

// Two passes over the data, neither holding it: the first counts the byte
// values, which picks the escape byte and the header; the second writes the
// string as it goes. Standard input is buffered in a temporary file first.
JobResult CompressOne(const Options& o) {
    CheckOutput(o, "compressed data", {o.input});
    tolvarin::tools::InputFile input(o.input, tolvarin::kRleMaxLength,
                                     "input is larger than the run-length format allows");
    Progress progress(!o.no_progress && !o.quiet, input.size() ? 2 : 3);
    input.MakeRereadable(progress);
    tolvarin::RleCounter counter;
    input.Read([&](std::span<const std::uint8_t> piece) { counter.Update(piece); }, progress, "reading");
    tolvarin::tools::OutputFile out = DataOutput(o);
    const tolvarin::ByteSink sink = SinkInto(out);
    AboutInput<std::length_error>(o, [&] {
        tolvarin::RleStreamEncoder encoder(counter);
        input.Read([&](std::span<const std::uint8_t> piece) { encoder.Update(piece, sink); }, progress,
                   "compressing");
        encoder.Finish(sink);
    });
    out.Commit();
    return {counter.size(), out.written()};
}

// Runs the strict decoder over all of `input`, giving its output to `sink`,
// and returns the string's length. A fault in a stream is reported only once
// the stream has ended within the limit, so that an endless or oversized
// input is refused as such, as when inputs were read whole.
std::uint64_t DecodeStrictly(const Options& o, tolvarin::tools::InputFile& input, const tolvarin::ByteSink& sink,
                             Progress& progress, const char* label, std::uint64_t* decoded_length = nullptr) {
    auto decoder = tolvarin::RleStreamDecoder::Strict();
    std::optional<std::string> fault;
    std::uint64_t length = 0;
    const auto keep = [&](const tolvarin::RleError& e) {
        if (input.size()) throw ToolError(kExitData, InputName(o) + ": " + e.what());
        fault = e.what();
    };
    input.Read(
        [&](std::span<const std::uint8_t> piece) {
            length += piece.size();
            if (fault) return;
            try {
                decoder.Update(piece, sink);
            } catch (const tolvarin::RleError& e) {
                keep(e);
            }
        },
        progress, label);
    if (!fault) {
        try {
            decoder.Finish(sink);
        } catch (const tolvarin::RleError& e) {
            keep(e);
        }
    }
    if (fault) throw ToolError(kExitData, InputName(o) + ": " + *fault);
    if (decoded_length != nullptr) *decoded_length = decoder.header()->decoded_length;
    return length;
}

const tolvarin::ByteSink kIgnore = [](std::span<const std::uint8_t>) {};

// Strict decoding needs one pass, and one more before it when the output is
// written in place (standard output, a device), so that a damaged string
// leaves nothing there. Lenient decoding needs the string's length first (it
// decides whether the header is believed), so standard input is buffered; a
// header that the library would answer with an empty result is reported
// instead.
JobResult DecompressOne(const Options& o) {
    CheckOutput(o, nullptr, {o.input});
    tolvarin::tools::InputFile input(o.input, tolvarin::kRleMaxLength, kStringTooLarge);
    tolvarin::tools::OutputFile out = DataOutput(o);
    const bool check_first = !o.lenient && out.direct();
    Progress progress(!o.no_progress && !o.quiet, (input.size() ? 1 : 2) + (check_first ? 1 : 0));
    if (!o.lenient) {
        if (check_first) {
            input.MakeRereadable(progress);
            DecodeStrictly(o, input, kIgnore, progress, "testing");
        }
        const std::uint64_t length = DecodeStrictly(o, input, SinkInto(out), progress, "decompressing");
        out.Commit();
        return {length, out.written()};
    }
    input.MakeRereadable(progress);
    const std::uint64_t length = *input.size();
    const Bytes head = input.Head(tolvarin::kRleHeaderSize);
    const auto fault = tolvarin::RleValidate(head);
    if (fault && (fault->kind == tolvarin::RleFaultKind::kHeaderIncomplete ||
                  fault->kind == tolvarin::RleFaultKind::kLengthAboveLimit)) {
        throw ToolError(kExitData, InputName(o) + ": " + fault->message);
    }
    const std::uint64_t decoded_length = tolvarin::RleReadHeader(head)->decoded_length;
    if (decoded_length > 254 * (length - tolvarin::kRleHeaderSize)) {
        throw ToolError(kExitData, InputName(o) + ": DecodedLength " + std::to_string(decoded_length) +
                                       " is more than a body of " + std::to_string(length - tolvarin::kRleHeaderSize) +
                                       " bytes can decode to");
    }
    auto decoder = tolvarin::RleStreamDecoder::Lenient(length);
    const tolvarin::ByteSink sink = SinkInto(out);
    input.Read([&](std::span<const std::uint8_t> piece) { decoder.Update(piece, sink); }, progress, "decompressing");
    decoder.Finish(sink);
    out.Commit();
    return {length, out.written()};
}

JobResult TestOne(const Options& o) {
    CheckNotTerminal(o.input, false);
    tolvarin::tools::InputFile input(o.input, tolvarin::kRleMaxLength, kStringTooLarge);
    Progress progress(!o.no_progress && !o.quiet, 1);
    std::uint64_t decoded_length = 0;
    const std::uint64_t length = DecodeStrictly(o, input, kIgnore, progress, "testing", &decoded_length);
    return {length, decoded_length};
}

double SecondsSince(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The output of one input of compress or decompress: standard output, -o,
// or the input's name with the suffix added or taken away.
std::string DefaultOutput(const Options& o, const std::string& input, bool compressing) {
    if (o.to_stdout) return "-";
    if (o.output_given) return o.output;
    if (tolvarin::tools::IsStandardStream(input)) return "-";
    if (compressing) {
        if (input.ends_with(kSuffix) && !o.force) {
            throw ToolError(kExitUsage, input + ": already ends in " + kSuffix +
                                            "; use -f to compress it again, or -o to name the output");
        }
        return input + kSuffix;
    }
    const std::size_t base = input.rfind('/') == std::string::npos ? 0 : input.rfind('/') + 1;
    if (!input.ends_with(kSuffix) || input.size() - base == std::strlen(kSuffix)) {
        throw ToolError(kExitUsage, input + ": the name does not end in " + kSuffix +
                                        " after a name of its own; use -o to name the output, or -c");
    }
    return input.substr(0, input.size() - std::strlen(kSuffix));
}

// compress, decompress and test over every input in turn, stopping at the
// first that fails.
int RunFiles(Options o, const char* command, JobResult (*job)(const Options&), bool writes, bool compressing) {
    std::vector<std::string> inputs = o.inputs;
    if (inputs.empty()) inputs.push_back("-");
    if (o.keep && o.remove) throw ToolError(kExitUsage, "--keep and --rm ask for opposite things (see tolvarin --help)");
    if (writes) {
        if (o.output_given && o.to_stdout) throw ToolError(kExitUsage, "-o and -c name two outputs (see tolvarin --help)");
        if (o.output_given && inputs.size() > 1) {
            throw ToolError(kExitUsage, "-o names one output, for one input; " + std::to_string(inputs.size()) +
                                            " inputs are named (see tolvarin --help)");
        }
        if (compressing && inputs.size() > 1 && o.to_stdout) {
            throw ToolError(kExitUsage, "several compressed strings on standard output could not be told apart; "
                                        "compress one input at a time (see tolvarin --help)");
        }
        if (std::count_if(inputs.begin(), inputs.end(), tolvarin::tools::IsStandardStream) > 1) {
            throw ToolError(kExitUsage, "standard input can be named only once (see tolvarin --help)");
        }
    }
    // Every output is named, and every name refused, before any work.
    std::vector<std::string> outputs;
    for (const std::string& input : inputs) outputs.push_back(writes ? DefaultOutput(o, input, compressing) : "");
    if (o.remove) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (tolvarin::tools::IsStandardStream(inputs[i]) || tolvarin::tools::IsStandardStream(outputs[i])) {
                throw ToolError(kExitUsage, "--rm removes an input once its output file is complete; "
                                            "it needs named inputs and output files (see tolvarin --help)");
            }
        }
    }
    if (writes) {
        // No output may replace any input of the call, nor exist without -f.
        std::vector<tolvarin::tools::FileIdentity> identities;
        for (const std::string& input : inputs) {
            if (const auto identity = tolvarin::tools::IdentifyInput(input)) identities.push_back(*identity);
        }
        for (const std::string& output : outputs) tolvarin::tools::CheckOutputTarget(output, o.force, identities);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        o.input = inputs[i];
        o.output = outputs[i];
        const auto start = std::chrono::steady_clock::now();
        const JobResult result = job(o);
        if (o.remove && ::unlink(o.input.c_str()) != 0) {
            throw ToolError(kExitData, o.input + ": cannot remove: " + std::strerror(errno));
        }
        if (o.verbose && !o.quiet) {
            const auto in = static_cast<unsigned long long>(result.in);
            const auto out = static_cast<unsigned long long>(result.out);
            char line[160];
            if (writes) {
                std::snprintf(line, sizeof line, "%s %llu -> %llu bytes (%.2f%%) in %.3f s", command, in, out,
                              in == 0 ? 100.0 : 100.0 * static_cast<double>(out) / static_cast<double>(in),
                              SecondsSince(start));
            } else {
                std::snprintf(line, sizeof line, "%s %llu bytes decode to %llu in %.3f s", command, in, out,
                              SecondsSince(start));
            }
            std::string summary = InputName(o) + ": " + line;
            if (writes) summary += ", " + tolvarin::tools::DisplayName(o.output, true);
            if (o.remove) summary += ", input removed";
            std::fprintf(stderr, "%s\n", tolvarin::tools::PrintableLine(summary).c_str());
        }
    }
    return 0;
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

// The version of the JSON report's schema; it changes when a field changes.
constexpr const char* kInspectFormat = "tolvarin-inspect/2";

struct InspectReport {
    tolvarin::RleSummary summary;
    std::optional<bool> canonical;  // nullopt: not well formed
};

// One field of the inspect report: its JSON key and value, and its text line
// (no line when `text` gives nullopt: JSON-only fields, and header fields of
// a string without a whole header).
struct InspectField {
    const char* key;
    const char* label;
    std::string (*json)(const InspectReport&);
    std::optional<std::string> (*text)(const InspectReport&);
};

std::string Number(std::uint64_t v) { return std::to_string(v); }
std::string YesNoNull(std::optional<bool> v, const char* yes, const char* no, const char* null) {
    return v ? (*v ? yes : no) : null;
}
std::string Ratio(const tolvarin::RleSummary& s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(s.header->decoded_length) /
                                                 static_cast<double>(s.string_length));
    return text;
}
// A count of the body, shown in text only when the header is whole.
template <std::uint64_t tolvarin::RleSummary::*count>
std::optional<std::string> BodyCount(const InspectReport& r) {
    if (!r.summary.header) return std::nullopt;
    return Number(r.summary.*count);
}
template <std::uint64_t tolvarin::RleSummary::*count>
std::string BodyCountJson(const InspectReport& r) {
    return Number(r.summary.*count);
}

constexpr InspectField kInspectFields[] = {
    {"format", nullptr, [](const InspectReport&) { return JsonString(kInspectFormat); }, nullptr},
    {"string_length", "string length", [](const InspectReport& r) { return Number(r.summary.string_length); },
     [](const InspectReport& r) -> std::optional<std::string> { return Number(r.summary.string_length) + " bytes"; }},
    {"decoded_length", "DecodedLength",
     [](const InspectReport& r) { return r.summary.header ? Number(r.summary.header->decoded_length) : "null"; },
     [](const InspectReport& r) -> std::optional<std::string> {
         if (!r.summary.header) return std::nullopt;
         return Number(r.summary.header->decoded_length) + " bytes";
     }},
    {"escape_byte", "EscapeByte",
     [](const InspectReport& r) { return r.summary.header ? Number(r.summary.header->escape_byte) : "null"; },
     [](const InspectReport& r) -> std::optional<std::string> {
         if (!r.summary.header) return std::nullopt;
         return HexByte(r.summary.header->escape_byte);
     }},
    {"plain_literals", "plain literals", BodyCountJson<&tolvarin::RleSummary::plain_literals>,
     BodyCount<&tolvarin::RleSummary::plain_literals>},
    {"escaped_literals", "escaped literals", BodyCountJson<&tolvarin::RleSummary::escaped_literals>,
     BodyCount<&tolvarin::RleSummary::escaped_literals>},
    {"repeat_sequences", "repeat sequences", BodyCountJson<&tolvarin::RleSummary::repeat_sequences>,
     BodyCount<&tolvarin::RleSummary::repeat_sequences>},
    {"block_bytes", "block bytes", BodyCountJson<&tolvarin::RleSummary::block_bytes>,
     BodyCount<&tolvarin::RleSummary::block_bytes>},
    {"decoded_bytes", "decoded bytes", BodyCountJson<&tolvarin::RleSummary::decoded>,
     BodyCount<&tolvarin::RleSummary::decoded>},
    {"longest_run", "longest run",
     [](const InspectReport& r) -> std::string {
         const tolvarin::RleSummary& s = r.summary;
         if (s.longest_run == 0) return "null";
         return "{\"length\": " + Number(s.longest_run) + ", \"value\": " + Number(s.longest_run_value) +
                ", \"offset\": " + Number(s.longest_run_offset) + "}";
     },
     [](const InspectReport& r) -> std::optional<std::string> {
         const tolvarin::RleSummary& s = r.summary;
         if (!s.header) return std::nullopt;
         if (s.longest_run == 0) return "none";
         return Number(s.longest_run) + " x " + HexByte(s.longest_run_value) + " at decoded offset " +
                Number(s.longest_run_offset);
     }},
    {"ratio", "ratio", [](const InspectReport& r) { return r.summary.header ? Ratio(r.summary) : "null"; },
     [](const InspectReport& r) -> std::optional<std::string> {
         if (!r.summary.header) return std::nullopt;
         return Ratio(r.summary) + " (DecodedLength / string length)";
     }},
    {"well_formed", "well formed", [](const InspectReport& r) -> std::string { return r.summary.fault ? "false" : "true"; },
     [](const InspectReport& r) -> std::optional<std::string> {
         return r.summary.fault ? "no: " + r.summary.fault->message : "yes";
     }},
    {"fault", nullptr,
     [](const InspectReport& r) -> std::string {
         const auto& f = r.summary.fault;
         if (!f) return "null";
         return "{\"kind\": " + JsonString(tolvarin::RleFaultKindName(f->kind)) + ", \"offset\": " +
                Number(f->offset) + ", \"message\": " + JsonString(f->message) + "}";
     },
     nullptr},
    {"canonical", "canonical", [](const InspectReport& r) { return YesNoNull(r.canonical, "true", "false", "null"); },
     [](const InspectReport& r) -> std::optional<std::string> { return YesNoNull(r.canonical, "yes", "no", "-"); }},
};

std::string InspectJson(const InspectReport& r) {
    std::string j = "{\n";
    const std::size_t n = std::size(kInspectFields);
    for (std::size_t i = 0; i < n; ++i) {
        const InspectField& f = kInspectFields[i];
        j += std::string("  \"") + f.key + "\": " + f.json(r) + (i + 1 < n ? ",\n" : "\n");
    }
    return j + "}\n";
}

std::string InspectText(const InspectReport& r) {
    std::string t;
    for (const InspectField& f : kInspectFields) {
        if (f.text == nullptr) continue;
        const std::optional<std::string> value = f.text(r);
        if (!value) continue;
        std::string label = f.label;
        label.resize(18, ' ');
        t += label + *value + "\n";
    }
    return t;
}

// Whether the well-formed string `input` is byte for byte what compress
// writes for its decoded data, whose byte counts `counter` holds: the data is
// decoded again and re-encoded, and what the encoder gives is compared with
// the string as it comes.
bool IsCanonical(tolvarin::tools::InputFile& input, const tolvarin::RleCounter& counter, Progress& progress) {
    const std::uint64_t length = *input.size();
    std::uint64_t compared = 0;
    bool same = true;
    Bytes expected;
    const tolvarin::ByteSink compare = [&](std::span<const std::uint8_t> bytes) {
        if (!same) return;
        if (bytes.size() > length - compared) {
            same = false;
            return;
        }
        expected.resize(bytes.size());
        input.ReadAt(compared, expected);
        same = std::equal(bytes.begin(), bytes.end(), expected.begin());
        compared += bytes.size();
    };
    try {
        tolvarin::RleStreamEncoder encoder(counter);
        auto decoder = tolvarin::RleStreamDecoder::Strict();
        const tolvarin::ByteSink encode = [&](std::span<const std::uint8_t> data) { encoder.Update(data, compare); };
        input.Read(
            [&](std::span<const std::uint8_t> piece) {
                if (same) decoder.Update(piece, encode);
            },
            progress, "checking");
        if (!same) return false;
        decoder.Finish(encode);
        encoder.Finish(compare);
    } catch (const std::length_error&) {
        return false;  // the encoding would be longer than any string, so longer than this one
    }
    return same && compared == length;
}

int Inspect(const Options& o) {
    CheckOutput(o, nullptr, {o.input});
    tolvarin::tools::InputFile input(o.input, tolvarin::kRleMaxLength, kStringTooLarge);
    Progress progress(!o.no_progress && !o.quiet, input.size() ? 2 : 3);
    input.MakeRereadable(progress);
    // One pass for the summary and, while the string is well formed, the
    // byte counts of its decoded data, which give the EscapeByte.
    tolvarin::RleInspector inspector;
    auto decoder = tolvarin::RleStreamDecoder::Strict();
    tolvarin::RleCounter counter;
    const tolvarin::ByteSink count = [&](std::span<const std::uint8_t> data) { counter.Update(data); };
    bool decoding = true;
    input.Read(
        [&](std::span<const std::uint8_t> piece) {
            inspector.Update(piece);
            if (!decoding) return;
            try {
                decoder.Update(piece, count);
            } catch (const tolvarin::RleError&) {
                decoding = false;
            }
        },
        progress, "inspecting");
    InspectReport report{inspector.Finish(), std::nullopt};
    // Canonical: byte for byte what compress writes for the decoded data.
    if (!report.summary.fault) {
        decoder.Finish(count);
        report.canonical = IsCanonical(input, counter, progress);
    }
    progress.Finish();
    WriteReport(o, o.json ? InspectJson(report) : InspectText(report), progress);
    return 0;
}

int Codes(const Options& o) {
    const TableFormat format = FormatOf(o);
    CheckOutput(o, format == TableFormat::kBinary ? "a binary code table" : nullptr, {o.input});
    Progress progress(!o.no_progress && !o.quiet, 2);
    // The table is for packing, which takes at most kMaxSymbols bytes.
    tolvarin::tools::InputFile input(o.input, kMaxSymbols, "input has more bytes than a symbol count can state");
    tolvarin::tools::Frequencies frequencies{};
    std::uint64_t size = 0;
    input.Read(
        [&](std::span<const std::uint8_t> piece) {
            const tolvarin::tools::Frequencies counts = tolvarin::tools::CountFrequencies(piece);
            for (unsigned v = 0; v < 256; ++v) frequencies[v] += counts[v];
            size += piece.size();
        },
        progress, "counting");
    const tolvarin::tools::CodeLengths lengths = AboutInput<std::invalid_argument>(o, [&] {
        return o.max_length ? tolvarin::tools::LimitedLengths(frequencies, *o.max_length)
                            : tolvarin::tools::HuffmanLengths(frequencies);
    });
    const tolvarin::HuffmanCodeTable table = tolvarin::tools::CanonicalCodes(lengths);
    Bytes file = tolvarin::tools::FormatTable(table, format);
    if (format == TableFormat::kText) {
        const auto values = std::count_if(lengths.begin(), lengths.end(), [](unsigned l) { return l != 0; });
        const std::string note = "# " + std::to_string(size) + " input bytes, " + std::to_string(values) +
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

// Packing and unpacking write as they go; when the output is written in
// place (standard output, a device), a first pass makes sure that the input
// does not fail halfway, so that a failure leaves nothing there.
int Pack(const Options& o) {
    CheckOutput(o, "packed data", {o.input, o.codes});
    const tolvarin::HuffmanCodeTable table = LoadTable(o);
    tolvarin::tools::InputFile input(o.input, kMaxSymbols, "input has more bytes than a symbol count can state");
    tolvarin::tools::OutputFile out = DataOutput(o);
    Progress progress(!o.no_progress && !o.quiet, (input.size() ? 1 : 2) + (out.direct() ? 1 : 0));
    // A byte without a code would add no bits and could never be unpacked.
    // The values with a code, looked up a byte at a time; a piece is searched
    // for the first byte without one only once it is known to have one.
    std::array<std::uint8_t, 256> has_code;
    for (unsigned v = 0; v < 256; ++v) has_code[v] = table.HasCode(static_cast<std::uint8_t>(v)) ? 1 : 0;
    std::uint64_t offset = 0;
    const auto check_codes = [&](std::span<const std::uint8_t> piece) {
        unsigned all = 1, also = 1;
        std::size_t i = 0;
        for (; i + 8 <= piece.size(); i += 8) {
            all &= has_code[piece[i]] & has_code[piece[i + 1]] & has_code[piece[i + 2]] & has_code[piece[i + 3]];
            also &= has_code[piece[i + 4]] & has_code[piece[i + 5]] & has_code[piece[i + 6]] & has_code[piece[i + 7]];
            // Keeps the loop scalar: as vectors, its look-ups go through the
            // stack and run slower.
            asm("" : "+r"(all), "+r"(also));
        }
        for (; i < piece.size(); ++i) all &= has_code[piece[i]];
        all &= also;
        for (i = 0; all == 0 && i < piece.size(); ++i) {
            if (has_code[piece[i]] == 0) {
                throw ToolError(kExitData, InputName(o) + ": byte " + HexByte(piece[i]) + " at offset " +
                                               std::to_string(offset + i) + " has no code in " +
                                               tolvarin::tools::DisplayName(o.codes, false));
            }
        }
        offset += piece.size();
    };
    if (out.direct()) {
        input.MakeRereadable(progress);
        input.Read(check_codes, progress, "checking");
        offset = 0;
    }
    const tolvarin::ByteSink sink = SinkInto(out);
    tolvarin::HuffmanStreamPacker packer(table);
    input.Read(
        [&](std::span<const std::uint8_t> piece) {
            check_codes(piece);
            packer.Update(piece, sink);
        },
        progress, "packing");
    packer.Finish(sink);
    out.Commit();
    // The counts that unpack needs: information, not an error.
    if (!o.quiet) {
        std::fprintf(stderr, "packed %llu symbols into %llu bits (%llu bytes)\n", static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(packer.bits()), static_cast<unsigned long long>(out.written()));
    }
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
    // Bytes after the symbols are refused below; up to the unpacker's window
    // of one longest code more are read so that it can tell a code that
    // matches nothing from a stream that ends.
    const std::uint64_t most = (o.count * longest + 7) / 8 + tolvarin::kHuffmanMaxCodeLength / 8;
    const std::string too_long = "stream is far longer than " + std::to_string(o.count) + " symbols of at most " +
                                 std::to_string(longest) + " bits can fill";
    tolvarin::tools::InputFile input(o.input, most, too_long);
    tolvarin::tools::OutputFile out = DataOutput(o);
    Progress progress(!o.no_progress && !o.quiet, (input.size() ? 1 : 2) + (out.direct() ? 1 : 0));
    // The stream's length is checked against the count before any decoding.
    input.MakeRereadable(progress);
    const std::uint64_t stream_bytes = *input.size();
    const std::uint64_t bits_needed = o.count * shortest;
    if (bits_needed > std::uint64_t{8} * stream_bytes) {
        throw ToolError(kExitData, InputName(o) + ": " + std::to_string(o.count) + " symbols of at least " +
                                       std::to_string(shortest) + " bits need " + std::to_string(bits_needed) +
                                       " bits; the stream has " + std::to_string(std::uint64_t{8} * stream_bytes));
    }
    const auto unpack = [&](const tolvarin::ByteSink& sink, const char* label) {
        tolvarin::HuffmanStreamUnpacker unpacker(table, o.count);
        return AboutInput<tolvarin::HuffmanError>(o, [&] {
            input.Read([&](std::span<const std::uint8_t> piece) { unpacker.Update(piece, sink); }, progress, label);
            return unpacker.Finish(sink);
        });
    };
    // Whole bytes after the last symbol mean that --count is not the count
    // that the stream was packed with.
    const auto check_rest = [&](std::uint64_t bits) {
        const std::uint64_t used = (bits + 7) / 8;
        if (used < stream_bytes) {
            throw ToolError(kExitData, InputName(o) + ": " + std::to_string(stream_bytes - used) +
                                           " bytes of the stream are left after " + std::to_string(o.count) +
                                           " symbols (bit " + std::to_string(bits) + "); is --count right?");
        }
    };
    if (out.direct()) check_rest(unpack(kIgnore, "checking"));
    check_rest(unpack(SinkInto(out), "unpacking"));
    out.Commit();
    return 0;
}

std::string Describe(const CLI::Error& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message + " (see tolvarin --help)";
}

// What users of other compressors type first, and what to type here.
struct Habit {
    const char* option;
    const char* command;  // nullptr: an option that belongs after the command
};
constexpr Habit kHabits[] = {
    {"-d", "decompress"}, {"--decompress", "decompress"}, {"--uncompress", "decompress"}, {"-z", "compress"},
    {"--compress", "compress"}, {"-t", "test"}, {"--test", "test"}, {"-l", "inspect"}, {"--list", "inspect"},
    {"-c", nullptr}, {"--stdout", nullptr}, {"-k", nullptr}, {"--keep", nullptr}, {"-f", nullptr},
    {"--force", nullptr}, {"-o", nullptr}, {"--output", nullptr}, {"--rm", nullptr}, {"-q", nullptr},
    {"--quiet", nullptr}, {"-v", nullptr}, {"--verbose", nullptr},
};

// A first argument that is no command: says what to type instead.
[[noreturn]] void RefuseHabit(int argc, char** argv) {
    const std::string first = argv[1];
    std::string rest;
    for (int i = 2; i < argc; ++i) rest += std::string(" ") + argv[i];
    if (rest.empty()) rest = " FILE";
    if (first.size() >= 2 && first[0] == '-' && (std::isdigit(static_cast<unsigned char>(first[1])) != 0 ||
                                                  first == "--fast" || first == "--best" || first == "--ultra")) {
        throw ToolError(kExitUsage, "'" + first + "': tolvarin has one way to compress, without levels; type: tolvarin compress" +
                                        rest);
    }
    for (const Habit& habit : kHabits) {
        // Short options may come bundled, as in -dc: the first letter decides.
        const bool matches = first == habit.option ||
                             (habit.option[1] != '-' && first.size() > 2 && first[1] != '-' && first[1] == habit.option[1]);
        if (!matches) continue;
        if (habit.command != nullptr) {
            throw ToolError(kExitUsage, "'" + first + "': tolvarin takes a command first; to " + habit.command +
                                            ", type: tolvarin " + habit.command + rest);
        }
        throw ToolError(kExitUsage, "'" + first + "': options come after the command; type: tolvarin compress " + first +
                                        rest + " (or decompress, test, ...)");
    }
    struct stat st {};
    if (first[0] != '-' && ::stat(first.c_str(), &st) == 0) {
        throw ToolError(kExitUsage, "unknown command '" + first + "'; to compress the file, type: tolvarin compress " +
                                        first + " (see tolvarin --help)");
    }
    throw ToolError(kExitUsage, "unknown command '" + first + "' (see tolvarin --help)");
}

int Run(int argc, char** argv) {
    CLI::App app{"Run-length and Huffman coding of byte strings with the tolvarin library.", "tolvarin"};
    app.set_version_flag("-V,--version", std::string("tolvarin ") + TOLVARIN_VERSION_STRING);
    app.require_subcommand(1, 1);
    Options o;

    CLI::App* compress =
        app.add_subcommand("compress", "Run-length compress each FILE into FILE.rle (standard input: to standard output)");
    AddFilesOptions(compress, o, true);

    CLI::App* decompress = app.add_subcommand(
        "decompress", "Decode each FILE.rle into FILE, checking strictly that it is well formed");
    AddFilesOptions(decompress, o, true);
    decompress->add_flag("--lenient", o.lenient, "Decode the body without judging it, as the library does");

    CLI::App* test = app.add_subcommand("test", "Check that each FILE is a well-formed RLE byte string; write nothing");
    AddFilesOptions(test, o, false);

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

    if (argc > 1) {
        const std::string first = argv[1];
        const bool app_option = first == "-h" || first == "--help" || first == "-V" || first == "--version";
        const auto named = app.get_subcommands([&](CLI::App* command) { return command->get_name() == first; });
        if (named.empty() && !app_option) RefuseHabit(argc, argv);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        throw ToolError(kExitUsage, Describe(e));
    }
    if (o.quiet && o.verbose) throw ToolError(kExitUsage, "-q and -v ask for opposite things (see tolvarin --help)");
    if (o.max_length_text) {
        o.max_length = static_cast<unsigned>(ParseDecimal("--max-length", *o.max_length_text, 1, 256));
    }
    if (unpack->parsed()) o.count = ParseDecimal("--count", o.count_text, 0, kMaxSymbols);
    if (compress->parsed()) return RunFiles(o, "compressed", CompressOne, true, true);
    if (decompress->parsed()) return RunFiles(o, "decompressed", DecompressOne, true, false);
    if (test->parsed()) return RunFiles(o, "ok,", TestOne, false, false);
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

// Files for the command-line tool: whole inputs read into memory (from a
// file or standard input), outputs written to a temporary file beside the
// target and renamed into place only when complete, and the progress bar on
// standard error.
#ifndef TOLVARIN_TOOLS_TOOL_IO_HPP
#define TOLVARIN_TOOLS_TOOL_IO_HPP

#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::tools {

std::string PrintableLine(std::string_view text);

// What ends the tool: one line for standard error (without the "tolvarin: "
// prefix) and the exit status, 1 for bad data or I/O, 2 for bad usage. The
// message is made printable here, while it still holds every byte.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string& message)
        : std::runtime_error(PrintableLine(message)), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

inline constexpr int kExitData = 1;
inline constexpr int kExitUsage = 2;

// Inputs above this size show a progress bar when standard error is a terminal.
inline constexpr std::uint64_t kProgressThreshold = std::uint64_t{64} << 20;

// One line on standard error for a job of one or more stages (reading,
// coding, writing), drawn only when it is enabled, standard error is a
// terminal and the stage is large. It shows the stage and the percentage of
// the whole job, fits the terminal's width (never wrapping, however narrow),
// and is erased when a stage ends, when the tool ends and when a signal ends
// it.
class Progress {
public:
    explicit Progress(bool enabled, int stages = 1) noexcept;
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts the next stage, over `total` bytes (0 when unknown).
    void Start(const char* label, std::uint64_t total) noexcept;
    void Update(std::uint64_t done) noexcept;
    // The next stage, without measurable steps, such as the coding itself:
    // shown at the percentage of the job it starts at.
    void Busy(const char* label, std::uint64_t size) noexcept;
    void Finish() noexcept;

    // The line for a terminal of `columns` columns.
    static std::string Line(const char* label, int stage, int stages, std::uint64_t done, std::uint64_t total,
                            unsigned columns);

private:
    void Draw(std::uint64_t done) noexcept;

    bool enabled_;
    int stages_;
    int stage_ = -1;
    bool shown_ = false;
    const char* label_ = "";
    std::uint64_t total_ = 0;
    std::uint64_t last_draw_ = 0;  // monotonic milliseconds
};

// `text` as one printable line: control characters, backslashes and bytes
// that are not valid UTF-8 become \xNN (a backslash \\), so that no name or
// file content can break a message or reach the terminal as a command.
std::string PrintableLine(std::string_view text);

// "-" and "" name standard input or output.
bool IsStandardStream(const std::string& path) noexcept;
// How messages name a file: its path, or "standard input"/"standard output".
std::string DisplayName(const std::string& path, bool output);

// Reads all of `path`. Refuses, before reading further, an input of more than
// `limit` bytes with `too_large` (completed by the size) as the message.
std::vector<std::uint8_t> ReadInput(const std::string& path, std::uint64_t limit, const std::string& too_large,
                                    Progress& progress);

// The files an output must not replace: the inputs that are regular files,
// by device and inode.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
};
std::optional<FileIdentity> IdentifyInput(const std::string& path) noexcept;

// Checks an output target before any work is done: an existing regular file
// without `force`, and a target that is one of the inputs, are refused.
void CheckOutputTarget(const std::string& path, bool force, std::span<const FileIdentity> inputs);

// What a new output takes from the input file it is made from.
struct SourceFile {
    unsigned mode;  // permission bits
    timespec accessed;
    timespec modified;
};
// nullopt for standard input and for inputs that are not regular files.
std::optional<SourceFile> DescribeSource(const std::string& path) noexcept;

// Makes a write past the file-size limit an error instead of a signal.
void IgnoreFileSizeSignal() noexcept;

// Writes `data` to `path` (standard output for "-" or "", or a path that
// names the file standard output is). A regular file is written to a
// temporary file in the directory of its target (symbolic links followed),
// then renamed into place, not replacing an existing file without `force`;
// nothing is left behind on failure or when the tool is interrupted. A
// replaced file keeps its mode; a new one takes the mode and times of
// `source` when given. Devices and pipes are written directly.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> data, bool force, Progress& progress,
                 const std::optional<SourceFile>& source = std::nullopt);

// An input read in pieces of at most kInputPiece bytes, never held whole:
// a regular file is read exactly to the size it had when opened; a stream
// is read as it comes and refused as soon as it passes the limit.
class InputFile {
public:
    static constexpr std::size_t kInputPiece = std::size_t{1} << 20;
    using Reader = std::function<void(std::span<const std::uint8_t>)>;

    // Opens `path` (standard input for "-" or ""). Refuses a directory, and
    // a regular file of more than `limit` bytes with `too_large` (completed
    // by the size) as the message.
    InputFile(const std::string& path, std::uint64_t limit, std::string too_large);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size of a regular (or buffered) input; nullopt for a stream.
    std::optional<std::uint64_t> size() const noexcept;
    // Gives all of the input to `reader`, in order, from its start; a
    // regular or buffered input may be read again.
    void Read(const Reader& reader, Progress& progress, const char* label);
    // Up to `count` bytes from the start of a regular or buffered input.
    std::vector<std::uint8_t> Head(std::size_t count);
    // Fills `out` from `offset` of a regular or buffered input; throws when
    // the input ends first.
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);
    // For a first pass that must see all of a stream: copies it to an
    // unlinked temporary file, which is then read instead. Nothing for a
    // regular file.
    void MakeRereadable(Progress& progress);

private:
    std::size_t ReadSome(std::uint8_t* buffer, std::size_t count);

    std::string name_;
    std::uint64_t limit_;
    std::string too_large_;
    int fd_ = -1;
    bool owned_ = false;
    std::optional<std::uint64_t> size_;
    std::vector<std::uint8_t> buffer_;
};

// An output written as it is made: standard output and devices directly, a
// regular file through a temporary file renamed into place by Commit(), as
// WriteOutput does; without Commit() nothing is left behind.
class OutputFile {
public:
    OutputFile(const std::string& path, bool force, const std::optional<SourceFile>& source = std::nullopt);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(std::span<const std::uint8_t> data);
    void Commit();
    std::uint64_t written() const noexcept { return written_; }
    // Whether bytes reach the target as they are written (standard output,
    // a device or a pipe), so that a failure would leave part of them there.
    bool direct() const noexcept;

    class Target;

private:
    std::unique_ptr<Target> target_;
    std::uint64_t written_ = 0;
};

}  // namespace tolvarin::tools

#endif  // TOLVARIN_TOOLS_TOOL_IO_HPP

/*
 * Moves data between the command-line tools and the system: inputs come from files or standard
 * input under a size limit, outputs go to standard output, a device, or a temporary file renamed
 * into place. An output is constructed, written and then committed; if it is destroyed without a
 * commit, its temporary file is removed and the old target stays. The temporary path and two flags
 * are process-wide so that the signal handler can reach them, which allows one temporary output at
 * a time. Reading and writing report to a progress line on standard error. Failed reads and writes
 * of data are thrown as ToolError.
 */
#include "tool_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvarin::tools {
namespace {

std::string SystemError(const std::string& name, int error) { return name + ": " + std::strerror(error); }

// The monotonic clock keeps redraw intervals right when the wall clock is set. 3 s and 250,000,000
// ns give 3250.
std::uint64_t NowMilliseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// The result is dropped on purpose: a progress line that cannot be written must not stop the tool.
void WriteStandardError(const std::string& text) noexcept {
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// The shift divides by 1,048,576 and rounds down, so 1,572,864 bytes show as "1 MiB".
std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The temporary output file, removed when the tool is interrupted before it
// is renamed into place. Signal handlers may only read plain memory, hence
// the fixed buffer.
char g_temporary_path[PATH_MAX + 1];
// Set to 1 only once the buffer holds the full name of a file that exists, since the handler
// unlinks whatever the buffer names.
volatile sig_atomic_t g_temporary_exists = 0;
// A progress line is on the terminal and must be erased.
volatile sig_atomic_t g_progress_shown = 0;
constexpr char kEraseLine[] = "\r\033[K";

// Only async-signal-safe calls may be made here. The default action is restored and the signal
// raised again, so that the parent process sees a death by signal and not a normal exit. The
// raised signal is blocked while the handler runs and takes effect when it returns.
extern "C" void RemoveTemporaryAndDie(int signal_number) {
    if (g_temporary_exists) ::unlink(g_temporary_path);
    if (g_progress_shown) {
        // The size leaves out the terminating NUL of the array.
        const ssize_t ignored = ::write(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
        (void)ignored;
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Both the handler installation and SignalsBlocked walk this list, so a signal added here is also
// held back while the temporary file changes state.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal the caller ignored (nohup, trap '' HUP) stays ignored: the tool
// must not die of it.
void InstallCleanupHandlers() noexcept {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int s : kCleanupSignals) {
        struct sigaction old {};
        // A null new action only queries the current one.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = RemoveTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

// Blocks the cleanup signals while the temporary file changes state, so that
// the handler never sees a half-made name or a file already renamed.
class SignalsBlocked {
public:
    // Signals that arrive while blocked stay pending and are delivered when the old mask returns,
    // so none is lost.
    SignalsBlocked() noexcept {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kCleanupSignals) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    // The mask from before the block. Restoring it, instead of unblocking the list, lets scopes
    // nest and keeps signals blocked that the caller had blocked.
    sigset_t old_;
};

// The directory part of `path` with its slash; "" for a bare name.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The path that `path` names after following symbolic links, also when the
// last one points to a file that does not exist yet: writing "through" a
// link replaces its target, never the link itself.
std::string FollowLinks(const std::string& path) {
    std::string current = path;
    // The hop limit ends a cycle of links, which is then reported as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that cannot be examined is returned as it stands; this is how a link to a missing
        // file yields the name of the file to create.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) throw ToolError(kExitData, SystemError(path, errno));
        // readlink adds no terminator and returns the length, so the string is cut to it.
        target.resize(static_cast<std::size_t>(n));
        // A relative target counts from the link's own directory: "out/latest" pointing to
        // "v2.bin" becomes "out/v2.bin".
        current = target.starts_with('/') ? target : DirectoryOf(current) + target;
    }
    throw ToolError(kExitData, SystemError(path, ELOOP));
}

// Both numbers are needed, because inode numbers repeat across file systems.
bool SameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsStandardOutput(const struct stat& st) noexcept {
    struct stat out {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && SameFile(st, out);
}

// Owns the descriptor and, through the globals, the name on disk. The order is: construct, write
// through fd(), SetTimes, Close, RenameTo. Until RenameTo succeeds the destructor deletes the
// file. Two live objects would overwrite each other's name in the shared buffer.
class TemporaryFile {
public:
    // Creates ".tolvarin-XXXXXX" beside `target`, with `mode`. The name is
    // short whatever the target's, so that every name the directory takes
    // can be written.
    TemporaryFile(const std::string& target, mode_t mode) {
        const std::string name = DirectoryOf(target) + ".tolvarin-XXXXXX";
        // The buffer has PATH_MAX + 1 bytes, so a name of PATH_MAX characters still fits with its
        // terminator.
        if (name.size() > PATH_MAX) throw ToolError(kExitData, target + ": file name too long");
        // The handlers go in before the file exists; otherwise a signal just after its creation
        // would leave it behind.
        InstallCleanupHandlers();
        SignalsBlocked blocked;
        std::memcpy(g_temporary_path, name.c_str(), name.size() + 1);
        // mkostemp replaces the X characters inside the global buffer, so the handler gets the
        // real name. It creates the file for the owner alone, hence the fchmod to the wanted mode
        // afterwards.
        fd_ = ::mkostemp(g_temporary_path, O_CLOEXEC);
        if (fd_ < 0) throw ToolError(kExitData, SystemError(target, errno));
        g_temporary_exists = 1;
        ::fchmod(fd_, mode);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        SignalsBlocked blocked;
        // After a successful rename the flag is 0 and nothing is unlinked; after a failure at any
        // earlier step the file goes away here.
        if (g_temporary_exists) ::unlink(g_temporary_path);
        g_temporary_exists = 0;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return fd_; }

    // Call this after the last write, which would change the modification time again, and before
    // Close, while the descriptor is open.
    void SetTimes(const struct timespec (&times)[2]) noexcept { ::futimens(fd_, times); }

    // Some file systems report a failed write only at close, so this comes before the rename and
    // an error leaves the target untouched. fd_ is cleared first so that the destructor does not
    // close the same number twice.
    void Close(const std::string& target) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw ToolError(kExitData, SystemError(target, errno));
    }

    // Renames the file to `target`; without `force` an existing target stays.
    // Errors name the output as `name`.
    void RenameTo(const std::string& target, const std::string& name, bool force) {
        SignalsBlocked blocked;
        // With RENAME_NOREPLACE the kernel tests and renames in one step, so a target that
        // appeared after CheckOutputTarget is still kept.
        int status = force ? ::rename(g_temporary_path, target.c_str())
                           : ::renameat2(AT_FDCWD, g_temporary_path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (status != 0 && !force && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without no-replace renames: a hard link fails on an
            // existing target just the same.
            status = ::link(g_temporary_path, target.c_str());
            // The link gave the file a second name; dropping the temporary one completes the move.
            if (status == 0) ::unlink(g_temporary_path);
        }
        if (status != 0) {
            // errno is saved before strings are built, which may change it.
            const int error = errno;
            if (error == EEXIST) throw ToolError(kExitData, name + ": output file exists; use -f to overwrite it");
            throw ToolError(kExitData, SystemError(name, error));
        }
        g_temporary_exists = 0;
    }

private:
    int fd_ = -1;
};

}  // namespace

// Drawing needs both the caller's wish and a terminal on standard error. At least one stage is
// kept because Line divides by the count.
Progress::Progress(bool enabled, int stages) noexcept
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), stages_(std::max(stages, 1)) {}

Progress::~Progress() { Finish(); }

// Begins the next stage, erasing the previous line. The stage index stops at the last one, so
// surplus calls cannot push the percentage past 100. The label pointer is kept, so its text must
// outlive the stage.
void Progress::Start(const char* label, std::uint64_t total) noexcept {
    Finish();
    stage_ = std::min(stage_ + 1, stages_ - 1);
    label_ = label;
    total_ = total;
    last_draw_ = 0;
}

void Progress::Update(std::uint64_t done) noexcept {
    // When the total is unknown, the amount done decides whether the work is large enough to show.
    if (!enabled_ || (total_ != 0 ? total_ : done) <= kProgressThreshold) return;
    const std::uint64_t now = NowMilliseconds();
    // Redraws at most every 100 ms, except that the final state is drawn even if it follows
    // closely.
    if (shown_ && now - last_draw_ < 100 && done != total_) return;
    last_draw_ = now;
    Draw(done);
}

// For work that cannot be measured: the line is drawn once and stays until Finish or the next
// Start. With a total of 0, Line shows where the stage begins, such as 50% for the second of two.
void Progress::Busy(const char* label, std::uint64_t size) noexcept {
    Start(label, 0);
    if (!enabled_ || size <= kProgressThreshold) return;
    Draw(0);
}

// Builds the text without touching the terminal. For label "reading", stage 1 of 2 (counted from
// 0), 50 of 100 MiB and 80 columns, the stage is half done, so the whole is (100 + 50) / 2 = 75%.
// Name and sizes bring the line to 39 characters, and a 30-cell bar with 22 cells filled still
// fits in 79.
std::string Progress::Line(const char* label, int stage, int stages, std::uint64_t done, std::uint64_t total,
                           unsigned columns) {
    // The last column stays free: a terminal may wrap a line that fills it.
    const std::size_t width = columns > 1 ? columns - 1 : 1;
    // What must show: the stage and the percentage (or the amount read when
    // the size is unknown). The tool's name, the sizes and the bar follow
    // only as far as there is room.
    std::string line = label;
    std::string sizes;
    std::uint64_t percent = 0;
    // Zero done of an unknown total counts as measured, which gives Busy its percentage; a stream
    // with bytes read shows the amount instead.
    const bool measured = total != 0 || done == 0;
    if (measured) {
        const std::uint64_t part = total == 0 ? 0 : std::min(done, total) * 100 / total;
        percent = (static_cast<std::uint64_t>(stage) * 100 + part) / static_cast<std::uint64_t>(stages);
        line.append(" ").append(std::to_string(percent)).append("%");
        if (total != 0) sizes.append(" ").append(Mebibytes(done)).append(" of ").append(Mebibytes(total));
    } else {
        line.append(" ").append(Mebibytes(done));
    }
    // With width 8, "buffering 45%" becomes "buff 45%": the last four characters are kept and the
    // label gets the other four.
    if (line.size() > width) {
        // Too narrow even for that: the label is cut, the number kept.
        const std::size_t number = line.size() - line.rfind(' ');
        return number >= width ? line.substr(line.size() - width) : line.substr(0, width - number) + line.substr(line.rfind(' '));
    }
    if (line.size() + 10 <= width) line.insert(0, "tolvarin: ");
    if (line.size() + sizes.size() <= width) line += sizes;
    constexpr std::size_t kLeast = 10, kMost = 30;
    // The 3 covers the space and the two brackets; a bar of fewer than 10 cells is left out.
    if (measured && line.size() + 3 + kLeast <= width) {
        const std::size_t inner = std::min(kMost, width - line.size() - 3);
        const auto filled = static_cast<std::size_t>(percent * inner / 100);
        line.append(" [").append(filled, '#').append(inner - filled, ' ').append("]");
    }
    return line;
}

// Building the string may run out of memory. Progress is optional, so the exception ends here and
// the work goes on.
void Progress::Draw(std::uint64_t done) noexcept {
    try {
        winsize size{};
        // The width is asked for at each draw, so a resized terminal is followed; 80 stands in
        // when it is unknown.
        const unsigned columns =
            ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0 ? size.ws_col : 80;
        InstallCleanupHandlers();
        WriteStandardError(kEraseLine + Line(label_, stage_ < 0 ? 0 : stage_, stages_, done, total_, columns));
        shown_ = true;
        g_progress_shown = 1;
    } catch (...) {
    }
}

// May be called repeatedly; it writes only when a line is showing.
void Progress::Finish() noexcept {
    if (!shown_) return;
    WriteStandardError(kEraseLine);
    shown_ = false;
    g_progress_shown = 0;
}

// Makes text fit to print on one terminal line: control characters and bytes that are not valid
// UTF-8 become \xNN, so a newline appears as \x0A. A backslash is doubled so that real text cannot
// be mistaken for an escape.
std::string PrintableLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02X", byte);
        out += code;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                escape(byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence passes whole when it is valid (shortest form, no
        // surrogates, at most U+10FFFF) and not a C1 control character.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        // A stray continuation byte has length 0 and fails here. The bounds test must come before
        // the loop, which reads up to length - 1 bytes ahead.
        bool valid = length != 0 && byte <= 0xF4 && i + length <= text.size();
        // The mask keeps the payload bits of the lead byte. For C3 A9 it leaves 3, and the loop
        // adds six bits: 3 << 6 | 0x29 = 0xE9.
        std::uint32_t point = length == 0 ? 0 : byte & (0x7Fu >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3Fu);
        }
        // Smallest code point for each length. C0 AF decodes to 0x2F, below 0x80, so this overlong
        // form is escaped.
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && point >= kLeast[length] && point <= 0x10FFFF && !(point >= 0xD800 && point <= 0xDFFF) &&
                !(point >= 0x80 && point <= 0x9F);
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only the first byte is escaped and scanning resumes at the next, so valid characters
            // after a damaged one still pass.
            escape(byte);
            ++i;
        }
    }
    return out;
}

void IgnoreFileSizeSignal() noexcept {
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which
    // is reported and cleaned up like any other write error.
    ::signal(SIGXFSZ, SIG_IGN);
}

bool IsStandardStream(const std::string& path) noexcept { return path.empty() || path == "-"; }

std::string DisplayName(const std::string& path, bool output) {
    if (IsStandardStream(path)) return output ? "standard output" : "standard input";
    return path;
}

// Returns the whole input in memory. A regular file over the limit is refused before any
// allocation; a stream, or a file that grows, is caught in the loop.
std::vector<std::uint8_t> ReadInput(const std::string& path, std::uint64_t limit, const std::string& too_large,
                                    Progress& progress) {
    const std::string name = DisplayName(path, false);
    const bool standard = IsStandardStream(path);
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(kExitData, SystemError(name, errno));
    struct Closer {
        int fd;
        bool owned;
        // Runs on every way out, exceptions included; standard input is left open.
        ~Closer() {
            if (owned) ::close(fd);
        }
    } closer{fd, !standard};

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ToolError(kExitData, SystemError(name, errno));
    if (S_ISDIR(st.st_mode)) throw ToolError(kExitData, name + ": is a directory");
    // Only a regular file has a meaningful size; 0 makes the progress treat the total as unknown.
    const std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (expected > limit) {
        throw ToolError(kExitData, name + ": " + too_large + " (" + std::to_string(expected) + " bytes, at most " +
                                       std::to_string(limit) + ")");
    }

    // A stream is read until it passes the limit, never further, and held in
    // a buffer that grows with it up to the limit only.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    // One byte past the limit is enough to prove the input too large. The largest limit is kept as
    // it is, because adding 1 would wrap to 0.
    const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    std::vector<std::uint8_t> data;
    std::size_t used = 0;
    // A 32-bit build may not find room for what the format allows.
    const auto grow = [&](std::uint64_t size) {
        try {
            if (size > data.max_size()) throw std::length_error("");
            data.resize(static_cast<std::size_t>(size));
        } catch (const std::exception&) {
            throw ToolError(kExitData, name + ": input does not fit in this process's memory (" + std::to_string(size) +
                                           " bytes needed, " + std::to_string(used) + " read)");
        }
    };
    // The spare byte lets the end be found without growing: a 40-byte file gets 41 bytes, the
    // first read can fill 40 and the next returns 0. A stream starts with one byte and grows from
    // there.
    grow(std::min<std::uint64_t>(expected + 1, most));
    progress.Start("reading", expected);
    for (;;) {
        if (used == data.size()) {
            if (used == most) {
                throw ToolError(kExitData, name + ": " + too_large + " (more than " + std::to_string(limit) + " bytes)");
            }
            // Doubles, but by no less than 1 MiB, and stops at `most`. A stream's buffer goes from
            // 1 to 1,048,577 bytes when the limit allows.
            grow(std::min<std::uint64_t>(std::max<std::uint64_t>(data.size() * std::uint64_t{2}, used + kChunk), most));
        }
        // The count is at least 1 here, so a result of 0 can only mean the end of the input.
        const ssize_t n = ::read(fd, data.data() + used, std::min(kChunk, data.size() - used));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ToolError(kExitData, SystemError(name, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        progress.Update(used);
    }
    progress.Finish();
    data.resize(used);
    return data;
}

// Device and inode identify the file itself, so CheckOutputTarget recognises an input also through
// a link or another spelling of its path.
std::optional<FileIdentity> IdentifyInput(const std::string& path) noexcept {
    struct stat st {};
    const int status = IsStandardStream(path) ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    // Only files can be overwritten; devices and pipes are read and written as streams.
    if (status != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Examines the output without changing anything on disk. RenameTo enforces the no-overwrite rule
// again, since the target may appear in the meantime.
void CheckOutputTarget(const std::string& path, bool force, std::span<const FileIdentity> inputs) {
    struct stat st {};
    // Uses `st` by reference, so it may run only after a stat call has filled it.
    const auto refuse_if_input = [&] {
        for (const FileIdentity& input : inputs) {
            if (input.device == static_cast<std::uint64_t>(st.st_dev) &&
                input.inode == static_cast<std::uint64_t>(st.st_ino)) {
                throw ToolError(kExitUsage, DisplayName(path, true) +
                                                ": the output is also an input; an input is never overwritten");
            }
        }
    };
    if (IsStandardStream(path)) {
        // Catches a shell redirection of standard output onto one of the inputs.
        if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) refuse_if_input();
        return;
    }
    if (::stat(path.c_str(), &st) != 0) {
        // ENOENT also covers a link to a missing file; the directory that matters is then the one
        // of the link's target.
        if (errno != ENOENT) throw ToolError(kExitData, SystemError(path, errno));
        // A new file: its directory must exist for the temporary file.
        const std::string directory = DirectoryOf(FollowLinks(path));
        struct stat dir {};
        if (::stat(directory.empty() ? "." : directory.c_str(), &dir) != 0) {
            throw ToolError(kExitData, SystemError(path, errno));
        }
        if (!S_ISDIR(dir.st_mode)) throw ToolError(kExitData, SystemError(path, ENOTDIR));
        return;
    }
    // Tested before `force` is looked at, so -f does not lift this refusal.
    refuse_if_input();
    if (S_ISDIR(st.st_mode)) throw ToolError(kExitData, path + ": is a directory");
    if (S_ISREG(st.st_mode) && !force) throw ToolError(kExitData, path + ": output file exists; use -f to overwrite it");
}

// Keeps only the permission bits, dropping set-user-ID, set-group-ID and sticky. Reading the file
// can change its access time, so the times are those at the moment of this call.
std::optional<SourceFile> DescribeSource(const std::string& path) noexcept {
    struct stat st {};
    if (IsStandardStream(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceFile{st.st_mode & 0777, st.st_atim, st.st_mtim};
}

// Where an output goes: standard output (also when a path such as
// /dev/stdout names it), a device or pipe written in place, or a temporary
// file beside the regular file it becomes.
class OutputFile::Target {
public:
    Target(const std::string& path, bool force, const std::optional<SourceFile>& source)
        : path_(path), name_(DisplayName(path, true)), force_(force), source_(source) {
        struct stat st {};
        const bool exists = !IsStandardStream(path) && ::stat(path.c_str(), &st) == 0;
        // Tested before the other kinds: a path that leads to the file behind standard output is
        // written through the open descriptor and not replaced.
        if (IsStandardStream(path) || (exists && IsStandardOutput(st))) {
            fd_ = STDOUT_FILENO;
            return;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            // A device or a pipe cannot be replaced by a rename: write to it.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) throw ToolError(kExitData, SystemError(path, errno));
            owned_ = true;
            return;
        }
        // A replaced file keeps its mode; a new one takes its input's, or
        // what the umask leaves of 0666.
        mode_t mode = 0;
        if (exists) {
            mode = st.st_mode & 0777;
        } else if (source) {
            mode = static_cast<mode_t>(source->mode);
        } else {
            // The umask can only be read by setting it, so the second call puts it back. A umask
            // of 022 gives mode 0644.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        // The temporary file is placed beside the final target of any links, so the rename stays
        // within one directory.
        target_ = FollowLinks(path);
        temporary_ = std::make_unique<TemporaryFile>(target_, mode);
        fd_ = temporary_->fd();
    }

    ~Target() {
        if (owned_) ::close(fd_);
    }

    // write may accept only part of the data, so the loop goes on from what was taken.
    void Write(std::span<const std::uint8_t> data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw ToolError(kExitData, SystemError(name_, errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // True when the bytes go straight to their destination, where a later failure cannot take them
    // back.
    bool direct() const noexcept { return !temporary_; }

    // Call once, after the last Write. Standard output needs nothing, and an opened device is
    // closed so that its error is reported. For a temporary file the order is fixed: times, close,
    // rename, so that the target name appears only on a finished file.
    void Commit() {
        if (owned_) {
            owned_ = false;
            if (::close(fd_) != 0) throw ToolError(kExitData, SystemError(path_, errno));
        }
        if (!temporary_) return;
        if (source_) temporary_->SetTimes({source_->accessed, source_->modified});
        temporary_->Close(path_);
        temporary_->RenameTo(target_, path_, force_);
    }

private:
    std::string path_;
    std::string name_;
    bool force_;
    std::optional<SourceFile> source_;
    int fd_ = -1;
    bool owned_ = false;  // a device opened here
    std::string target_;
    // Null for standard output and devices. When set, it owns the descriptor that fd_ copies.
    std::unique_ptr<TemporaryFile> temporary_;
};

OutputFile::OutputFile(const std::string& path, bool force, const std::optional<SourceFile>& source)
    : target_(std::make_unique<Target>(path, force, source)) {}
OutputFile::~OutputFile() = default;

void OutputFile::Write(std::span<const std::uint8_t> data) {
    target_->Write(data);
    // Counted only after the whole piece was written; a throw leaves the total unchanged.
    written_ += data.size();
}

void OutputFile::Commit() { target_->Commit(); }

bool OutputFile::direct() const noexcept { return target_->direct(); }

void WriteOutput(const std::string& path, std::span<const std::uint8_t> data, bool force, Progress& progress,
                 const std::optional<SourceFile>& source) {
    // If a write throws, this object is destroyed without Commit and the temporary file is
    // removed.
    OutputFile out(path, force, source);
    progress.Start("writing", data.size());
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kChunk, data.size() - done);
        out.Write(data.subspan(done, n));
        done += n;
        progress.Update(done);
    }
    progress.Finish();
    out.Commit();
}

InputFile::InputFile(const std::string& path, std::uint64_t limit, std::string too_large)
    : name_(DisplayName(path, false)), limit_(limit), too_large_(std::move(too_large)) {
    const bool standard = IsStandardStream(path);
    fd_ = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError(kExitData, SystemError(name_, errno));
    owned_ = !standard;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw ToolError(kExitData, SystemError(name_, errno));
    if (S_ISDIR(st.st_mode)) throw ToolError(kExitData, name_ + ": is a directory");
    if (S_ISREG(st.st_mode)) {
        // Set only for regular files, and the mark of an input that can be read again. Later reads
        // keep to this size.
        size_ = static_cast<std::uint64_t>(st.st_size);
        if (*size_ > limit_) {
            throw ToolError(kExitData, name_ + ": " + too_large_ + " (" + std::to_string(*size_) + " bytes, at most " +
                                           std::to_string(limit_) + ")");
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // One buffer serves each piece, so a span given to a reader is valid only during that call.
    buffer_.resize(kInputPiece);
}

InputFile::~InputFile() {
    if (owned_) ::close(fd_);
}

std::optional<std::uint64_t> InputFile::size() const noexcept { return size_; }

// May return fewer bytes than asked for; 0 means the end of the input.
std::size_t InputFile::ReadSome(std::uint8_t* buffer, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw ToolError(kExitData, SystemError(name_, errno));
    }
}

// Passes the input to `reader` piece by piece. An input with a known size is rewound first, so it
// can be read several times; a stream is used up by one pass.
void InputFile::Read(const Reader& reader, Progress& progress, const char* label) {
    if (size_ && ::lseek(fd_, 0, SEEK_SET) != 0) throw ToolError(kExitData, SystemError(name_, errno));
    progress.Start(label, size_.value_or(0));
    std::uint64_t done = 0;
    for (;;) {
        std::size_t want = buffer_.size();
        // Bytes appended after the file was opened are left out: with size 100 and 60 done, at
        // most 40 more are requested.
        if (size_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size_ - done));
        // Without this exit a complete file would ask for 0 bytes, get 0, and be reported as
        // shortened.
        if (want == 0) break;
        const std::size_t n = ReadSome(buffer_.data(), want);
        if (n == 0) {
            if (size_) throw ToolError(kExitData, name_ + ": file became shorter while it was read");
            break;
        }
        done += n;
        // Checked before the reader is called, so it does not receive the piece that passes the
        // limit.
        if (done > limit_) {
            throw ToolError(kExitData, name_ + ": " + too_large_ + " (more than " + std::to_string(limit_) + " bytes)");
        }
        reader(std::span<const std::uint8_t>(buffer_.data(), n));
        progress.Update(done);
    }
    progress.Finish();
}

// Gives the smaller of `count` and the file size: 16 bytes asked of a 10-byte file give 10. A
// stream gives an empty result and nothing is consumed.
std::vector<std::uint8_t> InputFile::Head(std::size_t count) {
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(count, size_.value_or(0))));
    ReadAt(0, head);
    return head;
}

// pread leaves the file position alone, so this can be mixed with Read. The whole span must lie
// inside the file; reaching the end early is an error.
void InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ToolError(kExitData, n < 0 ? SystemError(name_, errno) : name_ + ": file became shorter");
        done += static_cast<std::size_t>(n);
    }
}

// Copies a stream to a temporary file and puts that file in its place, so that Read can repeat and
// ReadAt works. Call it before the first Read, since bytes already consumed are not in the copy.
// An input with a known size is left as it is.
void InputFile::MakeRereadable(Progress& progress) {
    if (size_) return;
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    // A file without a name disappears when its descriptor closes, even if the process is killed.
    int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = std::string(directory) + "/tolvarin-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) throw ToolError(kExitData, SystemError(std::string(directory), errno));
        ::unlink(name.c_str());
    }
    std::uint64_t copied = 0;
    try {
        // size_ is still empty here, so Read takes its stream path and the size limit applies to
        // the copy too.
        Read(
            [&](std::span<const std::uint8_t> piece) {
                for (std::size_t done = 0; done < piece.size();) {
                    const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw ToolError(kExitData, SystemError(name_ + ": buffering in " + directory, errno));
                    done += static_cast<std::size_t>(n);
                }
                copied += piece.size();
            },
            progress, "buffering");
    } catch (...) {
        ::close(fd);
        // Until the copy is complete no object owns the new descriptor, so it is closed here
        // before the error travels on.
        throw;
    }
    if (owned_) ::close(fd_);
    fd_ = fd;
    owned_ = true;
    // From here on Read seeks to the start, which is needed because the copying left the position
    // at the end.
    size_ = copied;
}

}  // namespace tolvarin::tools

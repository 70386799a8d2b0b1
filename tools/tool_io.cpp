#include "tool_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tolvarin::tools {
namespace {

std::string SystemError(const std::string& name, int error) { return name + ": " + std::strerror(error); }

std::uint64_t NowMilliseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

void WriteStandardError(const std::string& text) noexcept {
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

std::string Mebibytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

void WriteAll(int fd, std::span<const std::uint8_t> data, const std::string& name, Progress& progress) {
    progress.Start("writing", data.size());
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, std::min(kChunk, data.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ToolError(kExitData, SystemError(name, errno));
        }
        done += static_cast<std::size_t>(n);
        progress.Update(done);
    }
    progress.Finish();
}

// The temporary output file, removed when the tool is interrupted before it
// is renamed into place. Signal handlers may only read plain memory, hence
// the fixed buffer.
char g_temporary_path[PATH_MAX + 1];
volatile sig_atomic_t g_temporary_exists = 0;

extern "C" void RemoveTemporaryAndDie(int signal_number) {
    if (g_temporary_exists) ::unlink(g_temporary_path);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void InstallCleanupHandlers() noexcept {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int s : kCleanupSignals) {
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
    sigset_t old_;
};

class TemporaryFile {
public:
    // Creates ".NAME.tolvarin-XXXXXX" beside `target`, with the permissions
    // a new file of the user would get.
    explicit TemporaryFile(const std::string& target) {
        const std::size_t slash = target.rfind('/');
        const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        const std::string name = directory + "." + base + ".tolvarin-XXXXXX";
        if (name.size() > PATH_MAX) throw ToolError(kExitData, target + ": file name too long");
        InstallCleanupHandlers();
        SignalsBlocked blocked;
        std::memcpy(g_temporary_path, name.c_str(), name.size() + 1);
        fd_ = ::mkostemp(g_temporary_path, O_CLOEXEC);
        if (fd_ < 0) throw ToolError(kExitData, SystemError(target, errno));
        g_temporary_exists = 1;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        SignalsBlocked blocked;
        if (g_temporary_exists) ::unlink(g_temporary_path);
        g_temporary_exists = 0;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return fd_; }

    void Close(const std::string& target) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw ToolError(kExitData, SystemError(target, errno));
    }

    // Renames the file to `target`; without `force` an existing target stays.
    void RenameTo(const std::string& target, bool force) {
        SignalsBlocked blocked;
        int status = force ? ::rename(g_temporary_path, target.c_str())
                           : ::renameat2(AT_FDCWD, g_temporary_path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (status != 0 && !force && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without no-replace renames: a hard link fails on an
            // existing target just the same.
            status = ::link(g_temporary_path, target.c_str());
            if (status == 0) ::unlink(g_temporary_path);
        }
        if (status != 0) {
            const int error = errno;
            if (error == EEXIST) throw ToolError(kExitData, target + ": output file exists; use -f to overwrite it");
            throw ToolError(kExitData, SystemError(target, error));
        }
        g_temporary_exists = 0;
    }

private:
    int fd_ = -1;
};

}  // namespace

Progress::Progress(bool enabled) noexcept : enabled_(enabled && ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Finish(); }

void Progress::Start(const char* label, std::uint64_t total) noexcept {
    Finish();
    label_ = label;
    total_ = total;
    last_draw_ = 0;
}

void Progress::Update(std::uint64_t done) noexcept {
    if (!enabled_ || (total_ != 0 ? total_ : done) <= kProgressThreshold) return;
    const std::uint64_t now = NowMilliseconds();
    if (shown_ && now - last_draw_ < 100 && done != total_) return;
    last_draw_ = now;
    Draw(done);
}

void Progress::Busy(const char* label, std::uint64_t size) noexcept {
    Finish();
    if (!enabled_ || size <= kProgressThreshold) return;
    label_ = label;
    try {
        WriteStandardError("\rtolvarin: " + std::string(label) + " " + Mebibytes(size) + " ...");
        shown_ = true;
    } catch (...) {
    }
}

void Progress::Draw(std::uint64_t done) noexcept {
    try {
        std::string line = "\rtolvarin: " + std::string(label_) + " ";
        if (total_ != 0) {
            constexpr int kWidth = 30;
            const auto filled = static_cast<int>(done * kWidth / total_);
            line += '[';
            line.append(static_cast<std::size_t>(filled), '#');
            line.append(static_cast<std::size_t>(kWidth - filled), ' ');
            line += "] ";
            line += std::to_string(done * 100 / total_) + "%  " + Mebibytes(done) + " of " + Mebibytes(total_);
        } else {
            line += Mebibytes(done);
        }
        WriteStandardError(line);
        shown_ = true;
    } catch (...) {
    }
}

void Progress::Finish() noexcept {
    if (!shown_) return;
    WriteStandardError("\r\033[K");
    shown_ = false;
}

bool IsStandardStream(const std::string& path) noexcept { return path.empty() || path == "-"; }

std::string DisplayName(const std::string& path, bool output) {
    if (IsStandardStream(path)) return output ? "standard output" : "standard input";
    return path;
}

std::vector<std::uint8_t> ReadInput(const std::string& path, std::uint64_t limit, const std::string& too_large,
                                    Progress& progress) {
    const std::string name = DisplayName(path, false);
    const bool standard = IsStandardStream(path);
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ToolError(kExitData, SystemError(name, errno));
    struct Closer {
        int fd;
        bool owned;
        ~Closer() {
            if (owned) ::close(fd);
        }
    } closer{fd, !standard};

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ToolError(kExitData, SystemError(name, errno));
    if (S_ISDIR(st.st_mode)) throw ToolError(kExitData, name + ": is a directory");
    const std::uint64_t expected = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    const auto refuse = [&](std::uint64_t size) {
        throw ToolError(kExitData, name + ": " + too_large + " (" + std::to_string(size) + " bytes, at most " +
                                       std::to_string(limit) + ")");
    };
    if (expected > limit) refuse(expected);

    constexpr std::size_t kChunk = std::size_t{1} << 20;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(expected) + 1);
    std::size_t used = 0;
    progress.Start("reading", expected);
    for (;;) {
        if (used == data.size()) data.resize(std::max(data.size() * 2, used + kChunk));
        const ssize_t n = ::read(fd, data.data() + used, std::min(kChunk, data.size() - used));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ToolError(kExitData, SystemError(name, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > limit) refuse(used);
        progress.Update(used);
    }
    progress.Finish();
    data.resize(used);
    return data;
}

std::optional<FileIdentity> IdentifyInput(const std::string& path) noexcept {
    struct stat st {};
    const int status = IsStandardStream(path) ? ::fstat(STDIN_FILENO, &st) : ::stat(path.c_str(), &st);
    // Only files can be overwritten; devices and pipes are read and written as streams.
    if (status != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void CheckOutputTarget(const std::string& path, bool force, std::span<const FileIdentity> inputs) {
    if (IsStandardStream(path)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw ToolError(kExitData, SystemError(path, errno));
        // A new file: its directory must exist for the temporary file.
        const std::size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat dir {};
        if (::stat(directory.c_str(), &dir) != 0) throw ToolError(kExitData, SystemError(path, errno));
        if (!S_ISDIR(dir.st_mode)) throw ToolError(kExitData, SystemError(path, ENOTDIR));
        return;
    }
    for (const FileIdentity& input : inputs) {
        if (input.device == static_cast<std::uint64_t>(st.st_dev) &&
            input.inode == static_cast<std::uint64_t>(st.st_ino)) {
            throw ToolError(kExitUsage, path + ": the output is also an input; an input is never overwritten");
        }
    }
    if (S_ISDIR(st.st_mode)) throw ToolError(kExitData, path + ": is a directory");
    if (S_ISREG(st.st_mode) && !force) throw ToolError(kExitData, path + ": output file exists; use -f to overwrite it");
}

void WriteOutput(const std::string& path, std::span<const std::uint8_t> data, bool force, Progress& progress) {
    if (IsStandardStream(path)) {
        WriteAll(STDOUT_FILENO, data, DisplayName(path, true), progress);
        return;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A device or a pipe cannot be replaced by a rename: write to it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw ToolError(kExitData, SystemError(path, errno));
        try {
            WriteAll(fd, data, path, progress);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw ToolError(kExitData, SystemError(path, errno));
        return;
    }
    TemporaryFile temporary(path);
    WriteAll(temporary.fd(), data, path, progress);
    temporary.Close(path);
    temporary.RenameTo(path, force);
}

}  // namespace tolvarin::tools

#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/registry/registry_file.h"
#include "platform/win32/winerror.h"

namespace registry {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const noexcept { return descriptor_; }
    bool IsOpen() const noexcept { return descriptor_ >= 0; }

    // Returns 0 or the errno of a failed close, which for a written file can be the first news
    // of a failed write.
    int Close() noexcept {
        if (descriptor_ < 0) return 0;
        const int result = ::close(descriptor_);
        descriptor_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int descriptor_;
};

template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() {
        if (armed_) action_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void Dismiss() noexcept { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};

std::string ErrorText(int error) { return std::strerror(error); }

LONG Win32ErrorForWrite(int error) noexcept {
    return static_cast<LONG>((error == EACCES || error == EPERM || error == EROFS) ? ERROR_ACCESS_DENIED
                                                                                   : ERROR_CANTWRITE);
}

std::string NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Creates every missing directory above the file. Returns 0 or the errno of the failure.
int CreateParentDirectories(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return 0;
    const std::string parent = path.substr(0, slash);
    for (std::size_t next = parent.find('/', 1);; next = parent.find('/', next + 1)) {
        const std::string level = parent.substr(0, next);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        if (next == std::string::npos) break;
    }
    struct stat status {};
    if (::stat(parent.c_str(), &status) != 0) return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

bool WriteAll(int descriptor, const std::string& text, int& error) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t result = ::write(descriptor, text.data() + written, text.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// Replaces the file so that every reader sees either the old or the new text, never a part:
// the text goes to a temporary file beside it, reaches the disk, and is then renamed over it.
// Returns 0 or the errno of the failure; a failure leaves the old file untouched.
int WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    struct stat existing {};
    const bool keepMode = ::stat(path.c_str(), &existing) == 0;
    const mode_t mode = keepMode ? (existing.st_mode & 07777) : 0644;
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!file.IsOpen()) return errno;
    ScopeExit removeTemporary([&temporary] { ::unlink(temporary.c_str()); });
    int error = 0;
    if (keepMode) ::fchmod(file.Get(), mode);  // the creation mode was narrowed by the umask
    if (!WriteAll(file.Get(), text, error)) return error;
    if (::fsync(file.Get()) != 0) return errno;
    if ((error = file.Close()) != 0) return error;
    if (::rename(temporary.c_str(), path.c_str()) != 0) return errno;
    removeTemporary.Dismiss();
    // The rename itself must reach the disk too, or a crash could bring the old file back.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    FileDescriptor directoryHandle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryHandle.IsOpen()) ::fsync(directoryHandle.Get());
    return 0;
}

}  // namespace

std::string ResolveRegistryFilePath() {
    std::string path = NonEmptyEnvironment("QUORVEL35_REGISTRY");
    if (!path.empty()) return path;
    // Relative state directories are to be ignored, as the base-directory convention says.
    const std::string stateHome = NonEmptyEnvironment("XDG_STATE_HOME");
    if (!stateHome.empty() && stateHome.front() == '/') return stateHome + "/quorvel35/registry.reg";
    std::string home = NonEmptyEnvironment("HOME");
    if (home.empty()) {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.local/state/quorvel35/registry.reg";
}

RegistryStore::FileIdentity RegistryStore::IdentityOf(const struct stat& status) noexcept {
    return FileIdentity{true,
                        static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::int64_t>(status.st_size),
                        static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                        static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

const RegistryTree& RegistryStore::Read() {
    Refresh(ResolveRegistryFilePath());
    return tree_;
}

LONG RegistryStore::Update(const std::function<LONG(RegistryTree& tree, bool& changed)>& change) {
    const std::string path = ResolveRegistryFilePath();
    if (path.empty()) {
        Refresh(path);  // reports why there is no file
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    if (const int error = CreateParentDirectories(path); error != 0) {
        Report(path + ": cannot create its directory: " + ErrorText(error));
        return Win32ErrorForWrite(error);
    }
    // The lock lives in a file of its own because the registry file itself is replaced on
    // every write, and a lock on a replaced file would guard nothing.
    const std::string lockPath = path + ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.IsOpen()) {
        const int error = errno;
        Report(lockPath + ": cannot open the lock file: " + ErrorText(error));
        return Win32ErrorForWrite(error);
    }
    while (::flock(lock.Get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        Report(lockPath + ": cannot lock: " + ErrorText(error));
        return static_cast<LONG>(ERROR_CANTWRITE);
    }
    // Under the lock, the file read now is the one this change will replace: another
    // process's committed change is never lost.
    Refresh(path);
    if (state_ == FileState::Malformed) return static_cast<LONG>(ERROR_BADDB);
    if (state_ == FileState::Unreadable) return Win32ErrorForWrite(unreadableError_);
    bool changed = false;
    const LONG result = change(tree_, changed);
    if (result != static_cast<LONG>(ERROR_SUCCESS) || !changed) return result;
    const int error = WriteFileAtomically(path, FormatRegistryText(tree_));
    struct stat written {};
    if (error != 0 || ::stat(path.c_str(), &written) != 0) {
        // The tree now holds a change the file does not: forget it, and read the file again.
        identity_.reset();
        if (error != 0) {
            Report(path + ": cannot write: " + ErrorText(error));
            return Win32ErrorForWrite(error);
        }
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    identity_ = IdentityOf(written);
    return static_cast<LONG>(ERROR_SUCCESS);
}

void RegistryStore::Refresh(const std::string& path) {
    if (path != path_) {
        path_ = path;
        identity_.reset();
    }
    if (path.empty()) {
        SetUnreadable(ENOENT, "no registry file: neither QUORVEL35_REGISTRY nor HOME is set");
        return;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT) SetMissing();
        else SetUnreadable(error, path + ": cannot read: " + ErrorText(error));
        return;
    }
    const FileIdentity current = IdentityOf(status);
    if (identity_ && *identity_ == current) return;
    LoadFile(path);
}

void RegistryStore::LoadFile(const std::string& path) {
    // Non-blocking so that a FIFO put in the file's place cannot hang the open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.IsOpen()) {
        const int error = errno;
        if (error == ENOENT) SetMissing();
        else SetUnreadable(error, path + ": cannot read: " + ErrorText(error));
        return;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        const int error = errno;
        SetUnreadable(error, path + ": cannot read: " + ErrorText(error));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        SetUnreadable(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, path + ": cannot read: not a regular file");
        return;
    }
    // The identity is taken from the open file, so the text read below is exactly the
    // version it names even if the file is replaced meanwhile.
    const FileIdentity identity = IdentityOf(status);
    const std::string tooLarge = path + ": file larger than 64 MiB";
    if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) {
        SetMalformed(identity, tooLarge);
        return;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            SetUnreadable(error, path + ": cannot read: " + ErrorText(error));
            return;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > kMaxFileBytes) {
            SetMalformed(identity, tooLarge);
            return;
        }
    }
    ParseResult parsed = ParseRegistryText(bytes);
    if (parsed.problem) {
        std::string where = path;
        if (parsed.problem->line != 0) where += ":" + std::to_string(parsed.problem->line);
        SetMalformed(identity, where + ": " + parsed.problem->what);
        return;
    }
    tree_ = std::move(parsed.tree);
    identity_ = identity;
    state_ = FileState::Clean;
    problem_.clear();
}

void RegistryStore::SetMissing() {
    if (identity_ && !identity_->exists && state_ == FileState::Clean) return;
    tree_ = RegistryTree{};
    identity_ = FileIdentity{};
    state_ = FileState::Clean;
    problem_.clear();
}

void RegistryStore::SetUnreadable(int error, const std::string& problem) {
    // No identity is kept, so the next operation tries the file again.
    tree_ = RegistryTree{};
    identity_.reset();
    state_ = FileState::Unreadable;
    unreadableError_ = error;
    Report(problem);
}

void RegistryStore::SetMalformed(const FileIdentity& identity, const std::string& problem) {
    // The identity is kept: the same broken file is not parsed (or reported) again until it
    // changes.
    tree_ = RegistryTree{};
    identity_ = identity;
    state_ = FileState::Malformed;
    Report(problem);
}

void RegistryStore::Report(const std::string& problem) {
    problem_ = problem;
    // Each distinct problem is told once; a server polling a broken file must not flood the log.
    constexpr std::size_t kMaxRemembered = 1024;
    if (reportedProblems_.size() >= kMaxRemembered) reportedProblems_.clear();
    if (reportedProblems_.insert(problem).second) std::fprintf(stderr, "registry: %s\n", problem.c_str());
}

}  // namespace registry

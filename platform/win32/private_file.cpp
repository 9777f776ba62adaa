/*
 * Replaces a file through a temporary sibling, so a reader opening the path finds either the old
 * content or the new. Ownership is settled and the data flushed before the rename, the only step
 * that touches the final name. Failures after the open remove the temporary file, and Failure
 * turns the saved errno into message and HRESULT.
 */
#include "platform/win32/private_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A bare "a.key" yields "."; "/a.key" yields "/", since cutting at that slash would leave an empty
// path, which stat rejects.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

HRESULT Failure(int error, const std::string& what, std::string& problem) {
    problem = what + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM || error == EROFS) return E_ACCESSDENIED;
    if (error == ENOENT || error == ENOTDIR) return E_INVALIDARG;
    return E_FAIL;
}

}  // namespace

HRESULT WritePrivateFile(const std::string& path, std::string_view content, std::string& problem) {
    problem.clear();
    const std::string directory = DirectoryOf(path);
    struct stat owner {};
    if (::stat(directory.c_str(), &owner) != 0) return Failure(errno, directory, problem);
    // Kept in the target's directory because rename cannot cross file systems.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return Failure(errno, temporary, problem);
    std::size_t written = 0;
    while (written < content.size()) {
        // A write may be partial: if 4096 of 10000 bytes go out, the next pass offers the
        // remaining 5904.
        const ssize_t step = ::write(file, content.data() + written, content.size() - written);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) {
            // Saved first, because close and unlink may overwrite errno.
            const int error = errno;
            ::close(file);
            ::unlink(temporary.c_str());
            return Failure(error, temporary, problem);
        }
        written += static_cast<std::size_t>(step);
    }
    // Only root can give a file away; anybody else writes files of their own, which is what the
    // directory's owner writing into it gets anyway.
    if (::geteuid() == 0 && (owner.st_uid != 0 || owner.st_gid != 0)) {
        if (::fchown(file, owner.st_uid, owner.st_gid) != 0) {
            const int error = errno;
            ::close(file);
            ::unlink(temporary.c_str());
            return Failure(error, temporary, problem);
        }
    }
    int error = ::fsync(file) != 0 ? errno : 0;
    // Closes even after a failed fsync, whose error is then the one reported.
    if (::close(file) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Failure(error, temporary, problem);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Failure(error, path, problem);
    }
    return S_OK;
}

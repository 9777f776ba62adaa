// The registry file as this process sees it: a cached tree that follows the file when another
// process replaces it, and atomic, locked updates. Not thread-safe by itself: the registry
// functions call it under their one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/registry/registry_tree.h"
#include "platform/win32/wintypes.h"

struct stat;

namespace registry {

// $QUORVEL35_REGISTRY, else $XDG_STATE_HOME/quorvel35/registry.reg, else
// $HOME/.local/state/quorvel35/registry.reg (the password database's home when HOME is unset);
// empty when none of these can be found.
std::string ResolveRegistryFilePath();

class RegistryStore {
public:
    // Larger files are refused as damaged rather than read into memory.
    static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

    // The contents to read from, first brought up to date with the file. Empty while the file
    // is missing, malformed or unreadable.
    const RegistryTree& Read();

    // Runs `change` on the freshest contents under the file's exclusive lock and, when it
    // reports a change, writes the file anew (temporary file, fsync, rename). `change` returns
    // a Win32 error and must leave the tree untouched when it fails. A malformed file gives
    // ERROR_BADDB and is left as it is; an unreadable or unwritable one ERROR_ACCESS_DENIED or
    // ERROR_CANTWRITE.
    LONG Update(const std::function<LONG(RegistryTree& tree, bool& changed)>& change);

    const std::string& LastProblem() const noexcept { return problem_; }

private:
    enum class FileState { Clean, Malformed, Unreadable };

    // What identifies one version of the file: a writer replaces the file by rename, which
    // changes the inode, and an editor writing in place changes the size or the times.
    struct FileIdentity {
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0;
        std::int64_t changedNanoseconds = 0;
        bool operator==(const FileIdentity&) const = default;
    };

    static FileIdentity IdentityOf(const struct stat& status) noexcept;
    void Refresh(const std::string& path);
    void LoadFile(const std::string& path);
    void SetMissing();
    void SetUnreadable(int error, const std::string& problem);
    void SetMalformed(const FileIdentity& identity, const std::string& problem);
    void Report(const std::string& problem);

    std::string path_;
    std::optional<FileIdentity> identity_;  // the file version tree_ reflects; none: read again
    FileState state_ = FileState::Clean;
    int unreadableError_ = 0;
    RegistryTree tree_;
    std::string problem_;
    std::set<std::string> reportedProblems_;
};

}  // namespace registry

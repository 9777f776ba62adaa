#include "platform/win32/module.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/win32/text.h"

namespace {

// Paths longer than this are treated as unreadable rather than growing without bound.
constexpr std::size_t kLongestPath = 64 * 1024;
// Large enough for any account entry; the lookup fails rather than cutting a longer one.
constexpr std::size_t kAccountEntrySize = 16384;

}  // namespace

std::string GetModuleFileNameUtf8() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        // readlink truncates silently; a result that fills the buffer may have been cut.
        if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(length));
        if (buffer.size() >= kLongestPath) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string GetModuleFileName() { return Utf8ToUtf16(GetModuleFileNameUtf8()); }

std::u16string GetUserName() {
    // The effective user, not $USER: the environment may name someone else (sudo, su without a
    // login), and what a name is used for (who acknowledged an alarm) must be who acted.
    std::vector<char> buffer(kAccountEntrySize);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return {};
    return Utf8ToUtf16(found->pw_name);
}

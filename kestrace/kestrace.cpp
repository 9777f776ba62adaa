/*
 * Appends time-stamped lines to a trace file through two C entry points that share one
 * mutex-guarded state. Setting a name only stores it; the next message works out the path, opens
 * or switches the file, writes and flushes the line, and rotates the file if it has grown too
 * large. The file stays open between messages.
 */
#include "kestrace/kestrace.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Longest message kept; the server formats into 80 bytes, but the library must not trust that.
constexpr int kMaxMessageLength = 4096;
// One rotation: when the file passes this size it becomes "<name>.1" and a new file starts.
constexpr long kRotateSize = 4L * 1024 * 1024;
constexpr const char* kDefaultFileName = "kestrace.tbl";

// The mutex guards the other fields. openPath is empty whenever file is null.
struct TraceState {
    std::mutex mutex;
    std::string fileName = kDefaultFileName;
    std::FILE* file = nullptr;
    std::string openPath;
};

TraceState& State() {
    static TraceState* state = new TraceState();  // never destroyed: traces may come during exit
    return *state;
}

// A variable that is set but empty counts as unset, so the search moves on to the next one.
std::string TraceDirectory() {
    if (const char* dir = std::getenv("KESTRACE_DIR"); dir != nullptr && *dir != '\0') return dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0')
        return std::string(state) + "/quorvel35";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.local/state/quorvel35";
    return "/tmp/quorvel35";
}

// Creates each missing level in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root
// slash, and an existing level is no error.
void MakeDirectories(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string prefix = path.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
        }
    }
}

// Call with the mutex held. The path is rebuilt for every message, so a new name or directory
// takes effect at once; after a failed open, the next message tries again.
std::FILE* OpenLocked(TraceState& state) {
    const std::string dir = TraceDirectory();
    const std::string path = dir + "/" + state.fileName;
    if (state.file != nullptr && path == state.openPath) return state.file;
    if (state.file != nullptr) std::fclose(state.file);
    MakeDirectories(dir);
    state.file = std::fopen(path.c_str(), "a");
    state.openPath = state.file != nullptr ? path : std::string();
    return state.file;
}

// Runs after the write, so the line that reaches the limit stays in the old file. The rename
// replaces an earlier ".1", and the null file makes the next message open a new one.
void RotateIfLarge(TraceState& state) {
    if (state.file == nullptr || std::ftell(state.file) < kRotateSize) return;
    std::fclose(state.file);
    state.file = nullptr;
    const std::string rotated = state.openPath + ".1";
    std::rename(state.openPath.c_str(), rotated.c_str());
    state.openPath.clear();
}

// For example, 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis % 1000));
    return buffer;
}

}  // namespace

extern "C" int set_trace_file_name_new(char* name) {
    if (name == nullptr) return -1;
    std::string_view text(name, ::strnlen(name, 260));
    // Only the last component counts: the library, not the caller, decides the directory,
    // and a name can never climb out of it.
    if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
    // A name ending in a slash, such as "logs/", is empty by now and is refused.
    if (text.empty() || text == "." || text == "..") return -1;
    TraceState& state = State();
    std::lock_guard lock(state.mutex);
    state.fileName.assign(text);
    return 0;
}

extern "C" int save_trace_msg(char* text, int length) {
    if (text == nullptr || length < 0) return -1;
    const int bounded = length > kMaxMessageLength ? kMaxMessageLength : length;
    std::string line = TimeStamp();
    line += ' ';
    const std::size_t textLength = ::strnlen(text, static_cast<std::size_t>(bounded));
    for (std::size_t i = 0; i < textLength; ++i) {
        const char c = text[i];
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    TraceState& state = State();
    std::lock_guard lock(state.mutex);
    std::FILE* file = OpenLocked(state);
    if (file == nullptr) return -1;
    // The result is taken before rotation, which may close the file.
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    std::fflush(file);
    RotateIfLarge(state);
    return written ? 0 : -1;
}

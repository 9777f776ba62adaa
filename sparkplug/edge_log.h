// The Sparkplug front end's log lines, each with the kind of event it tells and the subject it
// is about (a server, the primary host, a device), so that a log can bound how often outside
// events (a flapping server, a host that comes and goes, a flood of bad commands) write lines.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sparkplug {

// Kinds of lines. kInfo lines (start, stop, reload, settings) are always written: only the
// front end's own life makes them. The others happen as often as the outside lets them.
inline constexpr const char* kLogInfo = "";
inline constexpr const char* kLogServer = "MQTT server";       // subject: the server's address
inline constexpr const char* kLogHost = "primary host";        // subject: the host id
inline constexpr const char* kLogStore = "store";              // subject: "store"
inline constexpr const char* kLogStoreFull = "store full";     // subject: "store"
inline constexpr const char* kLogCommand = "refused command";  // subject: the command's target
inline constexpr const char* kLogCommandTaken = "MQTT command";  // subject: the target or the writer
inline constexpr const char* kLogLink = "PLC link";            // subject: the device
inline constexpr const char* kLogItem = "item";                // subject: "items"

struct LogEvent {
    const char* kind = kLogInfo;
    std::string subject;
    std::string text;  // without the "sparkplug: " every line of the front end starts with

    std::string Line() const { return "sparkplug: " + text; }
};

using EventLog = std::function<void(const LogEvent&)>;

// The service's rule for lines of outside events: per kind and subject, at most
// kLinesPerWindow lines in a window of kWindowMs from the first; the rest are counted and told
// in one line when the window has closed (at the next line of any kind, or Flush). Subjects
// are bounded: beyond kMaxSubjects the oldest window is closed first. Info lines pass at once.
// Thread-safe; the write runs under the limiter's lock, so it must not call back.
class LogLimiter {
public:
    static constexpr std::uint64_t kWindowMs = 60000;
    static constexpr unsigned kLinesPerWindow = 5;
    static constexpr std::size_t kMaxSubjects = 1000;

    using Write = std::function<void(const std::string& line)>;
    using Clock = std::function<std::uint64_t()>;  // ms, any origin, never going back

    explicit LogLimiter(Write write, Clock clock = {});

    void Log(const LogEvent& event);
    // Tells the windows that have closed (all of them when `all`, as on the way out).
    void Flush(bool all = false);

private:
    struct Window {
        std::string kind;
        std::string subject;
        std::uint64_t start = 0;
        unsigned written = 0;
        std::uint64_t held = 0;
    };
    void Close(const Window& window);
    void FlushLocked(std::uint64_t now, bool all);

    Write write_;
    Clock clock_;
    std::mutex lock_;
    std::list<Window> windows_;  // oldest first
    std::unordered_map<std::string, std::list<Window>::iterator> byKey_;
};

}  // namespace sparkplug

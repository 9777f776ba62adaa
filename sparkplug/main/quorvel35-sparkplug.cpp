// quorvel35-sparkplug: the service core with the Sparkplug front end alone, for a machine that
// runs only the edge node (quorvel35d runs the same front end on its own core). The registry
// file names the configuration; the settings are sparkplug.conf beside it. SIGHUP reloads the
// configuration and the settings; SIGTERM or SIGINT ends it cleanly: NDEATH first, then the
// disconnect, then the server's stop.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "resources/version.h"
#include "service/service_core.h"
#include "sparkplug/edge_front_end.h"
#include "sparkplug/edge_log.h"
#include "sparkplug/edge_settings.h"

namespace {

volatile std::sig_atomic_t signalled = 0;
volatile std::sig_atomic_t reloadAsked = 0;
std::atomic<int> reloaded{0};
extern "C" void OnSignal(int) { signalled = 1; }
extern "C" void OnHangUp(int) { reloadAsked = 1; }

std::mutex logLock;
void LogLine(const std::string& line) {
    std::lock_guard guard(logLock);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The front end's lines of outside events are bounded as the service's log bounds them.
sparkplug::LogLimiter limiter(LogLine);

int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: quorvel35-sparkplug --registry FILE [--state-dir DIR]\n"
                 "  runs the service core on the configuration FILE names, with the Sparkplug B edge node\n"
                 "  set up by sparkplug.conf beside FILE; the state directory (bdSeq, the store) defaults\n"
                 "  to the registry file's folder. SIGHUP reloads the configuration and sparkplug.conf;\n"
                 "  SIGTERM or SIGINT ends it (NDEATH first).\n"
                 "  --version, -V   the program's name and version\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string registry;
    std::string stateDir;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
            std::printf("%s\n", VersionLine("quorvel35-sparkplug").c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--registry") == 0 && i + 1 < argc) registry = argv[++i];
        else if (std::strcmp(argv[i], "--state-dir") == 0 && i + 1 < argc) stateDir = argv[++i];
        else return Usage();
    }
    if (registry.empty()) return Usage();
    std::error_code ec;
    registry = std::filesystem::absolute(registry, ec).string();
    if (stateDir.empty()) stateDir = std::filesystem::path(registry).parent_path().string();

    sparkplug::EdgeSettings settings;
    settings.stateDir = stateDir;
    const std::string settingsFile = sparkplug::SettingsPathBeside(registry);
    if (!std::filesystem::exists(settingsFile, ec)) {
        std::fprintf(stderr, "quorvel35-sparkplug: no %s: the Sparkplug front end is off\n", settingsFile.c_str());
        return 1;
    }
    std::string error;
    if (!sparkplug::LoadEdgeSettings(settingsFile, settings, error)) {
        std::fprintf(stderr, "quorvel35-sparkplug: %s\n", error.c_str());
        return 1;
    }
    // The registry stand-in reads the file this names; set before the core touches it.
    setenv("QUORVEL35_REGISTRY", registry.c_str(), 1);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGHUP, OnHangUp);
    std::signal(SIGPIPE, SIG_IGN);

    service::ServiceOptions options;
    options.log = LogLine;
    service::ServiceCore core(options);
    if (const HRESULT hr = core.Start(); FAILED(hr)) {
        std::fprintf(stderr, "quorvel35-sparkplug: the server did not start: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    sparkplug::EdgeFrontEnd edge(core, sparkplug::FrontEndOptions{registry, stateDir},
                                 [](const sparkplug::LogEvent& event) { limiter.Log(event); });
    if (edge.Start(error) != S_OK) {
        std::fprintf(stderr, "quorvel35-sparkplug: %s\n", error.c_str());
        return 1;
    }
    LogLine("quorvel35-sparkplug: running");
    std::atomic<bool> reloading{false};
    while (signalled == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        limiter.Flush();
        if (reloadAsked != 0 && !reloading.exchange(true)) {
            reloadAsked = 0;
            LogLine("quorvel35-sparkplug: SIGHUP: reloading the configuration");
            // The core logs the outcome itself (swapped, or refused with the file's problem).
            core.Reload([&reloading](const service::ReloadOutcome&) {
                reloading = false;
                reloaded = 1;
            });
        }
        // Followed here, not in the core's completion: the front end's restart calls the core.
        if (reloaded != 0) {
            reloaded = 0;
            edge.Reloaded();
        }
    }
    LogLine("quorvel35-sparkplug: stopping");
    edge.Stop();
    limiter.Flush(true);
    return 0;
}

// quorvel35-sparkplug: the service core with the Sparkplug front end alone, until the service
// (quorvel35d) starts the front end itself. The registry file names the configuration; the
// settings are sparkplug.conf beside it. SIGTERM or SIGINT ends it cleanly: NDEATH first, then
// the disconnect, then the server's stop.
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
#include "sparkplug/edge_settings.h"
#include "sparkplug/service_edge_source.h"

namespace {

volatile std::sig_atomic_t signalled = 0;
extern "C" void OnSignal(int) { signalled = 1; }

std::mutex logLock;
void LogLine(const std::string& line) {
    std::lock_guard guard(logLock);
    std::fprintf(stderr, "%s\n", line.c_str());
}

int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: quorvel35-sparkplug --registry FILE [--state-dir DIR]\n"
                 "  runs the service core on the configuration FILE names, with the Sparkplug B edge node\n"
                 "  set up by sparkplug.conf beside FILE; the state directory (bdSeq, the store) defaults\n"
                 "  to the registry file's folder. SIGTERM or SIGINT ends it (NDEATH first).\n"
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
        if (std::strcmp(argv[i], "--help") == 0) {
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
    std::signal(SIGPIPE, SIG_IGN);

    service::ServiceOptions options;
    options.log = LogLine;
    service::ServiceCore core(options);
    if (const HRESULT hr = core.Start(); FAILED(hr)) {
        std::fprintf(stderr, "quorvel35-sparkplug: the server did not start: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    sparkplug::ServiceEdge edge(core, settings, LogLine);
    if (!edge.Start(error)) {
        std::fprintf(stderr, "quorvel35-sparkplug: %s\n", error.c_str());
        return 1;
    }
    LogLine("quorvel35-sparkplug: running");
    while (signalled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LogLine("quorvel35-sparkplug: stopping");
    edge.Stop();
    return 0;
}

// The Sparkplug front end of a service process: sparkplug.conf beside the registry file turns
// it on; it runs the edge node on the process's service core, follows the service's reloads,
// tells its state, and stops with NDEATH before the core stops. quorvel35d runs it on its own
// core (through its binding); quorvel35-sparkplug runs it alone on a core of its own.
//
// Reloads: a reload of the core (a new run of the server) restarts the node on the new plant
// (NDEATH, then a new session whose births carry the new metric set). Reloaded() tells it the
// service has just reloaded: it reads sparkplug.conf again (a file that appeared starts the
// node, one that went stops it, a changed one restarts it on the new settings, one that does
// not parse is refused and the settings in use stay, as a refused configuration file does),
// and looks for the core's new run at once instead of at the next poll.
//
// Threads: Start, Reloaded and Stop may come from any thread and are serialised; each waits
// for what it does (Stop: NDEATH taken by the server, two seconds at most, and a write under
// way). Status never waits for them: it answers from the node's last snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/service_core.h"
#include "sparkplug/edge_log.h"
#include "sparkplug/edge_node.h"
#include "sparkplug/edge_settings.h"

namespace sparkplug {

class ServiceEdge;

struct FrontEndOptions {
    std::string registryFile;  // the service's registry file; empty: the file the registry uses now
    std::string stateDir;      // state_dir unless the settings say; empty: the registry file's folder
    DWORD reloadPollMs = 1000; // how often the core is asked whether it reloaded
};

enum class FrontEndState {
    Off,      // no sparkplug.conf
    Running,  // the edge node runs (connected or not: see the edge status)
    Failed,   // the settings or the state directory cannot be used; problem says why
    Stopped,  // stopped by Stop
};
const char* FrontEndStateName(FrontEndState state);  // "off", "running", "failed", "stopped"

struct FrontEndStatus {
    FrontEndState state = FrontEndState::Off;
    std::string settingsFile;
    // Why it is off ("no <file>") or failed, or why the settings last read were refused (the
    // ones in use stay); empty when it runs on the settings last read.
    std::string problem;
    std::string groupId;
    std::string edgeNodeId;
    std::string primaryHostId;
    EdgeStatus edge;            // the node's, or the last one's once it has stopped
    std::uint64_t restarts = 0; // restarts on a new plant or new settings
};

class EdgeFrontEnd {
public:
    EdgeFrontEnd(service::ServiceCore& core, FrontEndOptions options, EventLog log = {});
    ~EdgeFrontEnd();  // stops (NDEATH first)
    EdgeFrontEnd(const EdgeFrontEnd&) = delete;
    EdgeFrontEnd& operator=(const EdgeFrontEnd&) = delete;

    // Reads the settings and starts the node on the running core. S_OK: it runs; S_FALSE: off
    // (no settings file); E_INVALIDARG: the settings do not parse (error names the line);
    // another failure: the core does not run, or the state directory or the store cannot be
    // used. `error` says why for anything but S_OK.
    HRESULT Start(std::string& error);
    // The service has reloaded (see above). Harmless at any time.
    void Reloaded();
    void Stop();
    FrontEndStatus Status() const;

private:
    std::string SettingsFile() const;
    // Parses the file's text over the defaults; false with a reason.
    bool Parse(const std::string& text, EdgeSettings& settings, std::string& error) const;
    HRESULT Run(const EdgeSettings& settings, std::string& error);  // control lock held
    void Halt();                                                    // control lock held
    void Info(const std::string& text) const;

    service::ServiceCore& core_;
    const FrontEndOptions options_;
    EventLog log_;

    std::mutex control_;  // serialises Start, Reloaded and Stop; taken before lock_

    mutable std::mutex lock_;  // the fields below; never held while the edge runs a call
    FrontEndState state_ = FrontEndState::Off;
    bool stopped_ = false;  // by Stop: a reload starts nothing until the next Start
    std::string settingsFile_;
    std::string settingsText_;  // of the settings in use, to tell a changed file
    std::string problem_;
    EdgeSettings settings_;
    std::shared_ptr<ServiceEdge> edge_;
    EdgeStatus lastStatus_;
    std::uint64_t restarts_ = 0;
    std::uint64_t edgeRestartsBefore_ = 0;  // restarts of edges that have gone
};

}  // namespace sparkplug

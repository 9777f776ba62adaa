/*
 * Runs one edge node at a time from a settings file. Start reads, parses and runs it; Reloaded
 * compares the file with the text in use and keeps, restarts or ends the node; Stop ends it for
 * good until another Start. These three hold control_ throughout, while lock_ is taken briefly
 * around the shared fields, so Status can answer during a slow start or stop.
 */
#include "sparkplug/edge_front_end.h"

#include <filesystem>

#include "platform/registry/registry.h"
#include "sparkplug/service_edge_source.h"

namespace sparkplug {

const char* FrontEndStateName(FrontEndState state) {
    switch (state) {
        case FrontEndState::Off: return "off";
        case FrontEndState::Running: return "running";
        case FrontEndState::Failed: return "failed";
        case FrontEndState::Stopped: return "stopped";
    }
    // Reached only by a value outside the enum, such as a cast integer.
    return "off";
}

EdgeFrontEnd::EdgeFrontEnd(service::ServiceCore& core, FrontEndOptions options, EventLog log)
    : core_(core), options_(std::move(options)), log_(std::move(log)) {}

EdgeFrontEnd::~EdgeFrontEnd() { Stop(); }

void EdgeFrontEnd::Info(const std::string& text) const {
    if (log_) log_(LogEvent{kLogInfo, {}, text});
}

std::string EdgeFrontEnd::SettingsFile() const {
    return SettingsPathBeside(options_.registryFile.empty() ? RegistryFilePath() : options_.registryFile);
}

// The state directory is filled in before parsing, so it is a default that the text can override.
// With a registry file /srv/plant/registry.conf and no stateDir option it is /srv/plant.
bool EdgeFrontEnd::Parse(const std::string& text, EdgeSettings& settings, std::string& error) const {
    settings = EdgeSettings{};
    settings.stateDir = options_.stateDir;
    if (settings.stateDir.empty()) {
        const std::string registry = options_.registryFile.empty() ? RegistryFilePath() : options_.registryFile;
        settings.stateDir = std::filesystem::path(registry).parent_path().string();
    }
    if (ParseEdgeSettings(text, settings, error)) return true;
    error = SettingsFile() + ": " + error;
    return false;
}

// Expects edge_ to be empty, as it replaces the pointer without stopping what was there. The new
// edge is started outside lock_ and becomes visible to Status only once it runs; a failure leaves
// settings_ as they were.
HRESULT EdgeFrontEnd::Run(const EdgeSettings& settings, std::string& error) {
    auto edge = std::make_shared<ServiceEdge>(core_, settings, log_, options_.reloadPollMs);
    if (!edge->Start(error)) {
        std::lock_guard guard(lock_);
        state_ = FrontEndState::Failed;
        problem_ = error;
        return E_FAIL;
    }
    std::lock_guard guard(lock_);
    edge_ = std::move(edge);
    settings_ = settings;
    state_ = FrontEndState::Running;
    problem_.clear();
    return S_OK;
}

void EdgeFrontEnd::Halt() {
    std::shared_ptr<ServiceEdge> edge;
    {
        std::lock_guard guard(lock_);
        // Taking the pointer out under lock_ lets the slow Stop below run without it, and makes a
        // second Halt a no-op.
        edge.swap(edge_);
    }
    if (!edge) return;
    edge->Stop();
    std::lock_guard guard(lock_);
    // Read after Stop, so the snapshot kept for Status is the node's final one, and its restarts
    // join the total before the object goes.
    lastStatus_ = edge->Status();
    edgeRestartsBefore_ += edge->Restarts();
}

HRESULT EdgeFrontEnd::Start(std::string& error) {
    std::lock_guard control(control_);
    const std::string file = SettingsFile();
    {
        std::lock_guard guard(lock_);
        if (edge_) return S_OK;
        // Set before the file is looked for: even a Start that finds none lets a later Reloaded
        // bring the node up when the file appears.
        settingsFile_ = file;
        stopped_ = false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        error = "no " + file + ": the Sparkplug B front end is off";
        std::lock_guard guard(lock_);
        state_ = FrontEndState::Off;
        problem_ = "no " + file;
        return S_FALSE;
    }
    std::string text;
    EdgeSettings settings;
    const bool read = ReadEdgeSettingsText(file, text, error);
    if (!read || !Parse(text, settings, error)) {
        std::lock_guard guard(lock_);
        state_ = FrontEndState::Failed;
        problem_ = error;
        // Parse is skipped when the read fails, so read alone tells an unreadable file from a text
        // that does not parse.
        return read ? E_INVALIDARG : E_FAIL;
    }
    const HRESULT hr = Run(settings, error);
    if (SUCCEEDED(hr)) {
        std::lock_guard guard(lock_);
        // Kept only after a successful Run, so it is the text of settings that really started a
        // node.
        settingsText_ = std::move(text);
    }
    return hr;
}

void EdgeFrontEnd::Reloaded() {
    std::lock_guard control(control_);
    std::shared_ptr<ServiceEdge> edge;
    std::string inUse;
    {
        std::lock_guard guard(lock_);
        // After a stop nothing starts again; before a start there is nothing to follow.
        if (stopped_ || settingsFile_.empty()) return;
        edge = edge_;
        inUse = settingsText_;
    }
    const std::string file = SettingsFile();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (edge) {
            Info(file + " is gone: the Sparkplug B front end stops");
            Halt();
        }
        std::lock_guard guard(lock_);
        state_ = FrontEndState::Off;
        problem_ = "no " + file;
        settingsText_.clear();
        return;
    }
    std::string text, error;
    EdgeSettings settings;
    const bool read = ReadEdgeSettingsText(file, text, error);
    if (read && edge && text == inUse) {
        edge->Reloaded();
        return;
    }
    if (!read || !Parse(text, settings, error)) {
        if (edge) {
            Info("settings refused, the ones in use stay: " + error);
            edge->Reloaded();
        } else {
            Info("settings refused: " + error);
        }
        std::lock_guard guard(lock_);
        problem_ = "settings refused: " + error;
        // With a node still running the state stays as it is; only the problem tells of the
        // refusal.
        if (!edge) state_ = FrontEndState::Failed;
        return;
    }
    if (edge) {
        Info(file + " changed: the edge node restarts on the new settings");
        // The old node must be gone before Run fills edge_ again. The restart is counted here,
        // even if the new node then fails to start.
        Halt();
        std::lock_guard guard(lock_);
        ++restarts_;
    }
    if (SUCCEEDED(Run(settings, error))) {
        std::lock_guard guard(lock_);
        settingsText_ = std::move(text);
    } else {
        Info("the edge node did not start: " + error);
    }
}

void EdgeFrontEnd::Stop() {
    std::lock_guard control(control_);
    bool ran = false;
    {
        std::lock_guard guard(lock_);
        // Noted before Halt empties edge_, so a front end that was off or failed keeps that state
        // instead of turning to Stopped.
        ran = edge_ != nullptr;
    }
    Halt();
    std::lock_guard guard(lock_);
    stopped_ = true;
    if (ran) state_ = FrontEndState::Stopped;
}

FrontEndStatus EdgeFrontEnd::Status() const {
    FrontEndStatus status;
    std::shared_ptr<ServiceEdge> edge;
    {
        std::lock_guard guard(lock_);
        status.state = state_;
        status.settingsFile = settingsFile_;
        status.problem = problem_;
        status.groupId = settings_.groupId;
        status.edgeNodeId = settings_.edgeNodeId;
        status.primaryHostId = settings_.primaryHostId;
        status.edge = lastStatus_;
        // Three parts make the total: 2 settings changes, 3 restarts inside nodes now gone and 1
        // in the current node give 6.
        status.restarts = restarts_ + edgeRestartsBefore_;
        edge = edge_;
    }
    // The copied pointer keeps the node alive if Halt drops it meanwhile, and its calls run
    // outside lock_.
    if (edge) {
        status.edge = edge->Status();
        status.restarts += edge->Restarts();
    }
    return status;
}

}  // namespace sparkplug

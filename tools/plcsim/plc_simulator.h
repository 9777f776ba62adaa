// A simulated Micrex PLC on a TCP port: the real peer for the driver's integration tests (in
// process, on an ephemeral loopback port) and for demonstrations (the quorvel35-plcsim
// program). It serves any number of connections, each on a thread of its own, answers read and
// word-write frames from its memory, reports every deviation of a request from the frame layout,
// misbehaves on demand (FaultRule) and animates chosen words (Animation).
//
// Life cycle: Start once, Stop (or destroy) once. Everything else may be called from any thread
// at any time, also while connections are being served; Stop waits for every thread it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"
#include "platform/winsock/winsock.h"
#include "tools/plcsim/behaviour.h"
#include "tools/plcsim/listening_socket.h"
#include "tools/plcsim/plc_memory.h"

namespace plcsim {

struct SimulatorOptions {
    std::string address = "127.0.0.1";  // listen on loopback unless told otherwise
    WORD port = 0;                      // 0: an ephemeral port, see Port()
    BYTE cpuNumber = 0;                 // requests must carry 0xFE minus this in byte 6
    DWORD tickMs = 100;                 // animation period; 0: animations move only by StepAnimations
};

struct Deviation {
    std::uint64_t connection = 0;
    std::uint64_t exchange = 0;  // 0: the byte stream itself, not one frame
    std::string text;
};

struct SimulatorStats {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsOpen = 0;
    std::uint64_t requests = 0;  // frames received
    std::uint64_t answers = 0;   // answers (or garbage) sent in full
    std::uint64_t deviations = 0;
};

class PlcSimulator {
public:
    PlcSimulator();
    ~PlcSimulator();
    PlcSimulator(const PlcSimulator&) = delete;
    PlcSimulator& operator=(const PlcSimulator&) = delete;

    // S_OK when listening. E_INVALIDARG for an address that is no dotted IPv4 address;
    // E_UNEXPECTED when already started; E_FAIL when the socket cannot be set up (StartError
    // gives the Windows Sockets error).
    HRESULT Start(const SimulatorOptions& options);
    void Stop();
    WORD Port() const { return port_; }
    int StartError() const { return startError_; }
    BYTE CpuNumber() const { return options_.cpuNumber; }

    PlcMemory& Memory() { return memory_; }

    void AddFault(const FaultRule& rule);
    void ClearFaults();
    std::vector<FaultRule> Faults() const;

    void AddAnimation(const Animation& animation);
    void ClearAnimations();
    std::vector<Animation> Animations() const;
    // Moves every animation on by `elapsedMs`; the animation thread calls it every tick.
    void StepAnimations(DWORD elapsedMs);

    std::vector<Deviation> Deviations() const;
    void ClearDeviations();
    // Called on the connection's thread for each deviation, without any lock of the simulator
    // held; set it before Start.
    void SetDeviationListener(std::function<void(const Deviation&)> listener);

    SimulatorStats Stats() const;
    // Wait (without polling) until the counters reach the given totals; false on time-out.
    bool WaitForRequests(std::uint64_t total, DWORD timeoutMs) const;
    bool WaitForAnswers(std::uint64_t total, DWORD timeoutMs) const;
    bool WaitForConnections(std::uint64_t accepted, DWORD timeoutMs) const;
    bool WaitForClosedConnections(std::uint64_t open, DWORD timeoutMs) const;

private:
    struct Connection;
    struct AnimationState {
        Animation animation;
        double phaseMs = 0;
        double value = 0;
    };

    void AcceptLoop();
    void AnimationLoop();
    void ServeConnection(Connection& connection);
    // false when the connection has to end.
    bool HandleFrame(Connection& connection, std::span<const BYTE> frame, std::vector<BYTE>& answer);
    bool SendAll(Connection& connection, std::span<const BYTE> bytes);
    // Sleeps unless Stop comes first; false when stopping.
    bool PauseUnlessStopping(DWORD milliseconds);
    void Report(std::uint64_t connection, std::uint64_t exchange, std::string text);
    void ReapFinishedConnections();
    template <typename Predicate>
    bool WaitUntil(DWORD timeoutMs, Predicate predicate) const;

    SimulatorOptions options_;
    PlcMemory memory_;
    WORD port_ = 0;
    int startError_ = 0;
    bool started_ = false;
    ListeningSocket listener_;

    std::atomic<bool> stopping_{false};
    std::mutex stopLock_;
    std::condition_variable stopSignal_;

    mutable std::mutex lock_;  // everything below
    mutable std::condition_variable changed_;
    std::vector<FaultRule> faults_;
    std::vector<AnimationState> animations_;
    std::vector<Deviation> deviations_;
    SimulatorStats stats_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::function<void(const Deviation&)> deviationListener_;

    std::thread acceptThread_;
    std::thread animationThread_;
};

}  // namespace plcsim

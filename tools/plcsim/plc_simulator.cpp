/*
 * Runs a simulated PLC on a TCP port with one thread that accepts, one that steps animations when
 * a tick is set, and one per connection. A connection's thread gathers bytes into frames, has each
 * frame checked, applies the first matching fault and answers from the shared memory. Faults,
 * counters, deviations and the connection list are shared under lock_, and changed_ wakes callers
 * waiting on the counters. Stop raises stopping_, which the service threads poll and which cuts
 * pauses short, then joins the threads before the listening socket closes.
 */
#include "tools/plcsim/plc_simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "driver/micrex_frame.h"
#include "tools/plcsim/request_handler.h"

namespace plcsim {

namespace ws = winsock;

namespace {

// How often the service threads look at the stop flag while they wait for the network.
constexpr long kServicePollMicroseconds = 20000;

// The most bytes a connection keeps while it waits for the rest of a frame: one frame of the
// largest size there is, plus what a single receive may bring on top.
constexpr std::size_t kReceiveChunk = 1024;

// Rounds to the nearest whole number, halves away from zero, and keeps the low 16 bits, so values
// outside the word range wrap: 2.5 gives 3, -1 gives 0xFFFF and 65536 gives 0.
WORD ToWord(double value) {
    const long long rounded = std::llround(value);
    return static_cast<WORD>(static_cast<unsigned long long>(rounded) & 0xFFFF);
}

}  // namespace

// Held by pointer in connections_, so its address stays put while its thread uses a reference to
// it. It may be destroyed only after that thread is joined, because destroying a joinable
// std::thread ends the program.
struct PlcSimulator::Connection {
    std::uint64_t number = 0;
    ws::SOCKET socket = ws::INVALID_SOCKET;
    std::uint64_t exchanges = 0;     // only touched by the connection's own thread
    std::uint32_t garbageSeed = 0;   // idem
    std::atomic<bool> finished{false};
    std::thread thread;
};

// Defined here, where Connection is complete, because the header only declares it and the list of
// owning pointers needs the whole type to destroy its elements.
PlcSimulator::PlcSimulator() = default;

PlcSimulator::~PlcSimulator() { Stop(); }

// An object serves for one run, as neither started_ nor stopping_ is ever reset. After a bad
// address or a failed Winsock start, Start can be tried again; after a failed Listen it cannot.
HRESULT PlcSimulator::Start(const SimulatorOptions& options) {
    if (started_) {
        return E_UNEXPECTED;
    }
    options_ = options;
    const ws::u_long address = ws::inet_addr(options.address.c_str());
    if (address == ws::INADDR_NONE) {
        return E_INVALIDARG;
    }
    if (FAILED(listener_.StartWinsock(startError_))) {
        return E_FAIL;
    }
    started_ = true;
    if (FAILED(listener_.Listen(address, options.port, 16, startError_))) {
        Stop();
        return E_FAIL;
    }
    port_ = listener_.Port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    if (options.tickMs > 0) {
        animationThread_ = std::thread([this] { AnimationLoop(); });
    }
    return S_OK;
}

void PlcSimulator::Stop() {
    {
        // Although stopping_ is atomic, it is set under stopLock_: otherwise a thread in
        // PauseUnlessStopping could test it, miss the notification just before falling asleep, and
        // hold up the joins below for its whole pause.
        std::lock_guard<std::mutex> guard(stopLock_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    if (animationThread_.joinable()) {
        animationThread_.join();
    }
    // No new connection can appear now; each connection thread sees the flag within one poll.
    JoinConnections(lock_, connections_);
    listener_.Close();
}

void PlcSimulator::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(rule);
}

void PlcSimulator::ClearFaults() {
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

std::vector<FaultRule> PlcSimulator::Faults() const {
    std::lock_guard<std::mutex> guard(lock_);
    return faults_;
}

void PlcSimulator::AddAnimation(const Animation& animation) {
    std::lock_guard<std::mutex> guard(lock_);
    animations_.push_back(AnimationState{animation, 0, animation.low});
}

void PlcSimulator::ClearAnimations() {
    std::lock_guard<std::mutex> guard(lock_);
    animations_.clear();
}

std::vector<Animation> PlcSimulator::Animations() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Animation> result;
    for (const AnimationState& state : animations_) {
        result.push_back(state.animation);
    }
    return result;
}

// Ramps and counters move one step per call whatever elapsedMs is, while sines and toggles advance
// by that time. lock_ is held throughout, so the list cannot change in mid-step.
void PlcSimulator::StepAnimations(DWORD elapsedMs) {
    std::lock_guard<std::mutex> guard(lock_);
    for (AnimationState& state : animations_) {
        const Animation& animation = state.animation;
        switch (animation.kind) {
        case AnimationKind::Ramp:
            // The step precedes the write, so a ramp normally starts at low + step. With low 0,
            // high 10 and step 4 it writes 4, 8, then 0 because 12 is past high, then 4 again.
            state.value += animation.step;
            if (state.value > animation.high || state.value < animation.low) {
                state.value = animation.low;
            }
            memory_.Set(animation.memoryType, animation.address, ToWord(state.value));
            break;
        case AnimationKind::Counter:
            // A counter keeps no value of its own but continues from whatever the word holds,
            // including a value a client has just written. With step 1, 65535 is followed by 0.
            memory_.Update(animation.memoryType, animation.address,
                           [&](WORD old) { return ToWord(static_cast<double>(old) + animation.step); });
            break;
        case AnimationKind::Sine: {
            state.phaseMs += elapsedMs;
            // A zero period would make fmod and the division below yield NaN, so it counts as 1
            // ms.
            const double period = animation.periodMs == 0 ? 1.0 : static_cast<double>(animation.periodMs);
            state.phaseMs = std::fmod(state.phaseMs, period);
            // Maps the sine from -1..1 to 0..1. With low 0, high 100 and period 1000, the word is
            // 100 at 250 ms, 50 at 500 ms and 0 at 750 ms.
            const double unit = (1.0 + std::sin(2.0 * std::numbers::pi * state.phaseMs / period)) / 2.0;
            memory_.Set(animation.memoryType, animation.address,
                        ToWord(animation.low + (animation.high - animation.low) * unit));
            break;
        }
        case AnimationKind::Toggle: {
            state.phaseMs += elapsedMs;
            const double period = animation.periodMs == 0 ? 0.0 : static_cast<double>(animation.periodMs);
            int flips = 0;
            if (period == 0.0) {
                flips = 1;
                state.phaseMs = 0;
            } else {
                // The period is the time between flips, so a full on-off cycle takes two. With
                // period 100, a step of 250 ms gives two flips, which cancel out, and carries 50
                // ms over; the next 250 ms gives three, and the bit changes.
                while (state.phaseMs >= period) {
                    state.phaseMs -= period;
                    ++flips;
                }
            }
            if (flips % 2 == 1) {
                memory_.SetBit(animation.memoryType, animation.address, !memory_.GetBit(animation.memoryType, animation.address));
            }
            break;
        }
        }
    }
}

std::vector<Deviation> PlcSimulator::Deviations() const {
    std::lock_guard<std::mutex> guard(lock_);
    return deviations_;
}

void PlcSimulator::ClearDeviations() {
    std::lock_guard<std::mutex> guard(lock_);
    deviations_.clear();
}

void PlcSimulator::SetDeviationListener(std::function<void(const Deviation&)> listener) {
    std::lock_guard<std::mutex> guard(lock_);
    deviationListener_ = std::move(listener);
}

SimulatorStats PlcSimulator::Stats() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stats_;
}

// The predicate is tested under lock_, at once and again after each notification, so code that
// changes a counter waited on here must notify changed_ afterwards. Totals count from the start of
// the simulator, since stats_ is never reset.
template <typename Predicate>
bool PlcSimulator::WaitUntil(DWORD timeoutMs, Predicate predicate) const {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return predicate(stats_); });
}

bool PlcSimulator::WaitForRequests(std::uint64_t total, DWORD timeoutMs) const {
    return WaitUntil(timeoutMs, [&](const SimulatorStats& stats) { return stats.requests >= total; });
}

bool PlcSimulator::WaitForAnswers(std::uint64_t total, DWORD timeoutMs) const {
    return WaitUntil(timeoutMs, [&](const SimulatorStats& stats) { return stats.answers >= total; });
}

bool PlcSimulator::WaitForConnections(std::uint64_t accepted, DWORD timeoutMs) const {
    return WaitUntil(timeoutMs, [&](const SimulatorStats& stats) { return stats.connectionsAccepted >= accepted; });
}

// `open` is the number of connections that may remain, not how many have closed. This is true at
// once if no client has connected yet, so wait for the connection first.
bool PlcSimulator::WaitForClosedConnections(std::uint64_t open, DWORD timeoutMs) const {
    return WaitUntil(timeoutMs, [&](const SimulatorStats& stats) { return stats.connectionsOpen <= open; });
}

// wait_for returns the predicate's final value, hence the negation. If stopping_ is already set,
// this returns false without sleeping.
bool PlcSimulator::PauseUnlessStopping(DWORD milliseconds) {
    std::unique_lock<std::mutex> guard(stopLock_);
    return !stopSignal_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return stopping_.load(); });
}

void PlcSimulator::Report(std::uint64_t connection, std::uint64_t exchange, std::string text) {
    std::function<void(const Deviation&)> listener;
    Deviation deviation{connection, exchange, std::move(text)};
    {
        std::lock_guard<std::mutex> guard(lock_);
        deviations_.push_back(deviation);
        ++stats_.deviations;
        // The listener is copied so that it can be called after lock_ is released; it may then
        // call methods such as Deviations, which would deadlock if the lock were still held.
        listener = deviationListener_;
    }
    changed_.notify_all();
    if (listener) {
        listener(deviation);
    }
}

void PlcSimulator::ReapFinishedConnections() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                // splice moves the node into the other list and `it` goes with it, so the
                // successor has to be fetched first.
                auto next = std::next(it);
                finished.splice(finished.end(), connections_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    // Joined outside lock_ so that other threads are not held up. The wait is short, because
    // `finished` is set when the thread is about to end.
    for (const auto& connection : finished) {
        connection->thread.join();
    }
}

void PlcSimulator::AcceptLoop() {
    std::uint64_t nextNumber = 1;
    while (!stopping_) {
        ReapFinishedConnections();
        const ws::SOCKET accepted = listener_.Accept(kServicePollMicroseconds);
        if (accepted == ws::INVALID_SOCKET) {
            continue;
        }
        // Answers leave at once, and the two pieces of a split answer leave as two segments.
        const int noDelay = 1;
        ws::setsockopt(accepted, ws::IPPROTO_TCP, ws::TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        auto connection = std::make_unique<Connection>();
        connection->number = nextNumber++;
        connection->socket = accepted;
        // Derived from the connection number alone, so the nth connection starts with the same
        // garbage in each run. The product is cut to 32 bits: connection 2 gets 1013904226.
        connection->garbageSeed = static_cast<std::uint32_t>(connection->number * 2654435761u);
        // Taken before the pointer is moved into the list; the object itself does not move.
        Connection& served = *connection;
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++stats_.connectionsAccepted;
            ++stats_.connectionsOpen;
            connections_.push_back(std::move(connection));
            // Started under the lock so that Stop, which takes the list under it, never sees a
            // connection whose thread is not there yet.
            served.thread = std::thread([this, &served] { ServeConnection(served); });
        }
        changed_.notify_all();
    }
}

void PlcSimulator::AnimationLoop() {
    // The pause comes first, so the first step happens one tick after the start, and Stop ends the
    // loop without waiting out the tick.
    while (PauseUnlessStopping(options_.tickMs)) {
        StepAnimations(options_.tickMs);
    }
}

bool PlcSimulator::SendAll(Connection& connection, std::span<const BYTE> bytes) {
    std::size_t sent = 0;
    // send may accept only part of the bytes, so the rest is offered again. An empty span succeeds
    // without sending, which a split at 0 or past the end relies on.
    while (sent < bytes.size()) {
        const int result = ws::send(connection.socket, reinterpret_cast<const char*>(bytes.data() + sent),
                                    static_cast<int>(bytes.size() - sent), 0);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

void PlcSimulator::ServeConnection(Connection& connection) {
    std::vector<BYTE> pending;
    std::vector<BYTE> answer;
    pending.reserve(micrex::kMaxFrameSize + kReceiveChunk);
    answer.reserve(micrex::kMaxFrameSize);
    BYTE chunk[kReceiveChunk];
    ws::fd_set readSet;
    bool open = true;
    while (open && !stopping_) {
        readSet.Clear();
        readSet.Add(connection.socket);
        const ws::timeval wait{0, kServicePollMicroseconds};
        const int ready = ws::select(0, &readSet, nullptr, nullptr, &wait);
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        const int received = ws::recv(connection.socket, reinterpret_cast<char*>(chunk), sizeof chunk, 0);
        if (received <= 0) {
            break;  // the client closed the connection, or it failed
        }
        // What is left from earlier rounds is less than one whole frame, so together with a chunk
        // it fits the reserved capacity.
        pending.insert(pending.end(), chunk, chunk + received);
        // Serve every whole frame that has arrived.
        while (open && pending.size() >= kFramePrefixSize) {
            const std::size_t size = AnnouncedFrameSize(pending);
            // Neither case leaves a known place where the next frame starts, so the connection
            // ends. Exchange 0 marks the deviation as one of the stream.
            if (size == 0 || size > micrex::kMaxFrameSize) {
                Report(connection.number, 0,
                       size == 0 ? "byte stream does not start a frame with 0xFB; connection closed"
                                 : "frame announces more than 512 bytes; connection closed");
                open = false;
                break;
            }
            if (pending.size() < size) {
                break;
            }
            // The span points into `pending`, so the frame is erased only after it is handled. Of
            // two 26-byte frames and 10 bytes of a third, both frames are served and the 10 bytes
            // wait.
            open = HandleFrame(connection, std::span<const BYTE>(pending.data(), size), answer);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        }
    }
    // Closed before connectionsOpen goes down, so a caller released by WaitForClosedConnections
    // knows the socket is already closed.
    ws::closesocket(connection.socket);
    {
        std::lock_guard<std::mutex> guard(lock_);
        --stats_.connectionsOpen;
    }
    // Set after the last use of lock_, since the reaper may join as soon as it sees this. The join
    // keeps the object alive until the thread has really ended.
    connection.finished = true;
    changed_.notify_all();
}

bool PlcSimulator::HandleFrame(Connection& connection, std::span<const BYTE> frame, std::vector<BYTE>& answer) {
    // Exchanges count from 1 on each connection. Deviations are reported before stats_.requests
    // rises, so a caller released by WaitForRequests already finds those of that frame.
    const std::uint64_t exchange = ++connection.exchanges;
    const CheckedRequest checked = CheckRequest(frame, options_.cpuNumber);
    for (const std::string& text : checked.deviations) {
        Report(connection.number, exchange, text);
    }
    bool faulty = false;
    FaultRule fault;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++stats_.requests;
        // Rules are tried in the order they were added and the first match wins. It is copied, so
        // clearing the faults during a delay does not disturb this exchange.
        for (const FaultRule& rule : faults_) {
            if (rule.Matches(connection.number, exchange)) {
                fault = rule;
                faulty = true;
                break;
            }
        }
    }
    changed_.notify_all();

    // Silence and Close return before BuildAnswer, so a write request hit by either is not stored.
    if (faulty && fault.kind == FaultKind::Silence) {
        return true;
    }
    if (faulty && fault.kind == FaultKind::Close) {
        return false;
    }
    const BYTE endCode = faulty && fault.kind == FaultKind::EndCode ? fault.endCode : BYTE{0};
    // Memory is read or written here, before any pause: a delayed read carries the values from
    // before the delay, and a write is stored even if garbage replaces its answer.
    BuildAnswer(frame, checked, memory_, endCode, answer);

    bool sent = true;
    if (faulty && fault.kind == FaultKind::Delay) {
        if (!PauseUnlessStopping(fault.milliseconds)) {
            return false;
        }
        sent = SendAll(connection, answer);
    } else if (faulty && fault.kind == FaultKind::Split) {
        // A split point past the end is clamped: a 30-byte answer split at 8 goes out as 8 and 22
        // bytes, split at 40 as 30 and none.
        const std::size_t first = std::min(fault.splitAt, answer.size());
        sent = SendAll(connection, std::span<const BYTE>(answer).first(first));
        if (sent && !PauseUnlessStopping(fault.milliseconds)) {
            return false;
        }
        sent = sent && SendAll(connection, std::span<const BYTE>(answer).subspan(first));
    } else if (faulty && fault.kind == FaultKind::Garbage) {
        std::vector<BYTE> garbage(fault.garbageBytes);
        for (BYTE& byte : garbage) {
            // A small deterministic generator: the same run gives the same bytes.
            connection.garbageSeed = connection.garbageSeed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat soonest. The
            // state stays in the connection, so later garbage continues the sequence.
            byte = static_cast<BYTE>(connection.garbageSeed >> 24);
        }
        if (fault.placement == GarbagePlacement::Before) {
            sent = SendAll(connection, garbage) && SendAll(connection, answer);
        } else if (fault.placement == GarbagePlacement::After) {
            sent = SendAll(connection, answer) && SendAll(connection, garbage);
        } else {
            sent = SendAll(connection, garbage);
        }
    } else {
        sent = SendAll(connection, answer);
    }
    if (!sent) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Counted after sending, so a client may hold its answer before the counter shows it; use
        // WaitForAnswers rather than reading Stats at once.
        ++stats_.answers;
    }
    changed_.notify_all();
    return true;
}

}  // namespace plcsim

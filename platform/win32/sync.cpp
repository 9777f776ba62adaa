#include "platform/win32/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/win32/clock_watchers.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How often a thread re-reads a word it waits for before it goes to sleep on it. A hand-off
// between two running threads takes well under this; a sleep and a wake-up take far longer.
constexpr int kSpinsBeforeSleep = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`, until woken or until `wakeAt` (steady clock, which is
// CLOCK_MONOTONIC). Returns early and spuriously at times; callers re-check.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::optional<SteadyTime> wakeAt) {
    if (!wakeAt) {
        syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
        return;
    }
    const auto sinceEpoch = wakeAt->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    if (seconds.count() < 0) return;
    timespec until{};
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    // The bitset form takes an absolute CLOCK_MONOTONIC time, so no time-out is recomputed.
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// An object that is constructed on first use and never destroyed, so that threads still running
// while the process exits can keep using it.
template <class T>
class Immortal {
public:
    Immortal() { std::construct_at(reinterpret_cast<T*>(storage_)); }
    T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// ---- parking: how a waiting thread sleeps and is woken ----

// One per thread, taken from a pool and never freed: a wake-up that arrives after its wait has
// ended (it is issued after the kernel lock is released) finds a live object, and at worst makes
// the next wait of whoever holds the parker then look again.
struct Parker {
    std::atomic<std::uint32_t> generation{0};  // bumped by every wake-up
    std::atomic<std::uint32_t> sleeping{0};
    Parker* nextFree = nullptr;
};

class ParkerPool {
public:
    Parker* Take() {
        std::lock_guard lock(mutex_);
        if (free_ != nullptr) return std::exchange(free_, free_->nextFree);
        return &parkers_.emplace_back();
    }
    void Return(Parker* parker) {
        std::lock_guard lock(mutex_);
        parker->nextFree = free_;
        free_ = parker;
    }

private:
    std::mutex mutex_;
    std::deque<Parker> parkers_;  // a deque never moves its elements
    Parker* free_ = nullptr;
};

ParkerPool& Parkers() {
    static Immortal<ParkerPool> pool;
    return pool.Get();
}

struct ParkerLease {
    Parker* parker = nullptr;
    ~ParkerLease() {
        if (parker != nullptr) Parkers().Return(parker);
    }
};

Parker& ParkerOfThisThread() {
    thread_local ParkerLease lease;
    if (lease.parker == nullptr) lease.parker = Parkers().Take();
    return *lease.parker;
}

void Park(Parker& parker, std::uint32_t seen, std::optional<SteadyTime> wakeAt) {
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
        if (parker.generation.load(std::memory_order_acquire) != seen) return;
        CpuRelax();
    }
    // Announce the sleep before the last look, so that a waker either sees it or is seen.
    parker.sleeping.store(1, std::memory_order_seq_cst);
    if (parker.generation.load(std::memory_order_seq_cst) == seen) FutexWait(parker.generation, seen, wakeAt);
    parker.sleeping.store(0, std::memory_order_relaxed);
}

void Unpark(Parker& parker) {
    parker.generation.fetch_add(1, std::memory_order_seq_cst);
    if (parker.sleeping.load(std::memory_order_seq_cst) != 0) FutexWakeOne(parker.generation);
}

// ---- the kernel lock ----

// Guards the state of every waitable object and every wait block. Constant-initialised, so it is
// usable from static constructors and destructors alike.
win32_internal::FutexLock g_kernelLock;

// Wake-ups decided while the kernel lock is held, issued once it is released.
struct PendingWakes {
    std::array<Parker*, 16> parkers{};
    std::size_t count = 0;
};
thread_local PendingWakes t_pendingWakes;

void WakeAfterUnlock(Parker& parker) {
    if (t_pendingWakes.count == t_pendingWakes.parkers.size()) {
        Unpark(parker);  // many at once: wake this one now rather than lose it
        return;
    }
    t_pendingWakes.parkers[t_pendingWakes.count++] = &parker;
}

void UnlockKernel() {
    PendingWakes wakes = t_pendingWakes;
    t_pendingWakes.count = 0;
    g_kernelLock.unlock();
    for (std::size_t index = 0; index < wakes.count; ++index) Unpark(*wakes.parkers[index]);
}

// Wait blocks that include a timer: moving the seam's clock must make them look again.
std::vector<win32_internal::WaitBlock*> g_timerWaitBlocks;

// A waiter re-reads the clock at least this often while it waits for an armed timer, so that a
// change of the real system clock is noticed too.
constexpr auto kTimerRecheckInterval = std::chrono::milliseconds(100);

void EraseOne(std::vector<win32_internal::WaitBlock*>& list, const win32_internal::WaitBlock* block) {
    const auto found = std::find(list.begin(), list.end(), block);
    if (found != list.end()) list.erase(found);
}

}  // namespace

namespace win32_internal {

// ---- the futex lock ----

void FutexLock::lock() {
    std::uint32_t state = 0;
    if (state_.compare_exchange_strong(state, 1, std::memory_order_acquire)) return;
    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin) {
        CpuRelax();
        state = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_weak(state, 1, std::memory_order_acquire))
            return;
    }
    // Mark the lock contended; whoever unlocks it then wakes a sleeper.
    state = state_.exchange(2, std::memory_order_acquire);
    while (state != 0) {
        FutexWait(state_, 2, std::nullopt);
        state = state_.exchange(2, std::memory_order_acquire);
    }
}

bool FutexLock::try_lock() {
    std::uint32_t state = 0;
    return state_.compare_exchange_strong(state, 1, std::memory_order_acquire);
}

void FutexLock::unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) FutexWakeOne(state_);
}

// ---- waits ----

struct WaitBlock {
    std::span<WaitableObject* const> objects;
    bool waitAll = false;
    bool hasTimer = false;
    bool done = false;  // satisfied by a signalling thread, `result` is set, block unregistered
    DWORD result = WAIT_FAILED;
    Parker* parker = nullptr;
};

struct WaitEngine {
    // Satisfies the block from the current states if it can, consuming what it takes.
    static bool TrySatisfyLocked(WaitBlock& block) {
        if (block.waitAll) {
            for (WaitableObject* object : block.objects)
                if (!object->IsSignalledLocked()) return false;
            for (WaitableObject* object : block.objects) object->ConsumeLocked();
            block.result = WAIT_OBJECT_0;
            return true;
        }
        for (std::size_t index = 0; index < block.objects.size(); ++index) {
            WaitableObject* object = block.objects[index];
            if (object->IsSignalledLocked()) {
                object->ConsumeLocked();
                block.result = WAIT_OBJECT_0 + static_cast<DWORD>(index);
                return true;
            }
        }
        return false;
    }

    static void RegisterLocked(WaitBlock& block) {
        try {
            for (WaitableObject* object : block.objects) object->waiters_.push_back(&block);
            if (block.hasTimer) g_timerWaitBlocks.push_back(&block);
        } catch (...) {
            UnregisterLocked(block);
            throw;
        }
    }

    static void UnregisterLocked(WaitBlock& block) {
        for (WaitableObject* object : block.objects) EraseOne(object->waiters_, &block);
        if (block.hasTimer) EraseOne(g_timerWaitBlocks, &block);
    }

    static void SatisfyWaitersLocked(WaitableObject& object) {
        auto& waiters = object.waiters_;
        std::size_t index = 0;
        while (index < waiters.size() && object.IsSignalledLocked()) {
            WaitBlock* block = waiters[index];
            if (TrySatisfyLocked(*block)) {
                block->done = true;
                UnregisterLocked(*block);  // removes it from `waiters` at `index`
                // The block lives on the waiter's stack and may be gone once the lock is
                // released; the parker outlives it.
                WakeAfterUnlock(*block->parker);
            } else {
                ++index;
            }
        }
    }

    static void WakeWaitersLocked(WaitableObject& object) {
        for (WaitBlock* block : object.waiters_) WakeAfterUnlock(*block->parker);
    }

    // When a waiter on an armed timer must look again: at its due time, but no later than the
    // recheck interval.
    static std::optional<SteadyTime> TimerRecheckLocked(const WaitBlock& block) {
        ULONGLONG earliestDue = 0;
        for (const WaitableObject* object : block.objects) {
            const ULONGLONG due = object->DueFileTimeLocked();
            if (due != 0 && (earliestDue == 0 || due < earliestDue)) earliestDue = due;
        }
        if (earliestDue == 0) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        const ULONGLONG clock = GetSystemFileTime();
        if (earliestDue <= clock) return now;
        const ULONGLONG unitsLeft = earliestDue - clock;
        const ULONGLONG intervalUnits =
            std::chrono::duration_cast<std::chrono::nanoseconds>(kTimerRecheckInterval).count() / 100;
        if (unitsLeft >= intervalUnits) return now + kTimerRecheckInterval;
        return now + std::chrono::nanoseconds(unitsLeft * 100);
    }

    static DWORD Wait(std::span<WaitableObject* const> objects, bool waitAll, DWORD milliseconds) {
        if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
        for (std::size_t index = 0; index < objects.size(); ++index) {
            if (objects[index] == nullptr) return WAIT_FAILED;
            const auto before = objects.begin() + static_cast<std::ptrdiff_t>(index);
            if (waitAll && std::find(objects.begin(), before, objects[index]) != before) return WAIT_FAILED;
        }
        std::optional<SteadyTime> deadline;
        if (milliseconds != INFINITE)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        Parker& parker = ParkerOfThisThread();

        g_kernelLock.lock();
        WaitBlock block;
        block.objects = objects;
        block.waitAll = waitAll;
        block.parker = &parker;
        DWORD result = WAIT_TIMEOUT;
        if (TrySatisfyLocked(block)) {
            result = block.result;
        } else if (milliseconds != 0) {
            for (WaitableObject* object : objects)
                if (dynamic_cast<WaitableTimer*>(object) != nullptr) block.hasTimer = true;
            try {
                RegisterLocked(block);
                result = BlockLocked(block, deadline);
            } catch (...) {
                result = WAIT_FAILED;
            }
        }
        UnlockKernel();
        return result;
    }

    // With the block registered and the kernel lock held: sleeps until the block is satisfied or
    // the deadline passes. Returns with the lock held and the block unregistered.
    static DWORD BlockLocked(WaitBlock& block, std::optional<SteadyTime> deadline) {
        for (;;) {
            std::optional<SteadyTime> wakeAt = deadline;
            if (block.hasTimer) {
                const auto recheck = TimerRecheckLocked(block);
                if (recheck && (!wakeAt || *recheck < *wakeAt)) wakeAt = recheck;
            }
            // Read under the lock: a wake-up decided after this point changes it, so the park
            // below cannot miss it.
            const std::uint32_t seen = block.parker->generation.load(std::memory_order_acquire);
            UnlockKernel();
            Park(*block.parker, seen, wakeAt);
            g_kernelLock.lock();
            if (block.done) return block.result;
            if (TrySatisfyLocked(block)) {
                UnregisterLocked(block);
                return block.result;
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                UnregisterLocked(block);
                return WAIT_TIMEOUT;
            }
        }
    }
};

void WakeTimerWaitersAfterClockMove() {
    g_kernelLock.lock();
    for (WaitBlock* block : g_timerWaitBlocks) WakeAfterUnlock(*block->parker);
    UnlockKernel();
}

}  // namespace win32_internal

// ---- critical sections ----

void CriticalSection::Enter() {
    const DWORD self = GetCurrentThreadId();
    // Only this thread can have stored its own id, so a relaxed read is enough to tell re-entry.
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return;
    }
    lock_.lock();
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
}

bool CriticalSection::TryEnter() {
    const DWORD self = GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return true;
    }
    if (!lock_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
    return true;
}

void CriticalSection::Leave() {
    assert(IsHeldByCurrentThread() && "leaving a critical section that this thread does not hold");
    if (!IsHeldByCurrentThread()) return;
    if (--recursion_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        lock_.unlock();
    }
}

bool CriticalSection::IsHeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

// ---- waitable objects ----

WaitableObject::~WaitableObject() {
    assert(waiters_.empty() && "a waitable object was destroyed while a thread waits on it");
}

WaitableObject::KernelLock::KernelLock() { g_kernelLock.lock(); }
WaitableObject::KernelLock::~KernelLock() { UnlockKernel(); }

void WaitableObject::SatisfyWaitersLocked() { win32_internal::WaitEngine::SatisfyWaitersLocked(*this); }
void WaitableObject::WakeWaitersLocked() { win32_internal::WaitEngine::WakeWaitersLocked(*this); }

void Event::Set() {
    KernelLock lock;
    signalled_ = true;
    SatisfyWaitersLocked();
}

void Event::Reset() {
    KernelLock lock;
    signalled_ = false;
}

bool Event::IsSet() const {
    KernelLock lock;
    return signalled_;
}

void Event::ConsumeLocked() {
    if (!manualReset_) signalled_ = false;
}

Semaphore::Semaphore(LONG initialCount, LONG maximumCount)
    : count_(std::clamp<LONG>(initialCount, 0, std::max<LONG>(maximumCount, 1))),
      maximum_(std::max<LONG>(maximumCount, 1)) {}

bool Semaphore::Release(LONG count, LONG* previous) {
    KernelLock lock;
    if (count <= 0 || count > maximum_ - count_) return false;
    if (previous != nullptr) *previous = count_;
    count_ += count;
    SatisfyWaitersLocked();
    return true;
}

void WaitableTimer::Set(ULONGLONG dueFileTime) {
    KernelLock lock;
    signalled_ = false;
    armed_ = true;
    dueFileTime_ = dueFileTime;
    if (dueFileTime == 0 || dueFileTime <= GetSystemFileTime()) {
        armed_ = false;
        signalled_ = true;
        SatisfyWaitersLocked();
    }
    // Waiters that were not satisfied must recompute when to wake.
    WakeWaitersLocked();
}

void WaitableTimer::Cancel() {
    KernelLock lock;
    armed_ = false;
    WakeWaitersLocked();
}

bool WaitableTimer::IsSignalledLocked() {
    if (armed_ && GetSystemFileTime() >= dueFileTime_) {
        armed_ = false;
        signalled_ = true;
    }
    return signalled_;
}

void WaitableTimer::ConsumeLocked() {
    if (!manualReset_) signalled_ = false;
}

// ---- waits ----

DWORD WaitForSingleObject(WaitableObject& object, DWORD milliseconds) {
    WaitableObject* const objects[] = {&object};
    return win32_internal::WaitEngine::Wait(objects, false, milliseconds);
}

DWORD WaitForMultipleObjects(std::span<WaitableObject* const> objects, bool waitAll, DWORD milliseconds) {
    return win32_internal::WaitEngine::Wait(objects, waitAll, milliseconds);
}

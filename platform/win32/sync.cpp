#include "platform/win32/sync.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <optional>

#include "platform/win32/clock_watchers.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

// ---- critical sections ----

void CriticalSection::Enter() {
    const DWORD self = GetCurrentThreadId();
    // Only this thread can have stored its own id, so a relaxed read is enough to tell re-entry.
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return;
    }
    mutex_.lock();
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
}

bool CriticalSection::TryEnter() {
    const DWORD self = GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++recursion_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self, std::memory_order_relaxed);
    recursion_ = 1;
    return true;
}

void CriticalSection::Leave() {
    assert(IsHeldByCurrentThread() && "leaving a critical section that this thread does not hold");
    if (!IsHeldByCurrentThread()) return;
    if (--recursion_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }
}

bool CriticalSection::IsHeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

// ---- the wait engine ----

namespace {

// Guards the state of every waitable object and every wait block. Constant-initialised, so it is
// usable from static constructors and destructors alike.
std::mutex g_kernelMutex;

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

struct WaitBlock {
    std::span<WaitableObject* const> objects;
    bool waitAll = false;
    bool hasTimer = false;
    bool done = false;  // satisfied by a signalling thread, `result` is set, block unregistered
    DWORD result = WAIT_FAILED;
    std::condition_variable wake;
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
                // Notified under the lock: the block lives on the waiter's stack and may be gone
                // the moment the lock is released.
                block->wake.notify_one();
            } else {
                ++index;
            }
        }
    }

    static void WakeWaitersLocked(WaitableObject& object) {
        for (WaitBlock* block : object.waiters_) block->wake.notify_one();
    }

    // When a waiter on an armed timer must look again: at its due time, but no later than the
    // recheck interval.
    static std::optional<std::chrono::steady_clock::time_point> TimerRecheckLocked(const WaitBlock& block) {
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
            if (waitAll && std::find(objects.begin(), objects.begin() + static_cast<std::ptrdiff_t>(index),
                                     objects[index]) != objects.begin() + static_cast<std::ptrdiff_t>(index))
                return WAIT_FAILED;
        }
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (milliseconds != INFINITE)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

        std::unique_lock lock(g_kernelMutex);
        WaitBlock block;
        block.objects = objects;
        block.waitAll = waitAll;
        if (TrySatisfyLocked(block)) return block.result;
        if (milliseconds == 0) return WAIT_TIMEOUT;
        for (WaitableObject* object : objects)
            if (dynamic_cast<WaitableTimer*>(object) != nullptr) block.hasTimer = true;
        try {
            RegisterLocked(block);
        } catch (...) {
            return WAIT_FAILED;
        }
        for (;;) {
            std::optional<std::chrono::steady_clock::time_point> wakeAt = deadline;
            if (block.hasTimer) {
                const auto recheck = TimerRecheckLocked(block);
                if (recheck && (!wakeAt || *recheck < *wakeAt)) wakeAt = recheck;
            }
            if (wakeAt)
                block.wake.wait_until(lock, *wakeAt);
            else
                block.wake.wait(lock);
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
    std::lock_guard lock(g_kernelMutex);
    for (WaitBlock* block : g_timerWaitBlocks) block->wake.notify_one();
}

}  // namespace win32_internal

// ---- waitable objects ----

WaitableObject::~WaitableObject() {
    assert(waiters_.empty() && "a waitable object was destroyed while a thread waits on it");
}

WaitableObject::KernelLock::KernelLock() { g_kernelMutex.lock(); }
WaitableObject::KernelLock::~KernelLock() { g_kernelMutex.unlock(); }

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

// Locks, kernel objects and waits, with the target platform's semantics: recursive critical
// sections, manual- and auto-reset events, counting semaphores, waitable timers that fall due on
// the seam's clock (platform/win32/time.h), and WaitForSingleObject / WaitForMultipleObjects.
//
// All waitable objects share one process-wide lock for their state. A waiting thread registers
// a wait block on each object it waits for; whoever makes an object signalled hands it straight
// to the oldest waiters it satisfies (consuming auto-reset objects on their behalf) and wakes
// only those, after releasing the lock, so a woken thread never sleeps again on the lock. So
// there is no thundering herd, and waiting for all objects is atomic for free.
//
// Lifetime: an object must outlive every wait on it (destroying an object that a thread waits
// for is a programming error, as closing a handle during a wait is on the target platform).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/win32/wintypes.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

namespace win32_internal {

// A small mutex: a lock word that waiting threads spin on briefly and then sleep on (futex). It
// spins because the locks of this process are held for a few instructions at a time, and a
// thread that sleeps at once pays a wake-up many times longer than that.
class FutexLock {
public:
    constexpr FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    std::atomic<std::uint32_t> state_{0};  // 0 free, 1 held, 2 held and a thread may sleep on it
};

struct WaitBlock;
struct WaitEngine;

}  // namespace win32_internal

// A recursive lock: the owning thread may enter again and must leave as often as it entered.
// It knows its owner, so code can assert the lock orders it relies on:
//     assert(poolLock_.IsHeldByCurrentThread());
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    // Leaving a section that the calling thread does not hold is a programming error: it asserts
    // in debug builds and is ignored otherwise, never unlocking someone else's section.
    void Leave();
    bool TryEnter();
    bool IsHeldByCurrentThread() const;

private:
    win32_internal::FutexLock lock_;
    std::atomic<DWORD> owner_{0};  // thread id of the owner, 0 when free
    unsigned recursion_ = 0;       // read and written only by the owner
};

// Holds a critical section for its scope; Unlock/Lock release and take it again early.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : section_(section) { Lock(); }
    ~CriticalSectionLock() { Unlock(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    void Lock() {
        if (!held_) {
            section_.Enter();
            held_ = true;
        }
    }
    void Unlock() {
        if (held_) {
            held_ = false;
            section_.Leave();
        }
    }
    bool IsLocked() const { return held_; }

private:
    CriticalSection& section_;
    bool held_ = false;
};

// The common base of everything a thread can wait for.
class WaitableObject {
public:
    WaitableObject(const WaitableObject&) = delete;
    WaitableObject& operator=(const WaitableObject&) = delete;
    virtual ~WaitableObject();

protected:
    WaitableObject() = default;

    // Holds the process-wide lock that guards the state of every waitable object. A derived
    // class reads or changes its state only under it.
    class KernelLock {
    public:
        KernelLock();
        ~KernelLock();
        KernelLock(const KernelLock&) = delete;
        KernelLock& operator=(const KernelLock&) = delete;
    };

    // With the kernel lock held, after the object may have become signalled: hands it to the
    // waiters it now satisfies, oldest first, for as long as it stays signalled.
    void SatisfyWaitersLocked();
    // With the kernel lock held: makes every waiter look at the object again (a timer was armed
    // or cancelled, so the time a waiter should wake has changed).
    void WakeWaitersLocked();

private:
    friend struct win32_internal::WaitEngine;

    // All three are called with the kernel lock held.
    virtual bool IsSignalledLocked() = 0;
    // Called when a wait returns this object: auto-reset objects reset, semaphores count down.
    virtual void ConsumeLocked() {}
    // The seam time at which the object becomes signalled by itself; 0 when it will not.
    virtual ULONGLONG DueFileTimeLocked() const { return 0; }

    std::vector<win32_internal::WaitBlock*> waiters_;  // in the order the waits began
};

class Event final : public WaitableObject {
public:
    Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), signalled_(initiallySet) {}

    void Set();
    void Reset();
    bool IsSet() const;

private:
    bool IsSignalledLocked() override { return signalled_; }
    void ConsumeLocked() override;

    const bool manualReset_;
    bool signalled_;
};

// A counting semaphore. Creation arguments are forced into a valid range (maximum at least 1,
// initial count between 0 and the maximum) instead of failing, since a constructor cannot.
class Semaphore final : public WaitableObject {
public:
    Semaphore(LONG initialCount, LONG maximumCount);

    // Adds `count` (> 0). False, with no change, when that would pass the maximum.
    bool Release(LONG count = 1, LONG* previous = nullptr);

private:
    bool IsSignalledLocked() override { return count_ > 0; }
    void ConsumeLocked() override { --count_; }

    LONG count_;
    const LONG maximum_;
};

// A timer that becomes signalled when the seam's clock (GetSystemFileTime) reaches its due
// time. Waiters compute the time left from the clock, re-read it at least every 100 ms and are
// woken whenever the clock is moved through the seam, so a clock moved forward fires the timer
// at once. Arming or cancelling wakes every waiter so that it looks again. An auto-reset timer
// is reset (and disarmed) by the wait that takes it; a manual-reset one stays signalled until
// it is armed again.
class WaitableTimer final : public WaitableObject {
public:
    explicit WaitableTimer(bool manualReset = false) : manualReset_(manualReset) {}

    // Arms the timer for an absolute seam time and resets it. A due time of 0 or in the past
    // signals it at once.
    void Set(ULONGLONG dueFileTime);
    // Disarms the timer; leaves its signalled state as it is.
    void Cancel();

private:
    bool IsSignalledLocked() override;
    void ConsumeLocked() override;
    ULONGLONG DueFileTimeLocked() const override { return armed_ ? dueFileTime_ : 0; }

    const bool manualReset_;
    bool armed_ = false;
    bool signalled_ = false;
    ULONGLONG dueFileTime_ = 0;
};

// Time-outs are real milliseconds (INFINITE: no limit); they are NOT scaled by the time seam, so
// callers pass fixed pauses through ScaledPause themselves.
// Returns WAIT_OBJECT_0 (+ index of the object for WaitForMultipleObjects), WAIT_TIMEOUT, or
// WAIT_FAILED for bad arguments (no objects, more than MAXIMUM_WAIT_OBJECTS, a null pointer, the
// same object twice when waiting for all). Waiting for all acquires all objects at once or none.
DWORD WaitForSingleObject(WaitableObject& object, DWORD milliseconds);
DWORD WaitForMultipleObjects(std::span<WaitableObject* const> objects, bool waitAll, DWORD milliseconds);

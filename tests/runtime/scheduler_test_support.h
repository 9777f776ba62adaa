// Helpers shared by the scheduler tests: an owner object whose references can be watched, a
// run log that procedures append to, and time helpers on the seam's clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "runtime/component_task_pool.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"
#include "platform/win32/winerror.h"

namespace scheduler_test {

// Generous: only a broken scheduler comes near it.
inline constexpr DWORD kLongWait = 10000;

inline ULONGLONG Milliseconds(ULONGLONG count) { return count * kFileTimeUnitsPerMillisecond; }
inline ULONGLONG Seconds(ULONGLONG count) { return count * kFileTimeUnitsPerSecond; }
inline ULONGLONG InMilliseconds(ULONGLONG count) { return GetSystemFileTime() + Milliseconds(count); }
inline ULONGLONG InOneHour() { return GetSystemFileTime() + Seconds(3600); }

inline bool Signalled(WaitableObject& object, DWORD milliseconds = kLongWait) {
    return WaitForSingleObject(object, milliseconds) == WAIT_OBJECT_0;
}

// For a state inside the pool that no event shows: polls it, with the same generous limit.
template <class Condition>
bool WaitUntil(Condition condition) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start >= kLongWait) return false;
        Sleep(1);
    }
    return true;
}

// An owner object that only counts: `released` is set when the last reference goes.
class CountingOwner final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown) return E_NOINTERFACE;
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) released_.Set();
        return left;
    }

    ULONG References() const { return references_.load(); }
    Event& Released() { return released_; }
    ComPtr<IUnknown> Reference() { return ComPtr<IUnknown>(this); }

private:
    std::atomic<ULONG> references_{0};
    Event released_{true, false};
};

// What one run saw: which task, and when (seam clock) it started and ended.
struct RunRecord {
    int task;
    ULONGLONG started;
    ULONGLONG ended;
};

// A log that procedures append to, with an event per number of runs reached.
class RunLog {
public:
    void Append(int task, ULONGLONG started) {
        CriticalSectionLock guard(lock_);
        runs_.push_back(RunRecord{task, started, GetSystemFileTime()});
        if (runs_.size() >= expected_) reached_.Set();
    }
    // Arms `Reached()` for the given number of runs in total.
    void Expect(std::size_t runs) {
        CriticalSectionLock guard(lock_);
        expected_ = runs;
        if (runs_.size() >= expected_)
            reached_.Set();
        else
            reached_.Reset();
    }
    Event& Reached() { return reached_; }
    std::vector<RunRecord> Runs() const {
        CriticalSectionLock guard(lock_);
        return runs_;
    }
    std::size_t Count() const {
        CriticalSectionLock guard(lock_);
        return runs_.size();
    }

private:
    mutable CriticalSection lock_;
    std::vector<RunRecord> runs_;
    std::size_t expected_ = ~std::size_t{0};
    Event reached_{true, false};
};

// The argument of a logged task: which number it has, and optionally an event it signals when
// it starts and one it waits for before it ends.
struct LoggedTask {
    RunLog* log = nullptr;
    int number = 0;
    Event* started = nullptr;
    Event* release = nullptr;
};

inline void LoggedProcedure(void* argument) {
    auto& task = *static_cast<LoggedTask*>(argument);
    const ULONGLONG started = GetSystemFileTime();
    if (task.started != nullptr) task.started->Set();
    if (task.release != nullptr) WaitForSingleObject(*task.release, kLongWait);
    task.log->Append(task.number, started);
}

inline std::unique_ptr<ComponentTaskPool> MakePool(LONG threadCount) {
    std::unique_ptr<ComponentTaskPool> pool;
    EXPECT_EQ(ComponentTaskPool::Create(threadCount, pool), S_OK);
    return pool;
}

}  // namespace scheduler_test

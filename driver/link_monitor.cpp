/*
 * Supervises one device's link: failures in a row are counted, and reaching the limit starts a
 * hold-off with a computed resume time. ReportResult starts the hold-off and CanCommunicate ends
 * it; no timer runs, so an expired hold-off stays set until somebody asks. One lock guards these
 * fields, while the exclusive-use semaphore works apart from it.
 */
#include "driver/link_monitor.h"

#include "platform/win32/time.h"

namespace {
constexpr ULONGLONG kFileTimeUnitsPerMs = 10000;
}

HRESULT LinkMonitor::CanCommunicate() {
    CriticalSectionLock guard(lock_);
    if (!failed_) return S_OK;
    if (GetSystemFileTime() >= resumeTime_) {
        failed_ = false;
        failureCount_ = 0;
        return S_OK;
    }
    return S_FALSE;
}

HRESULT LinkMonitor::ReportResult(BOOL failed) {
    CriticalSectionLock guard(lock_);
    if (!failed) {
        // Clears the count only: a hold-off already running stays in force until CanCommunicate
        // finds it expired.
        failureCount_ = 0;
        return S_OK;
    }
    if (holdOffMs_ == 0) return S_OK;
    if (failureCount_ < 0xFFFFFFFF) ++failureCount_;
    // ">=" rather than "==": a limit of 0 must still hold off, and a count that somehow passed
    // the limit must not run on for ever without holding.
    if (failureCount_ >= failureLimit_) {
        const ULONGLONG now = GetSystemFileTime();
        failureTime_ = now;
        // Widened before multiplying: 500000 ms is 5000000000 units, more than a DWORD holds.
        // While the count stays at the limit, another failure comes through here again and moves
        // the resume time on.
        resumeTime_ = now + static_cast<ULONGLONG>(holdOffMs_) * kFileTimeUnitsPerMs;
        failed_ = true;
    }
    return S_OK;
}

HRESULT LinkMonitor::Attach(IPlcDevice* device) {
    if (device == nullptr) return E_POINTER;
    // The device takes its own lock for each query; ours is not held meanwhile.
    DWORD limit = 0;
    DWORD holdOff = 0;
    if (const HRESULT hr = device->GetFailureLimit(&limit); FAILED(hr)) return hr;
    if (const HRESULT hr = device->GetHoldOff(&holdOff); FAILED(hr)) return hr;
    CriticalSectionLock guard(lock_);
    failureLimit_ = limit;
    holdOffMs_ = holdOff;
    device_ = device;
    return S_OK;
}

HRESULT LinkMonitor::ReleaseUnit() { return unit_.Release() ? S_OK : E_UNEXPECTED; }

HRESULT LinkMonitor::Acquire() { return WaitForSingleObject(unit_, INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL; }

// Can still be true after the resume time, since only CanCommunicate clears the flag.
bool LinkMonitor::IsOnHold() const {
    CriticalSectionLock guard(lock_);
    return failed_;
}

DWORD LinkMonitor::FailureCount() const {
    CriticalSectionLock guard(lock_);
    return failureCount_;
}

ULONGLONG LinkMonitor::FailureTime() const {
    CriticalSectionLock guard(lock_);
    return failureTime_;
}

ULONGLONG LinkMonitor::ResumeTime() const {
    CriticalSectionLock guard(lock_);
    return resumeTime_;
}

DWORD LinkMonitor::FailureLimit() const {
    CriticalSectionLock guard(lock_);
    return failureLimit_;
}

DWORD LinkMonitor::HoldOff() const {
    CriticalSectionLock guard(lock_);
    return holdOffMs_;
}

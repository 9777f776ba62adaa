// Link supervision of one PLC. Every block exchange of a device takes the monitor's single unit
// first, so at most one block of a device is in flight at any time across all operations (reads,
// writes, background polls), and asks the monitor whether the device may be contacted at all: a
// device whose last `failure limit` exchanges failed is held off for `hold-off` milliseconds,
// during which its blocks get results of state OnHold without any network traffic.
//
// A hold-off of 0 switches the supervision off: failures are not even counted. A failure limit
// of 0 acts as 1 (the first counted failure holds the device off). Times are UTC file times on
// the process clock (GetSystemFileTime), so tests move the clock instead of waiting.
//
// The monitor is made per device by the transport provider and kept for the provider's life,
// across configuration reloads: the limit and hold-off are those of the device when it was
// attached.
#pragma once

#include "driver/plc_device.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"
#include "platform/win32/wintypes.h"

// Operations in slot order after QueryInterface, AddRef and Release.
struct ILinkMonitor : IUnknown {
    static constexpr IID kIid = MakeGuid("8D3F61A2-47C9-4E05-B1D8-2A6E9F03C754");
    using BaseInterface = IUnknown;

    // S_OK when the device may be contacted; S_FALSE while it is held off. The first call at or
    // after the resume time ends the hold-off (and starts the failure count afresh).
    virtual HRESULT CanCommunicate() = 0;
    // The outcome of one exchange: a success resets the failure count; a failure counts (unless
    // the hold-off is 0) and, when the count reaches the limit, holds the device off.
    virtual HRESULT ReportResult(BOOL failed) = 0;
    // Takes the device's failure limit and hold-off and keeps the device. E_POINTER for null;
    // a failing device query is returned and nothing is changed.
    virtual HRESULT Attach(IPlcDevice* device) = 0;
    // Gives back the unit taken by Acquire. Called ReleaseUnit because IUnknown's Release already
    // holds that name; the slot is the monitor's own release, not a reference count.
    // E_UNEXPECTED when the unit was not taken.
    virtual HRESULT ReleaseUnit() = 0;
    // Takes the unit, waiting as long as the exchange that holds it runs (each exchange is
    // bounded by its transport's time-outs and always gives the unit back).
    virtual HRESULT Acquire() = 0;
};

class LinkMonitor final : public ComObject<LinkMonitor, ILinkMonitor> {
public:
    static constexpr const char* kClassName = "LinkMonitor";
    // Monitors belong to the transport provider, which the scanner keeps alive; they hold no
    // module lock of their own.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT CanCommunicate() override;
    HRESULT ReportResult(BOOL failed) override;
    HRESULT Attach(IPlcDevice* device) override;
    HRESULT ReleaseUnit() override;
    HRESULT Acquire() override;

    // For diagnostics and tests.
    bool IsOnHold() const;
    DWORD FailureCount() const;
    ULONGLONG FailureTime() const;
    ULONGLONG ResumeTime() const;
    DWORD FailureLimit() const;
    DWORD HoldOff() const;

private:
    mutable CriticalSection lock_;  // every field below
    ComPtr<IPlcDevice> device_;
    DWORD failureLimit_ = 0;
    DWORD holdOffMs_ = 0;
    bool failed_ = false;
    DWORD failureCount_ = 0;
    ULONGLONG failureTime_ = 0;
    ULONGLONG resumeTime_ = 0;

    // The exclusive-use unit; not under lock_, which is never held while waiting for it.
    Semaphore unit_{1, 1};
};

// The two automation interfaces of the administration: the administrator object's
// (IServerManager) and the one the host hands out through it (IHostAdministration). Both
// derive from IDispatch, so a script reaches every operation by name through Invoke as well
// as through the table of operations; the order of the operations is fixed, since early-bound
// clients depend on it.
#pragma once

#include "runtime/identity.h"
#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/oletypes.h"

// The host's administration: counters, bandwidth, shutdown request and identity.
struct IHostAdministration : IDispatch {
    static constexpr IID kIid = identity::kHostAdministrationIid;
    using BaseInterface = IDispatch;

    // Every counter 0, cleared time now.
    virtual HRESULT ClearAllCounters() = 0;
    // Counters first .. first + count - 1 to 0, cleared time now. E_INVALIDARG for a count of 0
    // or a range that does not lie inside the 1000 counters.
    virtual HRESULT ClearCounters(LONG first, LONG count) = 0;
    // The stored or computed value of one counter. E_INVALIDARG for an identifier above 234.
    virtual HRESULT GetCounter(LONG id, LONG* value) = 0;
    // The time of the last clear as a local OLE Automation date.
    virtual HRESULT GetCountersClearedTime(DATE* clearedTime) = 0;
    // The OPC bandwidth: 0xFFFFFFFF, unknown, since nothing records a load history.
    virtual HRESULT GetBandwidth(DWORD* bandwidth) = 0;
    // Adds 1 to a counter.
    virtual HRESULT IncrementCounter(LONG id) = 0;
    // Does nothing; kept so that the operations after it stay in their places.
    virtual HRESULT Nothing() = 0;
    // Hands `reason` to every server object, pauses 2 s, then tells the sides to end. S_FALSE
    // when some side did not take the reason.
    virtual HRESULT RequestShutdown(LPCOLESTR reason) = 0;
    // Adds `amount` to a counter.
    virtual HRESULT AddToCounter(LONG id, LONG amount) = 0;
    // The identity texts, allocated for the caller (SysFreeString).
    virtual HRESULT GetVendorName(BSTR* name) = 0;
    virtual HRESULT GetApplicationName(BSTR* name) = 0;
    // Why the configuration file of the latest start did not load to its end, in one line as
    // the trace says it: "Configuration file "<file>"[, table <table>][, line <n>]: <reason>",
    // allocated for the caller. S_FALSE and null when it loaded completely, or before the first
    // start. The server runs with what was built either way; this is for telling a person.
    virtual HRESULT GetConfigurationProblem(BSTR* problem) = 0;

protected:
    ~IHostAdministration() = default;
};

// The administrator: keeps the DA side or the AE side running on a client's request and hands
// out the host's administration and the sides.
struct IServerManager : IDispatch {
    static constexpr IID kIid = identity::kServerManagerIid;
    using BaseInterface = IDispatch;

    // The host's administration. E_FAIL when no host exists; connects nothing.
    virtual HRESULT GetComponent(IHostAdministration** administration) = 0;
    // The value last set (0: off).
    virtual HRESULT GetDAStarted(LONG* value) = 0;
    // Non-zero connects the administrator as a DA client (once, however often it is set);
    // 0 lets that connection go.
    virtual HRESULT SetDAStarted(LONG value) = 0;
    virtual HRESULT GetAEStarted(LONG* value) = 0;
    virtual HRESULT SetAEStarted(LONG value) = 0;
    // The administration interface of the DA or AE side: its IDispatch when it has one, else
    // its IUnknown. E_FAIL when no host exists; connects nothing.
    virtual HRESULT GetDASide(IUnknown** side) = 0;
    virtual HRESULT GetAESide(IUnknown** side) = 0;

protected:
    ~IServerManager() = default;
};

// Dispatch identifiers of the administration members, as Invoke knows them.
namespace administration_dispid {
inline constexpr DISPID kClearAllCounters = 1;
inline constexpr DISPID kClearCounters = 2;
inline constexpr DISPID kCounter = 3;
inline constexpr DISPID kCountersClearedTime = 4;
inline constexpr DISPID kBandwidth = 5;
inline constexpr DISPID kIncrementCounter = 6;
inline constexpr DISPID kNothing = 7;
inline constexpr DISPID kRequestShutdown = 8;
inline constexpr DISPID kAddToCounter = 9;
inline constexpr DISPID kVendorName = 10;
inline constexpr DISPID kApplicationName = 11;
inline constexpr DISPID kConfigurationProblem = 12;

inline constexpr DISPID kComponent = 1;
inline constexpr DISPID kDAStarted = 2;
inline constexpr DISPID kAEStarted = 3;
inline constexpr DISPID kDASide = 4;
inline constexpr DISPID kAESide = 5;
}  // namespace administration_dispid

// The host's administration interface: the counter operations, the bandwidth, the shutdown
// request and the identity texts, through the table of operations and through Invoke.
#include "runtime/identity.h"
#include "runtime/out_of_memory.h"
#include "host/server_host.h"

namespace {

// Copies by the view's length and needs no terminator. The BSTR belongs to the caller, who frees
// it with SysFreeString. It serves both the interface methods and, through them, the Invoke
// handlers below.
HRESULT AllocateText(std::u16string_view text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // An empty text still gives a non-null BSTR of length 0, so null here means that the
    // allocation failed.
    return *out != nullptr ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

}  // namespace

HRESULT ServerHost::ClearAllCounters() { return counters_.ClearAll(); }

HRESULT ServerHost::ClearCounters(LONG first, LONG count) {
    // Both numbers are cast to DWORD below, where -1 would turn into 4294967295, so negatives are
    // refused first. A count of 0 is an error too and not an empty success, while first may be 0.
    if (first < 0 || count <= 0) return E_INVALIDARG;
    return counters_.Clear(static_cast<DWORD>(first), static_cast<DWORD>(count));
}

HRESULT ServerHost::GetCounter(LONG id, LONG* value) {
    if (value == nullptr) return E_POINTER;
    // Counter 0 is valid, so only negative ids are stopped here. Any other id goes to the counter
    // block, whose result is handed back unchanged.
    if (id < 0) return E_INVALIDARG;
    return counters_.Get(static_cast<DWORD>(id), value);
}

HRESULT ServerHost::GetCountersClearedTime(DATE* clearedTime) { return counters_.GetClearedTime(clearedTime); }

HRESULT ServerHost::IncrementCounter(LONG id) {
    if (id < 0) return E_INVALIDARG;
    return counters_.Increment(static_cast<DWORD>(id));
}

HRESULT ServerHost::AddToCounter(LONG id, LONG amount) {
    // Only the id is checked: amount stays signed, so a negative amount reaches the counter block
    // as it is.
    if (id < 0) return E_INVALIDARG;
    return counters_.Add(static_cast<DWORD>(id), amount);
}

HRESULT ServerHost::Nothing() { return S_OK; }

HRESULT ServerHost::GetVendorName(BSTR* name) { return AllocateText(identity::kVendorName, name); }

HRESULT ServerHost::GetApplicationName(BSTR* name) { return AllocateText(identity::kApplicationName, name); }

// There are three outcomes: S_OK with a text the caller must free, S_FALSE with null when the
// latest load left no reason, or an error with null.
HRESULT ServerHost::GetConfigurationProblem(BSTR* problem) {
    if (problem == nullptr) return E_POINTER;
    *problem = nullptr;
    // The text is copied under the host lock because a new load may replace it. A start holds this
    // lock throughout, so a call during a configuration load waits for its end.
    CriticalSectionLock lock(hostLock_);
    if (configurationProblem_.empty()) return S_FALSE;
    return AllocateText(configurationProblem_, problem);
}

// ---- Invoke

std::span<const DispatchMember<ServerHost>> ServerHost::DispatchMembers() {
    using namespace administration_dispid;
    static constexpr VARTYPE kLong[] = {VT_I4};
    static constexpr VARTYPE kTwoLongs[] = {VT_I4, VT_I4};
    static constexpr VARTYPE kText[] = {VT_BSTR};
    // Each row ties a name and dispid to the call kinds it accepts, its argument types and its
    // handler. The handlers read lVal by index without looking at the type, so a row's type list
    // and its handler must change together. The number before the handler is 1 only for
    // RequestShutdown, whose argument may be omitted. Counter answers both as a property and as a
    // method. The table is static because the returned span points into it.
    static const DispatchMember<ServerHost> kMembers[] = {
        {u"ClearAllCounters", kClearAllCounters, DISPATCH_METHOD, {}, 0, &ServerHost::InvokeClearAllCounters},
        {u"ClearCounters", kClearCounters, DISPATCH_METHOD, kTwoLongs, 0, &ServerHost::InvokeClearCounters},
        {u"Counter", kCounter, DISPATCH_PROPERTYGET | DISPATCH_METHOD, kLong, 0, &ServerHost::InvokeCounter},
        {u"CountersClearedTime", kCountersClearedTime, DISPATCH_PROPERTYGET, {}, 0,
         &ServerHost::InvokeCountersClearedTime},
        {u"Bandwidth", kBandwidth, DISPATCH_PROPERTYGET, {}, 0, &ServerHost::InvokeBandwidth},
        {u"IncrementCounter", kIncrementCounter, DISPATCH_METHOD, kLong, 0, &ServerHost::InvokeIncrementCounter},
        {u"Nothing", kNothing, DISPATCH_METHOD, {}, 0, &ServerHost::InvokeNothing},
        {u"RequestShutdown", kRequestShutdown, DISPATCH_METHOD, kText, 1, &ServerHost::InvokeRequestShutdown},
        {u"AddToCounter", kAddToCounter, DISPATCH_METHOD, kTwoLongs, 0, &ServerHost::InvokeAddToCounter},
        {u"VendorName", kVendorName, DISPATCH_PROPERTYGET, {}, 0, &ServerHost::InvokeVendorName},
        {u"ApplicationName", kApplicationName, DISPATCH_PROPERTYGET, {}, 0, &ServerHost::InvokeApplicationName},
        {u"ConfigurationProblem", kConfigurationProblem, DISPATCH_PROPERTYGET, {}, 0,
         &ServerHost::InvokeConfigurationProblem},
    };
    return kMembers;
}

HRESULT ServerHost::InvokeClearAllCounters(DispatchCall&) { return ClearAllCounters(); }

HRESULT ServerHost::InvokeClearCounters(DispatchCall& call) {
    // Arguments are read in declared order, first and then count, unlike the reversed order of
    // DISPPARAMS.
    return ClearCounters(call.arguments[0].lVal, call.arguments[1].lVal);
}

HRESULT ServerHost::InvokeCounter(DispatchCall& call) {
    LONG value = 0;
    const HRESULT hr = GetCounter(call.arguments[0].lVal, &value);
    // The value sits in a local until the call has succeeded, so Counter(-1) returns E_INVALIDARG
    // and leaves the result untouched.
    if (FAILED(hr)) return hr;
    call.result->vt = VT_I4;
    call.result->lVal = value;
    return S_OK;
}

HRESULT ServerHost::InvokeCountersClearedTime(DispatchCall& call) {
    DATE cleared = 0;
    const HRESULT hr = GetCountersClearedTime(&cleared);
    if (FAILED(hr)) return hr;
    // DATE is a double underneath; VT_DATE is what makes the client see a point in time and not a
    // plain number.
    call.result->vt = VT_DATE;
    call.result->date = cleared;
    return S_OK;
}

HRESULT ServerHost::InvokeBandwidth(DispatchCall& call) {
    DWORD bandwidth = 0;
    const HRESULT hr = GetBandwidth(&bandwidth);
    if (FAILED(hr)) return hr;
    // The unsigned type matters for the unknown value 0xFFFFFFFF, which as VT_I4 would read as -1.
    call.result->vt = VT_UI4;
    call.result->ulVal = bandwidth;
    return S_OK;
}

HRESULT ServerHost::InvokeIncrementCounter(DispatchCall& call) { return IncrementCounter(call.arguments[0].lVal); }

HRESULT ServerHost::InvokeNothing(DispatchCall&) { return Nothing(); }

HRESULT ServerHost::InvokeRequestShutdown(DispatchCall& call) {
    // An omitted reason arrives as VT_ERROR: the shutdown is asked for without a text.
    const VARIANT& reason = call.arguments[0];
    // The type is tested before bstrVal is read, because for VT_ERROR that union member holds no
    // string pointer.
    return RequestShutdown(reason.vt == VT_BSTR ? reason.bstrVal : nullptr);
}

HRESULT ServerHost::InvokeAddToCounter(DispatchCall& call) {
    return AddToCounter(call.arguments[0].lVal, call.arguments[1].lVal);
}

HRESULT ServerHost::InvokeVendorName(DispatchCall& call) {
    BSTR name = nullptr;
    const HRESULT hr = GetVendorName(&name);
    if (FAILED(hr)) return hr;
    call.result->vt = VT_BSTR;
    // The result takes over the BSTR, so it is not freed here; clearing the VARIANT frees it.
    call.result->bstrVal = name;
    return S_OK;
}

HRESULT ServerHost::InvokeApplicationName(DispatchCall& call) {
    BSTR name = nullptr;
    const HRESULT hr = GetApplicationName(&name);
    // A failure leaves no string behind, so there is nothing to free on this path.
    if (FAILED(hr)) return hr;
    call.result->vt = VT_BSTR;
    call.result->bstrVal = name;
    return S_OK;
}

HRESULT ServerHost::InvokeConfigurationProblem(DispatchCall& call) {
    BSTR problem = nullptr;
    const HRESULT hr = GetConfigurationProblem(&problem);
    // S_FALSE passes this test with a null text, so the pointer and not the HRESULT decides what
    // follows.
    if (FAILED(hr)) return hr;
    // A complete load has no problem to tell: the property is empty.
    if (problem == nullptr) return S_OK;
    call.result->vt = VT_BSTR;
    call.result->bstrVal = problem;
    return S_OK;
}

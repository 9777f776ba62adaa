/*
 * Holds at most one connection per client kind on behalf of its callers and hands out the
 * interfaces reached through the component manager. Each kind has a Started record: SetStarted
 * fills it after a successful Connect and empties it after a successful Disconnect, so a non-zero
 * value stands for one connection still to be given back. The DA and AE methods only choose the
 * record and the kind for shared helpers. The Invoke handlers call the same methods and pack their
 * results into a VARIANT.
 */
#include "host/server_manager.h"

namespace {

// An interface pointer into a dispatch result: VT_DISPATCH when it is one, else VT_UNKNOWN.
void PutInterface(VARIANT* result, IUnknown* object) {
    IDispatch* dispatch = nullptr;
    // The reference gained by QueryInterface moves into the VARIANT, so it is not released here.
    if (SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) && dispatch) {
        result->vt = VT_DISPATCH;
        result->pdispVal = dispatch;
        return;
    }
    // The VARIANT needs a reference of its own on this path too, since the caller keeps and later
    // releases the one it passed in.
    object->AddRef();
    result->vt = VT_UNKNOWN;
    result->punkVal = object;
}

}  // namespace

ServerManager::~ServerManager() {
    // The process ends with a side still switched on: let the connections go in order.
    if (da_.value != 0) manager_.Disconnect(0, kServerKindDA, da_.side.Get());
    // The records are members and are released only after this body, so the side pointers are
    // still valid during both calls.
    if (ae_.value != 0) manager_.Disconnect(0, kServerKindAE, ae_.side.Get());
}

HRESULT ServerManager::GetComponent(IHostAdministration** administration) {
    if (administration == nullptr) return E_POINTER;
    *administration = nullptr;
    ComPtr<ServerHost> host;
    // Every failure of the lookup is reported as E_FAIL. The local reference keeps the host alive
    // until the caller's interface has its own.
    if (FAILED(manager_.Find(0, host))) return E_FAIL;
    return host->QueryInterface(IHostAdministration::kIid, reinterpret_cast<void**>(administration));
}

HRESULT ServerManager::GetStarted(const Started& started, LONG* value) const {
    if (value == nullptr) return E_POINTER;
    CriticalSectionLock lock(lock_);
    *value = started.value;
    return S_OK;
}

// Turns the switch on or off and keeps the number given. From 0, setting 5 connects and stores 5;
// setting 9 then changes nothing and the value still reads 5; setting 0 disconnects. The lock is
// held across Connect and Disconnect, so two clients switching at once cannot make two connections
// for one record.
HRESULT ServerManager::SetStarted(Started& started, DWORD kind, LONG value) {
    CriticalSectionLock lock(lock_);
    const bool on = started.value != 0;
    if (on == (value != 0)) return S_OK;
    if (!on) {
        ComPtr<ServerHost> host;
        ComPtr<IServerSide> side;
        const HRESULT hr = manager_.Connect(0, kind, host, side);
        // The record is written only after success, so a failed connect leaves the switch off and
        // can be tried again.
        if (FAILED(hr)) return hr;
        started = Started{value, std::move(host), std::move(side)};
        return S_OK;
    }
    const HRESULT hr = manager_.Disconnect(0, kind, started.side.Get());
    // A failed disconnect keeps the value, host and side, so the switch still reads as on.
    // S_FALSE, meaning that other connections remain, counts as success.
    if (FAILED(hr)) return hr;
    // Moving a LONG only copies it, so the assignment after this is what sets the value to 0. As
    // dropped is declared after the lock it is destroyed before it, which is why the lock must be
    // released by hand first.
    Started dropped = std::move(started);
    started = Started{};
    // The host goes with the last reference, which may be this one: not under the lock.
    lock.Unlock();
    return S_OK;
}

HRESULT ServerManager::GetDAStarted(LONG* value) { return GetStarted(da_, value); }
HRESULT ServerManager::SetDAStarted(LONG value) { return SetStarted(da_, kServerKindDA, value); }
HRESULT ServerManager::GetAEStarted(LONG* value) { return GetStarted(ae_, value); }
HRESULT ServerManager::SetAEStarted(LONG value) { return SetStarted(ae_, kServerKindAE, value); }

HRESULT ServerManager::GetSide(DWORD kind, IUnknown** side) {
    if (side == nullptr) return E_POINTER;
    *side = nullptr;
    ComPtr<ServerHost> host;
    ComPtr<IServerSide> found;
    // The switches are not consulted: the lookup alone decides whether a side is returned.
    if (FAILED(manager_.FindSide(0, kind, host, found))) return E_FAIL;
    // The side's administration: its automation interface when it has one.
    if (SUCCEEDED(found->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(side))) && *side) return S_OK;
    return found->QueryInterface(IUnknown::kIid, reinterpret_cast<void**>(side));
}

HRESULT ServerManager::GetDASide(IUnknown** side) { return GetSide(kServerKindDA, side); }
HRESULT ServerManager::GetAESide(IUnknown** side) { return GetSide(kServerKindAE, side); }

// ---- Invoke

std::span<const DispatchMember<ServerManager>> ServerManager::DispatchMembers() {
    using namespace administration_dispid;
    static constexpr VARTYPE kLong[] = {VT_I4};
    // DAStarted and AEStarted each have two rows under one dispid; the call kind, get or put,
    // selects the handler.
    static const DispatchMember<ServerManager> kMembers[] = {
        {u"Component", kComponent, DISPATCH_PROPERTYGET, {}, 0, &ServerManager::InvokeComponent},
        {u"DAStarted", kDAStarted, DISPATCH_PROPERTYGET, {}, 0, &ServerManager::InvokeGetDAStarted},
        {u"DAStarted", kDAStarted, DISPATCH_PROPERTYPUT, kLong, 0, &ServerManager::InvokeSetDAStarted},
        {u"AEStarted", kAEStarted, DISPATCH_PROPERTYGET, {}, 0, &ServerManager::InvokeGetAEStarted},
        {u"AEStarted", kAEStarted, DISPATCH_PROPERTYPUT, kLong, 0, &ServerManager::InvokeSetAEStarted},
        {u"DASide", kDASide, DISPATCH_PROPERTYGET, {}, 0, &ServerManager::InvokeDASide},
        {u"AESide", kAESide, DISPATCH_PROPERTYGET, {}, 0, &ServerManager::InvokeAESide},
    };
    return kMembers;
}

HRESULT ServerManager::InvokeComponent(DispatchCall& call) {
    ComPtr<IHostAdministration> administration;
    const HRESULT hr = GetComponent(administration.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // PutInterface takes a further reference for the VARIANT, and the local pointer drops its own
    // on return.
    PutInterface(call.result, administration.Get());
    return S_OK;
}

HRESULT ServerManager::InvokeGetDAStarted(DispatchCall& call) {
    call.result->vt = VT_I4;
    // The value is written straight into the VARIANT. GetStarted fails only for a null pointer, so
    // the type set beforehand matches what is stored.
    return GetDAStarted(&call.result->lVal);
}

HRESULT ServerManager::InvokeSetDAStarted(DispatchCall& call) { return SetDAStarted(call.arguments[0].lVal); }

HRESULT ServerManager::InvokeGetAEStarted(DispatchCall& call) {
    call.result->vt = VT_I4;
    return GetAEStarted(&call.result->lVal);
}

HRESULT ServerManager::InvokeSetAEStarted(DispatchCall& call) { return SetAEStarted(call.arguments[0].lVal); }

HRESULT ServerManager::InvokeDASide(DispatchCall& call) {
    ComPtr<IUnknown> side;
    const HRESULT hr = GetDASide(side.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // GetSide may have found an automation interface, but the pointer's type no longer shows it,
    // so PutInterface asks again to choose between VT_DISPATCH and VT_UNKNOWN.
    PutInterface(call.result, side.Get());
    return S_OK;
}

HRESULT ServerManager::InvokeAESide(DispatchCall& call) {
    ComPtr<IUnknown> side;
    const HRESULT hr = GetAESide(side.ReleaseAndGetAddressOf());
    // On failure the result is left as it came, without a type or a pointer being set.
    if (FAILED(hr)) return hr;
    PutInterface(call.result, side.Get());
    return S_OK;
}

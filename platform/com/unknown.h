// IUnknown, the root of every interface, and the convention by which an interface names its
// identifier and its base: each interface declares `static constexpr IID kIid` and
// `using BaseInterface = <its base>`. QueryInterface tables and ComPtr read both.
#pragma once

#include <type_traits>

#include "platform/com/guid.h"
#include "platform/win32/winerror.h"

struct IUnknown {
    static constexpr IID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
    using BaseInterface = void;

    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Objects end through Release, never through delete on an interface pointer.
    ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;

template <class Interface>
constexpr const IID& UuidOf() noexcept {
    return Interface::kIid;
}

// True when `iid` names `Interface` or one of the interfaces it derives from.
template <class Interface>
constexpr bool InterfaceChainHas(REFIID iid) noexcept {
    if (iid == Interface::kIid) return true;
    using Base = typename Interface::BaseInterface;
    if constexpr (std::is_void_v<Base>)
        return false;
    else
        return InterfaceChainHas<Base>(iid);
}

// The one helper that implements IUnknown for the server's objects: reference counting,
// QueryInterface from the list of implemented interfaces (each with the interfaces it
// derives from), per-class instance counts, and the module lock that keeps the process alive.
//
//   class CThing : public ComObject<CThing, IFoo, IBar> {
//   public:
//       static constexpr const char* kClassName = "CThing";   // optional: counted by name
//       ...
//   };
//   ComPtr<CThing> thing;
//   HRESULT hr = MakeComObject(thing, constructorArguments...);
//
// Optional hooks in the derived class:
//   static constexpr ModuleLocking kModuleLocking = ...;    // default: PerObject
//   HRESULT FinalConstruct();                                // runs after construction
//   HRESULT QueryInterfaceFallback(REFIID, void**);          // for identifiers not in the list
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/comptr.h"
#include "platform/com/module.h"
#include "platform/com/objectcount.h"

enum class ModuleLocking {
    PerObject,     // a module lock for the object's whole life (every server object)
    PerReference,  // a module lock per outstanding reference (a singleton that a factory keeps)
    None,          // no module lock (class objects: they must not keep the process alive)
};

namespace comobject_detail {
template <class Derived>
constexpr ModuleLocking LockingOf() {
    if constexpr (requires { Derived::kModuleLocking; })
        return Derived::kModuleLocking;
    else
        return ModuleLocking::PerObject;
}
template <class Derived>
ObjectCounter* CounterOf() {
    if constexpr (requires { Derived::kClassName; }) {
        static ObjectCounter& counter = ObjectCounter::ForClass(Derived::kClassName);
        return &counter;
    } else {
        return nullptr;
    }
}
}  // namespace comobject_detail

template <class Derived, class FirstInterface, class... OtherInterfaces>
class ComObject : public FirstInterface, public OtherInterfaces... {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid == IUnknown::kIid) {
            *object = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
        } else if (!FindInterface<FirstInterface, OtherInterfaces...>(iid, object)) {
            if constexpr (requires(Derived& d) { d.QueryInterfaceFallback(iid, object); })
                return static_cast<Derived*>(this)->QueryInterfaceFallback(iid, object);
            else
                return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    ULONG AddRef() override {
        const ULONG count = references_.fetch_add(1, std::memory_order_relaxed) + 1;
        if constexpr (comobject_detail::LockingOf<Derived>() == ModuleLocking::PerReference) ComModule::Lock();
        return count;
    }

    ULONG Release() override {
        const ULONG count = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        // Read nothing of the object after the count reached zero on another thread.
        if (count == 0) delete this;
        if constexpr (comobject_detail::LockingOf<Derived>() == ModuleLocking::PerReference) ComModule::Unlock();
        return count;
    }

    // The object's identity: the IUnknown that QueryInterface gives for IID_IUnknown.
    IUnknown* Identity() noexcept { return static_cast<IUnknown*>(static_cast<FirstInterface*>(this)); }

    ULONG ReferenceCount() const noexcept { return references_.load(std::memory_order_relaxed); }

protected:
    ComObject() noexcept {
        if (ObjectCounter* counter = comobject_detail::CounterOf<Derived>()) counter->Constructed();
        if constexpr (comobject_detail::LockingOf<Derived>() == ModuleLocking::PerObject) ComModule::Lock();
    }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() {
        if constexpr (comobject_detail::LockingOf<Derived>() == ModuleLocking::PerObject) ComModule::Unlock();
        if (ObjectCounter* counter = comobject_detail::CounterOf<Derived>()) counter->Destroyed();
    }

private:
    template <class T, class... Rest>
    bool FindInterface(REFIID iid, void** object) noexcept {
        if (InterfaceChainHas<T>(iid)) {
            *object = static_cast<T*>(this);
            return true;
        }
        if constexpr (sizeof...(Rest) > 0)
            return FindInterface<Rest...>(iid, object);
        else
            return false;
    }

    // The creator's reference: objects are born with one, which MakeComObject hands over.
    // A per-reference module lock is taken for it here, once construction has succeeded.
    std::atomic<ULONG> references_{1};
};

// Creates a server object; the only place where `new` stands. E_OUTOFMEMORY when the memory
// cannot be had; a failing FinalConstruct releases the object and returns its error.
template <class T, class... Args>
HRESULT MakeComObject(ComPtr<T>& out, Args&&... args) noexcept {
    out.Reset();
    T* object = nullptr;
    try {
        object = new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    if constexpr (comobject_detail::LockingOf<T>() == ModuleLocking::PerReference) ComModule::Lock();
    ComPtr<T> created = AdoptRef(object);
    if constexpr (requires(T& t) { { t.FinalConstruct() } -> std::same_as<HRESULT>; }) {
        const HRESULT hr = created->FinalConstruct();
        if (FAILED(hr)) return hr;
    }
    out = std::move(created);
    return S_OK;
}

// Hands an interface of `object` to a caller's out parameter: QueryInterface with its checks.
template <class T>
HRESULT QueryOut(const ComPtr<T>& object, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!object) return E_FAIL;
    return object->QueryInterface(iid, out);
}

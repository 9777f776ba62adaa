// IClassFactory and the two factories the server uses: one that makes a new object per
// create request, and a singleton factory that makes its object once and answers every later
// request from that same object.
#pragma once

#include <functional>
#include <mutex>

#include "platform/com/comobject.h"

struct IClassFactory : IUnknown {
    static constexpr IID kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
    using BaseInterface = IUnknown;

    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// Makes the object of a create request; gives back one owned reference.
using ObjectCreator = std::function<HRESULT(ComPtr<IUnknown>& object)>;

// A new object per create request. None of the server's classes can be aggregated.
class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
public:
    // A class object must not keep the process alive by existing: only what it makes does.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit ClassFactory(ObjectCreator creator) : creator_(std::move(creator)) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ObjectCreator creator_;
};

// Makes its object on the first request, under a lock of its own so that two simultaneous
// first requests still give one object, and keeps it. Every request, from any client, is
// answered by asking that object for the requested interface. The factory's own reference
// does not count as a module lock (the object must use ModuleLocking::PerReference), so an
// object that no client holds does not keep the process alive.
class SingletonClassFactory final : public ComObject<SingletonClassFactory, IClassFactory> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    explicit SingletonClassFactory(ObjectCreator creator) : creator_(std::move(creator)) {}
    ~SingletonClassFactory() override;

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    std::mutex mutex_;
    ObjectCreator creator_;
    ComPtr<IUnknown> instance_;
};

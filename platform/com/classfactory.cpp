#include "platform/com/classfactory.h"

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> created;
    const HRESULT hr = creator_(created);
    if (FAILED(hr)) return hr;
    if (!created) return E_UNEXPECTED;
    return created->QueryInterface(iid, object);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock)
        ComModule::Lock();
    else
        ComModule::Unlock();
    return S_OK;
}

SingletonClassFactory::~SingletonClassFactory() {
    // Take back the module lock that was discounted for the kept reference, so that its
    // release balances.
    if (instance_) {
        ComModule::Lock();
        instance_.Reset();
    }
}

HRESULT SingletonClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    ComPtr<IUnknown> instance;
    {
        std::lock_guard lock(mutex_);
        if (!instance_) {
            ComPtr<IUnknown> created;
            const HRESULT hr = creator_(created);
            if (FAILED(hr)) return hr;
            if (!created) return E_UNEXPECTED;
            // The client's reference is taken before the factory gives up the module lock of
            // the creator's: the other way round the count would pass through 0 with the
            // object alive and fire the last-unlock hook for nothing. A failed request leaves
            // only the factory's reference, and the count falls as it should.
            const HRESULT asked = created->QueryInterface(iid, object);
            instance_ = std::move(created);
            // What remains is the factory's own reference; it must not hold the module.
            ComModule::Unlock();
            return asked;
        }
        instance = instance_;
    }
    return instance->QueryInterface(iid, object);
}

HRESULT SingletonClassFactory::LockServer(BOOL lock) {
    if (lock)
        ComModule::Lock();
    else
        ComModule::Unlock();
    return S_OK;
}

#include "host/class_objects.h"

namespace {

// What a DA or AE create request makes until those sides exist: the smallest server object,
// which holds a module lock while it lives so that the lock count and the shutdown monitor
// are real.
class CServerPlaceholder final : public ComObject<CServerPlaceholder, IUnknown> {
public:
    static constexpr const char* kClassName = "CServerPlaceholder";
};

// The administrator: one object per process, kept by its singleton factory. It holds the
// module only through the references that clients hold.
class CServerManagerPlaceholder final : public ComObject<CServerManagerPlaceholder, IUnknown> {
public:
    static constexpr const char* kClassName = "ServerManager";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::PerReference;
};

template <class T>
HRESULT MakeAsUnknown(ComPtr<IUnknown>& out) {
    ComPtr<T> object;
    const HRESULT hr = MakeComObject(object);
    if (FAILED(hr)) return hr;
    out = ComPtr<IUnknown>(object->Identity());
    return S_OK;
}

}  // namespace

HRESULT CreateServerClassObjects(ServerClassObjects& objects) {
    ComPtr<ClassFactory> da, ae;
    ComPtr<SingletonClassFactory> manager;
    HRESULT hr = MakeComObject(da, ObjectCreator(MakeAsUnknown<CServerPlaceholder>));
    if (SUCCEEDED(hr)) hr = MakeComObject(ae, ObjectCreator(MakeAsUnknown<CServerPlaceholder>));
    if (SUCCEEDED(hr)) hr = MakeComObject(manager, ObjectCreator(MakeAsUnknown<CServerManagerPlaceholder>));
    if (FAILED(hr)) return hr;
    objects.daServer = da;
    objects.aeServer = ae;
    objects.manager = manager;
    return S_OK;
}

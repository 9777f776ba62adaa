#include "host/class_objects.h"

#include "host/component_manager.h"
#include "host/server_connection.h"
#include "host/server_manager.h"
#include "opcae/ae_host_services.h"
#include "opcda/da_host_services.h"
#include "runtime/out_of_memory.h"

namespace {

// The administrator: one object per process, kept by its singleton factory. It holds the
// module only through the references that clients hold.
HRESULT MakeServerManager(ComPtr<IUnknown>& out) {
    ComPtr<ServerManager> manager;
    const HRESULT hr = MakeComObject(manager);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    out = ComPtr<IUnknown>(manager->Identity());
    return S_OK;
}

}  // namespace

HRESULT CreateServerClassObjects(ServerClassObjects& objects) {
    // Every client object reaches the process's one host through this connection: a DA
    // server object connects as a kind-1 client when it is made, an AE server object as kind 2.
    ComPtr<IServerConnection> connection;
    HRESULT hr = CreateServerConnection(ComponentManager::Process(), connection);
    if (FAILED(hr)) return hr;

    ComPtr<ClassFactory> da, ae;
    ComPtr<SingletonClassFactory> manager;
    hr = MakeComObject(da, ObjectCreator([connection](ComPtr<IUnknown>& object) {
        return CreateDAServer(connection.Get(), IUnknown::kIid, object.ReleaseAndGetVoidAddress());
    }));
    if (SUCCEEDED(hr))
        hr = MakeComObject(ae, ObjectCreator([connection](ComPtr<IUnknown>& object) {
            return CreateAEServer(connection.Get(), IUnknown::kIid, object.ReleaseAndGetVoidAddress());
        }));
    if (SUCCEEDED(hr)) hr = MakeComObject(manager, ObjectCreator(MakeServerManager));
    if (FAILED(hr)) return hr;
    objects.daServer = da;
    objects.aeServer = ae;
    objects.manager = manager;
    return S_OK;
}

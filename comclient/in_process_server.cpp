#include "comclient/in_process_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/identity.h"
#include "host/server_module.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"

namespace comclient {

namespace {

// A command-line client releases its last object when it is done: the server need not wait
// the five seconds a real client might come back in, and the process should end at once.
constexpr DWORD kClientQuietTimeMs = 20;
// How long the client waits for the server to end before it gives up on a clean exit.
constexpr auto kServerEndLimit = std::chrono::seconds(30);
constexpr DWORD kServerStartLimitMs = 20000;

}  // namespace

InProcessServer::InProcessServer() {
    comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    SetLocalServerStartTimeout(kServerStartLimitMs);
    SetLocalServerLauncher([this](REFCLSID) -> HRESULT {
        // One server per client process: a second launch request while it runs means it is on
        // its way out.
        if (serverThread_.joinable()) return CO_E_SERVER_STOPPING;
        std::promise<HRESULT> ended;
        serverEnded_ = ended.get_future();
        try {
            serverThread_ = std::thread([ended = std::move(ended)]() mutable {
                ServerModuleOptions options;
                options.shutdownTimeout = kClientQuietTimeMs;
                options.shutdownPause = 0;
                ended.set_value(RunServerModule("-Embedding", options));
            });
        } catch (...) {
            return CO_E_SERVER_EXEC_FAILURE;
        }
        return S_OK;
    });
}

InProcessServer::~InProcessServer() {
    if (serverThread_.joinable()) {
        if (serverEnded_.wait_for(kServerEndLimit) != std::future_status::ready) {
            // Something still holds the server: leaving now is better than hanging a script.
            std::fputs("quorvel35: the server did not end after its last object was released\n", stderr);
            std::fflush(stdout);
            std::_Exit(3);
        }
        exitResult_ = serverEnded_.get();
        serverThread_.join();
    }
    SetLocalServerLauncher({});
    if (comInitialised_) CoUninitialize();
}

HRESULT InProcessServer::CreateDaServer(ComPtr<IOPCServer>& server) {
    return CoCreateInstance(identity::kDaServerClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                            server.ReleaseAndGetVoidAddress());
}

HRESULT InProcessServer::CreateAeServer(ComPtr<IOPCEventServer>& server) {
    return CoCreateInstance(identity::kAeServerClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCEventServer,
                            server.ReleaseAndGetVoidAddress());
}

HRESULT InProcessServer::CreateAdministrator(ComPtr<IServerManager>& administrator) {
    return CoCreateInstance(identity::kManagerClsid, nullptr, CLSCTX_LOCAL_SERVER, IServerManager::kIid,
                            administrator.ReleaseAndGetVoidAddress());
}

}  // namespace comclient

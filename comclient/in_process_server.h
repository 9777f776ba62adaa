// The server inside the client's own process, started the way the platform starts a local
// server for a client: the first create request that finds no running class object runs the
// server's entry routine on a thread of its own, and the request then waits for the class
// objects. So the host start, the configuration load and everything after it take the real path.
#pragma once

#include <future>
#include <optional>
#include <thread>

#include "host/administration.h"
#include "opc/opcae.h"
#include "opc/opcda.h"
#include "platform/com/comptr.h"

namespace comclient {

class InProcessServer {
public:
    // Enters the multithreaded apartment on the calling thread and installs the launcher.
    InProcessServer();
    // Every object of the server must have been released before: the server then ends after
    // its quiet time, which the client keeps short, and its thread is joined.
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    // CoCreateInstance of the DA server class, as a client of a local server asks for it.
    HRESULT CreateDaServer(ComPtr<IOPCServer>& server);
    // CoCreateInstance of the AE server class: the first one starts the server's event side.
    HRESULT CreateAeServer(ComPtr<IOPCEventServer>& server);
    // CoCreateInstance of the administrator class (the server's one ServerManager).
    HRESULT CreateAdministrator(ComPtr<IServerManager>& administrator);

    // What the server's entry routine returned, once it has ended; none while it runs or if
    // it never started.
    std::optional<HRESULT> ExitResult() const { return exitResult_; }

private:
    bool comInitialised_ = false;
    std::thread serverThread_;
    std::future<HRESULT> serverEnded_;
    std::optional<HRESULT> exitResult_;
};

}  // namespace comclient

// ServerManager: the administrator object, one per process behind its singleton factory. It
// lets a client keep the DA side or the AE side running without being an OPC client itself,
// and hands out the host's administration interface and the two sides.
//
// "DA started" and "AE started" hold the value a client gave; non-zero means on. Switching one
// on connects the administrator through the component manager as a client of that kind
// (the host starts if it was idle) and keeps the host and the side; switching it off lets that
// connection go. Setting a value that leaves the switch as it is does nothing. Because the
// administrator outlives its clients, a side switched on stays connected, and the process
// keeps running, until some client switches it off again (or the administrator ends with the
// process's class objects).
//
// Lock order: the administrator's lock, then the component manager's, then the host's.
#pragma once

#include "host/administration.h"
#include "host/component_manager.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class ServerManager final : public ComObject<ServerManager, DispatchObject<ServerManager, IServerManager>> {
public:
    static constexpr const char* kClassName = "ServerManager";
    // The factory keeps the one object; only the clients' references keep the process alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::PerReference;

    explicit ServerManager(ComponentManager& manager = ComponentManager::Process()) : manager_(manager) {}

    HRESULT GetComponent(IHostAdministration** administration) override;
    HRESULT GetDAStarted(LONG* value) override;
    HRESULT SetDAStarted(LONG value) override;
    HRESULT GetAEStarted(LONG* value) override;
    HRESULT SetAEStarted(LONG value) override;
    HRESULT GetDASide(IUnknown** side) override;
    HRESULT GetAESide(IUnknown** side) override;

    static std::span<const DispatchMember<ServerManager>> DispatchMembers();

protected:
    ~ServerManager() override;

private:
    struct Started {
        LONG value = 0;
        ComPtr<ServerHost> host;
        ComPtr<IServerSide> side;
    };

    HRESULT GetStarted(const Started& started, LONG* value) const;
    HRESULT SetStarted(Started& started, DWORD kind, LONG value);
    HRESULT GetSide(DWORD kind, IUnknown** side);

    HRESULT InvokeComponent(DispatchCall& call);
    HRESULT InvokeGetDAStarted(DispatchCall& call);
    HRESULT InvokeSetDAStarted(DispatchCall& call);
    HRESULT InvokeGetAEStarted(DispatchCall& call);
    HRESULT InvokeSetAEStarted(DispatchCall& call);
    HRESULT InvokeDASide(DispatchCall& call);
    HRESULT InvokeAESide(DispatchCall& call);

    ComponentManager& manager_;
    mutable CriticalSection lock_;
    Started da_;
    Started ae_;
};

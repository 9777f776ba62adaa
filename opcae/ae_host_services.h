// What the AE side needs from the server host, and how the host makes the AE side and the AE
// server objects. The host implements IAEHostServices; the event server keeps a plain pointer
// to it (the host owns the event server and outlives it, so no reference is counted back).
//
// Life cycle of what the services hand out: the scanner, the counters and the settings live as
// long as the host; the AE task pool exists only between a successful start of the host and its
// stop (null otherwise). The event server asks for it when it starts and lets go of it when it
// stops.
#pragma once

#include <string>

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

class COPCScanner;
class ComponentTaskPool;
class CounterBlock;
class ServerSettings;
class COPCEventServer;
struct IServerSide;
struct IServerConnection;

struct IAEHostServices {
    // The host's scanner (made with the host; never null while the host lives): write tracking
    // raises its events through it.
    virtual COPCScanner* Scanner() = 0;
    // The AE task pool (delivery and refresh of the subscriptions); null while the host is not
    // started.
    virtual ComponentTaskPool* AEPool() = 0;
    // The counter block of the host, for every counting site of the AE side.
    virtual CounterBlock& Counters() = 0;
    // The settings as read at the host's latest start.
    virtual const ServerSettings& Settings() = 0;

    // Status facts of the OPC AE server status. E_POINTER for a null output.
    virtual HRESULT GetStartTime(FILETIME* startTime) = 0;
    virtual HRESULT GetCurrentTime(FILETIME* currentTime) = 0;
    // The run state in OPC numbering, exactly as the DA status reports it.
    virtual HRESULT GetServerState(DWORD* state) = 0;
    virtual HRESULT GetVendorInfo(std::u16string& vendorInfo) = 0;
    virtual HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) = 0;

protected:
    ~IAEHostServices() = default;
};

// Makes the event server, the AE side for `host` (which must outlive it). S_OK or E_OUTOFMEMORY.
HRESULT CreateEventServer(IAEHostServices& host, ComPtr<COPCEventServer>& server);
HRESULT CreateAEComponent(IAEHostServices& host, ComPtr<IServerSide>& side);

// Makes one AE server object (the client object of one connection): it connects through
// `connection` as a kind-2 client (the AE side starts with the first one) and disconnects when
// it ends; then the object is asked for `iid` into `object`. The connection's failure is
// returned (object null); E_POINTER for a null `object`, E_INVALIDARG for a null connection.
HRESULT CreateAEServer(IServerConnection* connection, REFIID iid, void** object);

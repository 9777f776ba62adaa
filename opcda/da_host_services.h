// What the DA side needs from the server host, and how the host makes the DA side and the DA
// server object. The host implements IDAHostServices; the DA component keeps a plain pointer
// to it (the host owns the component and outlives it, so no reference is counted back).
//
// Life cycle of what the services hand out: the scanner and the settings live as long as the
// host; the task pools exist only between a successful start of the host and its stop (null
// otherwise). The DA side asks for them when it starts and drops its use of them when it
// stops, and every server object keeps the host alive through its connection.
#pragma once

#include <string>

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

class COPCScanner;
class ComponentTaskPool;
class CounterBlock;
class ServerSettings;
struct IServerSide;
struct IServerConnection;

struct IDAHostServices {
    // The host's scanner (made with the host; never null while the host lives).
    virtual COPCScanner* Scanner() = 0;
    // The DA task pool (update cycles, asynchronous requests) and the general pool (the
    // background poll); null while the host is not started.
    virtual ComponentTaskPool* DAPool() = 0;
    virtual ComponentTaskPool* GeneralPool() = 0;
    // The counter block of the host, for every counting site of the DA side.
    virtual CounterBlock& Counters() = 0;
    // The settings as read at the host's latest start (AlwaysForceUpdate,
    // AlwaysUpdateTimestamp, InitialUpdateDelay, BackgroundPoll...).
    virtual const ServerSettings& Settings() = 0;
    // One number of the settings key by name (the host's reader of a single number value):
    // failure when missing or unreadable, `value` untouched then.
    virtual HRESULT ReadNumberSetting(const char16_t* name, DWORD* value) = 0;

    // Status facts of the OPC DA server status. E_POINTER for a null output.
    virtual HRESULT GetStartTime(FILETIME* startTime) = 0;
    virtual HRESULT GetCurrentTime(FILETIME* currentTime) = 0;
    // The run state in OPC numbering (1 running, 2 failed, 3 no configuration), already 2
    // once any out-of-memory was reported in the process.
    virtual HRESULT GetServerState(DWORD* state) = 0;
    virtual HRESULT GetBandwidth(DWORD* bandwidth) = 0;
    virtual HRESULT GetVendorInfo(std::u16string& vendorInfo) = 0;
    virtual HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) = 0;
    // The bias of the platform's current time-zone information, in minutes (UTC = local +
    // bias), as AddGroup uses it for a client that gives no time bias.
    virtual HRESULT GetTimeZoneBias(LONG* biasMinutes) = 0;

protected:
    ~IDAHostServices() = default;
};

// Makes the DA side for `host` (which must outlive it). S_OK or E_OUTOFMEMORY.
HRESULT CreateDAComponent(IDAHostServices& host, ComPtr<IServerSide>& side);

// Makes one DA server object for a client: it connects through `connection` as a kind-1
// client (the host starts with the first one) and disconnects when it ends; then the object
// is asked for `iid` into `object`. The connection's failure is returned (object null);
// E_POINTER for a null `object`, E_INVALIDARG for a null connection.
HRESULT CreateDAServer(IServerConnection* connection, REFIID iid, void** object);

// The seam between the server host and its client-kind sides (DA, AE), and the seam through
// which a client object connects to the host.
//
// The host makes one side per kind together with itself and keeps it for its whole life. It
// drives the side in this order, always under its host lock:
//   SetRoot (every successful start of the host, before any Start; null when the root is
//   detached) -> Start (first connection of the side's kind) -> Stop (last connection of that
//   kind gone) -> ... -> Start again on the next first connection.
// RequestShutdown of the host calls ShutdownRequested on every side, pauses without the lock,
// then calls End: after End the side refuses nothing by itself, but its server objects have
// been told to let go of their work.
//
// A side never calls back into the host from these operations (the host lock is held).
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

class COPCAddressSpaceServer;

// Client kinds, as the host counts its connections.
inline constexpr DWORD kServerKindDA = 1;
inline constexpr DWORD kServerKindAE = 2;

struct IServerSide : IUnknown {
    static constexpr IID kIid = MakeGuid("FEA4C2E0-A521-42C5-80DB-279C766BEB2D");
    using BaseInterface = IUnknown;

    // The kind this side serves (kServerKindDA, kServerKindAE).
    virtual DWORD Kind() = 0;

    // The configuration root of the host's latest start; null when the host detaches it. The
    // side keeps its own reference until the next SetRoot. S_OK.
    virtual HRESULT SetRoot(COPCAddressSpaceServer* root) = 0;

    // The first client of this kind connects: read the side's own parameters and begin
    // serving. A failure fails that client's connection (the host undoes its count).
    virtual HRESULT Start() = 0;

    // The last client of this kind has gone: stop the side's own timed work (it runs on the
    // host's task pools, which the host may destroy right after). S_OK.
    virtual HRESULT Stop() = 0;

    // The host is asked to shut down: hand `reason` (may be null) to every live server object
    // of this side. S_OK, or S_FALSE when some object did not take it.
    virtual HRESULT ShutdownRequested(LPCOLESTR reason) = 0;

    // After the shutdown pause: the side's server objects end their work (timed work
    // cancelled, no further client callbacks). The objects themselves live on until their
    // clients release them. S_OK.
    virtual HRESULT End() = 0;
};

// How a client object (a DA server object, an AE server object) reaches the host: the host's
// class object hands one to the creation function; the client object connects once when it is
// made and disconnects once when it ends. Reference counted: the client object keeps it.
//
// Trap for the implementer: the last Release of a client object, and so its Disconnect, may
// run on a worker thread of the host's DA task pool (a client that lets go of a group inside a
// data-change callback, or an asynchronous request that drops the last reference when it has
// run). If that Disconnect stops the host, the host must not destroy the pool from that thread
// (the pool's stop would wait for its own worker).
struct IServerConnection : IUnknown {
    static constexpr IID kIid = MakeGuid("59D77EEF-B4B2-46CE-B715-C2693636A12C");
    using BaseInterface = IUnknown;

    // Connects one client object of `kind` (component 0). On success `host` receives a
    // reference that keeps the host alive while the client object holds it and `side` the side
    // of that kind, with a reference. S_OK when this connection started the host, S_FALSE when
    // it ran already; a failure (E_FAIL, a failed start) leaves both outputs null.
    virtual HRESULT Connect(DWORD kind, IUnknown** host, IServerSide** side) = 0;

    // Undoes one Connect of `kind`. `side` is the side that Connect handed out. The host's
    // answer is returned (S_OK when the host stopped, S_FALSE when connections remain).
    virtual HRESULT Disconnect(DWORD kind, IServerSide* side) = 0;
};

// The process class-object table and in-process activation. A server registers its class
// objects here; a create request (CoCreateInstance) made in the same process finds them
// exactly as the platform's activation would find a running local server, so tests and tools
// create the server's objects the way a COM client does.
#pragma once

#include <functional>

#include "platform/com/classfactory.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

// Enters a class object. With REGCLS_SUSPENDED it stays invisible until CoResumeClassObjects.
// With REGCLS_SINGLEUSE it serves one activation and is then hidden.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie) noexcept;
// Removes a class object and releases the table's reference; CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie) noexcept;
// Makes every suspended class object of the process visible.
HRESULT CoResumeClassObjects() noexcept;
// Hides every class object of the process: no new object can be created through them.
HRESULT CoSuspendClassObjects() noexcept;

// What the platform does when no running server offers the class: starts the server that
// the registry names for it. In-process, a host (a tool, a test) sets a launcher that starts
// the server's entry routine on a thread of its own. The launcher returns once the start is
// under way; activation then waits for the class object to appear.
using LocalServerLauncher = std::function<HRESULT(REFCLSID clsid)>;
void SetLocalServerLauncher(LocalServerLauncher launcher);
// How long activation waits for a launched server's class object (real milliseconds).
void SetLocalServerStartTimeout(DWORD milliseconds);

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** object) noexcept;
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) noexcept;

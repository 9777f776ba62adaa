#include "host/server_module.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/class_objects.h"
#include "runtime/identity.h"
#include "host/registrar.h"
#include "kestrace/kestrace.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/win32/module.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"
#include "platform/winsock/winsock.h"
#include "resources/resources.h"

namespace {

constexpr int kDaServerScript = 100;
constexpr int kAeServerScript = 101;
constexpr int kAppIdScript = 102;
constexpr int kManagerScript = 105;

// Guards the one-time trace start-up of the process.
std::atomic<WORD> traceInitialised{0};

void TraceLine(const char* text) {
    // The trace library takes text formatted into a zeroed buffer of 80 bytes and its length.
    char buffer[80] = {};
    std::strncpy(buffer, text, sizeof buffer - 1);
    save_trace_msg(buffer, static_cast<int>(std::strlen(buffer)));
}

void InitialiseTrace() {
    WORD expected = 0;
    if (!traceInitialised.compare_exchange_strong(expected, 1)) return;
    char name[64] = {};
    std::strncpy(name, identity::kTraceFileName, sizeof name - 1);
    set_trace_file_name_new(name);
    TraceLine("OPC Start");
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

Registrar MakeRegistrar(const std::u16string& modulePath, const CLSID& clsid) {
    Registrar registrar;
    registrar.AddReplacement(u"MODULE", modulePath);
    registrar.AddReplacement(u"CLSID", GuidToString(clsid));
    registrar.AddReplacement(u"APPID", GuidToString(identity::kAppId));
    return registrar;
}

HRESULT RunScript(int id, const CLSID& clsid, const std::u16string& modulePath, bool registering) {
    const std::string_view script = RegistrationScript(id);
    if (script.empty()) return E_UNEXPECTED;
    Registrar registrar = MakeRegistrar(modulePath, clsid);
    return registering ? registrar.Register(script) : registrar.Unregister(script);
}

// The process-wide state of one run of the entry routine.
struct ModuleState {
    DWORD mainThreadId = 0;
    Event shutdownEvent{false, false};
    DWORD shutdownTimeout = 5000;
    DWORD shutdownPause = 1000;
    bool delayedShutdown = true;
    std::atomic<bool> activity{false};
};

std::mutex activeRunMutex;
std::atomic<DWORD> activeMainThread{0};

void OnLastUnlock(ModuleState& state) {
    if (state.delayedShutdown) {
        state.activity = true;
        state.shutdownEvent.Set();
    } else {
        PostThreadMessage(state.mainThreadId, WM_QUIT, 0, 0);
    }
}

// Ends the run once the process has been quiet for the shutdown timeout with no object alive.
DWORD ShutdownMonitor(ModuleState& state) {
    for (;;) {
        WaitForSingleObject(state.shutdownEvent, INFINITE);
        DWORD waited = WAIT_OBJECT_0;
        do {
            state.activity = false;
            waited = WaitForSingleObject(state.shutdownEvent, ScaledPause(state.shutdownTimeout));
        } while (waited == WAIT_OBJECT_0);
        if (!state.activity && ComModule::LockCount() == 0) {
            CoSuspendClassObjects();
            if (ComModule::LockCount() == 0) break;
        }
    }
    PostThreadMessage(state.mainThreadId, WM_QUIT, 0, 0);
    return 0;
}

struct RegisteredClass {
    CLSID clsid;
    ComPtr<IClassFactory> factory;
    DWORD cookie = 0;
};

HRESULT RevokeAll(RegisteredClass (&classes)[3]) {
    HRESULT result = S_OK;
    for (RegisteredClass& entry : classes) {
        if (entry.cookie == 0) continue;
        const HRESULT hr = CoRevokeClassObject(entry.cookie);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        entry.cookie = 0;
    }
    return result;
}

HRESULT Serve(const std::shared_ptr<ModuleState>& shared) {
    ModuleState& state = *shared;
    ServerClassObjects objects;
    HRESULT hr = CreateServerClassObjects(objects);
    if (FAILED(hr)) return hr;
    RegisteredClass classes[3] = {{identity::kDaServerClsid, objects.daServer},
                                  {identity::kAeServerClsid, objects.aeServer},
                                  {identity::kManagerClsid, objects.manager}};
    for (RegisteredClass& entry : classes) {
        hr = CoRegisterClassObject(entry.clsid, entry.factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &entry.cookie);
        if (FAILED(hr)) {
            RevokeAll(classes);
            return hr;
        }
    }

    // The monitor and the unlock hook share the state: if the monitor has to be left behind
    // (class objects could not be resumed and it did not end in time), it keeps what it reads.
    ComModule::SetLastUnlockHandler([shared] { OnLastUnlock(*shared); });
    std::unique_ptr<Thread> monitor;
    if (FAILED(Thread::Start([shared] { return ShutdownMonitor(*shared); }, monitor))) {
        ComModule::SetLastUnlockHandler({});
        RevokeAll(classes);
        return E_FAIL;
    }
    hr = CoResumeClassObjects();
    if (FAILED(hr)) {
        state.shutdownEvent.Set();
        WaitForSingleObject(*monitor, 2 * ScaledPause(state.shutdownTimeout));
    } else {
        MSG message{};
        while (GetMessage(message)) {
        }
    }
    const bool served = SUCCEEDED(hr);
    const HRESULT revoked = RevokeAll(classes);
    // The monitor posted the quit message as its last act: it is ending.
    if (served) WaitForSingleObject(*monitor, INFINITE);
    ComModule::SetLastUnlockHandler({});
    if (!served) return hr;
    Sleep(state.shutdownPause);
    return revoked;
}

}  // namespace

CommandWord ParseCommandWord(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') continue;
        std::size_t end = i + 1;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        const std::string_view token = line.substr(i + 1, end - i - 1);
        if (EqualsIgnoringCase(token, "RegServer")) return CommandWord::RegServer;
        if (EqualsIgnoringCase(token, "UnregServer")) return CommandWord::UnregServer;
        if (EqualsIgnoringCase(token, "Version")) return CommandWord::Version;
        if (EqualsIgnoringCase(token, "Help")) return CommandWord::Help;
    }
    return CommandWord::None;
}

HRESULT RegisterServer(const std::u16string& modulePath) {
    HRESULT hr = RunScript(kAppIdScript, GUID_NULL, modulePath, true);
    if (SUCCEEDED(hr)) hr = RunScript(kDaServerScript, identity::kDaServerClsid, modulePath, true);
    if (SUCCEEDED(hr)) hr = RunScript(kAeServerScript, identity::kAeServerClsid, modulePath, true);
    if (SUCCEEDED(hr)) hr = RunScript(kManagerScript, identity::kManagerClsid, modulePath, true);
    // The type library declares no types, so there is nothing to register for it.
    return hr;
}

HRESULT UnregisterServer(const std::u16string& modulePath) {
    // Removing class entries and type libraries is not supported by the target platform; the
    // entries stay where they are and only the AppID entries go.
    RunScript(kAppIdScript, GUID_NULL, modulePath, false);
    return E_NOTIMPL;
}

HRESULT RunServerModule(std::string_view commandLine, const ServerModuleOptions& options) {
    std::lock_guard oneRunAtATime(activeRunMutex);

    // Start-up: the multithreaded apartment. A thread already in the other model carries on.
    const HRESULT comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool comInitialised = SUCCEEDED(comResult);
    const bool startupFailed = FAILED(comResult) && comResult != RPC_E_CHANGED_MODE;
    // Sockets 1.1 for the PLC transports; the result is not checked here (a failure shows at
    // the first connection), and the sockets are never cleaned up before the process ends.
    winsock::WSADATA socketData{};
    winsock::WSAStartup(0x0101, &socketData);
    InitialiseTrace();
    if (startupFailed) return -1;

    const std::u16string modulePath = options.modulePath.empty() ? GetModuleFileName() : options.modulePath;
    HRESULT result = S_OK;
    switch (ParseCommandWord(commandLine)) {
        case CommandWord::RegServer:
            result = RegisterServer(modulePath);
            RunScript(kAppIdScript, GUID_NULL, modulePath, true);  // the second pass over the line
            break;
        case CommandWord::UnregServer:
            result = UnregisterServer(modulePath);
            RunScript(kAppIdScript, GUID_NULL, modulePath, false);
            break;
        case CommandWord::Version:
        case CommandWord::Help:
            // The executable answers these without calling the entry routine; reached here they
            // end the run without serving, like the registration words.
            break;
        case CommandWord::None: {
            auto state = std::make_shared<ModuleState>();
            EnsureMessageQueue();
            state->mainThreadId = GetCurrentThreadId();
            state->shutdownTimeout = options.shutdownTimeout;
            state->shutdownPause = options.shutdownPause;
            activeMainThread = state->mainThreadId;
            result = Serve(state);
            activeMainThread = 0;
            break;
        }
    }
    if (comInitialised) CoUninitialize();
    return result;
}

DWORD ServerModuleMainThreadId() noexcept { return activeMainThread.load(); }

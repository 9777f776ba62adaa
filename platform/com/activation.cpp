/*
 * Keeps one process-wide table of class objects and answers activation requests from it.
 * Registering, resuming and revoking change the table under its mutex and then signal a condition
 * variable. A request that finds no visible entry may run the launcher and then waits on that
 * variable until an entry shows up or the time is over. CoCreateInstance gets its factory through
 * CoGetClassObject and has it make the object. The launcher, QueryInterface and CreateInstance run
 * with the table unlocked, so they may call back into these functions.
 */
#include "platform/com/activation.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/com/apartment.h"

namespace {

// A lookup goes by visible, not by REGCLS_SUSPENDED in flags.
struct ClassEntry {
    CLSID clsid;
    ComPtr<IUnknown> classObject;
    DWORD context;
    DWORD flags;
    bool visible;
};

struct ClassTable {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<DWORD, ClassEntry> entries;  // by cookie
    DWORD nextCookie = 0;
    LocalServerLauncher launcher;
    DWORD startTimeout = 30000;
};

ClassTable& Table() {
    static ClassTable* table = new ClassTable();  // class objects may be revoked during exit
    return *table;
}

// The first visible entry for the class in the context, or null. Caller holds the lock.
ClassEntry* FindVisible(ClassTable& table, REFCLSID clsid, DWORD context) {
    // Contexts match when they share a bit: an entry registered for CLSCTX_LOCAL_SERVER (0x4)
    // answers a request for CLSCTX_SERVER (0x15).
    for (auto& [cookie, entry] : table.entries)
        if (entry.visible && entry.clsid == clsid && (entry.context & context) != 0) return &entry;
    return nullptr;
}

// Takes a reference to the class object out of the table, honouring single use.
ComPtr<IUnknown> TakeClassObject(ClassEntry& entry) {
    ComPtr<IUnknown> classObject = entry.classObject;
    // REGCLS_SINGLEUSE is 0, so it shows only as both multi bits missing: flags 4 & 3 gives 0 and
    // hides the entry, flags 5 & 3 gives 1 and leaves it visible. A hidden entry stays in the
    // table until its cookie is revoked.
    if ((entry.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) entry.visible = false;
    return classObject;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie) noexcept {
    if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
    *cookie = 0;
    ClassTable& table = Table();
    try {
        std::lock_guard lock(table.mutex);
        // The first cookie is 1. After the counter wraps, 0 is skipped because it stands for
        // failure, and so are cookies still in the table.
        DWORD id = ++table.nextCookie;
        while (id == 0 || table.entries.contains(id)) id = ++table.nextCookie;
        table.entries.emplace(id, ClassEntry{clsid, ComPtr<IUnknown>(classObject), context, flags,
                                             (flags & REGCLS_SUSPENDED) == 0});
        *cookie = id;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    table.changed.notify_all();
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) noexcept {
    ClassTable& table = Table();
    ComPtr<IUnknown> released;  // released after the lock: its destructor may call back
    {
        std::lock_guard lock(table.mutex);
        const auto it = table.entries.find(cookie);
        if (it == table.entries.end()) return CO_E_OBJNOTREG;
        // Moving the reference out first leaves erase nothing to release under the lock.
        released = std::move(it->second.classObject);
        table.entries.erase(it);
    }
    table.changed.notify_all();
    return S_OK;
}

HRESULT CoResumeClassObjects() noexcept {
    ClassTable& table = Table();
    {
        std::lock_guard lock(table.mutex);
        for (auto& [cookie, entry] : table.entries)
            if ((entry.flags & REGCLS_SUSPENDED) != 0) {
                entry.visible = true;
                // With the bit cleared, a second resume passes over the entry, so a single-use one
                // spent in between stays hidden.
                entry.flags &= ~REGCLS_SUSPENDED;
            }
    }
    table.changed.notify_all();
    return S_OK;
}

// Nobody is notified, since hiding entries cannot end a wait for one to appear.
HRESULT CoSuspendClassObjects() noexcept {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (auto& [cookie, entry] : table.entries) {
        entry.visible = false;
        entry.flags |= REGCLS_SUSPENDED;
    }
    return S_OK;
}

void SetLocalServerLauncher(LocalServerLauncher launcher) {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.launcher = std::move(launcher);
}

void SetLocalServerStartTimeout(DWORD milliseconds) {
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.startTimeout = milliseconds;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsComInitializedOnThisThread()) return CO_E_NOTINITIALIZED;
    if ((context & CLSCTX_ALL) == 0) return E_INVALIDARG;
    ClassTable& table = Table();
    ComPtr<IUnknown> classObject;
    LocalServerLauncher launcher;
    DWORD timeout = 0;
    {
        std::lock_guard lock(table.mutex);
        if (ClassEntry* entry = FindVisible(table, clsid, context)) classObject = TakeClassObject(*entry);
        launcher = table.launcher;
        timeout = table.startTimeout;
    }
    if (!classObject) {
        if (!launcher || (context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        // The lock must be free here: a server started by the launcher registers through
        // CoRegisterClassObject, which takes the same mutex.
        const HRESULT launched = launcher(clsid);
        if (FAILED(launched)) return launched;
        std::unique_lock lock(table.mutex);
        // The condition is tested before the first sleep, so a class registered while the launcher
        // was still running is not missed.
        const bool appeared = table.changed.wait_for(lock, std::chrono::milliseconds(timeout), [&] {
            return FindVisible(table, clsid, context) != nullptr;
        });
        if (!appeared) return CO_E_SERVER_EXEC_FAILURE;
        // The wait returns with the lock held, so the entry that ended it is still there and this
        // lookup cannot give null.
        classObject = TakeClassObject(*FindVisible(table, clsid, context));
    }
    return classObject->QueryInterface(iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    const HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::kIid, factory.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(outer, iid, object);
}

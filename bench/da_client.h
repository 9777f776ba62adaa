// The thin OPC DA client of the DA benchmarks: a group on the in-process server with its data
// callback advised, removed again when it goes, and one AddItems call timed by the wall clock
// and by the calling thread's CPU (the server is in this process, so AddItems runs on the
// calling thread: its CPU time tells the call's own cost from a machine busy with other work).
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "comclient/advise.h"
#include "opc/opcda.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/taskalloc.h"

namespace bench_support {

// A data callback that takes only data changes: `Derived` gives OnDataChange. The sink belongs
// to the client side and does not keep the server's module alive.
template <class Derived>
class DataChangeSink : public ComObject<Derived, IOPCDataCallback> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// A group on the server; when it goes, its callback is taken back and the group removed.
class ClientGroup {
public:
    ClientGroup() = default;
    ~ClientGroup() {
        advise_.Disconnect();
        items_.Reset();
        if (server_) server_->RemoveGroup(handle_, TRUE);
    }
    ClientGroup(const ClientGroup&) = delete;
    ClientGroup& operator=(const ClientGroup&) = delete;

    // AddGroup with the update rate, no deadband and an empty name.
    HRESULT Add(const ComPtr<IOPCServer>& server, bool active, DWORD rateMs) {
        DWORD revised = 0;
        float deadband = 0;
        const HRESULT hr = server->AddGroup(u"", active ? TRUE : FALSE, rateMs, 1, nullptr, &deadband, 0, &handle_,
                                            &revised, IID_IOPCItemMgt,
                                            reinterpret_cast<IUnknown**>(items_.ReleaseAndGetAddressOf()));
        if (SUCCEEDED(hr)) server_ = server;
        return hr;
    }
    HRESULT Advise(IUnknown* sink) { return items_ ? advise_.Connect(items_.Get(), IID_IOPCDataCallback, sink) : E_FAIL; }
    IOPCItemMgt* Items() const { return items_.Get(); }

private:
    ComPtr<IOPCServer> server_;
    OPCHANDLE handle_ = 0;
    ComPtr<IOPCItemMgt> items_;
    comclient::AdviseHolder advise_;
};

inline double ThreadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct AddItemsOutcome {
    HRESULT result = E_FAIL;
    std::size_t accepted = 0;
    double wallMs = 0;  // the call alone: the definitions are made before, the answers freed after
    double cpuMs = 0;
    std::vector<std::pair<std::size_t, HRESULT>> refused;  // index and error, the first few
};

// Adds the identifiers, active, with client handles firstHandle, firstHandle + 1, ... in one call.
inline AddItemsOutcome AddItems(IOPCItemMgt& items, const std::vector<std::u16string>& identifiers,
                                OPCHANDLE firstHandle) {
    constexpr std::size_t kRefusedKept = 5;
    std::vector<OPCITEMDEF> definitions(identifiers.size());
    for (std::size_t k = 0; k < identifiers.size(); ++k) {
        definitions[k] = OPCITEMDEF{};
        definitions[k].szItemID = const_cast<char16_t*>(identifiers[k].c_str());
        definitions[k].bActive = TRUE;
        definitions[k].hClient = firstHandle + static_cast<OPCHANDLE>(k);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    AddItemsOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuMilliseconds();
    outcome.result = items.AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results, &errors);
    outcome.cpuMs = ThreadCpuMilliseconds() - cpuStart;
    outcome.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (results != nullptr && errors != nullptr) {
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            CoTaskMemFree(results[k].pBlob);
            if (SUCCEEDED(errors[k])) {
                ++outcome.accepted;
            } else if (outcome.refused.size() < kRefusedKept) {
                outcome.refused.emplace_back(k, errors[k]);
            }
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return outcome;
}

}  // namespace bench_support

// A bare OPC DA client that only counts: the yardstick of the OPC UA comparison
// (ua/bench/compare.mjs). The server is created in this process as a client's create request
// creates it (the real host start, configuration load, scanning and callbacks), one active group
// at the given rate holds every item, and OnDataChange adds the number of items it carries to a
// counter. Nothing is formatted or printed per change, so the process's CPU is the server's and
// the thinnest client's, not a client's output.
//
// Usage: bench_da_count --registry FILE [--rate MS] [--for SECONDS] [--report MS] ITEM...
// Standard output: "ready" once the first data change has arrived; then the number of item
// changes delivered so far, for every line read on standard input and, with --report, every
// MS milliseconds (a line costs nothing beside the changes it counts). Ends when standard input ends,
// after --for seconds (default 3600), or at SIGTERM/SIGINT. Exit status 0; 1 when the server,
// the group or an item could not be had, or no data change arrived within 90 s; 2 for a usage
// error.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "opc/opcda.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "comclient/in_process_server.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnStopSignal(int) { stopRequested.store(true); }

class CountingSink final : public ComObject<CountingSink, IOPCDataCallback> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        changes.fetch_add(count, std::memory_order_relaxed);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    std::atomic<unsigned long long> changes{0};
};

int Usage(const char* program) {
    std::fprintf(stderr, "usage: %s --registry FILE [--rate MS] [--for SECONDS] [--report MS] ITEM...\n", program);
    return 2;
}

// Every item in one active group, advised to `sink`; the group's handle and the connection's
// cookie for the clean-up. False (with the reason on standard error) when anything failed.
bool Subscribe(IOPCServer& server, const std::vector<std::u16string>& items, DWORD rate, IUnknown* sink,
               OPCHANDLE& groupHandle, ComPtr<IConnectionPoint>& point, DWORD& cookie) {
    DWORD revised = 0;
    float deadband = 0;
    ComPtr<IOPCItemMgt> management;
    HRESULT hr = server.AddGroup(u"", TRUE, rate, 1, nullptr, &deadband, 0, &groupHandle, &revised, IID_IOPCItemMgt,
                                 reinterpret_cast<IUnknown**>(management.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
        std::fprintf(stderr, "no group: 0x%08X\n", static_cast<unsigned>(hr));
        return false;
    }
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(hr = management.As(container)) ||
        FAILED(hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf())) ||
        FAILED(hr = point->Advise(sink, &cookie))) {
        std::fprintf(stderr, "no data callback: 0x%08X\n", static_cast<unsigned>(hr));
        return false;
    }
    std::vector<OPCITEMDEF> definitions(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        definitions[k] = OPCITEMDEF{};
        definitions[k].szItemID = const_cast<char16_t*>(items[k].c_str());
        definitions[k].bActive = TRUE;
        definitions[k].hClient = static_cast<OPCHANDLE>(k);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    hr = management->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results, &errors);
    std::size_t refused = 0;
    if (results != nullptr && errors != nullptr) {
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            CoTaskMemFree(results[k].pBlob);
            if (FAILED(errors[k])) {
                if (refused++ < 5)
                    std::fprintf(stderr, "%s: 0x%08X\n", Utf16ToUtf8(items[k]).c_str(), static_cast<unsigned>(errors[k]));
            }
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (FAILED(hr) || refused != 0) {
        std::fprintf(stderr, "AddItems: 0x%08X, %zu of %zu items refused\n", static_cast<unsigned>(hr), refused,
                     items.size());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string registry;
    DWORD rate = 1000;
    long seconds = 3600;
    long reportMs = 0;
    std::vector<std::u16string> items;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--registry") == 0 && hasValue) {
            registry = argv[++i];
        } else if (std::strcmp(argv[i], "--rate") == 0 && hasValue) {
            rate = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--for") == 0 && hasValue) {
            seconds = std::max(1L, std::strtol(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--report") == 0 && hasValue) {
            reportMs = std::max(0L, std::strtol(argv[++i], nullptr, 10));
        } else if (argv[i][0] == '-') {
            return Usage(argv[0]);
        } else {
            items.push_back(Utf8ToUtf16(argv[i]));
        }
    }
    if (registry.empty() || items.empty()) return Usage(argv[0]);
    setenv("QUORVEL35_REGISTRY", registry.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    int status = 0;
    {
        comclient::InProcessServer host;
        ComPtr<IOPCServer> server;
        HRESULT hr = host.CreateDaServer(server);
        if (FAILED(hr)) {
            std::fprintf(stderr, "no DA server: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        ComPtr<CountingSink> sink;
        MakeComObject(sink);
        OPCHANDLE group = 0;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        if (!Subscribe(*server, items, rate, sink->Identity(), group, point, cookie)) status = 1;

        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(seconds);
        bool ready = false;
        auto nextReport = start;
        while (status == 0 && !stopRequested.load() && std::chrono::steady_clock::now() < end) {
            if (!ready && sink->changes.load() != 0) {
                ready = true;
                std::printf("ready\n");
                std::fflush(stdout);
            }
            if (!ready && std::chrono::steady_clock::now() - start > std::chrono::seconds(90)) {
                std::fprintf(stderr, "no data change within 90 s\n");
                status = 1;
                break;
            }
            if (ready && reportMs > 0 && std::chrono::steady_clock::now() >= nextReport) {
                nextReport = std::chrono::steady_clock::now() + std::chrono::milliseconds(reportMs);
                std::printf("%llu\n", sink->changes.load());
                std::fflush(stdout);
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, reportMs > 0 ? static_cast<int>(std::min(reportMs, 50L)) : 50) <= 0) continue;
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got <= 0) break;  // standard input ended: the caller is done
            for (ssize_t k = 0; k < got; ++k) {
                if (buffer[k] != '\n') continue;
                std::printf("%llu\n", sink->changes.load());
                std::fflush(stdout);
            }
        }
        if (point) point->Unadvise(cookie);
        point.Reset();
        if (group != 0) server->RemoveGroup(group, TRUE);
        TimeSeam::SetPauseDivisor(1000);  // the pause after each closed transport is not the count's
        sink.Reset();
        server.Reset();
    }
    return status;
}

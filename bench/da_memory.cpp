// Memory per item in the server, measured the way a client uses it: the server created in this
// process through CoCreateInstance against 10 simulated PLCs (quorvel35-plcsim child
// processes, so this process's memory is the server's and a thin client's), every item in one
// active group, once with 1000 one-word items per PLC and once with 10 000, each in a fresh
// process of its own (memory handed back to the system is not a figure to trust). The
// difference between the two divided by the 90 000 items between them is the cost of an item,
// whatever the process costs without items; the loaded configuration's share (measured after
// the server object was made, before any item) is reported apart from what the items add (tags,
// items, group and channels, measured once every item has delivered its first value).
//
// Heap: the bytes the C library's allocator has handed out and not taken back (mallinfo2), so
// every allocation counts, operator new and the COM task and string allocators alike. RSS: the
// resident set from /proc/self/status. The client's own arrays (identifiers, the first-value
// marks) are made before the first measurement, so they cancel.
//
// Usage: bench_da_memory [--plcsim PATH] [--target KIB]
//   exit status 1 when a measurement fails (a simulator, the server, an item refused, an item
//   that brought no value); the target (default 1 KiB per item) is reported, not enforced.
// Internal: bench_da_memory --measure ITEMS_PER_PLC prints one line of figures.
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/simulator_process.h"
#include "config/table_schema.h"
#include "opc/opcda.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "comclient/in_process_server.h"

#ifndef QUORVEL35_PLCSIM
#define QUORVEL35_PLCSIM "quorvel35-plcsim"
#endif

namespace {

using namespace bench_support;

constexpr int kDevices = 10;
constexpr int kModelKey = 4;
constexpr DWORD kRateMs = 1000;

struct Figures {
    long long heap = 0;  // bytes
    long long rss = 0;   // bytes
};

Figures Measure() {
    Figures figures;
    const struct mallinfo2 info = mallinfo2();
    figures.heap = static_cast<long long>(info.uordblks + info.hblkhd);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) figures.rss = std::atoll(line.c_str() + 6) * 1024;
    return figures;
}

// Marks which items brought a good first value; allocates nothing once made.
class FirstValueSink final : public ComObject<FirstValueSink, IOPCDataCallback> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;
    explicit FirstValueSink(std::size_t items) : seen_(items) {}

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* clientItems, VARIANT*,
                         WORD* qualities, FILETIME*, HRESULT*) override {
        if (clientItems == nullptr || qualities == nullptr) return E_POINTER;
        for (DWORD k = 0; k < count; ++k) {
            const OPCHANDLE handle = clientItems[k];
            if (handle >= seen_.size() || qualities[k] != 0xC0) continue;
            if (!seen_[handle].exchange(true, std::memory_order_relaxed)) good_.fetch_add(1, std::memory_order_relaxed);
        }
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
    std::size_t Good() const { return good_.load(std::memory_order_relaxed); }

private:
    std::vector<std::atomic<bool>> seen_;
    std::atomic<std::size_t> good_{0};
};

// One process's figures for `perPlc` items on each PLC: "baseline configuration items", each
// heap and RSS in bytes. Exit status 1 when anything fails.
int MeasureOnce(const std::string& program, int perPlc) {
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() / ("quorvel35-da-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    setenv("QUORVEL35_REGISTRY", (scratch / "registry.reg").c_str(), 1);
    setenv("KESTRACE_DIR", scratch.c_str(), 1);
    int status = 0;
    std::vector<Simulator> simulators(kDevices);
    for (Simulator& simulator : simulators) {
        if (!StartSimulator(program, 0, simulator)) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            return 1;
        }
    }
    {
        const std::filesystem::path file = scratch / "plant.txt";
        std::ofstream(file, std::ios::binary) << PlantText(simulators, kModelKey, static_cast<DWORD>(perPlc));
        std::ofstream(scratch / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration]\r\n"
               "\"FileName\"=\""
            << file.string() << "\"\r\n";

        const std::size_t items = static_cast<std::size_t>(kDevices) * static_cast<std::size_t>(perPlc);
        std::vector<std::u16string> identifiers;
        identifiers.reserve(items);
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < perPlc; ++i)
                identifiers.push_back(Utf8ToUtf16("PLC" + std::to_string(d + 1) + ".W" + std::to_string(i)));
        std::vector<OPCITEMDEF> definitions(items);
        for (std::size_t k = 0; k < items; ++k) {
            definitions[k] = OPCITEMDEF{};
            definitions[k].szItemID = identifiers[k].data();
            definitions[k].bActive = TRUE;
            definitions[k].hClient = static_cast<OPCHANDLE>(k);
        }
        ComPtr<FirstValueSink> sink;
        MakeComObject(sink, items);

        comclient::InProcessServer host;
        const Figures baseline = Measure();
        ComPtr<IOPCServer> server;
        HRESULT hr = host.CreateDaServer(server);
        if (FAILED(hr)) {
            std::fprintf(stderr, "no DA server: 0x%08X\n", static_cast<unsigned>(hr));
            return 1;
        }
        const Figures configured = Measure();
        {
            OPCHANDLE groupHandle = 0;
            DWORD revised = 0;
            float deadband = 0;
            ComPtr<IOPCItemMgt> management;
            hr = server->AddGroup(u"", TRUE, kRateMs, 1, nullptr, &deadband, 0, &groupHandle, &revised, IID_IOPCItemMgt,
                                  reinterpret_cast<IUnknown**>(management.ReleaseAndGetAddressOf()));
            ComPtr<IConnectionPointContainer> container;
            ComPtr<IConnectionPoint> point;
            DWORD cookie = 0;
            if (SUCCEEDED(hr)) hr = management.As(container);
            if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.ReleaseAndGetAddressOf());
            if (SUCCEEDED(hr)) hr = point->Advise(sink->Identity(), &cookie);
            if (FAILED(hr)) {
                std::fprintf(stderr, "no group: 0x%08X\n", static_cast<unsigned>(hr));
                return 1;
            }
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            hr = management->AddItems(static_cast<DWORD>(items), definitions.data(), &results, &errors);
            std::size_t accepted = 0;
            if (results != nullptr && errors != nullptr) {
                for (std::size_t k = 0; k < items; ++k) {
                    CoTaskMemFree(results[k].pBlob);
                    accepted += SUCCEEDED(errors[k]) ? 1 : 0;
                }
            }
            CoTaskMemFree(results);
            CoTaskMemFree(errors);
            if (accepted != items) {
                std::fprintf(stderr, "items refused: %zu of %zu accepted (0x%08X)\n", accepted, items,
                             static_cast<unsigned>(hr));
                status = 1;
            }
            // Every item's first value: the tags hold their records, the items their states.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (status == 0 && sink->Good() < items && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (status == 0 && sink->Good() < items) {
                std::fprintf(stderr, "only %zu of %zu items brought a good value\n", sink->Good(), items);
                status = 1;
            }
            // Two more periods: whatever the first deliveries left behind has been let go of.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kRateMs));
            const Figures loaded = Measure();
            if (status == 0)
                std::printf("%lld %lld %lld %lld %lld %lld\n", baseline.heap, baseline.rss, configured.heap,
                            configured.rss, loaded.heap, loaded.rss);
            std::fflush(stdout);
            point->Unadvise(cookie);
            point.Reset();
            container.Reset();
            management.Reset();
            server->RemoveGroup(groupHandle, TRUE);
        }
        TimeSeam::SetPauseDivisor(1000);  // the pause after each closed transport is not the bench's
        sink.Reset();
        server.Reset();
    }
    for (Simulator& simulator : simulators) {
        kill(simulator.pid, SIGTERM);
        waitpid(simulator.pid, nullptr, 0);
        close(simulator.input);
        std::fclose(simulator.output);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}

// Runs this program with --measure in a process of its own and reads its figures.
bool RunMeasurement(const char* self, const std::string& program, int perPlc, Figures (&figures)[3]) {
    const std::string command = std::string(self) + " --plcsim '" + program + "' --measure " + std::to_string(perPlc);
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return false;
    long long values[6] = {};
    const int read = std::fscanf(child, "%lld %lld %lld %lld %lld %lld", &values[0], &values[1], &values[2], &values[3],
                                 &values[4], &values[5]);
    const int status = pclose(child);
    if (read != 6 || status != 0) return false;
    for (int k = 0; k < 3; ++k) figures[k] = Figures{values[2 * k], values[2 * k + 1]};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = QUORVEL35_PLCSIM;
    int measure = 0;
    double targetKib = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--plcsim") == 0) program = argv[i + 1];
        else if (std::strcmp(argv[i], "--measure") == 0) measure = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--target") == 0) targetKib = std::atof(argv[i + 1]);
    }
    if (measure > 0) return MeasureOnce(program, measure);

    constexpr int kSmall = 1000;
    constexpr int kLarge = 10000;
    Figures small[3], large[3];
    if (!RunMeasurement(argv[0], program, kSmall, small) || !RunMeasurement(argv[0], program, kLarge, large)) {
        std::fprintf(stderr, "a measurement failed\n");
        return 1;
    }
    const double between = static_cast<double>(kDevices) * (kLarge - kSmall);
    const auto perItem = [&](long long (Figures::*field), int from, int to) {
        const long long smallPart = small[to].*field - small[from].*field;
        const long long largePart = large[to].*field - large[from].*field;
        return static_cast<double>(largePart - smallPart) / between;
    };
    std::printf("da_memory: %d PLCs, every item in one active group at %u ms, %d and %d items, per item the "
                "difference over the %.0f items between\n",
                kDevices, kRateMs, kDevices * kSmall, kDevices * kLarge, between);
    for (int k = 0; k < 2; ++k) {
        const Figures(&f)[3] = k == 0 ? small : large;
        std::printf("  %6d items: heap %.1f MiB configured, %.1f MiB with items; RSS %.1f MiB configured, %.1f MiB with "
                    "items\n",
                    kDevices * (k == 0 ? kSmall : kLarge), static_cast<double>(f[1].heap) / 1048576.0,
                    static_cast<double>(f[2].heap) / 1048576.0, static_cast<double>(f[1].rss) / 1048576.0,
                    static_cast<double>(f[2].rss) / 1048576.0);
    }
    const double heapConfig = perItem(&Figures::heap, 0, 1), heapItems = perItem(&Figures::heap, 1, 2);
    const double rssConfig = perItem(&Figures::rss, 0, 1), rssItems = perItem(&Figures::rss, 1, 2);
    std::printf("  per item, heap: %.0f B (%.2f KiB): configuration %.0f B, tags, items, group and channels %.0f B\n",
                heapConfig + heapItems, (heapConfig + heapItems) / 1024, heapConfig, heapItems);
    std::printf("  per item, RSS:  %.0f B (%.2f KiB): configuration %.0f B, tags, items, group and channels %.0f B "
                "(target <= %.2f KiB)\n",
                rssConfig + rssItems, (rssConfig + rssItems) / 1024, rssConfig, rssItems, targetKib);
    return 0;
}

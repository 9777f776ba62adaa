#include "driver/block_execution.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "driver/link_monitor.h"
#include "driver/micrex_exchange.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"
#include "platform/win32/time.h"

namespace {

// Holds a link monitor's unit for a scope; Release gives it back early.
class MonitorUnit {
public:
    explicit MonitorUnit(ILinkMonitor& monitor) : monitor_(&monitor) {}
    ~MonitorUnit() { Release(); }
    MonitorUnit(const MonitorUnit&) = delete;
    MonitorUnit& operator=(const MonitorUnit&) = delete;
    void Release() {
        if (ILinkMonitor* monitor = std::exchange(monitor_, nullptr)) monitor->ReleaseUnit();
    }

private:
    ILinkMonitor* monitor_;
};

// Holds a transport's exchange lock for a scope.
class TransportLock {
public:
    explicit TransportLock(IPlcTransport& transport) : transport_(transport) {}
    ~TransportLock() { transport_.Unlock(); }
    TransportLock(const TransportLock&) = delete;
    TransportLock& operator=(const TransportLock&) = delete;

private:
    IPlcTransport& transport_;
};

// What the device tasks of one execution share. Shared by the caller and every task record, so
// that whichever lets go last frees it: a task signals `finished` and may still be returning
// from that call when the caller wakes and leaves.
struct Execution {
    Execution(DeviceResultTable& resultSet, LONG devices) : results(resultSet), finished(0, devices) {}

    DeviceResultTable& results;
    CriticalSection resultsLock;  // serialises the tasks' insertions into `results`
    Semaphore finished;           // one unit per device task that is done
};

// One device's task. Its life is the pool's: the pool keeps it as the task's owner object, and
// its end (after the run, when scheduling failed, or when a stopping pool drops it unrun) is what
// tells the caller the device is done. So the caller's wait cannot miss a task.
class DeviceTask final : public ComObject<DeviceTask, IUnknown> {
public:
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    DeviceTask(std::shared_ptr<Execution> execution, DeviceBlockList& blocks, ITransportProvider& provider) noexcept
        : execution_(std::move(execution)), blocks_(blocks), provider_(provider) {}
    ~DeviceTask() override { execution_->finished.Release(); }

    static void RunTask(void* argument) { static_cast<DeviceTask*>(argument)->Run(); }

    void Run() noexcept {
        ComPtr<IPlcTransport> transport;
        if (FAILED(provider_.GetTransport(blocks_.device.Get(), transport.ReleaseAndGetAddressOf())) || !transport) {
            return;  // the device gets no results
        }
        DeviceResultList results;
        if (FAILED(ExecuteDeviceBlocks(blocks_, *transport, provider_, results)) && results.items.empty()) {
            return;
        }
        CriticalSectionLock guard(execution_->resultsLock);
        execution_->results.Put(std::move(results));
    }

    std::shared_ptr<Execution> execution_;
    DeviceBlockList& blocks_;
    ITransportProvider& provider_;
};

}  // namespace

HRESULT ExecuteAll(DeviceBlockTable& plan, ITransportProvider& provider, ComponentTaskPool& generalPool,
                   DeviceResultTable& results, const DeviceOrder* deviceOrder) {
    results.Reset(plan.Mode());
    const std::size_t devices = plan.UsedCount();
    if (devices == 0) return S_OK;

    std::shared_ptr<Execution> execution;
    try {
        execution = std::make_shared<Execution>(results, static_cast<LONG>(devices));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // The caller would only wait, so it serves the last device itself: a plan of one device
    // (the common case for a channel's scan) then costs no hand-over between threads at all,
    // and a larger plan one fewer. The other devices still run in parallel on the pool.
    HRESULT outcome = S_OK;
    std::size_t index = 0;
    for (DeviceBlockList& blocks : plan.Used()) {
        ComPtr<DeviceTask> task;
        const bool onCaller = ++index == devices;
        if (FAILED(MakeComObject(task, execution, blocks, provider))) {
            // Never made, so it cannot signal its end: count it as finished here.
            execution->finished.Release();
            outcome = S_FALSE;
            continue;
        }
        if (onCaller) {
            task->Run();
            continue;  // the record's end, as the loop lets go of it, signals the device done
        }
        if (deviceOrder != nullptr && *deviceOrder) {
            // The work holds the record: whether it runs or its order drops it, its end
            // signals the device done. Refused, the work (and its hold) is gone again and the
            // record goes to the pool below.
            bool queued = false;
            try {
                ComPtr<DeviceTask> held = task;
                queued = SUCCEEDED((*deviceOrder)(blocks.device.Get(), [held] { held->Run(); }));
            } catch (const std::bad_alloc&) {
                queued = false;
            }
            if (queued) continue;
        }
        void* argument = task.Get();
        ComPtr<IUnknown> owner(task->Identity());
        task.Reset();
        // From here the task record lives exactly as long as the pool keeps the task; when
        // scheduling fails the pool has already let go of it, and it has signalled.
        if (!generalPool.ScheduleTask(&DeviceTask::RunTask, argument, 0, 0, nullptr, std::move(owner))) {
            outcome = S_FALSE;
        }
    }

    for (std::size_t waited = 0; waited < devices; ++waited) {
        WaitForSingleObject(execution->finished, INFINITE);
    }
    return outcome;
}

HRESULT ExecuteDeviceBlocks(DeviceBlockList& blocks, IPlcTransport& transport, ITransportProvider& provider,
                            DeviceResultList& results) {
    results.device = blocks.device;
    results.mode = blocks.mode;
    results.items.clear();
    if (!blocks.device) return E_POINTER;
    try {
        results.items.reserve(blocks.items.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT last = S_OK;
    for (Block& block : blocks.items) {
        // A stop waits for the exchange in flight, not for the rest of the device's blocks.
        if (provider.IsStopping()) break;
        BlockResult result;
        last = ExecuteBlock(block, *blocks.device, transport, provider, result);
        // A failed block leaves no result, so its tags read as failed; the reserve above makes
        // this append unable to fail.
        if (SUCCEEDED(last)) results.items.push_back(std::move(result));
    }
    return last;
}

HRESULT ExecuteBlock(Block& block, IPlcDevice& device, IPlcTransport& transport, ITransportProvider& provider,
                     BlockResult& result) {
    try {
        // A write's template is filled by the tags after planning; a read's working request was
        // made when it was planned.
        if (block.mode == BlockMode::Write) block.workingRequest = block.requestTemplate;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    BYTE cpuNumber = 0;
    if (const HRESULT hr = device.GetCpuNumber(&cpuNumber); FAILED(hr)) return hr;
    result = BlockResult{};
    result.mode = block.mode;
    result.areaCode = block.areaCode;
    result.start = block.start;
    result.count = block.count;
    result.cpuNumber = cpuNumber;
    result.receptionTime = GetSystemFileTime();

    ComPtr<ILinkMonitor> monitor;
    if (const HRESULT hr = provider.GetLinkMonitor(&device, monitor.ReleaseAndGetAddressOf()); FAILED(hr)) return hr;
    if (!monitor) return E_FAIL;
    if (const HRESULT hr = monitor->Acquire(); FAILED(hr)) return hr;
    MonitorUnit unit(*monitor);

    const HRESULT allowed = monitor->CanCommunicate();
    if (FAILED(allowed)) return allowed;
    if (allowed != S_OK) {
        result.state = BlockState::OnHold;
        return S_OK;
    }

    std::vector<BYTE> answer;
    DWORD status = 0;
    micrex::ExchangeReport report;
    HRESULT exchanged = S_OK;
    {
        if (const HRESULT hr = transport.Lock(); FAILED(hr)) return hr;
        TransportLock transportLock(transport);
        try {
            exchanged = micrex::Transact(transport, device, block.workingRequest, answer, status, &report);
        } catch (const std::bad_alloc&) {
            exchanged = E_OUTOFMEMORY;
        }
    }
    if (FAILED(exchanged)) return exchanged;

    // S_FALSE: the exchange did not complete, or it was one of the device's warm-up exchanges
    // (whose data are nevertheless good); both count against the device.
    monitor->ReportResult(exchanged == S_FALSE ? TRUE : FALSE);
    unit.Release();

    TakeExchangeOutcome(result, status, report, answer);
    return S_OK;
}

/*
 * Keeps one link monitor, one transport and one work lane per device, made on first request and
 * handed out again after that. The maps are keyed by the device pointer, each under its own lock.
 * Closing a transport or ending a lane happens after the entry has left its map and the lock is
 * released, so a slow close does not hold up requests for other devices. A transport removed this
 * way is made afresh, from the device's settings at that time, when it is next asked for.
 */
#include "driver/transport_provider.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "driver/socket_transport.h"
#include "kestrace/kestrace.h"
#include "platform/automation/bstr.h"
#include "platform/win32/thread.h"
#include "platform/win32/time.h"

namespace {

// Between two closes the PLCs are given time to drop their side of the connection.
constexpr DWORD kPauseAfterCloseMs = 1500;

void TraceNetClose() {
    char line[] = "Net Close";
    // The length passed is 9: the array has 10 chars, and the terminating zero is left out.
    save_trace_msg(line, static_cast<int>(sizeof line - 1));
}

// Closes a transport that an exchange may be using: the transport's own lock keeps the socket
// until the exchange in flight is done.
HRESULT CloseUnderItsLock(IPlcTransport& transport) {
    // The close goes ahead even when the lock fails. Unlock must then be skipped, since it would
    // release a turn this thread never took.
    const bool locked = SUCCEEDED(transport.Lock());
    const HRESULT closed = transport.Close();
    if (locked) transport.Unlock();
    return closed;
}

// One PLC's part of a stop: its close (after the exchange in flight on it), its trace line and
// its pause. Run on a closer thread of its own, so that the PLCs' pauses overlap.
HRESULT CloseAndPause(IPlcTransport& transport) {
    // A failed close is still traced and paused for; its result is only returned afterwards.
    const HRESULT closed = CloseUnderItsLock(transport);
    TraceNetClose();
    Sleep(kPauseAfterCloseMs);
    return closed;
}

}  // namespace

TransportProvider::~TransportProvider() { EndLanes(); }

HRESULT TransportProvider::GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) {
    if (monitor == nullptr) return E_POINTER;
    *monitor = nullptr;
    if (device == nullptr) return E_POINTER;
    // Held through the creation as well, so two threads asking for the same device cannot each
    // make a monitor.
    CriticalSectionLock guard(monitorLock_);
    try {
        if (const auto found = monitors_.find(device); found != monitors_.end()) {
            return found->second.object.CopyTo(monitor);
        }
        ComPtr<ILinkMonitor> made;
        if (const HRESULT hr = CreateLinkMonitor(device, made); FAILED(hr)) return hr;
        if (!made) return E_FAIL;
        monitors_.emplace(device, Entry<ILinkMonitor>{device, made});
        return made.CopyTo(monitor);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TransportProvider::RemoveLinkMonitor(IPlcDevice* device) {
    Entry<ILinkMonitor> removed;  // released after the lock
    // Declared after the removed entry and so destroyed before it: the monitor's last release may
    // run other code, which must not happen under this lock.
    CriticalSectionLock guard(monitorLock_);
    const auto found = monitors_.find(device);
    if (device == nullptr || found == monitors_.end()) return E_INVALIDARG;
    removed = std::move(found->second);
    monitors_.erase(found);
    return S_OK;
}

HRESULT TransportProvider::GetTransport(IPlcDevice* device, IPlcTransport** transport) {
    if (transport == nullptr) return E_POINTER;
    *transport = nullptr;
    if (device == nullptr) return E_POINTER;
    CriticalSectionLock guard(transportLock_);
    try {
        if (const auto found = transports_.find(device); found != transports_.end()) {
            return found->second.object.CopyTo(transport);
        }
        ComPtr<IPlcTransport> made;
        if (const HRESULT hr = CreateTransport(device, made); FAILED(hr)) return hr;
        if (!made) return E_FAIL;
        transports_.emplace(device, Entry<IPlcTransport>{device, made});
        return made.CopyTo(transport);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT TransportProvider::CloseTransport(IPlcDevice* device) {
    Entry<IPlcTransport> removed;
    {
        CriticalSectionLock guard(transportLock_);
        const auto found = transports_.find(device);
        if (device == nullptr || found == transports_.end()) return E_INVALIDARG;
        // Once the entry is out, the wait for an exchange in flight happens without the map's
        // lock. GetTransport may meanwhile make a new transport for the same device.
        removed = std::move(found->second);
        transports_.erase(found);
    }
    CloseUnderItsLock(*removed.object);
    return S_OK;
}

// Closes run side by side, so three PLCs pause for about 1.5 seconds together instead of 4.5. A
// failed close gives S_FALSE, which is a success code: FAILED() does not catch it.
HRESULT TransportProvider::CloseAllTransports() {
    Map<IPlcTransport> closing;
    {
        CriticalSectionLock guard(transportLock_);
        closing.swap(transports_);
    }
    // A closer thread holds its own references to its transport and its outcome: the thread
    // object is only a handle, and every closer is waited for below.
    struct Closer {
        ComPtr<IPlcTransport> transport;
        std::shared_ptr<HRESULT> outcome;
        std::unique_ptr<Thread> thread;
    };
    std::vector<Closer> closers;
    HRESULT result = S_OK;
    try {
        closers.reserve(closing.size());
    } catch (const std::bad_alloc&) {
        // Without the list the closes still happen, one after another.
    }
    for (auto& [device, entry] : closing) {
        Closer closer;
        closer.transport = entry.object;
        bool started = false;
        // Capacity is 0 when the reserve failed, which sends every close down the inline path.
        // Otherwise push_back stays within the reserved space and cannot throw while a started
        // thread still has to be recorded.
        if (closers.size() < closers.capacity()) {
            try {
                closer.outcome = std::make_shared<HRESULT>(S_OK);
                std::shared_ptr<HRESULT> outcome = closer.outcome;
                ComPtr<IPlcTransport> transport = closer.transport;
                started = SUCCEEDED(Thread::Start(
                    [transport, outcome] {
                        *outcome = CloseAndPause(*transport);
                        return DWORD{0};
                    },
                    closer.thread));
            } catch (const std::bad_alloc&) {
                started = false;
            }
        }
        if (started) {
            // Without a thread the close runs here, and its 1500 ms pause delays the entries after
            // it.
            closers.push_back(std::move(closer));
        } else if (FAILED(CloseAndPause(*entry.object))) {
            result = S_FALSE;
        }
    }
    for (Closer& closer : closers) {
        // The outcome is written by the closer thread, so it may be read only after this wait.
        WaitForSingleObject(*closer.thread, INFINITE);
        if (FAILED(*closer.outcome)) result = S_FALSE;
    }
    return result;
}

HRESULT TransportProvider::RunInDeviceOrder(IPlcDevice* device, std::function<void()> work) {
    if (device == nullptr) return E_POINTER;
    // This reference keeps the lane alive for the Post below, even if EndLanes empties the map in
    // between.
    ComPtr<DeviceLane> lane;
    {
        CriticalSectionLock guard(laneLock_);
        try {
            auto found = lanes_.find(device);
            if (found == lanes_.end()) {
                ComPtr<DeviceLane> made;
                if (const HRESULT hr = MakeComObject(made); FAILED(hr)) return hr;
                // The entry holds a reference to the device too, so its address, the map's key,
                // cannot be reused by another device while the lane is listed.
                found = lanes_.emplace(device, std::make_pair(ComPtr<IPlcDevice>(device), std::move(made))).first;
            }
            lane = found->second.second;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Outside the map's lock: a work item that fails to queue is destroyed here, and what it
    // holds may come back to this provider.
    return lane->Post(std::move(work));
}

// The count is a snapshot: it may be out of date as soon as the lock is released.
std::size_t TransportProvider::LaneCount() const {
    CriticalSectionLock guard(laneLock_);
    return lanes_.size();
}

void TransportProvider::EndLanes() {
    decltype(lanes_) ending;
    {
        CriticalSectionLock guard(laneLock_);
        // Swapped out so that End runs without the lock, which work on a lane may need to call
        // RunInDeviceOrder. A second call finds an empty map and does nothing.
        ending.swap(lanes_);
    }
    for (auto& [device, entry] : ending) entry.second->End();
}

std::size_t TransportProvider::TransportCount() const {
    CriticalSectionLock guard(transportLock_);
    return transports_.size();
}

std::size_t TransportProvider::LinkMonitorCount() const {
    CriticalSectionLock guard(monitorLock_);
    return monitors_.size();
}

HRESULT TransportProvider::CreateLinkMonitor(IPlcDevice* device, ComPtr<ILinkMonitor>& monitor) {
    ComPtr<LinkMonitor> made;
    if (const HRESULT hr = MakeComObject(made); FAILED(hr)) return hr;
    // Attached before it is handed over: on failure the caller's pointer stays untouched and the
    // new monitor is released.
    if (const HRESULT hr = made->Attach(device); FAILED(hr)) return hr;
    monitor = std::move(made);
    return S_OK;
}

HRESULT TransportProvider::CreateTransport(IPlcDevice* device, ComPtr<IPlcTransport>& transport) {
    ComPtr<SocketTransport> made;
    if (const HRESULT hr = MakeComObject(made); FAILED(hr)) return hr;
    Bstr address;  // freed when it goes out of scope
    WORD port = 0;
    WORD protocol = 0;
    DWORD sendTimeout = 0;
    DWORD receiveTimeout = 0;
    if (const HRESULT hr = device->GetAddress(address.ReleaseAndGetAddressOf()); FAILED(hr)) return hr;
    if (const HRESULT hr = made->SetAddress(address.Get() != nullptr ? address.Get() : u""); FAILED(hr)) return hr;
    if (const HRESULT hr = device->GetPort(&port); FAILED(hr)) return hr;
    made->SetStreamPort(port);
    made->SetDatagramPort(port);
    if (const HRESULT hr = device->GetProtocol(&protocol); FAILED(hr)) return hr;
    // 1 selects datagrams, any other value a stream; both ports were set above, so either choice
    // finds its own.
    made->SetProtocol(protocol);
    if (const HRESULT hr = device->GetSendTimeout(&sendTimeout); FAILED(hr)) return hr;
    made->SetSendTimeout(sendTimeout);
    if (const HRESULT hr = device->GetReceiveTimeout(&receiveTimeout); FAILED(hr)) return hr;
    made->SetReceiveTimeout(receiveTimeout);
    // Must follow the setters: Create picks the socket type from the protocol and builds the
    // stream peer from the address and port.
    if (const HRESULT hr = made->Create(); FAILED(hr)) return hr;
    transport = std::move(made);
    return S_OK;
}

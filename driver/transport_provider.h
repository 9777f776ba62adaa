// Where the block execution gets each device's link monitor and transport: one of each per
// device, made on first use and kept, keyed by the device object. The scanner owns one
// TransportProvider for its life, hands it out as its ITransportProvider, and closes every
// transport when it stops scanning.
//
// Safe for any number of operations on any number of threads at once: each map has its own
// lock, held only for the lookup or the making of the object (never across an exchange, a
// Close or a pause). Lock order: a map's lock, then the device's (the makers query the device).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <unordered_map>

#include "driver/device_lane.h"
#include "driver/link_monitor.h"
#include "driver/plc_device.h"
#include "driver/plc_transport.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"

// Operations in slot order after QueryInterface, AddRef and Release. Returned references are
// the caller's to release.
struct ITransportProvider : IUnknown {
    static constexpr IID kIid = MakeGuid("3E7B0C95-D214-4F6A-8C3B-91A5E2D6F408");
    using BaseInterface = IUnknown;

    // The device's link monitor, made and attached on first use. E_POINTER for a null device or
    // out pointer; otherwise the maker's failure (nothing is kept then).
    virtual HRESULT GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) = 0;
    // Forgets the device's monitor (exchanges that hold it finish with it). E_INVALIDARG for a
    // device that has none.
    virtual HRESULT RemoveLinkMonitor(IPlcDevice* device) = 0;
    // The device's transport, made from the device's settings on first use. E_POINTER for a
    // null device or out pointer; otherwise the maker's failure (nothing is kept then).
    virtual HRESULT GetTransport(IPlcDevice* device, IPlcTransport** transport) = 0;
    // Closes the device's transport (after the exchange in flight on it, if any) and forgets it.
    // E_INVALIDARG for a device that has none.
    virtual HRESULT CloseTransport(IPlcDevice* device) = 0;
    // True while the server's scanning is being shut down: an execution then starts no further
    // exchange (the blocks not yet begun get no result), so that a stop waits for the exchange
    // in flight on a silent PLC, never for every block of its channel in turn. Providers that
    // never stop answer false.
    virtual bool IsStopping() { return false; }
};

class TransportProvider : public ComObject<TransportProvider, ITransportProvider> {
public:
    static constexpr const char* kClassName = "TransportProvider";
    // Kept by the scanner, which the server's objects keep alive.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) override;
    HRESULT RemoveLinkMonitor(IPlcDevice* device) override;
    HRESULT GetTransport(IPlcDevice* device, IPlcTransport** transport) override;
    HRESULT CloseTransport(IPlcDevice* device) override;

    // The stop of scanning: closes every transport, tracing "Net Close" and pausing 1.5 s (a
    // scaled pause) after each, and forgets them all. S_FALSE when a Close failed.
    // The PLCs close side by side, one closer thread each: every PLC still gets its own close,
    // line and pause, but none waits for another's, so the whole stop takes about one pause
    // (plus, for a PLC whose exchange is in flight, the rest of that exchange, which its
    // time-outs bound) whatever the number of PLCs. Should no closer thread be had, that PLC
    // is closed on the calling thread. The transports are taken out of the map first and
    // closed outside its lock, each under its own lock, so an exchange in flight ends before
    // its socket goes, and operations that still run get fresh transports instead of waiting
    // out the pauses.
    HRESULT CloseAllTransports();

    // Hands `work` to the device's own order (its DeviceLane, made on first use and kept like
    // the link monitor): the work of one device runs one piece after another on that device's
    // thread, never on a pool worker. E_POINTER for a null device; otherwise the lane's answer
    // to Post (on failure the work is destroyed unrun).
    HRESULT RunInDeviceOrder(IPlcDevice* device, std::function<void()> work);

    std::size_t TransportCount() const;
    std::size_t LinkMonitorCount() const;
    std::size_t LaneCount() const;

    bool IsStopping() override { return stopping_.load(std::memory_order_acquire); }
    void SetStopping(bool stopping) { stopping_.store(stopping, std::memory_order_release); }

    // Ends every lane (work waiting on them is dropped unrun, work running finishes).
    void EndLanes();

protected:
    // The makers, called under the map's lock the first time a device is asked for.
    // CreateLinkMonitor makes a LinkMonitor attached to the device.
    virtual HRESULT CreateLinkMonitor(IPlcDevice* device, ComPtr<ILinkMonitor>& monitor);
    // CreateTransport makes a SocketTransport with the device's address, its port as stream and
    // datagram port, its protocol and its send and receive time-outs, and creates its socket.
    // Any failing step is returned and the object dropped.
    virtual HRESULT CreateTransport(IPlcDevice* device, ComPtr<IPlcTransport>& transport);

private:
    template <class Interface>
    struct Entry {
        ComPtr<IPlcDevice> device;  // keeps the key's object alive, so its address stays unique
        ComPtr<Interface> object;
    };
    template <class Interface>
    using Map = std::unordered_map<const IPlcDevice*, Entry<Interface>>;

    mutable CriticalSection monitorLock_;
    Map<ILinkMonitor> monitors_;
    mutable CriticalSection transportLock_;
    Map<IPlcTransport> transports_;
    std::atomic<bool> stopping_{false};
    mutable CriticalSection laneLock_;
    std::unordered_map<const IPlcDevice*, std::pair<ComPtr<IPlcDevice>, ComPtr<DeviceLane>>> lanes_;

protected:
    ~TransportProvider() override;
};

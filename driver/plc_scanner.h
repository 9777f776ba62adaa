// PlcScanner: the program's tag cache. A COPCScanner whose read and write operations are the
// PLC driver's, which provides those operations with the per-device transports and link
// monitors (ITransportProvider), the general task pool their device tasks run on and each
// device's own order in which the channels' scans run (IPlcScannerServices), and which closes
// every PLC connection when scanning stops.
//
// It also owns the device directory (one device object per Devices row, kept across
// configuration builds, as the transports and link monitors are) and makes the tag factory that
// the host sets on the address-space server, so that every data item's tag is a PlcTag on the
// directory's devices.
//
// Life cycle: made once with the host, like the scanner it is. StopNow (the delayed stop after
// the last subscription, and the host's Shutdown) closes the transports side by side, each
// tracing "Net Close" and pausing 1.5 s (scaled by the time seam's pause divisor); the next
// exchange of a device opens a new one.
#pragma once

#include "driver/plc_device_directory.h"
#include "driver/plc_operation_interfaces.h"
#include "driver/plc_tag.h"
#include "driver/transport_provider.h"
#include "tagcache/opc_scanner.h"

class PlcScanner : public COPCScanner, public ITransportProvider, public IPlcScannerServices {
public:
    PlcScanner() = default;
    // The transport provider and the device directory, then the scanner's own construction
    // (which fills the operation pools through this class's factories).
    HRESULT FinalConstruct();

    // One object behind all its interfaces.
    HRESULT QueryInterface(REFIID iid, void** object) override { return COPCScanner::QueryInterface(iid, object); }
    ULONG AddRef() override { return COPCScanner::AddRef(); }
    ULONG Release() override { return COPCScanner::Release(); }
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override;

    // The driver's operations.
    HRESULT CreateReadOperationObject(ComPtr<COPCReadOperation>& operation) override;
    HRESULT CreateWriteOperationObject(ComPtr<COPCWriteOperation>& operation) override;
    // Closes every PLC transport, side by side ("Net Close" and a pause for each).
    HRESULT StopNow() override;
    // The scanner's shutdown with the transports stopping meanwhile: executions still on their
    // way start no further exchange, so the channels' runs end with their exchange in flight.
    HRESULT Shutdown() override;

    // ITransportProvider, delegated to the scanner's one TransportProvider.
    HRESULT GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) override;
    HRESULT RemoveLinkMonitor(IPlcDevice* device) override;
    HRESULT GetTransport(IPlcDevice* device, IPlcTransport** transport) override;
    HRESULT CloseTransport(IPlcDevice* device) override;
    bool IsStopping() override;
    HRESULT CloseAllTransports();

    // IPlcScannerServices: the host's general pool as SetHost gave it.
    HRESULT GetGeneralTaskPool(ComponentTaskPool** pool) override;
    using COPCScanner::GetGeneralTaskPool;
    // IPlcScannerServices: the device's lane of the transport provider.
    HRESULT RunInDeviceOrder(IPlcDevice* device, std::function<void()> work) override;

    // A new tag factory that makes PlcTags on this scanner's devices, for the host to set on the
    // address-space server (SetTagFactory).
    HRESULT CreateTagFactory(ComPtr<ITagFactory>& factory);
    ComPtr<IPlcDeviceDirectory> Devices() const { return ComPtr<IPlcDeviceDirectory>(devices_.Get()); }
    TransportProvider& Transports() noexcept { return *transports_; }

protected:
    ~PlcScanner() override = default;

private:
    ComPtr<TransportProvider> transports_;
    ComPtr<PlcDeviceDirectory> devices_;
};

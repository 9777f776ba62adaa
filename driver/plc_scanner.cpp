/*
 * Ties the tag cache's scanner to the PLC driver by supplying the driver's own read operation,
 * write operation and tag factory. A running operation comes back to its scanner through
 * QueryInterface for the two service interfaces and gets transports, the general pool and device
 * orders from it. Those calls, like the closing and stopping ones, end at the shared transports_
 * object, so FinalConstruct has to succeed before them.
 */
#include "driver/plc_scanner.h"

#include "driver/plc_operations.h"

// Both members are made before the base construction runs, and the first failure ends the
// sequence.
HRESULT PlcScanner::FinalConstruct() {
    HRESULT hr = MakeComObject(transports_);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = MakeComObject(devices_))) return hr;
    return COPCScanner::FinalConstruct();
}

HRESULT PlcScanner::QueryInterfaceFallback(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == ITransportProvider::kIid) {
        *object = static_cast<ITransportProvider*>(this);
    } else if (iid == IPlcScannerServices::kIid) {
        *object = static_cast<IPlcScannerServices*>(this);
    } else {
        return COPCScanner::QueryInterfaceFallback(iid, object);
    }
    // Counts only the pointers set above; an interface left to the base has already returned.
    AddRef();
    return S_OK;
}

HRESULT PlcScanner::CreateReadOperationObject(ComPtr<COPCReadOperation>& operation) {
    ComPtr<PlcReadOperation> made;
    const HRESULT hr = MakeComObject(made);
    if (FAILED(hr)) return hr;
    // Assigned only after success, so a failure leaves the caller's pointer as it was.
    operation = std::move(made);
    return S_OK;
}

HRESULT PlcScanner::CreateWriteOperationObject(ComPtr<COPCWriteOperation>& operation) {
    ComPtr<PlcWriteOperation> made;
    const HRESULT hr = MakeComObject(made);
    if (FAILED(hr)) return hr;
    operation = std::move(made);
    return S_OK;
}

HRESULT PlcScanner::StopNow() {
    // A stopped scanner holds no PLC connection open: the PLCs' connection slots are few, and a
    // server that sits idle must not keep them from other masters.
    return CloseAllTransports();
}

HRESULT PlcScanner::Shutdown() {
    // IsStopping answers true while the base shutdown runs; the flag is cleared afterwards even if
    // that shutdown failed, and its result is still returned.
    transports_->SetStopping(true);
    const HRESULT hr = COPCScanner::Shutdown();
    transports_->SetStopping(false);
    return hr;
}

bool PlcScanner::IsStopping() { return transports_->IsStopping(); }

HRESULT PlcScanner::GetLinkMonitor(IPlcDevice* device, ILinkMonitor** monitor) {
    return transports_->GetLinkMonitor(device, monitor);
}

HRESULT PlcScanner::RemoveLinkMonitor(IPlcDevice* device) { return transports_->RemoveLinkMonitor(device); }

HRESULT PlcScanner::GetTransport(IPlcDevice* device, IPlcTransport** transport) {
    return transports_->GetTransport(device, transport);
}

HRESULT PlcScanner::CloseTransport(IPlcDevice* device) { return transports_->CloseTransport(device); }

HRESULT PlcScanner::CloseAllTransports() { return transports_->CloseAllTransports(); }

// Hands out the base's pool pointer without adding a reference; a missing pool becomes
// E_UNEXPECTED.
HRESULT PlcScanner::GetGeneralTaskPool(ComponentTaskPool** pool) {
    if (pool == nullptr) return E_POINTER;
    *pool = COPCScanner::GetGeneralTaskPool();
    return *pool != nullptr ? S_OK : E_UNEXPECTED;
}

HRESULT PlcScanner::RunInDeviceOrder(IPlcDevice* device, std::function<void()> work) {
    return transports_->RunInDeviceOrder(device, std::move(work));
}

HRESULT PlcScanner::CreateTagFactory(ComPtr<ITagFactory>& factory) {
    ComPtr<PlcTagFactory> made;
    const HRESULT hr = MakeComObject(made, Devices());
    if (FAILED(hr)) return hr;
    factory = std::move(made);
    return S_OK;
}

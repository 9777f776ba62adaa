#include "driver/plc_device_directory.h"

HRESULT PlcDeviceDirectory::DeviceFor(IDeviceNodeData* node, IPlcDevice** device) {
    if (device == nullptr) return E_POINTER;
    *device = nullptr;
    ComPtr<PlcDevice> found;
    const HRESULT hr = devices_.DeviceFor(node, found);
    if (FAILED(hr)) return hr;
    if (!found) return E_FAIL;
    *device = found.Get();
    (*device)->AddRef();
    return S_OK;
}

#include "driver/plc_device_directory.h"

#include <new>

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

HRESULT PlcDeviceDirectory::ShareName(std::u16string_view name, std::shared_ptr<const std::u16string>* shared) {
    if (shared == nullptr) return E_POINTER;
    try {
        CriticalSectionLock lock(namesLock_);
        if (const auto found = names_.find(name); found != names_.end()) {
            if (std::shared_ptr<const std::u16string> live = found->second.lock()) {
                *shared = std::move(live);
                return S_OK;
            }
        }
        std::erase_if(names_, [](const auto& entry) { return entry.second.expired(); });
        auto made = std::make_shared<const std::u16string>(name);
        names_.insert_or_assign(std::u16string(name), made);
        *shared = std::move(made);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::size_t PlcDeviceDirectory::SharedNameCount() {
    CriticalSectionLock lock(namesLock_);
    return names_.size();
}

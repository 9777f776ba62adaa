// Where the PLC tags find the device object of their device node: one PlcDevice per Devices
// row identifier, kept across configuration builds (PlcDeviceTable), so that every tag of a PLC,
// the block plans and the per-device transports and link monitors all meet on one object, and a
// reload that changes a row reaches that same object.
//
// The scanner owns one for its life and hands it to its tag factory, which gives it to every tag
// it makes; tags hold a reference (the directory holds none to them, so no cycle).
#pragma once

#include "config/device_node.h"
#include "driver/plc_device.h"
#include "platform/com/comobject.h"
#include "platform/com/unknown.h"

struct IPlcDeviceDirectory : IUnknown {
    static constexpr IID kIid = MakeGuid("4F1C7B20-8A63-4D95-B2E7-60D3A5C81E94");
    using BaseInterface = IUnknown;

    // The device of the node's row, made on first request; a node of a later build with the
    // same identifier gets the same device with the new row applied. E_POINTER for a null node
    // or out pointer.
    virtual HRESULT DeviceFor(IDeviceNodeData* node, IPlcDevice** device) = 0;

protected:
    ~IPlcDeviceDirectory() = default;
};

class PlcDeviceDirectory final : public ComObject<PlcDeviceDirectory, IPlcDeviceDirectory> {
public:
    static constexpr const char* kClassName = "PlcDeviceDirectory";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT DeviceFor(IDeviceNodeData* node, IPlcDevice** device) override;
    std::size_t DeviceCount() const noexcept { return devices_.Size(); }

private:
    PlcDeviceTable devices_;
};

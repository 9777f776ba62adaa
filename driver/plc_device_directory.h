// Where the PLC tags find the device object of their device node: one PlcDevice per Devices
// row identifier, kept across configuration builds (PlcDeviceTable), so that every tag of a PLC,
// the block plans and the per-device transports and link monitors all meet on one object, and a
// reload that changes a row reaches that same object.
//
// The scanner owns one for its life and hands it to its tag factory, which gives it to every tag
// it makes; tags hold a reference (the directory holds none to them, so no cycle).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/device_node.h"
#include "driver/plc_device.h"
#include "platform/com/comobject.h"
#include "platform/com/unknown.h"
#include "platform/win32/sync.h"

struct IPlcDeviceDirectory : IUnknown {
    static constexpr IID kIid = MakeGuid("4F1C7B20-8A63-4D95-B2E7-60D3A5C81E94");
    using BaseInterface = IUnknown;

    // The device of the node's row, made on first request; a node of a later build with the
    // same identifier gets the same device with the new row applied. E_POINTER for a null node
    // or out pointer.
    virtual HRESULT DeviceFor(IDeviceNodeData* node, IPlcDevice** device) = 0;
    // One copy of a device node's name shared by every tag that names it (their channel keys
    // begin with it), instead of one in each tag. The same text always gives the same copy
    // while anybody holds it. E_POINTER for a null out pointer, E_OUTOFMEMORY.
    virtual HRESULT ShareName(std::u16string_view name, std::shared_ptr<const std::u16string>* shared) = 0;

protected:
    ~IPlcDeviceDirectory() = default;
};

class PlcDeviceDirectory final : public ComObject<PlcDeviceDirectory, IPlcDeviceDirectory> {
public:
    static constexpr const char* kClassName = "PlcDeviceDirectory";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    HRESULT DeviceFor(IDeviceNodeData* node, IPlcDevice** device) override;
    HRESULT ShareName(std::u16string_view name, std::shared_ptr<const std::u16string>* shared) override;
    std::size_t DeviceCount() const noexcept { return devices_.Size(); }
    // Entries of the name table, those let go and not yet swept included (for tests).
    std::size_t SharedNameCount();

private:
    PlcDeviceTable devices_;
    // The shared names, held weakly: a name goes once its last tag has gone (swept when a new
    // name comes), so the table holds at most the names in use and the few let go since.
    CriticalSection namesLock_;
    std::map<std::u16string, std::weak_ptr<const std::u16string>, std::less<>> names_;
};

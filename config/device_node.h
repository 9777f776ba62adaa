// What the build attaches to a device branch: every column of its Devices row and the device
// parameter set the row names. The PLC driver reads it later and gives the device its
// behaviour (limits, transport, link supervision); here it only holds the row.
//
// Written by the build on the host's starting thread before any reader exists, only read
// afterwards, so no lock.
#pragma once

#include <string>

#include "config/device_parameter_set.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// Devices, columns 0 to 22.
struct DeviceColumns {
    LONG identifier = 0;            // 0
    LONG column1 = 0;               // 1, read, not used
    std::u16string name;            // 2: name of the device branch
    LONG nodeFlags = 0;             // 3: node flags word
    bool simulation = false;        // 4: every data item below is simulated
    std::u16string address;         // 5: network address of the PLC (at most 17 characters)
    WORD port = 0;                  // 6: low 16 bits of the column
    BYTE cpuNumber = 0;             // 7: low 8 bits of the column
    LONG modelKey = 0;              // 8
    LONG parameterSetId = 0;        // 9: as written; 0 means the set with identifier 2
    LONG receiveTimeout = 0;        // 10, ms
    LONG sendTimeout = 0;           // 11, ms
    LONG failureLimit = 0;          // 12
    LONG delay = 0;                 // 13, ms between request and answer
    LONG holdOff = 0;               // 14, ms
    WORD readGapBits = 0;           // 15: low 16 bits
    WORD readGapWords = 0;          // 16: low 16 bits
    bool usesTemplate1 = false;     // 17
    LONG template1Id = 0;           // 18
    bool usesTemplate2 = false;     // 19
    LONG template2Id = 0;           // 20
    LONG template2BaseAddress = 0;  // 21
    LONG column22 = 0;              // 22, read, not used
};

struct IDeviceNodeData : IUnknown {
    static constexpr IID kIid = MakeGuid("A902C91D-62B3-4C17-8810-5DDB479C9690");
    using BaseInterface = IUnknown;

    // A copy of the row's columns.
    virtual HRESULT GetColumns(DeviceColumns* columns) = 0;
    // The parameter set the row names, with a reference for the caller; E_FAIL when the row
    // named none that exists (the driver then uses its built-in defaults).
    virtual HRESULT GetParameterSet(IDeviceParameterSet** parameterSet) = 0;
};

class DeviceNodeData final : public ComObject<DeviceNodeData, IDeviceNodeData> {
public:
    static constexpr const char* kClassName = "DeviceNodeData";

    HRESULT GetColumns(DeviceColumns* columns) override;
    HRESULT GetParameterSet(IDeviceParameterSet** parameterSet) override;

    const DeviceColumns& Columns() const noexcept { return columns_; }
    const ComPtr<IDeviceParameterSet>& ParameterSet() const noexcept { return parameterSet_; }

    void SetColumns(DeviceColumns columns) { columns_ = std::move(columns); }
    void SetParameterSet(ComPtr<IDeviceParameterSet> parameterSet) { parameterSet_ = std::move(parameterSet); }

private:
    DeviceColumns columns_;
    ComPtr<IDeviceParameterSet> parameterSet_;
};

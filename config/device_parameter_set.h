// A device parameter set: one row of the DeviceParameters table, kept as the two records and two
// flags that the PLC driver reads when it chooses a device's block limits. The set only holds
// its values; choosing limits (built-in defaults per model key, caps) is the driver's business.
//
// Records:
//   limits: [0] key (0 for a set read from the table), [1..12] columns 4 to 15 in column order
//           (on/off columns as 0 or -1), [13] a last value the table does not fill;
//   flags:  [0] key, [1..21] the on/off columns 16 to 36 as 0 or -1.
// Column 37 is the word-swap flag, column 38 the bit-reversal flag.
#pragma once

#include <string>

#include "platform/com/comobject.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

inline constexpr int kDeviceLimitsRecordSize = 14;
inline constexpr int kDeviceFlagsRecordSize = 22;

struct DeviceLimitsRecord {
    LONG values[kDeviceLimitsRecordSize] = {};
};

struct DeviceFlagsRecord {
    LONG values[kDeviceFlagsRecordSize] = {};
};

// Operations in the driver's slot order.
struct IDeviceParameterSet : IUnknown {
    static constexpr IID kIid = MakeGuid("E1D6CA29-07EA-438D-BE6F-537E784EAC65");
    using BaseInterface = IUnknown;

    virtual HRESULT SetRecord(const DeviceLimitsRecord* record) = 0;
    virtual HRESULT SetFlags(const DeviceFlagsRecord* record) = 0;
    virtual HRESULT GetRecord(DeviceLimitsRecord* record) = 0;
    virtual HRESULT GetFlags(DeviceFlagsRecord* record) = 0;
    virtual HRESULT SetWordSwap(BOOL on) = 0;
    virtual HRESULT GetWordSwap(BOOL* on) = 0;
    virtual HRESULT GetBitReversal(BOOL* on) = 0;
    virtual HRESULT SetBitReversal(BOOL on) = 0;
};

class DeviceParameterSet final : public ComObject<DeviceParameterSet, IDeviceParameterSet> {
public:
    static constexpr const char* kClassName = "DeviceParameterSet";

    HRESULT SetRecord(const DeviceLimitsRecord* record) override;
    HRESULT SetFlags(const DeviceFlagsRecord* record) override;
    HRESULT GetRecord(DeviceLimitsRecord* record) override;
    HRESULT GetFlags(DeviceFlagsRecord* record) override;
    HRESULT SetWordSwap(BOOL on) override;
    HRESULT GetWordSwap(BOOL* on) override;
    HRESULT GetBitReversal(BOOL* on) override;
    HRESULT SetBitReversal(BOOL on) override;

    // The row's identifier and name, kept for diagnostics only.
    LONG Identifier() const noexcept { return identifier_; }
    const std::u16string& Name() const noexcept { return name_; }
    void SetIdentity(LONG identifier, std::u16string name) {
        identifier_ = identifier;
        name_ = std::move(name);
    }

private:
    // The build fills a set once, on the host's starting thread, before any reader exists;
    // afterwards the set is only read. So the fields need no lock of their own.
    DeviceLimitsRecord limits_;
    DeviceFlagsRecord flags_;
    BOOL wordSwap_ = 0;
    BOOL bitReversal_ = 0;
    LONG identifier_ = 0;
    std::u16string name_;
};

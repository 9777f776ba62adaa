// A device's block limits: the built-in defaults per PLC model, the parameter set that replaces
// them, and the caps that no block may pass whatever the source.
#pragma once

#include "config/device_parameter_set.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace plc {

// A bit block's words and a word block's answer must stay well inside one 512-byte frame.
inline constexpr DWORD kBitBlockCap = 1600;
inline constexpr DWORD kWordBlockCap = 100;

// Positions in the limits record (position = DeviceParameters column - 3).
inline constexpr int kRecordKey = 0;
inline constexpr int kRecordReadMaxBits = 1;    // column 4
inline constexpr int kRecordReadMaxWords = 3;   // column 6
inline constexpr int kRecordWriteMaxBits = 9;   // column 12
inline constexpr int kRecordWriteMaxWords = 10; // column 13

struct BlockLimits {
    DWORD readMaxBits = 0;
    DWORD readMaxWords = 0;
    DWORD writeMaxBits = 0;
    DWORD writeMaxWords = 0;

    friend bool operator==(const BlockLimits&, const BlockLimits&) = default;
};

struct DeviceLimits {
    BlockLimits limits;  // already capped
    BOOL wordSwap = FALSE;
    BOOL bitReversal = FALSE;
};

// The built-in record for a model key; a key that matches none takes the last entry (key 8).
DeviceLimitsRecord BuiltInLimitsRecord(LONG modelKey) noexcept;

// The four maxima of a record, capped. A negative value (a file may hold one) acts as 0, which
// the grouping treats as 1, rather than as a huge unsigned number that the cap would turn into
// the largest block.
BlockLimits LimitsFromRecord(const DeviceLimitsRecord& record) noexcept;

// Defaults of the model key with both flags off, replaced completely (zeros included) by the
// parameter set when there is one.
DeviceLimits ChooseDeviceLimits(LONG modelKey, IDeviceParameterSet* parameterSet) noexcept;

}  // namespace plc

/*
 * Settles how large a device's read and write blocks may be and whether its swap flags are on.
 * ChooseDeviceLimits starts from the built-in record of the model key, lets a parameter set's
 * record replace it, and caps whichever of the two it ended with. Both sources share one record
 * layout, so the caps apply to them alike.
 */
#include "driver/device_limits.h"

#include <algorithm>
#include <array>

namespace plc {
namespace {

struct BuiltInEntry {
    LONG modelKey;
    LONG readMaxBits;
    LONG readMaxWords;
    LONG writeMaxBits;
    LONG writeMaxWords;
};

// Searched in this order; the last entry is also the fallback.
constexpr std::array<BuiltInEntry, 11> kBuiltIn = {{
    {1, 800, 100, 800, 100},
    {2, 800, 100, 800, 100},
    {3, 512, 254, 800, 60},
    {4, 2000, 125, 800, 100},
    {5, 2000, 125, 800, 100},
    {7, 64, 32, 64, 32},
    {6, 2000, 125, 800, 100},
    {9, 2000, 125, 800, 100},
    {10, 2000, 125, 800, 100},
    {11, 99, 32, 99, 32},
    {8, 64, 32, 64, 32},
}};

// The sign is tested before the cast to unsigned. With a cap of 100, 254 gives 100, 32 stays 32
// and -1 gives 0.
DWORD Capped(LONG value, DWORD cap) noexcept {
    return value <= 0 ? 0 : std::min(static_cast<DWORD>(value), cap);
}

}  // namespace

DeviceLimitsRecord BuiltInLimitsRecord(LONG modelKey) noexcept {
    const auto found = std::find_if(kBuiltIn.begin(), kBuiltIn.end(),
                                    [modelKey](const BuiltInEntry& entry) { return entry.modelKey == modelKey; });
    const BuiltInEntry& entry = found != kBuiltIn.end() ? *found : kBuiltIn.back();
    DeviceLimitsRecord record;
    // The key is the matched entry's, not the caller's: an unlisted key such as 42 yields a record
    // with key 8.
    record.values[kRecordKey] = entry.modelKey;
    record.values[kRecordReadMaxBits] = entry.readMaxBits;
    record.values[kRecordReadMaxWords] = entry.readMaxWords;
    record.values[kRecordWriteMaxBits] = entry.writeMaxBits;
    record.values[kRecordWriteMaxWords] = entry.writeMaxWords;
    return record;
}

BlockLimits LimitsFromRecord(const DeviceLimitsRecord& record) noexcept {
    BlockLimits limits;
    limits.readMaxBits = Capped(record.values[kRecordReadMaxBits], kBitBlockCap);
    limits.readMaxWords = Capped(record.values[kRecordReadMaxWords], kWordBlockCap);
    limits.writeMaxBits = Capped(record.values[kRecordWriteMaxBits], kBitBlockCap);
    limits.writeMaxWords = Capped(record.values[kRecordWriteMaxWords], kWordBlockCap);
    return limits;
}

DeviceLimits ChooseDeviceLimits(LONG modelKey, IDeviceParameterSet* parameterSet) noexcept {
    DeviceLimits chosen;
    DeviceLimitsRecord record = BuiltInLimitsRecord(modelKey);
    if (parameterSet != nullptr) {
        DeviceLimitsRecord fromSet;
        BOOL wordSwap = FALSE;
        BOOL bitReversal = FALSE;
        // All three queries must succeed before anything is taken over. If one fails, the built-in
        // record stays and both flags stay off, so a record is never paired with flags that could
        // not be read.
        if (SUCCEEDED(parameterSet->GetRecord(&fromSet)) && SUCCEEDED(parameterSet->GetWordSwap(&wordSwap)) &&
            SUCCEEDED(parameterSet->GetBitReversal(&bitReversal))) {
            record = fromSet;
            chosen.wordSwap = wordSwap != FALSE;
            chosen.bitReversal = bitReversal != FALSE;
        }
    }
    chosen.limits = LimitsFromRecord(record);
    return chosen;
}

}  // namespace plc

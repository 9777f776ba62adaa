// The data source of a simulated item that names no signal: it behaves as a variable,
// reading back what was last written (VT_EMPTY with bad quality until the first write).
#pragma once

#include "addrspace/data_source.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

class MemorySignal final : public ComObject<MemorySignal, IDataSource> {
public:
    static constexpr const char* kClassName = "MemorySignal";

    // The timestamp starts as the time of creation.
    MemorySignal() noexcept;

    HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) override;
    // Stores the timestamp, the quality and a copy of the value; a value that cannot be copied
    // leaves the memory as it was.
    HRESULT WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) override;

private:
    CriticalSection lock_;  // guards the three fields: one signal may be read while written
    ULONGLONG timestamp_;
    WORD quality_ = 0;
    Variant value_;
};

// The one place where the scanner and its channels turn millisecond periods into FILETIME due
// times (100 ns units), on the seam's clock so that tests can move time.
#pragma once

#include "platform/win32/time.h"
#include "platform/win32/wintypes.h"

inline ULONGLONG FileTimeSpanOfMilliseconds(DWORD milliseconds) noexcept {
    return static_cast<ULONGLONG>(milliseconds) * kFileTimeUnitsPerMillisecond;
}

// The seam's "now" plus `milliseconds`.
inline ULONGLONG DueInMilliseconds(DWORD milliseconds) { return GetSystemFileTime() + FileTimeSpanOfMilliseconds(milliseconds); }

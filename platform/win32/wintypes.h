// The fixed-width scalar types and the FILETIME that the server's code is written against.
// They keep the target platform's widths exactly: every structure that crosses an OPC or
// registry boundary depends on them. UTF-16 text is char16_t; wchar_t (32 bits here) is
// never used.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = int;
using UINT = unsigned int;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// A point in time in 100-nanosecond units since 1601-01-01 UTC, split as the platform lays it
// out in structures. Inside the server times travel as one 64-bit number; the two converters
// below are the only place that splits or joins them.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

constexpr ULONGLONG FileTimeToUInt64(const FILETIME& time) noexcept {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

constexpr FILETIME UInt64ToFileTime(ULONGLONG value) noexcept {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

inline constexpr ULONGLONG kFileTimeUnitsPerMillisecond = 10000;
inline constexpr ULONGLONG kFileTimeUnitsPerSecond = 10000000;
inline constexpr ULONGLONG kFileTimeUnitsPerDay = 864000000000;
inline constexpr ULONGLONG kFileTimeOfUnixEpoch = 116444736000000000;   // 1970-01-01
inline constexpr ULONGLONG kFileTimeOfDateZero = 94353120000000000;     // 1899-12-30

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

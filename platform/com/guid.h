// GUIDs (interface, class and application identifiers) and their braced text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", which is how they appear in the registry.
#pragma once

#include <compare>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/wintypes.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
    friend constexpr bool operator<(const GUID& a, const GUID& b) noexcept {
        if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
        return false;
    }
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace guid_detail {
constexpr int HexDigit(char c) {
    return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : -1;
}
template <class Char>
constexpr bool ParseGuid(std::basic_string_view<Char> text, GUID& out) {
    // Accepts the 36-character form with or without the surrounding braces.
    if (text.size() == 38) {
        if (text.front() != Char('{') || text.back() != Char('}')) return false;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return false;
    int digits[32] = {};
    int n = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != Char('-')) return false;
            continue;
        }
        const auto c = text[i];
        if (c > 0x7F) return false;
        const int v = HexDigit(static_cast<char>(c));
        if (v < 0) return false;
        digits[n++] = v;
    }
    auto take = [&](int first, int count) {
        ULONGLONG value = 0;
        for (int i = first; i < first + count; ++i) value = value * 16 + static_cast<ULONGLONG>(digits[i]);
        return value;
    };
    out.Data1 = static_cast<DWORD>(take(0, 8));
    out.Data2 = static_cast<WORD>(take(8, 4));
    out.Data3 = static_cast<WORD>(take(12, 4));
    for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<BYTE>(take(16 + 2 * i, 2));
    return true;
}
}  // namespace guid_detail

// Compile-time GUID from its text; a malformed literal fails to compile.
consteval GUID MakeGuid(const char (&text)[37]) {
    GUID g{};
    if (!guid_detail::ParseGuid(std::string_view(text, 36), g)) throw "malformed GUID literal";
    return g;
}

std::optional<GUID> GuidFromString(std::u16string_view text);
std::optional<GUID> GuidFromString(std::string_view text);

// Upper-case braced form, 38 characters.
std::u16string GuidToString(const GUID& guid);
std::string GuidToUtf8(const GUID& guid);

// The platform's StringFromGUID2: writes the braced form with its terminating zero into a
// caller buffer; returns the characters written including the zero, or 0 when it does not fit.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity);

inline bool IsEqualGUID(REFGUID a, REFGUID b) noexcept { return a == b; }

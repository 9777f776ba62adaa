/*
 * Converts GUIDs to braced upper-case text and back. Both parse overloads share the header's
 * template parser. The narrow formatter alone defines the text: the UTF-16 form widens its ASCII
 * characters one for one, and the caller-buffer form copies that result.
 */
#include "platform/com/guid.h"

#include <cstdio>

std::optional<GUID> GuidFromString(std::u16string_view text) {
    GUID g{};
    if (!guid_detail::ParseGuid(text, g)) return std::nullopt;
    return g;
}

std::optional<GUID> GuidFromString(std::string_view text) {
    GUID g{};
    if (!guid_detail::ParseGuid(text, g)) return std::nullopt;
    return g;
}

std::string GuidToUtf8(const GUID& g) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buffer;
}

std::u16string GuidToString(const GUID& guid) {
    const std::string narrow = GuidToUtf8(guid);
    return std::u16string(narrow.begin(), narrow.end());
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
    const std::u16string text = GuidToString(guid);
    const int needed = static_cast<int>(text.size()) + 1;
    // A GUID gives 38 characters plus the zero, so a capacity of 39 is accepted and 38 is refused
    // with nothing written.
    if (buffer == nullptr || capacity < needed) return 0;
    std::memcpy(buffer, text.c_str(), sizeof(char16_t) * static_cast<std::size_t>(needed));
    return needed;
}

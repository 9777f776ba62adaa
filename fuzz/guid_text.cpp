// Fuzzes the reading of GUID text (class and interface identifiers as the registry and the
// registration scripts hold them): any text either reads as a GUID or is refused, never read
// past; a GUID read prints in the braced upper-case form, which reads back as the same GUID,
// in both character widths and with or without the braces; and the platform's
// StringFromGUID2 writes that form only into a buffer that holds it with its zero.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/com/guid.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool HexDigit(char16_t c) { return c < 0x80 && std::isxdigit(static_cast<unsigned char>(c)); }

// The form the reader promises to accept, checked character by character.
bool WellFormed(std::u16string_view text) {
    if (text.size() == 38) {
        if (text.front() != u'{' || text.back() != u'}') return false;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != u'-' : !HexDigit(text[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 200) return 0;
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    std::u16string wide;
    for (std::size_t i = 0; i + 1 < size; i += 2) wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const std::u16string widened(narrow.begin(), narrow.end());

    const std::optional<GUID> fromNarrow = GuidFromString(std::string_view(narrow));
    const std::optional<GUID> fromWidened = GuidFromString(std::u16string_view(widened));
    Require(fromNarrow.has_value() == fromWidened.has_value() && (!fromNarrow || *fromNarrow == *fromWidened),
            "the two character widths read the same text differently");
    for (const std::u16string& text : {widened, wide}) {
        const std::optional<GUID> guid = GuidFromString(std::u16string_view(text));
        Require(guid.has_value() == WellFormed(text), "a GUID text read otherwise than its form says");
        if (!guid) continue;
        const std::u16string printed = GuidToString(*guid);
        Require(printed.size() == 38 && WellFormed(printed), "a GUID prints in another form");
        for (const char16_t c : printed) Require(!(c >= u'a' && c <= u'f'), "a GUID prints in lower case");
        Require(GuidFromString(std::u16string_view(printed)) == guid, "a printed GUID reads back otherwise");
        Require(GuidFromString(std::u16string_view(printed).substr(1, 36)) == guid, "an unbraced GUID reads otherwise");
        Require(GuidFromString(GuidToUtf8(*guid)) == guid, "a GUID printed narrow reads back otherwise");
        OLECHAR buffer[40];
        for (int capacity = 37; capacity <= 40; ++capacity) {
            std::memset(buffer, 0xAB, sizeof buffer);
            const int written = StringFromGUID2(*guid, buffer, capacity);
            Require(written == (capacity >= 39 ? 39 : 0), "StringFromGUID2 writes other than the form with its zero");
            if (written == 0) {
                Require(buffer[0] == 0xABAB, "StringFromGUID2 wrote into a buffer too small");
                continue;
            }
            Require(std::u16string_view(buffer, 38) == printed && buffer[38] == 0 && buffer[39] == 0xABAB,
                    "StringFromGUID2 wrote past its form");
        }
    }
    return 0;
}

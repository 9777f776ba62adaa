/*
 * Builds a VARIANT of a requested type from typed text. ParseValueText hands a single value
 * straight to ParseScalar; for an array it first has SplitArrayText cut the text into elements,
 * then converts each with ParseScalar and stores it in a new SAFEARRAY. ParseScalar deals with
 * strings, boolean words and hexadecimal itself and leaves the other conversions, with their range
 * checks, to VariantChangeTypeEx. An array reaches the caller only when every element has
 * converted.
 */
#include "tools/client/value_parse.h"

#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "platform/automation/safearray.h"
#include "platform/automation/varconv.h"
#include "platform/win32/text.h"

namespace client {

namespace {

// An array of more elements than any item of the server can hold is refused before anything
// is allocated for it.
constexpr std::size_t kMaxArrayElements = 65535;

// The result is a view into the caller's characters, so it lives no longer than they do. The casts
// matter because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Decides only whether ParseScalar takes the 0x form; decimal text of these types goes through the
// general conversion.
bool IsIntegerType(VARTYPE type) {
    switch (type) {
        case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_ERROR: return true;
        default: return false;
    }
}

HRESULT ParseScalar(std::string_view rawText, VARTYPE type, Variant& value) {
    // Strings are handled before Trim, so spaces at either end of a single text value are kept.
    if (type == VT_BSTR) {
        value = Variant(std::u16string_view(Utf8ToUtf16(rawText)));
        return value.vt == VT_BSTR ? S_OK : E_OUTOFMEMORY;
    }
    const std::string_view text = Trim(rawText);
    // There is no typed form for these. As elements pass through here too, a VT_ARRAY|VT_VARIANT
    // text is refused unless the array is empty.
    if (type == VT_EMPTY || type == VT_NULL || type == VT_DISPATCH || type == VT_UNKNOWN || type == VT_VARIANT)
        return E_INVALIDARG;
    if (type == VT_BOOL) {
        const std::string word = Lower(text);
        if (word == "true" || word == "on" || word == "yes" || word == "1") {
            value = Variant(true);
            return S_OK;
        }
        if (word == "false" || word == "off" || word == "no" || word == "0") {
            value = Variant(false);
            return S_OK;
        }
    }
    // Boolean text that matched none of the words above also goes on to the general conversion.
    Variant source;
    if (IsIntegerType(type) && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Hexadecimal as engineers write it; the value goes through the usual range check.
        ULONGLONG number = 0;
        const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
        // The digits must run to the end of the text: 0x1F gives 31, while 0x1G stops at the G and
        // is refused.
        if (error != std::errc() || end != text.data() + text.size()) return DISP_E_TYPEMISMATCH;
        // Held as an unsigned 64-bit number, so 0xFFFF means 65535 and overflows a VT_I2 instead
        // of turning into -1.
        source = Variant(static_cast<unsigned long long>(number));
    } else {
        std::string_view number = text;
        if (type == VT_DATE && !number.empty() && (number.back() == 'Z' || number.back() == 'z'))
            number.remove_suffix(1);
        source = Variant(std::u16string_view(Utf8ToUtf16(number)));
    }
    Variant converted;
    // The invariant locale makes 12.5 read the same whatever the user's regional settings.
    // Converting into a separate Variant leaves the caller's value untouched on failure.
    const HRESULT hr = VariantChangeTypeEx(&converted, &source, LOCALE_INVARIANT, 0, type);
    if (FAILED(hr)) return hr;
    value = std::move(converted);
    return S_OK;
}

// Splits "[a, b, "c,d"]" into its element texts; quotes protect commas, "" inside quotes is
// one quote. False for unbalanced quotes or brackets.
bool SplitArrayText(std::string_view text, std::vector<std::string>& elements) {
    text = Trim(text);
    if (!text.empty() && text.front() == '[') {
        // A lone [ fails here, so the text has at least two characters when the brackets are cut
        // off and size() - 2 cannot wrap.
        if (text.back() != ']') return false;
        text = Trim(text.substr(1, text.size() - 2));
    }
    elements.clear();
    // Empty text or [] is an array of no elements, whereas a comma always separates two: 1, gives
    // 1 and an empty text.
    if (text.empty()) return true;
    std::string current;
    bool quoted = false;
    // Remembers that the current element had quotes, so its inner spaces are not trimmed and only
    // spaces may follow the closing quote. The text "a""b ", c yields a"b with its trailing space,
    // then c.
    bool wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    current += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                current += c;
            }
        } else if (c == '"' && Trim(current).empty()) {
            quoted = true;
            wasQuoted = true;
            current.clear();
        } else if (c == ',') {
            elements.push_back(wasQuoted ? current : std::string(Trim(current)));
            // Checked at each comma too, so that a very long text stops the split early instead of
            // filling the vector.
            if (elements.size() > kMaxArrayElements) return false;
            current.clear();
            wasQuoted = false;
        } else if (!(wasQuoted && std::isspace(static_cast<unsigned char>(c)))) {
            if (wasQuoted) return false;  // text after a closing quote
            current += c;
        }
    }
    if (quoted) return false;
    // The last element has no comma after it and is added here.
    elements.push_back(wasQuoted ? current : std::string(Trim(current)));
    return elements.size() <= kMaxArrayElements;
}

}  // namespace

HRESULT ParseValueText(std::string_view text, VARTYPE type, Variant& value) {
    if ((type & (VT_BYREF | VT_VECTOR)) != 0) return E_INVALIDARG;
    if ((type & VT_ARRAY) == 0) return ParseScalar(text, type, value);

    const VARTYPE elementType = type & VT_TYPEMASK;
    std::vector<std::string> elements;
    if (!SplitArrayText(text, elements)) return E_INVALIDARG;
    // The holder owns the array until Detach, so the early returns in the loop release it with the
    // elements already stored.
    SafeArrayHolder array(SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(elements.size())));
    if (!array) return elementType == VT_EMPTY || elementType == VT_NULL ? E_INVALIDARG : E_OUTOFMEMORY;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        Variant element;
        HRESULT hr = ParseScalar(elements[k], elementType, element);
        if (FAILED(hr)) return hr;
        const LONG index = static_cast<LONG>(k);
        // BSTR elements are put as the string itself; every other type by its address.
        void* source = elementType == VT_BSTR      ? static_cast<void*>(element.bstrVal)
                       : elementType == VT_DECIMAL ? static_cast<void*>(&element.decVal)
                                                   : static_cast<void*>(&element.llVal);
        // SafeArrayPutElement stores its own copy, strings included, so element can release its
        // value at the end of each round.
        hr = SafeArrayPutElement(array.Get(), &index, source);
        if (FAILED(hr)) return hr;
    }
    Variant result;
    result.vt = type;
    // Detach passes ownership to result, leaving a single owner for the array.
    result.parray = array.Detach();
    value = std::move(result);
    return S_OK;
}

}  // namespace client

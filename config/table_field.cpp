#include "config/table_field.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace {

constexpr bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t'; }
constexpr bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

std::u16string_view TrimBlanks(std::u16string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsWordIgnoringCase(std::u16string_view text, std::string_view word) noexcept {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(word[i])) return false;
    }
    return true;
}

// A field holds at most 248 characters, so any number that can convert fits this buffer; a
// longer text is no number that this reader accepts.
constexpr std::size_t kNumberBufferSize = 256;

}  // namespace

bool ParseIntegerField(std::u16string_view text, std::int32_t& value) noexcept {
    value = 0;
    text = TrimBlanks(text);
    if (text.empty()) return true;
    bool negative = false;
    if (text.front() == u'+' || text.front() == u'-') {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    // Accumulate the magnitude in 64 bits; stop as soon as it leaves the 32-bit range, so that a
    // long run of digits cannot overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (char16_t c : text) {
        if (!IsDigit(c)) return false;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > limit) return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

bool ParseRealField(std::u16string_view text, double& value) noexcept {
    value = 0.0;
    text = TrimBlanks(text);
    if (text.empty()) return true;
    // Most real columns hold whole numbers: up to 15 digits are exact in a double, so they need
    // no general conversion.
    if (text.size() <= 15) {
        std::int64_t whole = 0;
        std::size_t i = 0;
        while (i < text.size() && IsDigit(text[i])) whole = whole * 10 + (text[i++] - u'0');
        if (i == text.size()) {
            value = static_cast<double>(whole);
            return true;
        }
    }
    if (text.size() >= kNumberBufferSize) return false;
    // Check the shape ourselves, so that only plain decimal notation is taken (from_chars would
    // also take "inf", "nan" and hexadecimal digits), and copy it as ASCII with '.' as separator.
    char buffer[kNumberBufferSize];
    std::size_t length = 0;
    std::size_t position = 0;
    const auto at = [&](std::size_t index) -> char16_t { return index < text.size() ? text[index] : u'\0'; };
    bool negative = false;
    if (at(position) == u'+' || at(position) == u'-') {
        negative = at(position) == u'-';
        ++position;
    }
    std::size_t digits = 0;
    while (IsDigit(at(position))) {
        buffer[length++] = static_cast<char>(text[position++]);
        ++digits;
    }
    if (at(position) == u'.' || at(position) == u',') {
        buffer[length++] = '.';
        ++position;
        while (IsDigit(at(position))) {
            buffer[length++] = static_cast<char>(text[position++]);
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (at(position) == u'e' || at(position) == u'E') {
        buffer[length++] = 'e';
        ++position;
        if (at(position) == u'+' || at(position) == u'-') buffer[length++] = static_cast<char>(text[position++]);
        if (!IsDigit(at(position))) return false;
        while (IsDigit(at(position))) buffer[length++] = static_cast<char>(text[position++]);
    }
    if (position != text.size()) return false;
    double parsed = 0.0;
    const std::from_chars_result result = std::from_chars(buffer, buffer + length, parsed);
    if (result.ec != std::errc() || result.ptr != buffer + length || !std::isfinite(parsed)) return false;
    value = negative ? -parsed : parsed;
    return true;
}

bool ParseOnOffField(std::u16string_view text, bool& value) noexcept {
    value = false;
    if (text.size() == 1 && IsDigit(text[0])) {  // what nearly every export writes: 0 or 1
        value = text[0] != u'0';
        return true;
    }
    text = TrimBlanks(text);
    if (text.empty()) return true;
    if (EqualsWordIgnoringCase(text, "true")) {
        value = true;
        return true;
    }
    if (EqualsWordIgnoringCase(text, "false")) return true;
    double number = 0.0;
    if (!ParseRealField(text, number)) return false;
    value = number != 0.0;
    return true;
}

std::size_t FittingTextLength(std::u16string_view text, std::size_t capacity) noexcept {
    if (text.size() <= capacity) return text.size();
    if (capacity > 0 && text[capacity - 1] >= 0xD800 && text[capacity - 1] <= 0xDBFF &&
        text[capacity] >= 0xDC00 && text[capacity] <= 0xDFFF)
        return capacity - 1;
    return capacity;
}

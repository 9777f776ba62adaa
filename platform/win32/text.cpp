/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, putting U+FFFD in place of
 * ill-formed input. Utf8ToUtf16 asks ShapeOf what may follow a lead byte, gathers the continuation
 * bits and hands the result to AppendUtf16. Utf16ToUtf8 joins surrogate pairs and hands code
 * points to AppendUtf8. The two Append helpers check nothing, so the loops must give them only
 * scalar values up to U+10FFFF. Nothing is kept between calls: a sequence split over two calls is
 * replaced, not joined.
 */
#include "platform/win32/text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Values from 0x10000 up become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
// which gives 0xD83D and 0xDE00.
void AppendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

// The lead byte carries the length and the top bits, each later byte six more bits: U+20AC becomes
// E2 82 AC.
void AppendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// The shape of a well-formed sequence that starts with `lead`: its length and the range its
// second byte must lie in (which is what excludes overlong forms, surrogates and values past
// U+10FFFF). Length 0 for a byte that cannot start a sequence.
struct SequenceShape {
    int length;
    std::uint8_t secondLow;
    std::uint8_t secondHigh;
};

SequenceShape ShapeOf(std::uint8_t lead) {
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80; like stray
    // continuation bytes they end at length 0.
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    // Must stay ahead of the E1 to EF test, which would also match 0xED and let surrogates
    // through.
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    std::size_t index = 0;
    while (index < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[index]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++index;
            continue;
        }
        const SequenceShape shape = ShapeOf(lead);
        if (shape.length == 0) {
            out.push_back(kReplacementCharacter);
            ++index;
            continue;
        }
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for length 2, 3
        // or 4.
        char32_t codePoint = lead & (0xFF >> (shape.length + 1));
        std::size_t taken = 1;
        bool complete = true;
        for (int position = 1; position < shape.length; ++position) {
            if (index + taken >= utf8.size()) {
                complete = false;
                break;
            }
            const auto next = static_cast<std::uint8_t>(utf8[index + taken]);
            const std::uint8_t low = position == 1 ? shape.secondLow : 0x80;
            const std::uint8_t high = position == 1 ? shape.secondHigh : 0xBF;
            if (next < low || next > high) {
                complete = false;
                break;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
            ++taken;
        }
        // An incomplete sequence is replaced as one unit and the byte that broke it is read
        // again as the start of what follows.
        AppendUtf16(out, complete ? codePoint : kReplacementCharacter);
        // At least 1, so the loop moves on. E2 82 41 gives one U+FFFD for two bytes, then 'A'.
        index += taken;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    // Only a starting size: one unit can need three bytes.
    out.reserve(utf16.size());
    for (std::size_t index = 0; index < utf16.size(); ++index) {
        const char16_t unit = utf16[index];
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < utf16.size() && utf16[index + 1] >= 0xDC00 &&
            utf16[index + 1] <= 0xDFFF) {
            const char32_t codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                       (static_cast<char32_t>(utf16[index + 1]) - 0xDC00);
            AppendUtf8(out, codePoint);
            ++index;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

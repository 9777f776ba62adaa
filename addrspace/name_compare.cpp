/*
 * Orders names for the tree's maps and lookups. CompareNames walks both strings unit by unit,
 * folding units that differ when case is ignored, and lets length decide when the common part is
 * equal. Fold handles ASCII itself and leaves the rest to FoldBeyondAscii.
 */
#include "addrspace/name_compare.h"

#include <algorithm>

#include "runtime/process_flags.h"

namespace {

// Lower case of the letters outside ASCII that configurations in the plant's languages use.
char16_t FoldBeyondAscii(char16_t c) noexcept {
    // U+00D7 is the multiplication sign and has no lower case.
    if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x0100 && c <= 0x017F) {
        // These have no one-step partner within the block, so they stay distinct.
        if (c == 0x0130 || c == 0x0131 || c == 0x0138 || c == 0x0149 || c == 0x017F) return c;
        if (c == 0x0178) return 0x00FF;
        // Pairs start on an even code below U+0138 and from U+014A to U+0177, on an odd one
        // from U+0139 to U+0148 and from U+0179 to U+017E.
        const bool oddUpper = (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E);
        // U+0139 is odd in an odd range and becomes U+013A; U+0100 is even and becomes U+0101.
        const bool isUpper = oddUpper ? (c & 1) != 0 : (c & 1) == 0;
        return isUpper ? static_cast<char16_t>(c + 1) : c;
    }
    // U+03A2 is an unassigned gap among the capitals.
    if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 0x20);
    if (c == 0x0386) return 0x03AC;
    if (c >= 0x0388 && c <= 0x038A) return static_cast<char16_t>(c + 0x25);
    if (c == 0x038C) return 0x03CC;
    if (c == 0x038E || c == 0x038F) return static_cast<char16_t>(c + 0x3F);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 0x20);
    // This row lies 0x50 below its lower case: U+0401 becomes U+0451.
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 0x50);
    return c;
}

inline char16_t Fold(char16_t c) noexcept {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    return FoldBeyondAscii(c);
}

}  // namespace

char16_t FoldNameCharacter(char16_t character) noexcept { return Fold(character); }

int CompareNames(std::u16string_view left, std::u16string_view right, bool caseSensitive) noexcept {
    const std::size_t common = std::min(left.size(), right.size());
    const char16_t* a = left.data();
    const char16_t* b = right.data();
    if (caseSensitive) {
        for (std::size_t i = 0; i < common; ++i)
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else {
        for (std::size_t i = 0; i < common; ++i) {
            // Equal units need no folding, which spares most of the work for matching names.
            if (a[i] == b[i]) continue;
            const char16_t foldedA = Fold(a[i]);
            const char16_t foldedB = Fold(b[i]);
            if (foldedA != foldedB) return foldedA < foldedB ? -1 : 1;
        }
    }
    // A name that is a prefix of the other comes first: "Tank" before "Tank1".
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

int CompareNames(std::u16string_view left, std::u16string_view right) noexcept {
    return CompareNames(left, right, NamesCaseSensitive());
}

// The one rule by which address-space names are compared: whole strings, case ignored unless
// the process-wide switch NamesCaseSensitive (runtime/process_flags.h) is on, in which case the
// comparison is exact. It orders every child map of the tree, decides every lookup by name,
// and is what the DA group-name map uses too.
//
// Ignoring case folds both sides to lower case code unit by code unit (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters) and compares the folded units as unsigned
// numbers, so the order is a strict weak order that never depends on a locale.
//
// Trap: the switch is read at every comparison. It is set once from the registry before the
// tree is built; flipping it while a tree exists would leave that tree's maps in an order the
// new rule does not recognise.
#pragma once

#include <string_view>

// The lower-case form of one UTF-16 code unit, as the case-blind comparison sees it.
char16_t FoldNameCharacter(char16_t character) noexcept;

// Negative, zero or positive as `left` orders before, equal to or after `right`.
int CompareNames(std::u16string_view left, std::u16string_view right) noexcept;
// The same comparison with the mode given instead of read from the process switch.
int CompareNames(std::u16string_view left, std::u16string_view right, bool caseSensitive) noexcept;

inline bool NamesEqual(std::u16string_view left, std::u16string_view right) noexcept {
    return CompareNames(left, right) == 0;
}

// A "less than" for ordered containers keyed by names.
struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view left, std::u16string_view right) const noexcept {
        return CompareNames(left, right) < 0;
    }
};

#include "addrspace/name_filter.h"

#include "addrspace/name_compare.h"
#include "runtime/process_flags.h"

namespace {

inline bool SameCharacter(char16_t a, char16_t b, bool caseSensitive) noexcept {
    return a == b || (!caseSensitive && FoldNameCharacter(a) == FoldNameCharacter(b));
}

inline bool InRange(char16_t c, char16_t low, char16_t high, bool caseSensitive) noexcept {
    if (c >= low && c <= high) return true;
    if (caseSensitive) return false;
    const char16_t folded = FoldNameCharacter(c);
    return folded >= FoldNameCharacter(low) && folded <= FoldNameCharacter(high);
}

// Whether the single-character token at `filter[at]` matches `c`; `length` receives the
// token's length in the filter. '*' is handled by the caller.
bool MatchToken(std::u16string_view filter, std::size_t at, char16_t c, bool caseSensitive,
                std::size_t& length) noexcept {
    const char16_t token = filter[at];
    length = 1;
    if (token == u'?') return true;
    if (token == u'#') return c >= u'0' && c <= u'9';
    if (token == u'[') {
        const std::size_t close = filter.find(u']', at + 1);
        if (close != std::u16string_view::npos) {
            length = close - at + 1;
            std::u16string_view list = filter.substr(at + 1, close - at - 1);
            bool negated = false;
            if (!list.empty() && list.front() == u'!') {
                negated = true;
                list.remove_prefix(1);
            }
            bool found = false;
            for (std::size_t i = 0; i < list.size() && !found; ++i) {
                if (i + 2 < list.size() && list[i + 1] == u'-') {
                    found = InRange(c, list[i], list[i + 2], caseSensitive);
                    i += 2;
                } else {
                    found = SameCharacter(c, list[i], caseSensitive);
                }
            }
            return found != negated;
        }
        // No closing bracket: the '[' stands for itself.
    }
    return SameCharacter(c, token, caseSensitive);
}

}  // namespace

bool MatchNameFilter(std::u16string_view name, std::u16string_view filter, bool caseSensitive) noexcept {
    if (filter.empty()) return true;
    // The classic single-backtrack wildcard walk: on a mismatch, go back to just after the
    // last '*' and let it swallow one more character. Linear in the product of the lengths.
    std::size_t f = 0;
    std::size_t n = 0;
    std::size_t starFilter = std::u16string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (f < filter.size()) {
            if (filter[f] == u'*') {
                starFilter = ++f;
                starName = n;
                continue;
            }
            std::size_t length = 1;
            if (MatchToken(filter, f, name[n], caseSensitive, length)) {
                f += length;
                ++n;
                continue;
            }
        }
        if (starFilter == std::u16string_view::npos) return false;
        f = starFilter;
        n = ++starName;
    }
    while (f < filter.size() && filter[f] == u'*') ++f;
    return f == filter.size();
}

bool MatchNameFilter(std::u16string_view name, std::u16string_view filter) noexcept {
    return MatchNameFilter(name, filter, NamesCaseSensitive());
}

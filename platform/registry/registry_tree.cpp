#include "platform/registry/registry_tree.h"

#include <algorithm>

#include "platform/registry/registry.h"

namespace registry {

char16_t FoldNameCase(char16_t unit) noexcept {
    if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
    // Latin-1: à..þ map to À..Þ, except ÷; ÿ maps to Ÿ which lives in Latin Extended-A.
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);
    if (unit == 0xFF) return 0x178;
    // Latin Extended-A pairs an upper case letter with the lower case one after it; the two
    // runs where the upper case letter is odd are the exception. The dotted and dotless i
    // (U+0130, U+0131) are no pair and stay apart.
    if ((unit >= 0x100 && unit <= 0x12F) || (unit >= 0x132 && unit <= 0x137) || (unit >= 0x14A && unit <= 0x177))
        return static_cast<char16_t>(unit & ~1u);
    if ((unit >= 0x139 && unit <= 0x148) || (unit >= 0x179 && unit <= 0x17E))
        return (unit & 1u) ? unit : static_cast<char16_t>(unit - 1);
    // Greek: α..ω map to Α..Ω, the final sigma to Σ.
    if (unit == 0x3C2) return 0x3A3;
    if (unit >= 0x3B1 && unit <= 0x3C9) return static_cast<char16_t>(unit - 0x20);
    // Cyrillic: а..я map to А..Я, ѐ..џ to Ѐ..Џ.
    if (unit >= 0x430 && unit <= 0x44F) return static_cast<char16_t>(unit - 0x20);
    if (unit >= 0x450 && unit <= 0x45F) return static_cast<char16_t>(unit - 0x50);
    return unit;
}

bool NameLess::operator()(std::u16string_view left, std::u16string_view right) const noexcept {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                        [](char16_t a, char16_t b) { return FoldNameCase(a) < FoldNameCase(b); });
}

bool NamesEqualIgnoringCase(std::u16string_view left, std::u16string_view right) noexcept {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char16_t a, char16_t b) { return FoldNameCase(a) == FoldNameCase(b); });
}

bool IsWellFormedUtf16(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

namespace {

// Control characters would break the file's one-line-per-entry layout or vanish when the
// line is trimmed, so names never carry them.
bool HasControlCharacter(std::u16string_view name) noexcept {
    return std::any_of(name.begin(), name.end(), [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
}

}  // namespace

bool IsValidKeyName(std::u16string_view name) noexcept {
    return !name.empty() && name.size() <= kRegistryMaxKeyNameChars && name.find(u'\\') == std::u16string_view::npos &&
           !HasControlCharacter(name) && IsWellFormedUtf16(name);
}

bool IsValidValueName(std::u16string_view name) noexcept {
    return name.size() <= kRegistryMaxValueNameChars && !HasControlCharacter(name) && IsWellFormedUtf16(name);
}

RegistryNode* RegistryNode::FindSubKey(std::u16string_view name) noexcept {
    const auto found = subKeys.find(name);
    return found == subKeys.end() ? nullptr : found->second.get();
}

const RegistryNode* RegistryNode::FindSubKey(std::u16string_view name) const noexcept {
    const auto found = subKeys.find(name);
    return found == subKeys.end() ? nullptr : found->second.get();
}

RegistryNode& RegistryNode::SubKeyCreatingIfMissing(std::u16string_view name) {
    if (RegistryNode* existing = FindSubKey(name)) return *existing;
    auto inserted = subKeys.emplace(std::u16string(name), std::make_unique<RegistryNode>());
    return *inserted.first->second;
}

RegistryNode* FindPath(RegistryNode& from, const std::vector<std::u16string>& path) noexcept {
    RegistryNode* node = &from;
    for (const std::u16string& name : path) {
        node = node->FindSubKey(name);
        if (node == nullptr) return nullptr;
    }
    return node;
}

const RegistryNode* FindPath(const RegistryNode& from, const std::vector<std::u16string>& path) noexcept {
    const RegistryNode* node = &from;
    for (const std::u16string& name : path) {
        node = node->FindSubKey(name);
        if (node == nullptr) return nullptr;
    }
    return node;
}

bool SameContent(const RegistryNode& left, const RegistryNode& right) noexcept {
    if (left.values.size() != right.values.size() || left.subKeys.size() != right.subKeys.size()) return false;
    // Both maps use the same order, so equal contents line up element by element; the names
    // are compared exactly because the case a name was created with is part of the content.
    if (!std::equal(left.values.begin(), left.values.end(), right.values.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        return false;
    return std::equal(left.subKeys.begin(), left.subKeys.end(), right.subKeys.begin(), [](const auto& a, const auto& b) {
        return a.first == b.first && SameContent(*a.second, *b.second);
    });
}

bool SameContent(const RegistryTree& left, const RegistryTree& right) noexcept {
    return SameContent(left.classesRoot, right.classesRoot) && SameContent(left.localMachine, right.localMachine);
}

}  // namespace registry

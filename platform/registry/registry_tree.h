// The registry's contents in memory: two roots, each a tree of keys holding typed values.
// This is what the file is parsed into and written from; the Win32 functions in registry.h
// work on it. Names are looked up case-insensitively but keep the case they were created with.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/wintypes.h"

namespace registry {

enum class Root { ClassesRoot, LocalMachine };

// Folds one UTF-16 code unit to upper case for name comparison: ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic. Anything else compares as it is.
char16_t FoldNameCase(char16_t unit) noexcept;

// Orders names case-insensitively. Transparent, so maps keyed by the name as created can be
// searched with a name in any case.
struct NameLess {
    using is_transparent = void;
    bool operator()(std::u16string_view left, std::u16string_view right) const noexcept;
};

bool NamesEqualIgnoringCase(std::u16string_view left, std::u16string_view right) noexcept;

// True when the text is well-formed UTF-16: every surrogate is part of a pair.
bool IsWellFormedUtf16(std::u16string_view text) noexcept;

// The names the file can carry on one line of its own: well-formed, no control characters,
// within the platform's lengths, and (for keys) not empty and without a backslash.
bool IsValidKeyName(std::u16string_view name) noexcept;
bool IsValidValueName(std::u16string_view name) noexcept;

struct RegistryValue {
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryNode {
    std::map<std::u16string, RegistryValue, NameLess> values;
    // Held by pointer because a node contains its own kind; never null.
    std::map<std::u16string, std::unique_ptr<RegistryNode>, NameLess> subKeys;

    RegistryNode* FindSubKey(std::u16string_view name) noexcept;
    const RegistryNode* FindSubKey(std::u16string_view name) const noexcept;
    RegistryNode& SubKeyCreatingIfMissing(std::u16string_view name);
};

struct RegistryTree {
    RegistryNode classesRoot;
    RegistryNode localMachine;

    RegistryNode& RootNode(Root root) noexcept { return root == Root::ClassesRoot ? classesRoot : localMachine; }
    const RegistryNode& RootNode(Root root) const noexcept {
        return root == Root::ClassesRoot ? classesRoot : localMachine;
    }
};

// Follows a path of key names from a node; null when a level is missing.
RegistryNode* FindPath(RegistryNode& from, const std::vector<std::u16string>& path) noexcept;
const RegistryNode* FindPath(const RegistryNode& from, const std::vector<std::u16string>& path) noexcept;

// Same keys, values and types, with names in the same case.
bool SameContent(const RegistryNode& left, const RegistryNode& right) noexcept;
bool SameContent(const RegistryTree& left, const RegistryTree& right) noexcept;

}  // namespace registry

// The operator's choice of the configuration file, as the configuration-file chooser and the
// command-line client both make it: the registry value `FileName` that the server reads at its
// next start, and the list of names chosen before, `RecentFileNames`, both in the sub-key
// "Configuration" of the settings key. Both programs go through this one implementation, so a
// name chosen on a headless machine and one chosen in the dialog leave the same registry.
//
// `RecentFileNames` holds each name followed by U+0001, oldest first, newest last. Only the
// text up to the last U+0001 holds names; what follows it is no name and is dropped on reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/winerror.h"

inline constexpr char16_t kRecentFileNameSeparator = u'\u0001';
inline constexpr std::size_t kMaxRecentFileNames = 9;
// Both values are read with room for 260 characters, the terminating zero included.
inline constexpr std::size_t kMaxChosenFileNameChars = 259;
inline constexpr std::size_t kMaxRecentFileNamesChars = 259;

inline constexpr const char16_t* kFileNameValue = u"FileName";
inline constexpr const char16_t* kRecentFileNamesValue = u"RecentFileNames";

// Reads a text value of "Configuration": each key level opened for reading, room for 260
// characters. A missing key or value, a type other than REG_SZ or REG_EXPAND_SZ, a longer text
// or a malformed one (odd byte count, no terminating zero) is a failure and leaves `value`.
HRESULT ReadConfigurationValue(const char16_t* name, std::u16string& value);

// Writes a REG_SZ value of "Configuration", terminating zero included, creating (or opening)
// "SOFTWARE", the vendor key, the application key and "Configuration" on the way. Every
// failure is E_FAIL; RegistryLastProblem() then tells why, when the registry file is the cause.
HRESULT WriteConfigurationValue(const char16_t* name, std::u16string_view value);

// The names of a list text: each text before a U+0001 is one name (an empty one too); text
// after the last U+0001 is none.
std::vector<std::u16string> SplitRecentFileNames(std::u16string_view listText);

// The list text after choosing `chosen`, or nothing when the list stays as it is because the
// name is listed already (compared exactly, letter case included). Otherwise the oldest names
// go until the new one fits as the newest: at most kMaxRecentFileNames names and at most
// kMaxRecentFileNamesChars characters, since a longer list could not be read back and the next
// start would see no list at all. A name too long to be listed even alone leaves the list as
// it is too.
std::optional<std::u16string> RecentFileNamesAfterChoosing(std::u16string_view listText, std::u16string_view chosen);

// Why a name cannot be stored as `FileName`, in words for the operator, or empty when it can:
// the server reads no name over kMaxChosenFileNameChars characters (it would silently fall back
// to its default file), a U+0001 would split it into two recent names, and a zero character
// would cut it short.
std::string UnstorableFileNameReason(std::u16string_view name);

class ConfigurationChoice {
public:
    // The registry as the chooser finds it when it starts. An unreadable `FileName` is the empty
    // name; an unreadable (or over-long) `RecentFileNames` is the empty list.
    static ConfigurationChoice Read();

    ConfigurationChoice() = default;
    ConfigurationChoice(std::optional<std::u16string> fileName, std::u16string_view recentListText);

    // Empty when the value could not be read; FileNameWasRead() tells the two empties apart.
    const std::u16string& FileName() const noexcept { return fileName_; }
    bool FileNameWasRead() const noexcept { return fileNameWasRead_; }
    // Oldest first, as stored.
    const std::vector<std::u16string>& RecentNames() const noexcept { return recentNames_; }

    // Stores the operator's choice: `FileName` first; only when that succeeds, the list with the
    // chosen name added. A failed write of the list is not reported: the choice itself stands.
    // E_INVALIDARG, writing nothing, for a name that UnstorableFileNameReason refuses; E_FAIL
    // when `FileName` could not be written.
    HRESULT Store(std::u16string_view chosen) const;

private:
    std::u16string fileName_;
    bool fileNameWasRead_ = false;
    // Up to and including the last separator: whatever followed it is gone, so that a name
    // appended later does not merge with it.
    std::u16string recentListText_;
    std::vector<std::u16string> recentNames_;
};

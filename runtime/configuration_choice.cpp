/*
 * Reads and writes the two values below "Configuration" and works out the new recent list as plain
 * text before any of it is written. Reading goes through ServerSettings; writing opens its own
 * chain of key handles. Read takes one snapshot of both values, and Store builds the new list from
 * that snapshot, not from what the registry holds by then. Store changes no member, so a second
 * Store on the same object starts from the same old list.
 */
#include "runtime/configuration_choice.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "runtime/identity.h"
#include "runtime/server_settings.h"
#include "platform/registry/registry.h"

namespace {

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The characters of the list text that the stored value holds, separators included.
std::size_t ListedLength(std::u16string_view listText) {
    // For "A", U+0001, "B" the last separator is at 1 and the result is 2, so "B" is left out.
    const std::size_t last = listText.rfind(kRecentFileNameSeparator);
    return last == std::u16string_view::npos ? 0 : last + 1;
}

}  // namespace

HRESULT ReadConfigurationValue(const char16_t* name, std::u16string& value) {
    // The server reads `FileName` through the same routine, so what the chooser can read back
    // is exactly what the server will see.
    return ServerSettings::ReadConfigurationText(name, value, kMaxRecentFileNamesChars);
}

HRESULT WriteConfigurationValue(const char16_t* name, std::u16string_view value) {
    // Checked before any key is created; RegSetValueEx would take a null name as the key's unnamed
    // value.
    if (name == nullptr) return E_FAIL;
    const std::u16string vendor(identity::kVendorName);
    const std::u16string application(identity::kApplicationName);
    const char16_t* levels[] = {u"SOFTWARE", vendor.c_str(), application.c_str(), u"Configuration"};
    // Each level is created or opened below the one before; the handles close in reverse order
    // when the chain goes.
    std::vector<KeyHandle> chain;
    HKEY parent = HKEY_LOCAL_MACHINE;
    for (const char16_t* level : levels) {
        HKEY opened = nullptr;
        if (RegCreateKeyEx(parent, level, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &opened,
                           nullptr) != static_cast<LONG>(ERROR_SUCCESS)) {
            while (!chain.empty()) chain.pop_back();
            // Levels created before the failure stay in the registry; only their handles are
            // closed.
            return E_FAIL;
        }
        chain.emplace_back(opened);
        // The handle stays open in the chain, so it can serve as the parent of the next level.
        parent = opened;
    }
    // Little-endian UTF-16 with the terminating zero, as REG_SZ is stored.
    std::vector<BYTE> bytes;
    // Two bytes for each UTF-16 unit and two for the terminator: "ab" takes 6.
    bytes.reserve((value.size() + 1) * 2);
    for (const char16_t unit : value) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    // After the loop `parent` is the deepest level, "Configuration". The size is in bytes, not
    // characters.
    const LONG result = RegSetValueEx(parent, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    while (!chain.empty()) chain.pop_back();
    return result == static_cast<LONG>(ERROR_SUCCESS) ? S_OK : E_FAIL;
}

std::vector<std::u16string> SplitRecentFileNames(std::u16string_view listText) {
    std::vector<std::u16string> names;
    std::size_t position = 0;
    for (;;) {
        const std::size_t separator = listText.find(kRecentFileNameSeparator, position);
        if (separator == std::u16string_view::npos) break;
        names.emplace_back(listText.substr(position, separator - position));
        position = separator + 1;
    }
    return names;
}

std::optional<std::u16string> RecentFileNamesAfterChoosing(std::u16string_view listText, std::u16string_view chosen) {
    // Unterminated text goes first, so that the length test below counts only what will be kept.
    std::u16string_view kept = listText.substr(0, ListedLength(listText));
    std::vector<std::u16string> names = SplitRecentFileNames(kept);
    for (const std::u16string& name : names)
        if (name == chosen) return std::nullopt;
    // The separator counts too: a name of 258 characters just fits the list, while one of 259 can
    // be stored as `FileName` but never listed.
    const std::size_t entryChars = chosen.size() + 1;
    if (entryChars > kMaxRecentFileNamesChars) return std::nullopt;
    // Oldest first out: one name at a time from the front, with its separator.
    std::size_t count = names.size();
    // With 9 names listed, one goes and the new name is the ninth. With 250 characters kept and a
    // new name of 20, 250 + 21 is over 259, so names go until at most 238 characters remain. An
    // entry that passed the check above fits an empty list, so the loop ends there at the latest.
    while (!kept.empty() && (count >= kMaxRecentFileNames || kept.size() + entryChars > kMaxRecentFileNamesChars)) {
        // `kept` is empty or ends with a separator, so the search finds one; npos + 1 would be 0
        // and remove nothing.
        kept.remove_prefix(kept.find(kRecentFileNameSeparator) + 1);
        --count;
    }
    std::u16string list(kept);
    list += chosen;
    list += kRecentFileNameSeparator;
    return list;
}

std::string UnstorableFileNameReason(std::u16string_view name) {
    if (name.size() > kMaxChosenFileNameChars)
        return "the name has " + std::to_string(name.size()) + " characters; the server reads at most " +
               std::to_string(kMaxChosenFileNameChars);
    if (name.find(kRecentFileNameSeparator) != std::u16string_view::npos)
        return "the name contains the character U+0001, which separates the recent names";
    if (name.find(u'\0') != std::u16string_view::npos) return "the name contains a zero character";
    return {};
}

// `recentNames_` is split from the member `recentListText_`, which must therefore stay declared
// before it in the class.
ConfigurationChoice::ConfigurationChoice(std::optional<std::u16string> fileName, std::u16string_view recentListText)
    : fileName_(fileName.value_or(std::u16string())),
      fileNameWasRead_(fileName.has_value()),
      recentListText_(recentListText.substr(0, ListedLength(recentListText))),
      recentNames_(SplitRecentFileNames(recentListText_)) {}

ConfigurationChoice ConfigurationChoice::Read() {
    std::optional<std::u16string> fileName;
    if (std::u16string text; SUCCEEDED(ReadConfigurationValue(kFileNameValue, text))) fileName = std::move(text);
    std::u16string listText;
    if (FAILED(ReadConfigurationValue(kRecentFileNamesValue, listText))) listText.clear();
    return ConfigurationChoice(std::move(fileName), listText);
}

HRESULT ConfigurationChoice::Store(std::u16string_view chosen) const {
    if (!UnstorableFileNameReason(chosen).empty()) return E_INVALIDARG;
    if (FAILED(WriteConfigurationValue(kFileNameValue, chosen))) return E_FAIL;
    // No list comes back for a name already listed or too long to list; the stored list is then
    // not rewritten.
    if (const std::optional<std::u16string> list = RecentFileNamesAfterChoosing(recentListText_, chosen))
        WriteConfigurationValue(kRecentFileNamesValue, *list);
    return S_OK;
}

// One table of configuration-file choices, shared by the tests of the choice rules, of the
// chooser dialog and of `quorvel35 config set`: each case says what the registry holds, what the
// operator is shown and chooses, and what the registry must hold afterwards. The three programs
// must agree on every row.
#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/win32/text.h"
#include "tests/support/settings_registry.h"

namespace choice_cases {

// A registry value exactly as stored.
struct Stored {
    DWORD type = REG_SZ;
    std::vector<BYTE> bytes;
    bool operator==(const Stored&) const = default;
};

inline void PrintTo(const Stored& stored, std::ostream* out) {
    *out << "type " << stored.type << ", " << stored.bytes.size() << " bytes";
    if (stored.bytes.size() % 2 == 0) {
        std::u16string text;
        for (std::size_t i = 0; i < stored.bytes.size(); i += 2)
            text += static_cast<char16_t>(stored.bytes[i] | (stored.bytes[i + 1] << 8));
        std::string shown;
        for (const char c : Utf16ToUtf8(text)) shown += c == '\x01' ? std::string("|") : c == '\0' ? std::string("\\0") : std::string(1, c);
        *out << ": \"" << shown << "\"";
    }
}

inline std::vector<BYTE> Utf16Bytes(std::u16string_view text, bool terminated = true) {
    std::vector<BYTE> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A string value as the platform stores REG_SZ (or REG_EXPAND_SZ): with its terminating zero.
inline Stored Sz(std::u16string_view text, DWORD type = REG_SZ) { return Stored{type, Utf16Bytes(text)}; }

// A list text: every name followed by U+0001.
inline std::u16string List(const std::vector<std::u16string>& names) {
    std::u16string text;
    for (const std::u16string& name : names) (text += name) += u'\u0001';
    return text;
}

// "/plant/<prefix><n>.txt" for n = first..last.
inline std::vector<std::u16string> Numbered(std::u16string_view prefix, int first, int last) {
    std::vector<std::u16string> names;
    for (int n = first; n <= last; ++n)
        names.push_back(u"/plant/" + std::u16string(prefix) + Utf8ToUtf16(std::to_string(n)) + u".txt");
    return names;
}

inline std::vector<std::u16string> Join(std::vector<std::u16string> names, std::initializer_list<std::u16string> more) {
    names.insert(names.end(), more);
    return names;
}

struct ChoiceCase {
    const char* name;
    // What the registry holds when the tool starts; none: the value is absent (both absent: no
    // key at all).
    std::optional<Stored> fileName;
    std::optional<Stored> recentFileNames;
    // What the tool reads from that: the name in the field (nothing when FileName is unreadable,
    // which the dialog shows as the empty field) and the listed names, oldest first.
    std::optional<std::u16string> shownName;
    std::vector<std::u16string> listedNames;
    // The operator's choice: typed into the field, or picked from the list.
    std::u16string chosen;
    bool pickedFromList;
    // RecentFileNames afterwards; FileName afterwards is always the chosen name as REG_SZ.
    std::optional<Stored> recentAfterwards;
};

inline void PrintTo(const ChoiceCase& choice, std::ostream* out) { *out << choice.name; }

inline std::vector<ChoiceCase> Cases() {
    const std::u16string longName = u"/" + std::u16string(258, u'a');          // 259 characters
    const std::u16string fullList = u"/" + std::u16string(257, u'b');         // with its separator: 259
    const std::u16string overFullList = u"/" + std::u16string(258, u'c');     // with its separator: 260
    std::vector<std::u16string> thirtyCharNames;                                // 8 x 31 = 248 characters
    for (int n = 0; n < 8; ++n) thirtyCharNames.push_back(u"/plant/long-configuration-" + Utf8ToUtf16(std::to_string(n)) + u".tx");
    const std::u16string thirtyCharNew = u"/plant/long-configuration-8.tx";
    const std::vector<std::u16string> pbc = {u"/p/c.txt", u"/p/a.txt", u"/p/b.txt"};
    return {
        {"NoKeyAtAll", std::nullopt, std::nullopt, std::nullopt, {}, u"/srv/plant/plant.txt", false,
         Sz(List({u"/srv/plant/plant.txt"}))},
        {"ListedNameLeavesTheListInItsOrder", Sz(u"/p/b.txt"), Sz(List(pbc)), u"/p/b.txt", pbc, u"/p/a.txt", true,
         Sz(List(pbc))},
        {"CurrentNameChosenAgain", Sz(u"/p/b.txt"), Sz(List(pbc)), u"/p/b.txt", pbc, u"/p/b.txt", false, Sz(List(pbc))},
        {"NineNamesAndANewOneDropsTheOldest", Sz(u"/plant/n9.txt"), Sz(List(Numbered(u"n", 1, 9))), u"/plant/n9.txt",
         Numbered(u"n", 1, 9), u"/plant/new.txt", false, Sz(List(Join(Numbered(u"n", 2, 9), {u"/plant/new.txt"})))},
        {"LetterCaseMakesANewName", Sz(u"/p/Plant.txt"), Sz(List({u"/p/Plant.txt"})), u"/p/Plant.txt", {u"/p/Plant.txt"},
         u"/p/plant.txt", false, Sz(List({u"/p/Plant.txt", u"/p/plant.txt"}))},
        {"OverLongListCountsAsEmpty", Sz(u"/p/a.txt"), Sz(List({overFullList})), u"/p/a.txt", {}, u"/p/x.txt", false,
         Sz(List({u"/p/x.txt"}))},
        {"FullListIsReadAndMakesRoom", Sz(u"/p/a.txt"), Sz(List({fullList})), u"/p/a.txt", {fullList}, u"/p/x.txt",
         false, Sz(List({u"/p/x.txt"}))},
        {"ListWithoutTerminatingZeroCountsAsEmpty", std::nullopt, Stored{REG_SZ, Utf16Bytes(List({u"/p/a.txt"}), false)},
         std::nullopt, {}, u"/p/x.txt", false, Sz(List({u"/p/x.txt"}))},
        {"ListOfOddLengthCountsAsEmpty", std::nullopt, Stored{REG_SZ, {'a', 1, 0}}, std::nullopt, {}, u"/p/x.txt", false,
         Sz(List({u"/p/x.txt"}))},
        {"ListOfAnotherTypeCountsAsEmpty", std::nullopt, Sz(List({u"/p/a.txt"}), REG_MULTI_SZ), std::nullopt, {},
         u"/p/x.txt", false, Sz(List({u"/p/x.txt"}))},
        {"TextAfterTheLastSeparatorIsNoName", std::nullopt, Sz(List({u"/p/a.txt"}) + u"/p/cut"), std::nullopt,
         {u"/p/a.txt"}, u"/p/b.txt", false, Sz(List({u"/p/a.txt", u"/p/b.txt"}))},
        {"EmptyNameIsAChoiceToo", Sz(u"/p/a.txt"), Sz(List({u"/p/a.txt"})), u"/p/a.txt", {u"/p/a.txt"}, u"", false,
         Sz(List({u"/p/a.txt", u""}))},
        {"EmptyNamesAreListedToo", Sz(u""), Sz(List({u"", u"/p/a.txt"})), u"", {u"", u"/p/a.txt"}, u"", true,
         Sz(List({u"", u"/p/a.txt"}))},
        {"ExpandableFileNameIsReadAsStored", Sz(u"/p/%PLANT%.txt", REG_EXPAND_SZ), std::nullopt, u"/p/%PLANT%.txt", {},
         u"/p/%PLANT%.txt", false, Sz(List({u"/p/%PLANT%.txt"}))},
        {"FileNameOfAnotherTypeIsUnreadable", Stored{REG_DWORD, {1, 0, 0, 0}}, std::nullopt, std::nullopt, {},
         u"/p/a.txt", false, Sz(List({u"/p/a.txt"}))},
        {"LongNamesDropTheOldestToStayReadable", std::nullopt, Sz(List(thirtyCharNames)), std::nullopt,
         thirtyCharNames, thirtyCharNew, false,
         Sz(List(Join(std::vector<std::u16string>(thirtyCharNames.begin() + 1, thirtyCharNames.end()), {thirtyCharNew})))},
        {"MoreThanNineNamesKeepTheNewestNine", std::nullopt, Sz(List(Numbered(u"", 1, 11))), std::nullopt,
         Numbered(u"", 1, 11), u"/p/new.txt", false, Sz(List(Join(Numbered(u"", 4, 11), {u"/p/new.txt"})))},
        {"NameTooLongToBeListedIsStoredAlone", std::nullopt, Sz(List({u"/p/a.txt"})), std::nullopt, {u"/p/a.txt"},
         longName, false, Sz(List({u"/p/a.txt"}))},
    };
}

inline std::string CaseName(const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; }

// The registry as the case finds it.
inline void Arrange(const ChoiceCase& choice) {
    if (choice.fileName) SetSettingRaw(u"FileName", choice.fileName->type, choice.fileName->bytes, true);
    if (choice.recentFileNames)
        SetSettingRaw(u"RecentFileNames", choice.recentFileNames->type, choice.recentFileNames->bytes, true);
}

// A value of the "Configuration" sub-key exactly as stored; none when it is absent.
inline std::optional<Stored> ReadStored(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA and Quorvel35 AE\\Configuration", 0, KEY_READ,
                     &key) != 0)
        return std::nullopt;
    Stored stored;
    DWORD size = 0;
    std::optional<Stored> result;
    if (RegQueryValueEx(key, name, nullptr, &stored.type, nullptr, &size) == 0) {
        stored.bytes.resize(size);
        if (RegQueryValueEx(key, name, nullptr, &stored.type, stored.bytes.data(), &size) == 0) result = stored;
    }
    RegCloseKey(key);
    return result;
}

// The registry after the choice.
inline void ExpectStored(const ChoiceCase& choice) {
    EXPECT_EQ(ReadStored(u"FileName"), Sz(choice.chosen));
    EXPECT_EQ(ReadStored(u"RecentFileNames"), choice.recentAfterwards);
}

}  // namespace choice_cases

/*
 * Checks reading, splitting and storing the choice of configuration file against registry values.
 * The parameterised cases arrange the values, take one reading, store a name through that same
 * reading and then compare both the stored values and what the server settings return. Refused
 * names and an unreadable registry file must make the store fail and leave what was there. A
 * ScratchRegistry lives around each test that reads or stores settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "runtime/configuration_choice.h"
#include "runtime/server_settings.h"
#include "tests/support/configuration_choice_cases.h"
#include "tests/support/settings_registry.h"

namespace {

using choice_cases::ChoiceCase;
using choice_cases::List;

class ConfigurationChoiceCase : public ::testing::TestWithParam<ChoiceCase> {
protected:
    ScratchRegistry scratch_;
};

TEST_P(ConfigurationChoiceCase, ReadsWhatTheToolShowsAndStoresWhatTheServerReads) {
    const ChoiceCase& choice = GetParam();
    choice_cases::Arrange(choice);
    const ConfigurationChoice read = ConfigurationChoice::Read();
    // FileName() is empty both for a missing name and for an empty one; this flag tells the two
    // apart.
    EXPECT_EQ(read.FileNameWasRead(), choice.shownName.has_value());
    EXPECT_EQ(read.FileName(), choice.shownName.value_or(u""));
    EXPECT_EQ(read.RecentNames(), choice.listedNames);

    // Asserted, since the checks below mean nothing if the store failed.
    ASSERT_EQ(read.Store(choice.chosen), S_OK);
    choice_cases::ExpectStored(choice);
    EXPECT_EQ(ServerSettings::ConfigurationFileName(), choice.chosen);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationChoiceCase, ::testing::ValuesIn(choice_cases::Cases()),
                         choice_cases::CaseName);

struct SplitCase {
    std::u16string text;
    std::vector<std::u16string> names;
};

void PrintTo(const SplitCase& split, std::ostream* out) {
    *out << '"';
    // The separator U+0001 would be invisible in test output, so it is shown as a bar; the plain
    // narrowing suits the ASCII texts used here.
    for (const char16_t unit : split.text) *out << (unit == u'\u0001' ? '|' : static_cast<char>(unit));
    *out << '"';
}

class RecentListText : public ::testing::TestWithParam<SplitCase> {};

TEST_P(RecentListText, SplitsAtEverySeparatorAndDropsTheRest) {
    EXPECT_EQ(SplitRecentFileNames(GetParam().text), GetParam().names);
}

// A name counts only once a separator ends it: a, separator, separator, b, separator, c gives "a",
// "" and "b", and the unterminated c is dropped. Names differing only in case both stay.
INSTANTIATE_TEST_SUITE_P(Cases, RecentListText,
                         ::testing::Values(SplitCase{u"", {}}, SplitCase{u"no separator", {}},
                                           SplitCase{u"\u0001", {u""}}, SplitCase{u"a\u0001\u0001b\u0001c", {u"a", u"", u"b"}},
                                           SplitCase{u"/x/A.txt\u0001/x/a.txt\u0001", {u"/x/A.txt", u"/x/a.txt"}}));

struct RefusedName {
    const char* what;
    std::u16string name;
};

void PrintTo(const RefusedName& refused, std::ostream* out) { *out << refused.what; }

class UnstorableName : public ::testing::TestWithParam<RefusedName> {
protected:
    ScratchRegistry scratch_;
};

TEST_P(UnstorableName, IsRefusedWithAReasonAndWritesNothing) {
    // Both values are filled first, so that a partial write by the refused store would show up
    // below.
    SetSettingString(u"FileName", u"/p/a.txt", true);
    SetSettingString(u"RecentFileNames", List({u"/p/a.txt"}), true);
    EXPECT_FALSE(UnstorableFileNameReason(GetParam().name).empty());
    EXPECT_EQ(ConfigurationChoice::Read().Store(GetParam().name), E_INVALIDARG);
    EXPECT_EQ(choice_cases::ReadStored(u"FileName"), choice_cases::Sz(u"/p/a.txt"));
    EXPECT_EQ(choice_cases::ReadStored(u"RecentFileNames"), choice_cases::Sz(List({u"/p/a.txt"})));
}

// The slash plus 259 letters makes 260 units, one more than the longest accepted name. The zero
// case passes its length of 10, because construction from the bare literal would stop at the zero
// and leave "/p/a".
INSTANTIATE_TEST_SUITE_P(Cases, UnstorableName,
                         ::testing::Values(RefusedName{"OverTheServersLimit", u"/" + std::u16string(259, u'a')},
                                           RefusedName{"WithTheListSeparator", u"/p/a\u0001b.txt"},
                                           RefusedName{"WithAZero", std::u16string(u"/p/a\0b.txt", 10)}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(ConfigurationChoiceName, OfTheServersLongestIsStorable) {
    EXPECT_EQ(UnstorableFileNameReason(u"/" + std::u16string(258, u'a')), "");
}

TEST(ConfigurationChoiceStore, FailsWithoutTouchingAnUnreadableRegistryFile) {
    ScratchRegistry scratch;
    {
        std::ofstream file(scratch.RegistryFile(), std::ios::binary);
        file << "Windows Registry Editor Version 5.00\r\n\r\nthis line is no key\r\n";
    }
    // The inner scope has closed the stream by now, so the size covers all the written text.
    const auto before = std::filesystem::file_size(scratch.RegistryFile());
    const ConfigurationChoice read = ConfigurationChoice::Read();
    EXPECT_TRUE(read.RecentNames().empty());
    EXPECT_EQ(read.Store(u"/p/a.txt"), E_FAIL);
    EXPECT_EQ(std::filesystem::file_size(scratch.RegistryFile()), before);
}

}  // namespace

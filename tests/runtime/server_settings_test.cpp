/*
 * Checks how ServerSettings turns stored registry values into settings, and what it falls back to
 * when a value is absent or has the wrong type or size. Most tests store values first, then call
 * LoadSettings on a fresh object and compare its getters, so the storing has to come before the
 * load. The configuration file name and single numbers are read through static calls that need no
 * load. Switches such as NamesCaseSensitive are read through free functions and outlast the object
 * that loaded them. The directory helper is tested at the end without the registry.
 */
#include <gtest/gtest.h>

#include "runtime/process_flags.h"
#include "runtime/server_settings.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/module.h"
#include "tests/support/settings_registry.h"

namespace {

using Getter = DWORD (ServerSettings::*)() const noexcept;

// Ties a registry value name to the getter that reports it; the member pointer lets one loop check
// them all.
struct NumberSetting {
    const char16_t* name;
    Getter getter;
    DWORD defaultValue;
};

// A setting added here is covered by both the default test and the own-name test.
const NumberSetting kNumberSettings[] = {
    {u"AlwaysForceUpdate", &ServerSettings::AlwaysForceUpdate, 0},
    {u"AlwaysUpdateTimestamp", &ServerSettings::AlwaysUpdateTimestamp, 1},
    {u"ShowPropertyNodes", &ServerSettings::ShowPropertyNodes, 0},
    {u"DormantTime", &ServerSettings::DormantTime, 600000},
    {u"DormantCollectionRate", &ServerSettings::DormantCollectionRate, 10000},
    {u"ScannerStopDelay", &ServerSettings::ScannerStopDelay, 15000},
    {u"MaxTags", &ServerSettings::MaxTags, 2147483647},
    {u"ScanRate", &ServerSettings::ScanRate, 50},
    {u"BackgroundMinIdle", &ServerSettings::BackgroundMinIdle, 200},
    {u"BackgroundPoll", &ServerSettings::BackgroundPoll, 0},
    {u"BackgroundPollRate", &ServerSettings::BackgroundPollRate, 500},
    {u"BackgroundPollDelay", &ServerSettings::BackgroundPollDelay, 1000},
    {u"ConversionStrictness", &ServerSettings::ConversionStrictness, 5},
    {u"ComponentNumThreads", &ServerSettings::ComponentNumThreads, 2},
    {u"DAComponentNumThreads", &ServerSettings::DAComponentNumThreads, 2},
    {u"AEComponentNumThreads", &ServerSettings::AEComponentNumThreads, 2},
    {u"ChannelMaxTags", &ServerSettings::ChannelMaxTags, 1000},
    {u"SubscriptionUpdateMethod", &ServerSettings::SubscriptionUpdateMethod, 0},
    {u"WriteAutoUpdateCache", &ServerSettings::WriteAutoUpdateCache, 1},
    {u"TrackingWrites", &ServerSettings::TrackingWrites, 0},
    {u"CreateCounters", &ServerSettings::CreateCounters, 0},
    {u"ShowCounters", &ServerSettings::ShowCounters, 0},
    {u"InitialUpdateDelay", &ServerSettings::InitialUpdateDelay, 0},
};

class Settings : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so this member lives exactly as long as one test
    // body needs it.
    ScratchRegistry scratch_;
};

TEST_F(Settings, WithoutAnyKeyEverySettingHasItsDefault) {
    // Switched on beforehand, so that the check for false below proves that loading turned it off.
    SetNamesCaseSensitive(true);
    ServerSettings settings;
    EXPECT_EQ(settings.LoadSettings(), S_OK);
    for (const NumberSetting& setting : kNumberSettings)
        EXPECT_EQ((settings.*setting.getter)(), setting.defaultValue) << std::string(setting.name, setting.name + std::char_traits<char16_t>::length(setting.name));
    EXPECT_EQ(settings.DefaultAlarmMessageFormat(), u"%s %s");
    EXPECT_FALSE(NamesCaseSensitive());
    // The expected name is the module's directory, with its final slash, plus the file name.
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, leaving the file name alone.
    const std::u16string module = GetModuleFileName();
    EXPECT_EQ(ServerSettings::ConfigurationFileName(), module.substr(0, module.rfind(u'/') + 1) + u"Quorvel35.mdb");
}

TEST_F(Settings, EveryNumberIsReadUnderItsOwnName) {
    // Each setting gets a different number, counted up in table order (ScanRate, the eighth, gets
    // 7007), so a getter that reads another setting's value fails. The second loop must restart at
    // 7000 and keep the same order.
    DWORD value = 7000;
    for (const NumberSetting& setting : kNumberSettings) SetSettingDword(setting.name, value++);
    ServerSettings settings;
    settings.LoadSettings();
    value = 7000;
    for (const NumberSetting& setting : kNumberSettings) EXPECT_EQ((settings.*setting.getter)(), value++);
}

// One raw registry value and the ScanRate it must lead to; 50 is the default, meaning the stored
// value was ignored.
struct StoredValue {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    DWORD expected;
};

class ScanRateStoredAs : public Settings, public ::testing::WithParamInterface<StoredValue> {};

// Both the type and the size of four bytes must match: 100 stored in two or eight bytes gives the
// default, and so does the right size under the binary type.
TEST_P(ScanRateStoredAs, IsTakenOnlyAsAFullDword) {
    SetSettingRaw(u"ScanRate", GetParam().type, GetParam().bytes);
    ServerSettings settings;
    settings.LoadSettings();
    EXPECT_EQ(settings.ScanRate(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanRateStoredAs,
                         ::testing::Values(StoredValue{"dword", 4, {100, 0, 0, 0}, 100},
                                           StoredValue{"string", 1, {'1', 0, '0', 0, '0', 0, 0, 0}, 50},
                                           StoredValue{"short dword", 4, {100, 0}, 50},
                                           StoredValue{"long dword", 4, {100, 0, 0, 0, 0, 0, 0, 0}, 50},
                                           StoredValue{"binary", 3, {100, 0, 0, 0}, 50}),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in parameter
                             // names, so "short dword" becomes "short_dword".
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

// Low byte first, so u"%s" gives 25 00 73 00. The terminating zero is optional because one case
// needs text stored without it.
std::vector<BYTE> Utf16Bytes(const std::u16string& text, bool terminated) {
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Here `what` goes to gtest unchanged, so it must not contain spaces.
struct TextCase {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    std::u16string expected;
};

class AlarmFormatStoredAs : public Settings, public ::testing::WithParamInterface<TextCase> {};

// Zero bytes count as an empty text, while an odd length, a missing terminator or another type
// gives the default "%s %s". The limit is 1023 characters plus the terminator, 2048 bytes; one
// character more gives the default.
TEST_P(AlarmFormatStoredAs, FollowsTheTextRules) {
    SetSettingRaw(u"DefaultAlarmMessageFormat", GetParam().type, GetParam().bytes);
    ServerSettings settings;
    settings.LoadSettings();
    EXPECT_EQ(settings.DefaultAlarmMessageFormat(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmFormatStoredAs,
    ::testing::Values(TextCase{"plain", 1, Utf16Bytes(u"%s!", true), u"%s!"},
                      TextCase{"expandable_kept_as_stored", 2, Utf16Bytes(u"%PATH% %s", true), u"%PATH% %s"},
                      TextCase{"empty", 1, {}, u""},
                      TextCase{"odd_length", 1, {'a', 0, 0}, u"%s %s"},
                      TextCase{"not_terminated", 1, Utf16Bytes(u"abc", false), u"%s %s"},
                      TextCase{"number", 4, {1, 0, 0, 0}, u"%s %s"},
                      TextCase{"longest", 1, Utf16Bytes(std::u16string(1023, u'x'), true), std::u16string(1023, u'x')},
                      TextCase{"too_long", 1, Utf16Bytes(std::u16string(1024, u'x'), true), u"%s %s"}),
    [](const auto& info) { return std::string(info.param.what); });

// "/plant/" has 7 characters, so 252 more make 259, the longest name accepted; at 260 the name
// made from the module's directory is used instead.
TEST_F(Settings, ConfigurationFileNameIsUsedUpTo259CharactersAndEvenWhenEmpty) {
    const std::u16string module = GetModuleFileName();
    const std::u16string madeUp = module.substr(0, module.rfind(u'/') + 1) + u"Quorvel35.mdb";
    const std::u16string longest = u"/plant/" + std::u16string(252, u'c');
    ASSERT_EQ(longest.size(), 259u);
    SetSettingString(u"FileName", longest, true);
    EXPECT_EQ(ServerSettings::ConfigurationFileName(), longest);
    SetSettingString(u"FileName", longest + u"c", true);
    EXPECT_EQ(ServerSettings::ConfigurationFileName(), madeUp);
    // A stored empty name is not the same as an absent one: it is returned as it is, without the
    // fallback.
    SetSettingString(u"FileName", u"", true);
    EXPECT_EQ(ServerSettings::ConfigurationFileName(), u"");

    SetSettingString(u"FileName", u"C:\\plant\\line.mdb", true);
    LPOLESTR name = nullptr;
    ASSERT_EQ(ServerSettings::GetConfigurationFileName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"C:\\plant\\line.mdb");
    // The caller owns the returned string and frees it with the COM task allocator, after the
    // comparison has copied it.
    CoTaskMemFree(name);
    EXPECT_EQ(ServerSettings::GetConfigurationFileName(nullptr), E_POINTER);
}

// The second load uses a new object, yet the switches are still on from the first, so they go off
// only if loading writes them even when the value is absent. The 5 shows that a number other than
// 1 also switches on.
TEST_F(Settings, SwitchesNotKeptInTheRecordGoOffWhenTheirValueGoes) {
    SetSettingDword(u"NamesCaseSensitive", 1);
    SetSettingDword(u"DebugWatchEnable", 5);
    ServerSettings first;
    first.LoadSettings();
    EXPECT_TRUE(NamesCaseSensitive());
    EXPECT_TRUE(DebugWatchEnabled());
    DeleteSetting(u"NamesCaseSensitive");
    DeleteSetting(u"DebugWatchEnable");
    ServerSettings second;
    second.LoadSettings();
    EXPECT_FALSE(NamesCaseSensitive());
    EXPECT_FALSE(DebugWatchEnabled());
}

// 1234 marks the untouched place: it must survive first an absent value, then one stored as the
// string "10". Only a real DWORD replaces it.
TEST_F(Settings, ReadNumberSettingLeavesThePlaceUntouchedWhenItFails) {
    DWORD rate = 1234;
    EXPECT_TRUE(FAILED(ServerSettings::ReadNumberSetting(kMinUpdateRateName, &rate)));
    EXPECT_EQ(rate, 1234u);
    SetSettingString(kMinUpdateRateName, u"10");
    EXPECT_TRUE(FAILED(ServerSettings::ReadNumberSetting(kMinUpdateRateName, &rate)));
    EXPECT_EQ(rate, 1234u);
    SetSettingDword(kDefaultUpdateRateName, 250);
    EXPECT_EQ(ServerSettings::ReadNumberSetting(kDefaultUpdateRateName, &rate), S_OK);
    EXPECT_EQ(rate, 250u);
}

// The length includes the separator itself: "C:\a\" is 5. With mixed kinds the later one counts,
// so "/opt\q.d/" is 9, and a bare file name gives 0.
TEST(DirectoryPart, EndsAfterTheLastSeparatorOfEitherKind) {
    EXPECT_EQ(DirectoryPartLength(u"C:\\a\\b.mdb"), 5u);
    EXPECT_EQ(DirectoryPartLength(u"/opt/q/b.mdb"), 7u);
    EXPECT_EQ(DirectoryPartLength(u"/opt\\q.d/b"), 9u);
    EXPECT_EQ(DirectoryPartLength(u"b.mdb"), 0u);
}

}  // namespace

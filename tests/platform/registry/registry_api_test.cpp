// The Win32 registry functions: key life cycle, the value query rules, names, access rights,
// handle checks and the platform's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_key.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

using RegistryApiTest = RegistryFileTest;

// A failure is recorded but does not stop the test, and the caller then gets whatever the call
// left in key, which starts as null. The caller has to close the handle.
HKEY CreateKey(HKEY parent, const char16_t* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, disposition),
              Win32(ERROR_SUCCESS));
    return key;
}

// StringBytes includes the terminator, so "abc" is stored as 8 bytes. A null name sets the key's
// default value.
LONG SetString(HKEY key, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ) {
    const std::vector<BYTE> bytes = StringBytes(text);
    return RegSetValueEx(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

TEST_F(RegistryApiTest, KeysAreCreatedOpenedEnumeratedAndDeletedWithEverythingBelow) {
    DWORD disposition = 0;
    // One call creates every missing level of the path; the disposition tells whether the last
    // level is new.
    HKEY configuration = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 AE\\Configuration",
                                   KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The path differs only in case, so it must lead to the existing key.
    HKEY again = CreateKey(HKEY_LOCAL_MACHINE, u"software\\TERVANE\\quorvel35 ae\\configuration", KEY_READ, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    HKEY serverKey = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA");
    ASSERT_EQ(SetString(configuration, u"File", u"plant.csv"), Win32(ERROR_SUCCESS));

    // Both keys are visible under their parent, in order and in the case they were created with.
    RegistryKey tervane;
    ASSERT_EQ(tervane.Open(HKEY_LOCAL_MACHINE, u"Software\\tervane"), Win32(ERROR_SUCCESS));
    EXPECT_EQ(tervane.EnumerateSubKeys(), (std::vector<std::u16string>{u"Quorvel35 AE", u"Quorvel35 DA"}));
    EXPECT_EQ(RegistryKey(again).ReadString(u"file"), u"plant.csv");

    // Deleting a key takes its sub-keys and values along; handles left on them notice.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 AE"), Win32(ERROR_SUCCESS));
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 AE\\Configuration", 0, KEY_READ, &gone),
              Win32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(gone, nullptr);
    DWORD size = 0;
    // A handle that was open when its key was deleted reports ERROR_KEY_DELETED, whereas opening
    // the same path afresh finds nothing.
    EXPECT_EQ(RegQueryValueEx(configuration, u"File", nullptr, nullptr, nullptr, &size), Win32(ERROR_KEY_DELETED));
    EXPECT_EQ(SetString(configuration, u"File", u"x"), Win32(ERROR_KEY_DELETED));
    EXPECT_EQ(tervane.EnumerateSubKeys(), (std::vector<std::u16string>{u"Quorvel35 DA"}));
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 AE"), Win32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u""), Win32(ERROR_ACCESS_DENIED));  // a root stays

    // The key is gone but the handle is not, so it still has to be closed, and closing it
    // succeeds.
    EXPECT_EQ(RegCloseKey(configuration), Win32(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(serverKey), Win32(ERROR_SUCCESS));
}

TEST_F(RegistryApiTest, NamesMatchInAnyCaseAndKeepTheirFirstCase) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, u"CLSID\\{6C1E9A4B-0D5E-4C1B-9F0A-2B7D3E8C4F11}\\LocalServer32"),
              Win32(ERROR_SUCCESS));
    ASSERT_EQ(key.WriteDword(u"UpdateRate", 1000), Win32(ERROR_SUCCESS));
    // Writing under another case replaces the data and keeps the stored name: the value is 250
    // afterwards, still listed once as "UpdateRate".
    ASSERT_EQ(key.WriteDword(u"UPDATERATE", 250), Win32(ERROR_SUCCESS));
    // Ä and ä show that case is ignored beyond ASCII too.
    ASSERT_EQ(key.WriteString(u"Änderung", u"one"), Win32(ERROR_SUCCESS));
    EXPECT_EQ(key.ReadDword(u"updaterate"), 250u);
    EXPECT_EQ(key.ReadString(u"äNDERUNG"), u"one");
    EXPECT_EQ(key.EnumerateValueNames(), (std::vector<std::u16string>{u"UpdateRate", u"Änderung"}));

    RegistryKey clsid;
    ASSERT_EQ(clsid.Open(HKEY_CLASSES_ROOT, u"clsid"), Win32(ERROR_SUCCESS));
    EXPECT_EQ(clsid.EnumerateSubKeys(), (std::vector<std::u16string>{u"{6C1E9A4B-0D5E-4C1B-9F0A-2B7D3E8C4F11}"}));
    // The file must carry the key under its full path, in the case it was created with.
    EXPECT_NE(ReadFile(FilePath()).find("[HKEY_CLASSES_ROOT\\CLSID\\{6C1E9A4B-0D5E-4C1B-9F0A-2B7D3E8C4F11}\\LocalServer32]"),
              std::string::npos);
}

// The query rules, one case per rule, against a key holding "Name"="abc" and a default value.
struct QueryCase {
    const char* rule;
    // Null and the empty string both select the key's default value.
    const char16_t* valueName;
    bool passData;         // hand over a buffer (else null data)
    bool passSize;         // hand over the size (else null dataBytes)
    DWORD bufferBytes;     // *dataBytes on entry
    bool passReserved;
    LONG expected;
    DWORD expectedBytes;   // *dataBytes on return
    // Compared with the start of the buffer; left empty, the data is not checked.
    std::vector<BYTE> expectedData;
    friend void PrintTo(const QueryCase& test, std::ostream* out) { *out << test.rule; }
};

class RegistryQueryTest : public RegistryFileTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RegistryQueryTest, FollowsThePlatformRules) {
    const QueryCase& test = GetParam();
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane");
    ASSERT_EQ(SetString(key, u"Name", u"abc"), Win32(ERROR_SUCCESS));
    ASSERT_EQ(SetString(key, nullptr, u"d"), Win32(ERROR_SUCCESS));

    // The 0xEE filler reveals writes: the "buffer too small" case expects the first byte to be
    // 0xEE still, so no partial data was copied.
    std::vector<BYTE> buffer(16, 0xEE);
    // Starts at a value that differs from REG_SZ, so the check below proves that the call filled
    // it in.
    DWORD type = 0xFFFF;
    DWORD size = test.bufferBytes;
    DWORD reserved = 0;
    const LONG result = RegQueryValueEx(key, test.valueName, test.passReserved ? &reserved : nullptr, &type,
                                        test.passData ? buffer.data() : nullptr, test.passSize ? &size : nullptr);
    EXPECT_EQ(result, test.expected) << test.rule;
    // Type and size are checked only for these two results, because ERROR_MORE_DATA also has to
    // tell the caller how much room to provide. In the other cases expectedBytes is not looked at.
    if (test.expected == Win32(ERROR_SUCCESS) || test.expected == Win32(ERROR_MORE_DATA)) {
        EXPECT_EQ(type, REG_SZ) << test.rule;
        if (test.passSize) {
            EXPECT_EQ(size, test.expectedBytes) << test.rule;
        }
    }
    if (!test.expectedData.empty()) {
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + test.expectedData.size()), test.expectedData)
            << test.rule;
    }
    RegCloseKey(key);
}

// The sizes follow from UTF-16 with a terminator: "abc" takes 4 units or 8 bytes, and "d" takes 2
// units or 4 bytes. A buffer of 8 therefore fits exactly, and 7 is one byte short. The upper-case
// "NAME" also checks that the lookup ignores case.
INSTANTIATE_TEST_SUITE_P(
    Rules, RegistryQueryTest,
    ::testing::Values(
        QueryCase{"size only", u"Name", false, true, 0, false, Win32(ERROR_SUCCESS), 8, {}},
        QueryCase{"exact buffer", u"NAME", true, true, 8, false, Win32(ERROR_SUCCESS), 8, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
        QueryCase{"buffer too small", u"Name", true, true, 7, false, Win32(ERROR_MORE_DATA), 8, {0xEE}},
        QueryCase{"type only", u"Name", false, false, 0, false, Win32(ERROR_SUCCESS), 0, {}},
        QueryCase{"missing value", u"Other", true, true, 16, false, Win32(ERROR_FILE_NOT_FOUND), 0, {}},
        QueryCase{"null name is the default", nullptr, true, true, 16, false, Win32(ERROR_SUCCESS), 4, {'d', 0, 0, 0}},
        QueryCase{"empty name is the default", u"", true, true, 16, false, Win32(ERROR_SUCCESS), 4, {'d', 0, 0, 0}},
        QueryCase{"data without size", u"Name", true, false, 0, false, Win32(ERROR_INVALID_PARAMETER), 0, {}},
        QueryCase{"reserved given", u"Name", true, true, 16, true, Win32(ERROR_INVALID_PARAMETER), 0, {}}));

TEST_F(RegistryApiTest, EnumerationStopsWithNoMoreItemsAndAsksForRoomItNeeds) {
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane");
    HKEY child = CreateKey(key, u"Quorvel35 DA");
    ASSERT_EQ(SetString(key, u"Version", u"3.50"), Win32(ERROR_SUCCESS));
    char16_t name[8];
    DWORD chars = 4;  // "Quorvel35 DA" does not fit
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), Win32(ERROR_MORE_DATA));
    // "Version" needs 7 characters and a terminator, so 8 is just enough. The data, "3.50" with
    // its terminator, needs 10 bytes and has only 4, so the call asks for more room because of the
    // data alone.
    chars = 8;
    BYTE data[4];
    DWORD dataBytes = sizeof data;
    DWORD type = 0;
    EXPECT_EQ(RegEnumValue(key, 0, name, &chars, nullptr, &type, data, &dataBytes), Win32(ERROR_MORE_DATA));
    EXPECT_EQ(dataBytes, 10u);
    // On return chars holds the length without the terminator, 7 here. The name is delivered even
    // though the data did not fit.
    EXPECT_EQ(std::u16string(name, chars), u"Version");
    // There is one sub-key and one value, so index 1 is already past the end of both lists.
    EXPECT_EQ(RegEnumKeyEx(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), Win32(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(RegEnumValue(key, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), Win32(ERROR_NO_MORE_ITEMS));
    RegCloseKey(child);
    RegCloseKey(key);
}

// Every change through a read-only handle is refused and leaves the file as it was; a handle
// without read rights refuses reads.
TEST_F(RegistryApiTest, AccessRightsOfAHandleAreEnforced) {
    RegistryKey writable;
    ASSERT_EQ(writable.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA"), Win32(ERROR_SUCCESS));
    ASSERT_EQ(writable.WriteDword(u"Rate", 100), Win32(ERROR_SUCCESS));
    // Taken after the setup writes, so any later difference would come from a call that should
    // have been refused.
    const std::string before = ReadFile(FilePath());

    RegistryKey readOnly;
    ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane", KEY_READ), Win32(ERROR_SUCCESS));
    const BYTE one = 1;
    HKEY created = nullptr;
    EXPECT_EQ(RegSetValueEx(readOnly.Get(), u"Rate", 0, REG_BINARY, &one, 1), Win32(ERROR_ACCESS_DENIED));
    // "Rate" belongs to the sub-key, not to this key, and the answer is still access denied: the
    // rights are checked before the value is looked up.
    EXPECT_EQ(RegDeleteValue(readOnly.Get(), u"Rate"), Win32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteKey(readOnly.Get(), u"Quorvel35 DA"), Win32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegCreateKeyEx(readOnly.Get(), u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
              Win32(ERROR_ACCESS_DENIED));
    // A refused creation must not leave a handle behind.
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(ReadFile(FilePath()), before);
    // Opening an existing key needs no right to create.
    EXPECT_EQ(RegCreateKeyEx(readOnly.Get(), u"Quorvel35 DA", 0, nullptr, 0, KEY_READ, nullptr, &created, nullptr),
              Win32(ERROR_SUCCESS));
    RegCloseKey(created);

    RegistryKey writeOnly;
    ASSERT_EQ(writeOnly.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA", KEY_WRITE), Win32(ERROR_SUCCESS));
    DWORD size = 0;
    // KEY_WRITE does not include the right to query, so even asking for the size is refused, while
    // the write below goes through.
    EXPECT_EQ(RegQueryValueEx(writeOnly.Get(), u"Rate", nullptr, nullptr, nullptr, &size), Win32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(writeOnly.WriteDword(u"Rate", 200), Win32(ERROR_SUCCESS));
}

// No made-up, closed or unsupported handle reaches anything, and none crashes.
class RegistryInvalidHandleTest : public RegistryFileTest, public ::testing::WithParamInterface<const char*> {};

// Each kind of bad handle goes through the whole set of functions; all must answer
// ERROR_INVALID_HANDLE, hand out no key and leave the file alone. The kind "null" has no branch of
// its own and simply keeps the initial null.
TEST_P(RegistryInvalidHandleTest, IsRefusedByEveryFunction) {
    HKEY handle = nullptr;
    const std::string kind = GetParam();
    if (kind == "closed") {
        // This handle was valid once, which checks that closing really ends its use and that a
        // second close is refused as well.
        handle = CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE");
        ASSERT_EQ(RegCloseKey(handle), Win32(ERROR_SUCCESS));
    } else if (kind == "made up") {
        handle = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0xDEADBEE0));
    } else if (kind == "current user root") {
        // 0x80000001 is the predefined value of HKEY_CURRENT_USER, a root that is refused here
        // like any unknown handle.
        handle = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
    }
    // Read after the handle is prepared, because the "closed" case has to create a key first.
    const std::string fileBefore = ReadFile(FilePath());
    HKEY out = nullptr;
    char16_t name[16];
    DWORD chars = 16;
    DWORD size = 0;
    const BYTE byte = 0;
    const LONG invalid = Win32(ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyEx(handle, u"A", 0, KEY_READ, &out), invalid);
    EXPECT_EQ(RegCreateKeyEx(handle, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr), invalid);
    EXPECT_EQ(RegQueryValueEx(handle, u"A", nullptr, nullptr, nullptr, &size), invalid);
    EXPECT_EQ(RegSetValueEx(handle, u"A", 0, REG_BINARY, &byte, 1), invalid);
    EXPECT_EQ(RegDeleteValue(handle, u"A"), invalid);
    EXPECT_EQ(RegDeleteKey(handle, u"A"), invalid);
    EXPECT_EQ(RegEnumKeyEx(handle, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), invalid);
    EXPECT_EQ(RegEnumValue(handle, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), invalid);
    EXPECT_EQ(RegCloseKey(handle), invalid);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ReadFile(FilePath()), fileBefore);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegistryInvalidHandleTest,
                         ::testing::Values("null", "closed", "made up", "current user root"),
                         [](const auto& info) {
                             // Test names may contain only letters, digits and underscores, so
                             // "made up" becomes "made_up".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST_F(RegistryApiTest, NamesAndDataBeyondThePlatformLimitsAreRefused) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_SUCCESS));
    RegistryKey scratch;
    // Each limit is tested on both sides: the longest permitted length succeeds, and one character
    // more is refused.
    const std::u16string longestKeyName(kRegistryMaxKeyNameChars, u'k');
    EXPECT_EQ(scratch.Create(key.Get(), longestKeyName), Win32(ERROR_SUCCESS));
    EXPECT_EQ(scratch.Create(key.Get(), longestKeyName + u"k"), Win32(ERROR_INVALID_PARAMETER));
    // The text holds two backslashes in a row, which means an empty key name between them. A
    // single one at the end, as in "trailing" below, is accepted.
    EXPECT_EQ(scratch.Create(key.Get(), u"a\\\\b"), Win32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(scratch.Create(key.Get(), u"line\nbreak"), Win32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(scratch.Create(key.Get(), u"trailing\\"), Win32(ERROR_SUCCESS));

    const std::u16string longestValueName(kRegistryMaxValueNameChars, u'v');
    EXPECT_EQ(key.WriteDword(longestValueName, 1), Win32(ERROR_SUCCESS));
    EXPECT_EQ(key.WriteDword(longestValueName + u"v", 1), Win32(ERROR_INVALID_PARAMETER));
    // A high surrogate without its partner is not valid UTF-16, so the name is refused.
    EXPECT_EQ(key.WriteDword(std::u16string(u"broken \xD800 surrogate"), 1), Win32(ERROR_INVALID_PARAMETER));

    const std::vector<BYTE> largest(kRegistryMaxValueBytes, 0x5A);
    EXPECT_EQ(RegSetValueEx(key.Get(), u"Big", 0, REG_BINARY, largest.data(), static_cast<DWORD>(largest.size())),
              Win32(ERROR_SUCCESS));
    // The size passed is one more than the vector holds, so the limit has to be checked before any
    // data is read.
    EXPECT_EQ(RegSetValueEx(key.Get(), u"Big", 0, REG_BINARY, largest.data(), static_cast<DWORD>(largest.size() + 1)),
              Win32(ERROR_INVALID_PARAMETER));
    // Null data with a length other than zero has nothing to copy from.
    EXPECT_EQ(RegSetValueEx(key.Get(), u"Null", 0, REG_BINARY, nullptr, 4), Win32(ERROR_INVALID_PARAMETER));

    // SOFTWARE is the first level below the root, so this path reaches the deepest level.
    std::u16string deepest = u"d";
    // SOFTWARE is level 1 and the first "d" is level 2, so each pass adds one level until the
    // limit is reached. With a limit of 4 the loop would run twice and give "d\d\d", which makes 4
    // levels together with SOFTWARE.
    for (std::size_t level = 2; level < kRegistryMaxKeyDepth; ++level) deepest += u"\\d";
    EXPECT_EQ(scratch.Create(key.Get(), deepest), Win32(ERROR_SUCCESS));
    // One level deeper than the limit is refused.
    EXPECT_EQ(scratch.Create(key.Get(), deepest + u"\\d"), Win32(ERROR_INVALID_PARAMETER));
}

TEST_F(RegistryApiTest, FilePathFollowsTheEnvironment) {
    struct Case {
        const char* registry;
        const char* stateHome;
        const char* home;
        std::string expected;
    };
    // The cases show the precedence. QUORVEL35_REGISTRY wins when it has text, and an empty one
    // counts as not set. Next comes XDG_STATE_HOME, which is ignored when it is a relative path,
    // and last the .local/state directory below HOME.
    const Case cases[] = {
        {"/srv/plant.reg", "/state", "/home/op", "/srv/plant.reg"},
        {"", "/state", "/home/op", "/state/quorvel35/registry.reg"},
        {nullptr, "relative/state", "/home/op", "/home/op/.local/state/quorvel35/registry.reg"},
        {nullptr, nullptr, "/home/op", "/home/op/.local/state/quorvel35/registry.reg"},
    };
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied because setenv may invalidate the pointers that getenv returned.
    // Afterwards the old pointers serve only as null checks, which tell a variable that was not
    // set from one that was empty.
    const std::string stateCopy = savedState ? savedState : "";
    const std::string homeCopy = savedHome ? savedHome : "";
    // Null removes the variable, which is a different case from setting it to an empty string.
    auto set = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const Case& test : cases) {
        set("QUORVEL35_REGISTRY", test.registry);
        set("XDG_STATE_HOME", test.stateHome);
        set("HOME", test.home);
        EXPECT_EQ(RegistryFilePath(), test.expected);
    }
    set("XDG_STATE_HOME", savedState ? stateCopy.c_str() : nullptr);
    set("HOME", savedHome ? homeCopy.c_str() : nullptr);
}

}  // namespace

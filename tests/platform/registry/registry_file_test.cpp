// The registry file: its written layout, exact round trips of every value form, the accepted
// encodings, malformed and unreadable files, and changes made by another process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/registry/registry_key.h"
#include "platform/win32/text.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

// Drives the registry through its public calls and checks the text that lands in the file, then
// swaps file contents and checks how later calls react. Tests on the RegistryFileTest fixture
// start at a path where no file exists yet, so the first successful write creates it.
// RegistryLastProblem ties the reading tests together: it is empty after a good or missing file
// and starts with the path after a bad one. Parameter tables supply the value forms, encodings,
// faults and writer kinds. The closing test skips files and runs the parser and formatter directly
// on strings.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

// Decimal digits are ASCII, so widening each char to one UTF-16 unit is exact: 12 becomes u"12".
// The concurrent writers build their value names from it.
std::u16string NumberText(int number) {
    std::u16string text;
    for (const char digit : std::to_string(number)) text.push_back(static_cast<char16_t>(digit));
    return text;
}

// Puts the byte order mark FF FE first, then each unit with its low byte first, so the euro sign
// U+20AC becomes AC 20. Units are not checked: a lone surrogate passes straight through, which the
// invalid UTF-16 case relies on.
std::string Utf16LeWithMark(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// Keys and values are created out of order on purpose. Beta is made before alpha but written after
// it, which shows that case is ignored in sorting, since by code unit 'B' would precede 'a'. The
// unnamed value comes first in its section although it was written last. Parents that were created
// only implicitly, such as SOFTWARE, get sections of their own.
TEST_F(RegistryFileTest, WrittenFileHasTheExportLayoutInStableOrder) {
    RegistryKey progId;
    ASSERT_EQ(progId.Create(HKEY_CLASSES_ROOT, u"Tervane.Quorvel35DA\\CLSID"), Win32(ERROR_SUCCESS));
    ASSERT_EQ(progId.WriteString(u"", u"{6C1E9A4B-0D5E-4C1B-9F0A-2B7D3E8C4F11}"), Win32(ERROR_SUCCESS));
    RegistryKey beta;
    ASSERT_EQ(beta.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Beta"), Win32(ERROR_SUCCESS));
    // 1000 is 3e8 in hexadecimal and is padded to eight digits in the file.
    ASSERT_EQ(beta.WriteDword(u"Rate", 1000), Win32(ERROR_SUCCESS));
    // This text holds a backslash directly followed by a quote. Each of the two gets its own
    // backslash in the file, so that pair becomes four characters there.
    ASSERT_EQ(beta.WriteString(u"File", u"C:\\plant\\\"main\".csv"), Win32(ERROR_SUCCESS));
    ASSERT_EQ(beta.WriteString(u"", u"Grüße"), Win32(ERROR_SUCCESS));
    RegistryKey alpha;
    ASSERT_EQ(alpha.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\alpha\\Empty"), Win32(ERROR_SUCCESS));
    EXPECT_EQ(ReadFile(FilePath()), std::string(kHeader) +
                                        "[HKEY_CLASSES_ROOT\\Tervane.Quorvel35DA]\n\n"
                                        "[HKEY_CLASSES_ROOT\\Tervane.Quorvel35DA\\CLSID]\n"
                                        "@=\"{6C1E9A4B-0D5E-4C1B-9F0A-2B7D3E8C4F11}\"\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\alpha]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\alpha\\Empty]\n\n"
                                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Beta]\n"
                                        "@=\"Grüße\"\n"
                                        "\"File\"=\"C:\\\\plant\\\\\\\"main\\\".csv\"\n"
                                        "\"Rate\"=dword:000003e8\n\n");
    // The lock file stays beside it; no temporary file is left behind.
    EXPECT_TRUE(std::filesystem::exists(FilePath() + ".lock"));
    // The two entries are registry.reg and its lock file, so a leftover temporary would raise the
    // count to three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 2);
}

// Each value is stored through the API, checked in the file's text, and read back by a fresh
// reader (the registry switched to a copy of the file) as exactly the same type and bytes.
struct ValueCase {
    // Shown when a case fails and also turned into the test's name, so labels must stay distinct
    // after every character that is not a letter or digit has become an underscore.
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
    // The complete expected value line without its outer line breaks, which the test adds itself.
    // A wrapped hex list has its inner line break and indent spelled out here.
    std::string fileText;
    // GoogleTest finds this friend through the argument's type and prints the label instead of a
    // dump of the struct.
    friend void PrintTo(const ValueCase& test, std::ostream* out) { *out << test.label; }
};

class RegistryValueFormTest : public RegistryFileTest, public ::testing::WithParamInterface<ValueCase> {};

// Stores one value, checks its line in the file, then reads it back from a copy under another
// name. The key opened against the first file is reused after the switch, so the handle has to
// find its value in the copy.
TEST_P(RegistryValueFormTest, SurvivesTheFileExactly) {
    const ValueCase& test = GetParam();
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane"), Win32(ERROR_SUCCESS));
    // The raw call accepts any pairing of type and bytes, which the odd cases need: a DWORD of
    // three bytes, a string without its terminator, or no data at all with a size of zero.
    ASSERT_EQ(RegSetValueEx(key.Get(), u"V", 0, test.type, test.data.data(), static_cast<DWORD>(test.data.size())),
              Win32(ERROR_SUCCESS));
    const std::string text = ReadFile(FilePath());
    // The line breaks on both sides force a match of the whole line. Without them, an expected
    // hex(1):61,00 would also be found inside hex(1):61,00,00.
    EXPECT_NE(text.find("\n" + test.fileText + "\n"), std::string::npos) << text;

    ReplaceFile(FilePath("copy.reg"), text);
    UseFile(FilePath("copy.reg"));
    DWORD type = 0;
    const auto data = key.ReadBytes(u"V", &type);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(type, test.type);
    // Comparing the raw bytes catches silent repairs, such as a terminator added to an
    // unterminated string or a three-byte DWORD padded to four.
    EXPECT_EQ(*data, test.data);
    EXPECT_EQ(RegistryLastProblem(), "");
}

// Rising values make the position of a wrap visible. For a count of 30 the bytes run from 00 to
// 1d: the first line holds 23 of them, up to 16, and the next line the other 7.
std::vector<BYTE> Counting(std::size_t count) {
    std::vector<BYTE> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(i);
    return bytes;
}

// The readable forms are used only when they lose nothing. A REG_SZ with an odd length, no
// terminator, an inner zero or a line break falls back to hex(1), and a REG_DWORD that is not four
// bytes long falls back to hex(4). Other types carry their number in hexadecimal, so REG_QWORD,
// type 11, is hex(b), while REG_BINARY is plain hex. The DWORD bytes 0a,00,00,00 are little-endian
// and read as 0000000a.
INSTANTIATE_TEST_SUITE_P(
    Forms, RegistryValueFormTest,
    ::testing::Values(
        ValueCase{"string", REG_SZ, StringBytes(u"abc"), "\"V\"=\"abc\""},
        ValueCase{"escaped string", REG_SZ, StringBytes(u"C:\\a \"b\""), "\"V\"=\"C:\\\\a \\\"b\\\"\""},
        ValueCase{"non-ASCII string", REG_SZ, StringBytes(u"Größe 20 °C €"), "\"V\"=\"Größe 20 °C €\""},
        ValueCase{"empty string", REG_SZ, StringBytes(u""), "\"V\"=\"\""},
        ValueCase{"odd-length string", REG_SZ, {'a', 0, 0}, "\"V\"=hex(1):61,00,00"},
        ValueCase{"string without terminator", REG_SZ, {'a', 0}, "\"V\"=hex(1):61,00"},
        ValueCase{"string with a line break", REG_SZ, StringBytes(u"a\nb"), "\"V\"=hex(1):61,00,0a,00,62,00,00,00"},
        ValueCase{"string with an inner zero", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}, "\"V\"=hex(1):61,00,00,00,62,00,00,00"},
        ValueCase{"no bytes as string", REG_SZ, {}, "\"V\"=hex(1):"},
        ValueCase{"expandable string", REG_EXPAND_SZ, StringBytes(u"%T%"), "\"V\"=hex(2):25,00,54,00,25,00,00,00"},
        ValueCase{"dword", REG_DWORD, {0x0a, 0, 0, 0}, "\"V\"=dword:0000000a"},
        ValueCase{"three-byte dword", REG_DWORD, {1, 2, 3}, "\"V\"=hex(4):01,02,03"},
        ValueCase{"binary", REG_BINARY, {1, 2, 0xff}, "\"V\"=hex:01,02,ff"},
        ValueCase{"multi-string", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0},
                  "\"V\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
        ValueCase{"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}, "\"V\"=hex(b):01,00,00,00,00,00,00,80"},
        ValueCase{"unknown type", 0x12345, {7}, "\"V\"=hex(12345):07"},
        ValueCase{"long binary wraps", REG_BINARY, Counting(30),
                  "\"V\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
                  "  17,18,19,1a,1b,1c,1d"}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here, so "three-byte dword"
        // becomes three_byte_dword. The cast to unsigned char matters because isalnum is undefined
        // for negative char values.
        std::string name = info.param.label;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The same content in every encoding and line end the reader accepts, with comments, escapes,
// blanks and continued hex lists.
class RegistryEncodingTest : public RegistryFileTest, public ::testing::WithParamInterface<std::string> {};

// Held once as UTF-16 with CR LF line ends, and each tested encoding is derived from it, so the
// variants cannot drift apart. It also has blanks around an equals sign and after a value, and a
// root name in lower case.
const std::u16string kSampleText =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"; written by hand\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\\Quorvel35 DA]\r\n"
    u"\"Name\" = \"Größe \\\"x\\\"\"   \r\n"
    u"\"Blob\"=hex:01,02,\\\r\n"
    u"  03,04\r\n"
    u"\r\n"
    u"[hkey_classes_root\\Tervane.Quorvel35DA]\r\n"
    u"@=\"ok\"\r\n";

// Takes its own copy because erase changes the text. Every carriage return goes before the
// conversion, so the UTF-8 variants test bare line feeds while the UTF-16 one keeps CR LF.
std::string WithLineFeeds(std::u16string text) {
    std::erase(text, u'\r');
    return Utf16ToUtf8(text);
}

TEST_P(RegistryEncodingTest, IsRead) {
    ReplaceFile(FilePath(), GetParam());
    RegistryKey key;
    // A file that fails to parse looks like an empty registry, so the open would report only that
    // the key was not found. Printing the last problem shows the real cause.
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane\\Quorvel35 DA"), Win32(ERROR_SUCCESS))
        << RegistryLastProblem();
    EXPECT_EQ(key.ReadString(u"Name"), u"Größe \"x\"");
    // The four bytes come from two physical lines joined by the trailing backslash, with the
    // indent of the second one ignored.
    EXPECT_EQ(key.ReadBytes(u"Blob"), (std::vector<BYTE>{1, 2, 3, 4}));
    RegistryKey progId;
    ASSERT_EQ(progId.Open(HKEY_CLASSES_ROOT, u"Tervane.Quorvel35DA"), Win32(ERROR_SUCCESS));
    // The empty name addresses the value the file writes as @.
    EXPECT_EQ(progId.ReadString(u""), u"ok");
}

// The three inputs are UTF-8 without a mark, UTF-8 after the mark EF BB BF, and little-endian
// UTF-16 after FF FE.
INSTANTIATE_TEST_SUITE_P(Encodings, RegistryEncodingTest,
                         ::testing::Values(WithLineFeeds(kSampleText), "\xEF\xBB\xBF" + WithLineFeeds(kSampleText),
                                           Utf16LeWithMark(kSampleText)));

// A malformed file: its problem names the file and the line, it is told on standard error
// once, reads see an empty registry, and writes are refused so nothing it holds is lost.
struct MalformedCase {
    const char* label;
    std::string content;
    std::size_t line;
    // A fragment that must occur somewhere in the message, which leaves the rest of the wording
    // free.
    std::string what;
    friend void PrintTo(const MalformedCase& test, std::ostream* out) { *out << test.label; }
};

const std::string kGoodStart =
    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane]\n\"Rate\"=dword:00000001\n";

class RegistryMalformedFileTest : public RegistryFileTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(RegistryMalformedFileTest, IsReportedAndNeverOverwritten) {
    const MalformedCase& test = GetParam();
    ReplaceFile(FilePath(), test.content);
    const std::string expectedProblem = FilePath() + ":" + std::to_string(test.line) + ": ";

    ::testing::internal::CaptureStderr();
    HKEY key = nullptr;
    // Two opens run under a single capture. Since the captured text must equal one message, the
    // second open proves that the same problem is not told again.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane", 0, KEY_READ, &key), Win32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), Win32(ERROR_FILE_NOT_FOUND));
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string problem = RegistryLastProblem();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the message begins with the path and line number.
    EXPECT_EQ(problem.rfind(expectedProblem, 0), 0u) << problem;
    EXPECT_NE(problem.find(test.what), std::string::npos) << problem;
    EXPECT_EQ(told, "registry: " + problem + "\n");

    RegistryKey created;
    EXPECT_EQ(created.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"), Win32(ERROR_BADDB));
    const BYTE byte = 1;
    // The predefined root serves as the handle because no key below it can be opened while the
    // file is malformed.
    EXPECT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, u"V", 0, REG_BINARY, &byte, 1), Win32(ERROR_BADDB));
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_BADDB));
    // Compared byte for byte after a create, a set and a delete were all refused, so the faulty
    // file is still there for someone to repair.
    EXPECT_EQ(ReadFile(FilePath()), test.content);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistryMalformedFileTest,
    ::testing::Values(
        MalformedCase{"bad header", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 1, "first line"},
        MalformedCase{"old header version", "Windows Registry Editor Version 4.00\n", 1, "first line"},
        MalformedCase{"value outside any key", "Windows Registry Editor Version 5.00\n\n\"Rate\"=dword:00000001\n", 3,
                      "value line outside any key"},
        MalformedCase{"unterminated key bracket", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other\n", 5,
                      "unterminated key bracket"},
        MalformedCase{"unknown root", kGoodStart + "[HKEY_CURRENT_USER\\Software]\n", 5, "unknown root 'HKEY_CURRENT_USER'"},
        MalformedCase{"empty key name", kGoodStart + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\X]\n", 5, "empty key name"},
        MalformedCase{"bad escape", kGoodStart + "\"Name\"=\"a\\tb\"\n", 5, "bad escape '\\t'"},
        MalformedCase{"unterminated text", kGoodStart + "\"Name\"=\"abc\n", 5, "unterminated quoted value data"},
        MalformedCase{"bad hex", kGoodStart + "\"Blob\"=hex:01,zz\n", 5, "bad hex byte 'zz'"},
        MalformedCase{"bad hex on a continued line", kGoodStart + "\"Blob\"=hex:01,\\\n  02,0g\n", 6, "bad hex byte '0g'"},
        MalformedCase{"hex continued past the end", kGoodStart + "\"Blob\"=hex:01,\\\n", 5, "past the end of the file"},
        MalformedCase{"bad type", kGoodStart + "\"Blob\"=hex(z):01\n", 5, "bad type"},
        MalformedCase{"bad dword", kGoodStart + "\"Rate\"=dword:123456789\n", 5, "bad dword"},
        MalformedCase{"unknown data", kGoodStart + "\"Rate\"=str:abc\n", 5, "unknown value data"},
        MalformedCase{"stray text", kGoodStart + "Rate=1\n", 5, "unexpected line"},
        MalformedCase{"invalid UTF-8", kGoodStart + "\"Name\"=\"\xC3\x28\"\n", 5, "invalid UTF-8"},
        MalformedCase{"NUL byte", kGoodStart + std::string("\"Name\"=\"a\0b\"\n", 12), 5, "NUL"},
        MalformedCase{"invalid UTF-16",
                      Utf16LeWithMark(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n"
                                      u"\"x\"=\"\xDC00\"\r\n"),
                      4, "unpaired surrogate"},
        MalformedCase{"big-endian UTF-16", "\xFE\xFF", 1, "big-endian"}),
    [](const auto& info) {
        // Same naming rule as for the value forms: "bad hex" becomes bad_hex.
        std::string name = info.param.label;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST_F(RegistryFileTest, MissingFileIsAnEmptyRegistryAndTheFirstWriteCreatesItsDirectories) {
    // Neither of the two directories exists yet, and the failed open must not be treated as a
    // problem: the message stays empty and standard error silent throughout.
    UseFile(FilePath("state/quorvel35/registry.reg"));
    ::testing::internal::CaptureStderr();
    RegistryKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegistryLastProblem(), "");
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_SUCCESS));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadFile(FilePath("state/quorvel35/registry.reg")), std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n");
}

TEST_F(RegistryFileTest, UnreadableFileReadsEmptyAndRefusesWrites) {
    // A directory in the file's place cannot be read, even by a privileged user.
    std::filesystem::create_directory(FilePath());
    ::testing::internal::CaptureStderr();
    RegistryKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_FILE_NOT_FOUND));
    // The failed read also blocks the create, because writing now would replace contents that
    // nobody has seen. The error code follows the cause: ERROR_CANTWRITE for a directory here,
    // ERROR_ACCESS_DENIED for the permission case below.
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE"), Win32(ERROR_CANTWRITE));
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RegistryLastProblem(), FilePath() + ": cannot read: not a regular file");
    // The open and the create both met the same problem, yet it was printed once.
    EXPECT_EQ(told, "registry: " + RegistryLastProblem() + "\n");

    if (::geteuid() != 0) {  // permissions do not stop root
        // The directory has to go first, because a regular file cannot be renamed over a
        // directory.
        std::filesystem::remove(FilePath());
        ReplaceFile(FilePath(), kGoodStart);
        ::chmod(FilePath().c_str(), 0);
        // This key does stand in the file, so not finding it shows that an unreadable file counts
        // as empty for reads.
        EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane"), Win32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other"), Win32(ERROR_ACCESS_DENIED));
        EXPECT_NE(RegistryLastProblem().find(FilePath() + ": cannot read: "), std::string::npos);
    }
}

TEST_F(RegistryFileTest, ChangesCommittedByAnotherProcessAreSeen) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane"), Win32(ERROR_SUCCESS));
    ASSERT_EQ(key.WriteDword(u"Rate", 1), Win32(ERROR_SUCCESS));

    // Another writer replaces the file: the next read follows it, even through an open handle.
    ReplaceFile(FilePath(), kHeader + std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane]\n\"Rate\"=dword:00000002\n"));
    EXPECT_EQ(key.ReadDword(u"Rate"), 2u);
    // Broken for a while, then repaired: reads see nothing meanwhile, and the problem clears.
    ::testing::internal::CaptureStderr();
    ReplaceFile(FilePath(), kHeader + std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane\n"));
    // The missing bracket makes the whole file malformed. The result is no value at all rather
    // than the 2 read earlier, so stale data is not served while the file is broken.
    EXPECT_EQ(key.ReadDword(u"Rate"), std::nullopt);
    ::testing::internal::GetCapturedStderr();
    ReplaceFile(FilePath(), kHeader + std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tervane]\n\"Rate\"=dword:00000003\n"));
    EXPECT_EQ(key.ReadDword(u"Rate"), 3u);
    // A good read clears the recorded problem, so an old message cannot be mistaken for the
    // present state.
    EXPECT_EQ(RegistryLastProblem(), "");
}

// Two writers at the same time, in two processes or two threads, lose none of each other's
// changes: each write re-reads the file under the lock before replacing it.
class RegistryConcurrentWritersTest : public RegistryFileTest, public ::testing::WithParamInterface<const char*> {};

// Each side writes 25 values under its own prefix, c0 to c24 and p0 to p24. No name is shared, so
// a missing one can only mean that one writer replaced the file without the other's change.
TEST_P(RegistryConcurrentWritersTest, LoseNothing) {
    constexpr int kWritesEach = 25;
    RegistryKey key;
    // Created before the writers split, so both work through a handle to the same existing key.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tervane"), Win32(ERROR_SUCCESS));
    // The write stands to the left of && so that it still runs after an earlier failure; with the
    // operands swapped, the first failure would skip all later writes.
    auto writeAll = [&key](char16_t prefix) {
        bool allWritten = true;
        for (int i = 0; i < kWritesEach; ++i)
            allWritten = key.WriteDword(std::u16string(1, prefix) + NumberText(i), static_cast<DWORD>(i)) ==
                             Win32(ERROR_SUCCESS) &&
                         allWritten;
        return allWritten;
    };
    // Wrapping the parameter in a string compares its text; comparing the bare pointers would
    // compare addresses.
    if (std::string(GetParam()) == "processes") {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit so that it neither returns into the test runner nor
        // flushes output buffers inherited from the parent. Its result travels back as the exit
        // status.
        if (child == 0) ::_exit(writeAll(u'c') ? 0 : 1);
        EXPECT_TRUE(writeAll(u'p'));
        int status = 0;
        // Waiting comes before the final count, because the child may still be writing when the
        // parent has finished.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only after a normal exit, so a child killed by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        bool otherWroteAll = false;
        // The plain bool needs no atomic, since it is read only after join. Between start and join
        // only EXPECT is used: a failing ASSERT would return early and destroy a joinable thread,
        // which terminates the program.
        std::thread other([&] { otherWroteAll = writeAll(u'c'); });
        EXPECT_TRUE(writeAll(u'p'));
        other.join();
        EXPECT_TRUE(otherWroteAll);
    }
    // Expects 50 names, read after both writers are done.
    EXPECT_EQ(key.EnumerateValueNames().size(), 2u * kWritesEach);
    // Each value equals the index in its name, so a value stored under the wrong name is caught
    // even when the count is right.
    for (const char16_t prefix : {u'c', u'p'}) {
        for (int i = 0; i < kWritesEach; ++i)
            EXPECT_EQ(key.ReadDword(std::u16string(1, prefix) + NumberText(i)), static_cast<DWORD>(i));
    }
}

// Each string both selects the branch and names the test, so it may hold only letters, digits and
// underscores. Anything other than "processes" runs the thread branch.
INSTANTIATE_TEST_SUITE_P(Writers, RegistryConcurrentWritersTest, ::testing::Values("processes", "threads"),
                         [](const auto& info) { return std::string(info.param); });

// Reading is lenient where a person editing the file might slip, and writing gives one
// canonical form: the two together are a fixed point.
TEST(RegistryTextTest, CanonicalFormIsReachedInOneStep) {
    // The input repeats the key B as b and the value Rate as rate, names the unnamed value with
    // empty quotes, writes a DWORD with three digits, and gives a plain string and plain binary
    // data as hex(1) and hex(3).
    const std::string messy =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\B]\r\n"
        "  \"Rate\"\t=\tDWORD:3E8\r\n"
        "[hkey_local_machine\\SOFTWARE\\a]\r\n"
        "\"\"=hex(1):61,00,00,00\r\n"
        "\"Blob\"=hex(3):0A\r\n"
        "[HKEY_LOCAL_MACHINE\\software\\b]\r\n"
        "\"rate\"=dword:00000001\r\n"
        "\"Name\"=\"x\"\r\n";
    const registry::ParseResult parsed = registry::ParseRegistryText(messy);
    // The message is evaluated only when the check fails, which is exactly when there is a problem
    // to dereference.
    ASSERT_FALSE(parsed.problem.has_value()) << parsed.problem->what;
    const std::string canonical = registry::FormatRegistryText(parsed.tree);
    // Names that differ only in case are merged. The first spelling stays, hence Software, B and
    // Rate, but the last data wins: Rate is 1, not 3e8. The bytes 61,00,00,00 are a terminated "a"
    // and so return to the quoted form.
    EXPECT_EQ(canonical, std::string(kHeader) +
                             "[HKEY_LOCAL_MACHINE\\Software]\n\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\a]\n"
                             "@=\"a\"\n"
                             "\"Blob\"=hex:0a\n\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\B]\n"
                             "\"Name\"=\"x\"\n"
                             "\"Rate\"=dword:00000001\n\n");
    const registry::ParseResult again = registry::ParseRegistryText(canonical);
    ASSERT_FALSE(again.problem.has_value());
    // Equal trees show that formatting dropped nothing the parser had found; equal text in the
    // next check shows that a second pass changes nothing more.
    EXPECT_TRUE(registry::SameContent(parsed.tree, again.tree));
    EXPECT_EQ(registry::FormatRegistryText(again.tree), canonical);
}

}  // namespace

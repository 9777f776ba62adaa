/*
 * Checks how the server enters its COM classes in the registry and takes them out again, from the
 * word on the command line to the finished executable. ParseCommandWord is tested alone,
 * RunServerModule acts on a whole command line, and Registrar is given small scripts directly. The
 * registry tests work in a ScratchRegistry, which has to exist before anything is written. Its
 * contents are dumped as text lines and compared with lists put together here. The last test runs
 * the executable as a child process and reads its output, exit code, registry entries and trace.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "runtime/identity.h"
#include "host/registrar.h"
#include "host/server_module.h"
#include "platform/win32/text.h"
#include "platform/winsock/winsock.h"
#include "tests/support/settings_registry.h"

namespace {

// Handed in through the options and expected back under LocalServer32 of each class, so the tests
// inside this process do not depend on where the test binary lies.
const std::u16string kModule = u"/opt/quorvel35/bin/TervaneQuorvel35Run";

struct WordCase {
    const char* line;
    CommandWord word;
};

class CommandLine : public ::testing::TestWithParam<WordCase> {};

// A word counts only with a slash or dash before it and only as a whole; upper and lower case are
// the same. The first match from the left decides.
TEST_P(CommandLine, FindsTheFirstWholeRegistrationWord) { EXPECT_EQ(ParseCommandWord(GetParam().line), GetParam().word); }

// Unknown words are passed over, so "-Embedding /RegServer" still registers and the slashes in
// "/usr/bin/x" do no harm. "/RegServerX" is too long and "RegServer" has no sign before it, so
// both give None. With two known words the earlier one wins: "/UnregServer /RegServer"
// unregisters.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine,
                         ::testing::Values(WordCase{"/RegServer", CommandWord::RegServer}, WordCase{"-regserver", CommandWord::RegServer},
                                           WordCase{"x /REGSERVER\ty", CommandWord::RegServer}, WordCase{"/RegServerX", CommandWord::None},
                                           WordCase{"RegServer", CommandWord::None}, WordCase{"/UnregServer /RegServer", CommandWord::UnregServer},
                                           WordCase{"-Embedding /RegServer", CommandWord::RegServer},
                                           WordCase{"/usr/bin/x -unregserver", CommandWord::UnregServer}, WordCase{"", CommandWord::None},
                                           WordCase{"/ /-", CommandWord::None},
                                           // The executable's own questions follow the same rules, so
                                           // "--version" is found and never taken for a serving run.
                                           WordCase{"--version", CommandWord::Version}, WordCase{"/VERSION", CommandWord::Version},
                                           WordCase{"--versions", CommandWord::None}, WordCase{"--help", CommandWord::Help},
                                           WordCase{"/RegServer --version", CommandWord::RegServer},
                                           WordCase{"--version /UnregServer", CommandWord::Version}));

std::string Clsid(const CLSID& clsid) { return Utf16ToUtf8(GuidToString(clsid)); }

// Every key and value that registration writes under HKEY_CLASSES_ROOT, nothing more.
std::vector<std::string> ExpectedClassEntries(const std::string& module) {
    const std::string appId = Clsid(identity::kAppId);
    // A key stands as a line of its own. A value is written as key|name=type:data, with @ for the
    // default value.
    std::vector<std::string> lines;
    // Lists the entries of one class: the versioned and the independent program name, both leading
    // to the CLSID, and the CLSID key leading back to both names.
    auto progIds = [&](const std::string& versioned, const std::string& independent, const std::string& text, const CLSID& clsid, bool opc) {
        for (const std::string& key : {versioned, independent}) {
            lines.push_back(key);
            lines.push_back(key + "|@=sz:" + text);
            lines.push_back(key + "\\CLSID");
            lines.push_back(key + "\\CLSID|@=sz:" + Clsid(clsid));
            // Only the DA class carries the OPC\Vendor keys, and it has them under both of its
            // program names.
            if (opc) {
                lines.push_back(key + "\\OPC");
                lines.push_back(key + "\\OPC\\Vendor");
                lines.push_back(key + "\\OPC\\Vendor|@=sz:Tervane");
            }
        }
        // CurVer exists only under the independent name and tells which versioned name is current.
        lines.push_back(independent + "\\CurVer");
        lines.push_back(independent + "\\CurVer|@=sz:" + versioned);
        const std::string key = "CLSID\\" + Clsid(clsid);
        lines.push_back(key);
        lines.push_back(key + "|@=sz:" + text);
        lines.push_back(key + "|AppID=sz:" + appId);
        lines.push_back(key + "\\ProgID");
        lines.push_back(key + "\\ProgID|@=sz:" + versioned);
        lines.push_back(key + "\\VersionIndependentProgID");
        lines.push_back(key + "\\VersionIndependentProgID|@=sz:" + independent);
        lines.push_back(key + "\\Programmable");
        lines.push_back(key + "\\LocalServer32");
        lines.push_back(key + "\\LocalServer32|@=sz:" + module);
    };
    progIds("Tervane.Quorvel30DA.3", "Tervane.Quorvel30DA", "Tervane Quorvel30DA", identity::kDaServerClsid, true);
    progIds("Tervane.Quorvel30AE.1", "Tervane.Quorvel30AE", "Tervane Quorvel30AE", identity::kAeServerClsid, false);
    progIds("Tervane.Quorvel30.Manager.1", "Tervane.Quorvel30.Manager", "Tervane Quorvel30 OPC Administrator", identity::kManagerClsid, false);
    // The dumps begin at these two parent keys, so each parent appears once as a line of its own,
    // outside the per-class lists.
    lines.push_back("CLSID");
    lines.push_back("AppID");
    lines.push_back("AppID\\" + appId);
    lines.push_back("AppID\\" + appId + "|@=sz:Tervane Quorvel30 DA and Quorvel30 AE");
    lines.push_back("AppID\\" + appId + "|RunAs=sz:Interactive User");
    // The application is entered twice under AppID: by its identifier, with the settings, and by
    // the executable's name, which only refers to the identifier.
    lines.push_back("AppID\\Quorvel35.EXE");
    lines.push_back("AppID\\Quorvel35.EXE|AppID=sz:" + appId);
    // The dump comes in another order than this list is built in. Sorting both sides makes order
    // irrelevant, while a missing, extra or doubled line still shows.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> AllClassEntries() {
    std::vector<std::string> lines;
    // Only these top keys are dumped, not the whole root. A class with a new program name has to
    // be added here too, or its entries stay unseen.
    for (const char16_t* top : {u"Tervane.Quorvel30DA.3", u"Tervane.Quorvel30DA", u"Tervane.Quorvel30AE.1", u"Tervane.Quorvel30AE",
                                u"Tervane.Quorvel30.Manager.1", u"Tervane.Quorvel30.Manager", u"CLSID", u"AppID"}) {
        const auto dump = DumpRegistry(HKEY_CLASSES_ROOT, top);
        lines.insert(lines.end(), dump.begin(), dump.end());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Each test gets a new fixture object and with it a scratch registry of its own, so no test sees
// what another one registered.
class Registration : public ::testing::Test {
protected:
    ScratchRegistry scratch_;
    ServerModuleOptions options_{5000, 1000, kModule};
};

TEST_F(Registration, RegServerWritesExactlyTheFourScripts) {
    EXPECT_EQ(RunServerModule("/RegServer", options_), S_OK);
    // Start-up has started the sockets, whatever the run then does.
    const winsock::SOCKET probe = winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
    EXPECT_NE(probe, winsock::INVALID_SOCKET);
    winsock::closesocket(probe);
    EXPECT_EQ(AllClassEntries(), ExpectedClassEntries(Utf16ToUtf8(kModule)));
    // Registering again gives the same entries, not more.
    EXPECT_EQ(RunServerModule("-regserver", options_), S_OK);
    EXPECT_EQ(AllClassEntries(), ExpectedClassEntries(Utf16ToUtf8(kModule)));
}

TEST_F(Registration, ForceRemovedKeysLoseWhatAnEarlierVersionLeftInThem) {
    // Registration never writes this subkey, so it stands for something left from before. It can
    // vanish only if the class key is removed as a whole and then written again, not merely filled
    // in.
    const std::u16string stale = u"CLSID\\" + GuidToString(identity::kDaServerClsid) + u"\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, stale.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegCloseKey(key);
    ASSERT_EQ(RunServerModule("/RegServer", options_), S_OK);
    EXPECT_EQ(AllClassEntries(), ExpectedClassEntries(Utf16ToUtf8(kModule)));
}

// Unregistering answers E_NOTIMPL and still does part of the work, so the code must not be read as
// "nothing happened". The expected list drops the lines that begin with "AppID\", with the
// backslash, so the parent key AppID itself stays.
TEST_F(Registration, UnregServerKeepsTheClassKeysAndRemovesBothAppIdKeys) {
    ASSERT_EQ(RunServerModule("/RegServer", options_), S_OK);
    EXPECT_EQ(RunServerModule("-unregserver", options_), E_NOTIMPL);
    std::vector<std::string> expected;
    for (const std::string& line : ExpectedClassEntries(Utf16ToUtf8(kModule)))
        if (line.rfind("AppID\\", 0) != 0) expected.push_back(line);
    EXPECT_EQ(AllClassEntries(), expected);
}

// The reason is a part of the error text, not all of it, so the wording around it may change
// freely.
struct ScriptError {
    const char* script;
    const char* reason;
};

class BrokenScript : public ::testing::TestWithParam<ScriptError> {};

// The script has to be understood in full before anything is written. In "HKCR { A { B }" the key
// A is complete enough to create when the missing brace is noticed, and still A must not exist
// afterwards.
TEST_P(BrokenScript, ChangesNothingAndSaysWhy) {
    ScratchRegistry scratch;
    Registrar registrar;
    // One replacement is known, so the case with %OTHER% fails because of that name and not
    // because the list is empty.
    registrar.AddReplacement(u"KNOWN", u"value");
    EXPECT_EQ(registrar.Register(GetParam().script), HResultFromWin32(ERROR_BAD_FORMAT));
    EXPECT_NE(registrar.LastError().find(GetParam().reason), std::string::npos) << registrar.LastError();
    EXPECT_TRUE(DumpRegistry(HKEY_CLASSES_ROOT, u"A").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenScript,
                         ::testing::Values(ScriptError{"HKCU { A }", "unknown root"}, ScriptError{"HKCR { A { B }", "missing '}'"},
                                           ScriptError{"HKCR { A = s 'x }", "unterminated"}, ScriptError{"HKCR { A = s '%OTHER%' }", "unknown replacement"},
                                           ScriptError{"HKCR { A = q 'x' }", "unknown value type"}, ScriptError{"HKCR { A = d 'x12' }", "bad number"},
                                           ScriptError{"HKCR { A = b '0g' }", "bad hex"}, ScriptError{"HKCR { val A }", "'val' needs"},
                                           ScriptError{"HKCR A", "expected '{'"}));

TEST(Registrar, WritesNumbersBinaryAndQuotedNamesAndRemovesWhatItMade) {
    ScratchRegistry scratch;
    Registrar registrar;
    registrar.AddReplacement(u"KNOWN", u"v");
    // Inside quotes two quotes mean one, so 'B ''x''' is the key B 'x'. The number 0x10 is stored
    // as 16, and in the last value %% becomes a percent sign and %KNOWN% becomes v, which gives
    // "100% v".
    const char* script = "HKLM { NoRemove A { 'B ''x''' = d '0x10' { val N = b '0aff' val P = s '100%% %KNOWN%' } } }";
    ASSERT_EQ(registrar.Register(script), S_OK) << registrar.LastError();
    EXPECT_EQ(DumpRegistry(HKEY_LOCAL_MACHINE, u"A"),
              (std::vector<std::string>{"A", "A\\B 'x'", "A\\B 'x'|@=dword:16", "A\\B 'x'|N=hex(3):0aff", "A\\B 'x'|P=sz:100% v"}));
    ASSERT_EQ(registrar.Unregister(script), S_OK);
    // NoRemove protects A itself, while B and its values go. Running the removal again finds
    // nothing left of B and still succeeds.
    EXPECT_EQ(DumpRegistry(HKEY_LOCAL_MACHINE, u"A"), std::vector<std::string>{"A"});
    EXPECT_EQ(registrar.Unregister(script), S_OK);
}

// The executable itself, as a person or an installer runs it.
int RunExecutable(const std::string& arguments, std::string& errorOutput) {
    // The shell joins standard error to standard output, so the one pipe delivers both.
    const std::string command = std::string(QUORVEL35_SERVER_EXECUTABLE) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 256> buffer{};
    errorOutput.clear();
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) errorOutput += buffer.data();
    // pclose waits for the child and returns a wait status, not the exit code. It has to be taken
    // apart first; a child ended by a signal has no exit code and gives -1, like a pipe that could
    // not be opened.
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Registration, TheExecutableRegistersItsOwnPathTracesItsStartAndPrintsFailuresInHex) {
    std::string output;
    ASSERT_EQ(RunExecutable("/RegServer", output), 0) << output;
    std::vector<std::string> lines = DumpRegistry(HKEY_CLASSES_ROOT, u"CLSID\\" + GuidToString(identity::kDaServerClsid) + u"\\LocalServer32");
    // One line for the key and one for its default value. This is an assertion that ends the test
    // because lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u);
    // The executable registers its resolved path, so the build path is made canonical before the
    // search. Otherwise a symbolic link in it would make the two differ.
    EXPECT_NE(lines[1].find(std::filesystem::canonical(QUORVEL35_SERVER_EXECUTABLE).string()), std::string::npos) << lines[1];

    EXPECT_EQ(RunExecutable("-unregserver", output), 1);  // E_NOTIMPL keeps 0x01 in 8 bits
    // The exit code keeps only the low 8 bits, so the full result has to be looked for in the
    // printed text.
    EXPECT_NE(output.find("0x80004001"), std::string::npos) << output;

    // The child has ended by now, so its trace is complete. The file lies in the scratch directory
    // that the child shares with this test.
    std::ifstream trace(scratch_.TraceDirectory() / identity::kTraceFileName);
    std::stringstream text;
    text << trace.rdbuf();
    EXPECT_NE(text.str().find(" OPC Start\n"), std::string::npos) << text.str();
}

}  // namespace

/*
 * Drives the client's config command in process through RunClient and checks its exit status, both
 * output streams and what ends up stored in the registry. A fixture holds a scratch registry for
 * each test and offers one way to run a command line, and the parameterised fixtures add a table
 * row to it. One table compares showing and setting with the dialog's behaviour, one lists command
 * lines that must be refused without a write, and one feeds config check with generated
 * configuration files. In each test the registry or file is prepared before the command runs,
 * since the command reads them then.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "platform/win32/text.h"
#include "tests/support/configuration_choice_cases.h"
#include "tests/support/settings_registry.h"
#include "tools/client/client_commands.h"
#include "tools/client/command_line.h"
#include "tools/client/value_format.h"

namespace client {
namespace {

using choice_cases::ChoiceCase;
using choice_cases::List;
using choice_cases::Sz;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class ConfigCommand : public ::testing::Test {
protected:
    // The environment is given the two local streams, so it is good for this call only, and the
    // texts are copied out before they go. Each call starts with empty streams, which lets a test
    // run several commands in turn on the same registry.
    Outcome Run(std::vector<std::string> arguments) {
        std::ostringstream out;
        std::ostringstream err;
        const ClientEnvironment environment{out, err, {}, [] { return false; }, {}, {}};
        const int status = RunClient(arguments, environment);
        return {status, out.str(), err.str()};
    }

    // GoogleTest builds a new fixture object for each test, so this is set up before the test body
    // and destroyed after it. State carries over between the runs of one test only.
    ScratchRegistry scratch_;
};

// `config --json` as the table says the tool reads the registry.
std::string ExpectedJson(const ChoiceCase& choice) {
    // A missing name becomes a bare null, not a quoted string. With name a and recent names a and
    // b the result is {"fileName":"a","recentFileNames":["a","b"]} and a newline.
    std::string json = "{\"fileName\":" + (choice.shownName ? JsonString(Utf16ToUtf8(*choice.shownName)) : "null") +
                       ",\"recentFileNames\":[";
    for (std::size_t i = 0; i < choice.listedNames.size(); ++i)
        json += (i ? "," : "") + JsonString(Utf16ToUtf8(choice.listedNames[i]));
    return json + "]}\n";
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from ConfigCommand.
class ConfigCase : public ConfigCommand, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ConfigCase, ShowsWhatTheDialogShowsAndSetStoresWhatTheDialogStores) {
    const ChoiceCase& choice = GetParam();
    choice_cases::Arrange(choice);
    const Outcome shown = Run({"--json", "config"});
    EXPECT_EQ(shown.status, kExitSuccess) << shown.err;
    EXPECT_EQ(shown.out, ExpectedJson(choice));

    // Setting comes after showing because it changes the very values that the first half compares.
    const Outcome set = Run({"config", "set", Utf16ToUtf8(choice.chosen)});
    EXPECT_EQ(set.status, kExitSuccess) << set.err;
    choice_cases::ExpectStored(choice);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigCase, ::testing::ValuesIn(choice_cases::Cases()), choice_cases::CaseName);

TEST_F(ConfigCommand, TextFormShowsTheNameAndTheRecentNamesOldestFirst) {
    // With nothing stored the name is a dash and there are no recent lines at all.
    EXPECT_EQ(Run({"config"}).out, "file name\t-\n");
    const Outcome set = Run({"config", "set", "/opt/plant/new plant.txt"});
    EXPECT_EQ(set.status, kExitSuccess);
    EXPECT_EQ(set.out, "file name\t\"/opt/plant/new plant.txt\"\nrecent\t\"/opt/plant/new plant.txt\"\n");
    // The second set puts its file at the end of the recent list, so the order below is the order
    // of the two calls.
    Run({"config", "set", "/opt/plant/old.txt"});
    EXPECT_EQ(Run({"config"}).out,
              "file name\t\"/opt/plant/old.txt\"\nrecent\t\"/opt/plant/new plant.txt\"\nrecent\t\"/opt/plant/old.txt\"\n");
}

struct Refused {
    const char* what;
    std::vector<std::string> arguments;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refused.
// Failure messages then show the case's name.
void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.what; }

class RefusedConfigCommand : public ConfigCommand, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedConfigCommand, IsAUsageErrorThatWritesNothing) {
    // A name is stored first so that an unwanted write would replace it, while the recent list is
    // left absent so that its creation would show too.
    SetSettingString(u"FileName", u"/p/a.txt", true);
    const Outcome outcome = Run(GetParam().arguments);
    EXPECT_EQ(outcome.status, kExitUsage);
    EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
    EXPECT_EQ(choice_cases::ReadStored(u"FileName"), Sz(u"/p/a.txt"));
    EXPECT_EQ(choice_cases::ReadStored(u"RecentFileNames"), std::nullopt);
}

// The long path is a slash and 259 letters, 260 characters and so one over the limit. The literal
// with U+0001 is split in two because \x01b would otherwise be read as one escape, 0x1B.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConfigCommand,
    ::testing::Values(Refused{"NoFile", {"config", "set"}, "exactly one FILE"},
                      Refused{"TwoFiles", {"config", "set", "/a", "/b"}, "exactly one FILE"},
                      Refused{"UnknownWord", {"config", "get"}, "unknown word \"get\""},
                      Refused{"OverTheServersLimit", {"config", "set", "/" + std::string(259, 'a')}, "at most 259"},
                      Refused{"ListSeparator", {"config", "set", "/p/a\x01" "b.txt"}, "U+0001"},
                      Refused{"NotUtf8", {"config", "set", "/p/\xff.txt"}, "not valid UTF-8"},
                      Refused{"ServerOption", {"config", "--flat"}, "unknown option --flat for config"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ConfigCommand, AFailedWriteIsAFailedCallWithTheRegistryFilesProblem) {
    {
        // The inner block closes the stream, so the whole text is on disk before the command opens
        // the file.
        std::ofstream file(scratch_.RegistryFile(), std::ios::binary);
        file << "Windows Registry Editor Version 5.00\r\n\r\nthis line is no key\r\n";
    }
    const Outcome outcome = Run({"config", "set", "/p/a.txt"});
    EXPECT_EQ(outcome.status, kExitCallFailed);
    EXPECT_NE(outcome.err.find("storing FileName failed: E_FAIL (0x80004005)"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(scratch_.RegistryFile().string()), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
}

// config check: the file as the server would load it, every problem with table and line, the
// exit status telling whether it loads whole; the registry's file when none is given.
struct CheckCase {
    const char* what;
    std::string text;             // the file's content; empty: no such file
    bool givenOnTheCommandLine;   // else the registry names it
    int status;
    std::string expected;         // a piece of standard output
};

void PrintTo(const CheckCase& check, std::ostream* out) { *out << check.what; }

class ConfigCheckCase : public ConfigCommand, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ConfigCheckCase, ReportsEveryProblemAndWhetherTheFileLoadsWhole) {
    const CheckCase& check = GetParam();
    std::filesystem::path file = scratch_.RegistryFile();
    // Appending with += adds no separator, so the file lies beside the registry file with a longer
    // name.
    file += ".config.txt";
    // The temporary stream is closed at the end of this statement, before the command runs. Binary
    // mode keeps the line ends as written.
    if (!check.text.empty()) std::ofstream(file, std::ios::binary) << check.text;
    std::vector<std::string> arguments{"config", "check"};
    if (check.givenOnTheCommandLine) {
        arguments.push_back(file.string());
    } else {
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()).c_str(), true);
    }
    const Outcome outcome = Run(arguments);
    // Removal comes before the checks and does not throw when the file was never made, as in
    // NoSuchFile.
    std::filesystem::remove(file);
    EXPECT_EQ(outcome.status, check.status) << outcome.out << outcome.err;
    EXPECT_NE(outcome.out.find(check.expected), std::string::npos) << outcome.out;
}

// A section takes two lines before its rows, which the expected line numbers rest on.
std::string Section(const std::string& name, const std::string& rows = {}) {
    return "#" + name + "\r\ncolumns\r\n" + rows;
}

std::string WholeFile(const std::string& dataItemRows) {
    std::string text;
    for (const char* name : {"Conversions", "SimulationSignals", "DigitalAlarmDefinitions", "LimitAlarmDefinitions",
                             "DeviceParameters", "Template1FoldersRoot", "Template1Folders", "Template1DataItemsRoot",
                             "Template1DataItems", "Template2FoldersRoot", "Template2Folders",
                             "Template2DataItemsRoot", "Template2DataItems"})
        text += Section(name);
    text += Section("Devices", "1,0,\"Sim\",0,1,\"127.0.0.1\",15999,0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0\r\n");
    text += Section("Folders");
    text += Section("DataItemsRoot", dataItemRows);
    text += Section("DataItems");
    return text;
}

// UnknownParent differs from Whole only in its second field, 9 in place of 1. ShortRow stops after
// five fields, the count its message must give.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigCheckCase,
    ::testing::Values(
        CheckCase{"Whole", WholeFile("1,1,\"Level\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1,0,0,0,0,10,0,0,\"L\",0,0,0\r\n"),
                  true, kExitSuccess, "loads whole"},
        CheckCase{"WholeFromTheRegistry",
                  WholeFile("1,1,\"Level\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1,0,0,0,0,10,0,0,\"L\",0,0,0\r\n"),
                  false, kExitSuccess, "loads whole"},
        CheckCase{"UnknownParent",
                  WholeFile("1,9,\"Level\",0,0,1,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,1,0,0,0,0,10,0,0,\"L\",0,0,0\r\n"),
                  true, kExitItemFailed, "table DataItemsRoot, line 34: Failed to find parent"},
        CheckCase{"ShortRow", WholeFile("1,1,\"Level\",0,0\r\n"), true, kExitItemFailed,
                  "table DataItemsRoot, line 34: The row has 5 fields"},
        CheckCase{"NoSuchFile", "", true, kExitItemFailed, "The file does not exist"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ConfigCommand, HelpNamesBothForms) {
    const Outcome help = Run({"config", "--help"});
    EXPECT_EQ(help.status, kExitSuccess);
    EXPECT_NE(help.out.find("quorvel35 config set FILE"), std::string::npos);
    EXPECT_NE(Run({"--help"}).out.find("config [set FILE]"), std::string::npos);
}

}  // namespace
}  // namespace client

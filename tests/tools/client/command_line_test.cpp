/*
 * Feeds word lists, without a program name in front, to ParseCommandLine and checks the
 * ParseOutcome that comes back. An accepted line fills the request and a refused one leaves it
 * empty and puts a reason in the error text. The tests for accepted lines assert the request
 * before they look inside it, because reading an empty one is undefined, and print the error when
 * that fails. The refused lines share one parameterized test.
 */
#include <gtest/gtest.h>

#include "tools/client/command_line.h"

namespace client {
namespace {

std::vector<std::string> Words(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

TEST(CommandLine, GlobalOptionsAndBrowseFilters) {
    const ParseOutcome outcome = ParseCommandLine(Words({"--registry", "/tmp/r.reg", "--json", "browse", "--leaves", "PumpStation"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    EXPECT_EQ(outcome.request->registryFile, "/tmp/r.reg");
    EXPECT_TRUE(outcome.request->json);
    EXPECT_EQ(outcome.request->command, Command::Browse);
    EXPECT_EQ(outcome.request->browseFilter, BrowseFilter::Leaves);
    EXPECT_EQ(outcome.request->branch, "PumpStation");
}

TEST(CommandLine, ReadTakesTheSourceAndTheRequestedType) {
    const ParseOutcome outcome = ParseCommandLine(Words({"read", "--cache", "--type=VT_ARRAY|VT_R8", "A.B", "C"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    EXPECT_TRUE(outcome.request->readFromCache);
    // The two flags combine to an integer wider than VARTYPE, so the cast brings the expectation
    // back to the 16-bit type: 0x2000 | 5 = 0x2005.
    EXPECT_EQ(outcome.request->requestedType, VARTYPE(VT_ARRAY | VT_R8));
    EXPECT_EQ(outcome.request->items, Words({"A.B", "C"}));
}

TEST(CommandLine, WriteTakesPairsAndNegativeNumbersAreValuesNotOptions) {
    // A dash before a digit or before a decimal point starts a number. A value that looks like an
    // option needs "--" in front; that word itself is dropped, so the third pair is C and --text.
    const ParseOutcome outcome = ParseCommandLine(Words({"write", "A", "-5", "B", "-.5", "C", "--", "--text"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    ASSERT_EQ(outcome.request->writes.size(), 3u);
    EXPECT_EQ(outcome.request->writes[0].second, "-5");
    EXPECT_EQ(outcome.request->writes[1].second, "-.5");
    EXPECT_EQ(outcome.request->writes[2], std::make_pair(std::string("C"), std::string("--text")));
}

TEST(CommandLine, WatchTakesRateDeadbandAndDuration) {
    const ParseOutcome outcome = ParseCommandLine(Words({"watch", "--rate", "250", "--deadband", "2.5", "--for", "1.5", "X"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    EXPECT_EQ(outcome.request->updateRateMs, 250u);
    EXPECT_FLOAT_EQ(outcome.request->deadbandPercent, 2.5f);
    EXPECT_EQ(outcome.request->durationSeconds, 1.5);
    EXPECT_EQ(outcome.request->items, Words({"X"}));
}

TEST(CommandLine, HelpNeedsNoArguments) {
    // Help wins over missing operands: "watch" alone is refused below, yet "watch --help" is
    // accepted.
    for (const auto& words : {Words({"--help"}), Words({"watch", "--help"}), Words({"read", "-h"})}) {
        const ParseOutcome outcome = ParseCommandLine(words);
        ASSERT_TRUE(outcome.request) << outcome.error;
        EXPECT_TRUE(outcome.request->help);
        EXPECT_FALSE(HelpText(outcome.request->command).empty());
    }
}

TEST(CommandLine, VersionNeedsNoCommandAndStandsAnywhere) {
    for (const auto& words : {Words({"--version"}), Words({"-V"}), Words({"--registry", "/tmp/r.reg", "--version"}),
                              Words({"read", "-V"})}) {
        const ParseOutcome outcome = ParseCommandLine(words);
        ASSERT_TRUE(outcome.request) << outcome.error;
        EXPECT_TRUE(outcome.request->version);
    }
}

class RefusedCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RefusedCommandLine, IsAUsageErrorWithAReason) {
    const ParseOutcome outcome = ParseCommandLine(GetParam());
    EXPECT_FALSE(outcome.request);
    EXPECT_FALSE(outcome.error.empty());
}

// Several cases sit just beside an accepted line. A deadband of 100.5 or -1 falls outside the
// percent range, a duration of 0 is no duration, and "X 1 Y" leaves the last item without a value.
// VT_UNKNOWN is a real VARTYPE but still no type to ask for. Flags such as --json and --version
// take no "=1", and an option of one command, such as --rate, is refused for another.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(Words({}), Words({"frobnicate"}), Words({"--json"}), Words({"--registry"}), Words({"read"}),
                      Words({"read", "--cache", "--device", "X"}), Words({"read", "--type", "VT_FOO", "X"}),
                      Words({"read", "--type", "VT_UNKNOWN", "X"}), Words({"read", "--rate", "5", "X"}),
                      Words({"write", "X"}), Words({"write", "X", "1", "Y"}), Words({"watch"}),
                      Words({"watch", "--rate", "fast", "X"}), Words({"watch", "--deadband", "100.5", "X"}),
                      Words({"watch", "--deadband", "-1", "X"}), Words({"watch", "--for", "0", "X"}),
                      Words({"browse", "--branches", "--leaves"}), Words({"browse", "--flat", "--branches"}),
                      Words({"browse", "A", "B"}), Words({"status", "extra"}), Words({"status", "--flat"}),
                      Words({"--json=1", "status"}), Words({"--version=1"})));

}  // namespace
}  // namespace client

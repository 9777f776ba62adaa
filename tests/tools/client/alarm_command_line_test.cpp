// The alarm commands' command lines: events' filter options (several values after --category
// and --source), conditions' and ack's wait, ack's pairs, and every refusal as a usage error.
#include <gtest/gtest.h>

#include "tools/client/command_line.h"

namespace client {
namespace {

// Builds the argument list without a program name: the first word is already an option or the
// command. The braces select the vector's iterator-range constructor, which turns each C string
// into a std::string.
std::vector<std::string> Words(std::initializer_list<const char*> words) { return {words.begin(), words.end()}; }

TEST(AlarmCommandLine, EventsTakesItsFilterAndDuration) {
    // Mixes the accepted forms: a global option before the command, several values after one
    // option, and the same option again with "=". A list option takes words until the next option,
    // so "--source" ends the first category list and "--category=" ends the sources.
    const ParseOutcome outcome = ParseCommandLine(Words({"--json", "events", "--for", "2.5", "--severity", "500-1000",
                                                         "--category", "0xEC000100", "3959423233", "--source",
                                                         "Plant.*", "Tank#", "--category=0xEC00000A"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    const ClientRequest& request = *outcome.request;
    EXPECT_EQ(request.command, Command::Events);
    EXPECT_TRUE(request.json);
    EXPECT_EQ(request.durationSeconds, 2.5);
    EXPECT_EQ(request.lowSeverity, 500u);
    EXPECT_EQ(request.highSeverity, 1000u);
    // Both spellings of "--category" add to one list, in the order given, and decimal counts as
    // well as hexadecimal: 3959423233 is 0xEC000101.
    EXPECT_EQ(request.categories, (std::vector<DWORD>{0xEC000100, 0xEC000101, 0xEC00000A}));
    // Patterns are kept as typed; parsing does not expand or change the wildcards.
    EXPECT_EQ(request.sources, Words({"Plant.*", "Tank#"}));
}

TEST(AlarmCommandLine, EventsWithoutOptionsPassesEverythingUntilInterrupted) {
    const ParseOutcome outcome = ParseCommandLine(Words({"events"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    // No duration is an empty optional, not zero. Zero given by the user is refused, as the case
    // EventsForZero below shows, so the two cannot be confused.
    EXPECT_FALSE(outcome.request->durationSeconds);
    // Without "--severity" the range is the whole permitted one, 1 to 1000, and an empty category
    // or source list means no filter on it.
    EXPECT_EQ(outcome.request->lowSeverity, 1u);
    EXPECT_EQ(outcome.request->highSeverity, 1000u);
    EXPECT_TRUE(outcome.request->categories.empty());
    EXPECT_TRUE(outcome.request->sources.empty());
}

TEST(AlarmCommandLine, ConditionsWaitsTwentySecondsUnlessTold) {
    const ParseOutcome plain = ParseCommandLine(Words({"conditions"}));
    ASSERT_TRUE(plain.request) << plain.error;
    EXPECT_EQ(plain.request->waitSeconds, 20.0);
    // Zero is a valid wait, unlike a zero duration for events, and must not be mistaken for "not
    // given", which would bring back the 20 seconds.
    const ParseOutcome told = ParseCommandLine(Words({"conditions", "--wait", "0"}));
    ASSERT_TRUE(told.request) << told.error;
    EXPECT_EQ(told.request->waitSeconds, 0.0);
}

TEST(AlarmCommandLine, AckTakesPairsCommentAndAcknowledger) {
    // Options may stand between the operands. "--comment" and "--by" each take exactly one word,
    // so "C" after "operator 7" is an operand again and opens the second pair. The operands left
    // are A.B, LIMIT_EXCEEDED, C and DIGITAL_EXCEPTION, paired two by two in order.
    const ParseOutcome outcome = ParseCommandLine(Words({"ack", "A.B", "LIMIT_EXCEEDED", "--comment", "", "--by",
                                                         "operator 7", "C", "DIGITAL_EXCEPTION", "--wait=1.5"}));
    ASSERT_TRUE(outcome.request) << outcome.error;
    const ClientRequest& request = *outcome.request;
    ASSERT_EQ(request.acknowledgements.size(), 2u);
    EXPECT_EQ(request.acknowledgements[0], std::make_pair(std::string("A.B"), std::string("LIMIT_EXCEEDED")));
    EXPECT_EQ(request.acknowledgements[1], std::make_pair(std::string("C"), std::string("DIGITAL_EXCEPTION")));
    // An empty comment is accepted as a value, whereas an empty name after "--by" is refused
    // (AckByNobody below).
    EXPECT_EQ(request.comment, "");
    EXPECT_EQ(request.acknowledger, "operator 7");
    EXPECT_EQ(request.waitSeconds, 1.5);
    const ParseOutcome defaulted = ParseCommandLine(Words({"ack", "A", "B"}));
    ASSERT_TRUE(defaulted.request) << defaulted.error;
    EXPECT_FALSE(defaulted.request->acknowledger) << "the process's user, found when the command runs";
}

TEST(AlarmCommandLine, EachCommandHasItsHelp) {
    for (const char* command : {"events", "conditions", "ack"}) {
        // Help goes before the check of the operands: "ack" alone is refused for lack of pairs,
        // yet "ack --help" yields a request.
        const ParseOutcome outcome = ParseCommandLine(Words({command, "--help"}));
        ASSERT_TRUE(outcome.request) << outcome.error;
        EXPECT_TRUE(outcome.request->help);
        EXPECT_NE(HelpText(outcome.request->command).find(std::string("usage: quorvel35 ") + command), std::string::npos);
    }
    EXPECT_NE(HelpText(Command::Conditions).find("default 20"), std::string::npos) << "the wait's default is told";
    // With no command the general help is given, which has to name the commands.
    EXPECT_NE(HelpText(Command::None).find("events"), std::string::npos);
}

// One refused command line. The name becomes part of the test's name, so it must be unique in the
// list and made of letters, digits or underscores, as GoogleTest demands.
struct RefusedCase {
    const char* name;
    std::vector<std::string> words;
    const char* reason;  // part of the message
};

// Adds nothing to the base; it exists to tie the cases to the test below.
class RefusedAlarmCommandLine : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAlarmCommandLine, IsAUsageErrorThatSaysWhy) {
    const ParseOutcome outcome = ParseCommandLine(GetParam().words);
    // A refusal must show on both sides: no request that could be run by mistake, and a message
    // holding the expected words. Matching a part leaves the rest of the wording free to change.
    EXPECT_FALSE(outcome.request);
    EXPECT_NE(outcome.error.find(GetParam().reason), std::string::npos) << outcome.error;
}

// The cases sit at the edges of each rule: severity 0 and 1001 are one step outside 1 to 1000, and
// a wait of 3601 is one past the limit. 0x1EC000100 needs 33 bits and must be refused, not cut
// down to the valid 0xEC000100. "-5-10" fails as a form, not as a range, since a sign is no part
// of LOW-HIGH. SecondCategoryBad expects the faulty word itself in the message, so the user can
// see which of several values was wrong. Options of one command are unknown to the others. The
// closing lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAlarmCommandLine,
    ::testing::Values(
        RefusedCase{"SeverityZero", Words({"events", "--severity", "0-1000"}), "1 to 1000"},
        RefusedCase{"SeverityAbove1000", Words({"events", "--severity", "1-1001"}), "1 to 1000"},
        RefusedCase{"SeverityReversed", Words({"events", "--severity", "800-200"}), "reversed"},
        RefusedCase{"SeverityOneNumber", Words({"events", "--severity", "500"}), "LOW-HIGH"},
        RefusedCase{"SeverityWords", Words({"events", "--severity", "low-high"}), "LOW-HIGH"},
        RefusedCase{"SeverityNegative", Words({"events", "--severity", "-5-10"}), "LOW-HIGH"},
        RefusedCase{"SeverityMissing", Words({"events", "--severity"}), "needs a value"},
        RefusedCase{"CategoryNotANumber", Words({"events", "--category", "Limit"}), "no category identifier"},
        RefusedCase{"CategoryNegative", Words({"events", "--category", "-1"}), "no category identifier"},
        RefusedCase{"CategoryTooLarge", Words({"events", "--category", "0x1EC000100"}), "no category identifier"},
        RefusedCase{"SecondCategoryBad", Words({"events", "--category", "0xEC000100", "0xZZ"}), "\"0xZZ\""},
        RefusedCase{"CategoryUnknown", Words({"events", "--category", "0xEC000103"}), "none of the server's categories"},
        RefusedCase{"SourceEmpty", Words({"events", "--source="}), "needs a pattern"},
        RefusedCase{"EventsOperand", Words({"events", "--for", "1", "X"}), "takes no operands"},
        RefusedCase{"EventsForZero", Words({"events", "--for", "0"}), "no duration"},
        RefusedCase{"EventsWait", Words({"events", "--wait", "1"}), "unknown option --wait for events"},
        RefusedCase{"EventsComment", Words({"events", "--comment", "x"}), "unknown option --comment"},
        RefusedCase{"ConditionsOperand", Words({"conditions", "X"}), "takes no operands"},
        RefusedCase{"ConditionsSeverity", Words({"conditions", "--severity", "1-2"}), "unknown option --severity"},
        RefusedCase{"WaitNegative", Words({"conditions", "--wait", "-1"}), "from 0 to 3600"},
        RefusedCase{"WaitTooLong", Words({"conditions", "--wait", "3601"}), "from 0 to 3600"},
        RefusedCase{"WaitNotANumber", Words({"ack", "--wait", "soon", "A", "B"}), "from 0 to 3600"},
        RefusedCase{"AckNothing", Words({"ack"}), "pairs of SOURCE CONDITION"},
        RefusedCase{"AckHalfAPair", Words({"ack", "A.B", "LIMIT_EXCEEDED", "C"}), "pairs of SOURCE CONDITION"},
        RefusedCase{"AckByNobody", Words({"ack", "--by", "", "A", "B"}), "--by needs a name"},
        RefusedCase{"AckCommentMissing", Words({"ack", "A", "B", "--comment"}), "needs a value"},
        RefusedCase{"AckFor", Words({"ack", "--for", "1", "A", "B"}), "unknown option --for for ack"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client

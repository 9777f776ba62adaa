// Reads by age, writes with the caller in the log, browse and descriptions.
#include "tests/service/service_fixture.h"

#include <algorithm>
#include <cctype>

namespace service_test {
namespace {

// Checks reading, writing, browsing and describing items through the service core, and the log
// lines that writes and acknowledgements leave. Most tests start the core against the simulated
// PLC and compare its answers with the PLC's memory or a feed's values. The log line tests run
// without a started server, since a call that fails is logged too.
class Reads : public ServiceFixture {};

TEST_F(Reads, AValueAFeedKeepsFreshAnswersAtOnceTheRestComeFromTheDevice) {
    // The animations change the words by themselves; without them the values set here stay put and
    // can be compared exactly.
    plc_.ClearAnimations();
    plc_.Memory().Set(kWordMemory, 0, 1234);
    plc_.Memory().Set(kWordMemory, 1, 77);
    StartCore();
    auto consumer = std::make_shared<RecordingConsumer>();
    Watch(consumer, {"W0"});
    ASSERT_TRUE(consumer->WaitForValueOf(0, Good));
    const std::vector<std::string> ids = {"PLC1.W0", "PLC1.W1", "PLC1.Nothing"};
    std::vector<service::ItemValue> values;
    // The feed's value itself: the same time stamp as the one the consumer got.
    Core().Read(std::span(ids.data(), 1), 60000, values);
    EXPECT_EQ(values[0].value.iVal, 1234);
    // Equal time stamps show that the answer is the feed's value and not a new device read, as an
    // age of 60000 allows.
    EXPECT_EQ(values[0].timestamp, consumer->Latest(0)->timestamp);
    // No feed watches W1, so its 77 has to come from the device despite the same age. The unknown
    // item fails alone and leaves the other two answers intact.
    Core().Read(ids, 60000, values);
    EXPECT_TRUE(Good(values[1]));
    EXPECT_EQ(values[1].value.iVal, 77);
    EXPECT_EQ(values[2].error, OPC_E_UNKNOWNITEMID);
}

TEST_F(Reads, AWriteReachesThePlcAndNamesItsCallerInTheLog) {
    plc_.ClearAnimations();
    StartCore();
    // The cast to short makes this a 16-bit value, the VT_I2 type these word items have.
    Variant value(static_cast<short>(4321));
    ASSERT_EQ(Core().Write("PLC1.W3", value, {"eng", "10.1.2.3", "OPC UA"}), S_OK);
    WORD word = 0;
    // Looks into the simulator's memory, not through the core, and without waiting: the word must
    // be there once Write has returned.
    plc_.Memory().Read(kWordMemory, 3, std::span(&word, 1));
    EXPECT_EQ(word, 4321);
    EXPECT_EQ(Core().Write("PLC1.Nothing", value, {"eng", "10.1.2.3", "OPC UA"}), OPC_E_UNKNOWNITEMID);
    // One line each, with the kind and subject a front end's log bounds them by.
    const auto events = LogEvents();
    // Counts the matches, so a line logged twice fails as well as a missing one. The subject is
    // the caller's user name.
    const auto written = [&](const std::string& text) {
        return std::count_if(events.begin(), events.end(), [&](const service::LogEvent& line) {
            return line.text == text && line.kind == "write" && line.subject == "eng";
        });
    };
    EXPECT_EQ(written("write: eng on PLC1.W3: Good, from 10.1.2.3 over OPC UA"), 1);
    EXPECT_EQ(written("write: eng on PLC1.Nothing: failed: 0xC0040007, from 10.1.2.3 over OPC UA"), 1);
}

// What a client names itself and its item with reaches the log as one line of bounded length.
struct CallerCase {
    const char* what;
    service::Caller caller;
    std::string itemId;
    // The whole expected text: control characters become '?' one for one, a name of 300 characters
    // is cut to 256 plus "...", and empty fields get a wording of their own.
    std::string line;
};

class CallerInTheLog : public ServiceFixture, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(CallerInTheLog, IsOneLineOfBoundedLength) {
    const CallerCase& c = GetParam();
    // No server: the write fails at once, and is logged all the same.
    Variant value(static_cast<short>(1));
    EXPECT_EQ(Core().Write(c.itemId, value, c.caller), CO_E_SERVER_STOPPING);
    const auto events = LogEvents();
    // A line break in the caller's name must not produce a second entry.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, c.line);
    EXPECT_EQ(events[0].kind, "write");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallerInTheLog,
    ::testing::Values(
        CallerCase{"nobody named", {"", "", ""}, "PLC1.W0",
                   "write: anonymous on PLC1.W0: failed: 0x80004018, from an unknown address over an unnamed front end"},
        CallerCase{"a forged line", {"op\nquorvel35d: write: boss", "10.0.0.1\r", "web"}, "PLC1.W0\x1b[2J",
                   "write: op?quorvel35d: write: boss on PLC1.W0?[2J: failed: 0x80004018, from 10.0.0.1? over web"},
        CallerCase{"a long name", {std::string(300, 'u'), "10.0.0.1", "web"}, "PLC1.W0",
                   "write: " + std::string(256, 'u') + "... on PLC1.W0: failed: 0x80004018, from 10.0.0.1 over web"}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores here, so "a long name" becomes
        // "a_long_name". The cast matters because isalnum is undefined for negative char values.
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(LogWithoutKinds, TakesTheSameLines) {
    std::vector<std::string> lines;
    service::ServiceOptions options;
    // Only the plain text log is set, with no receiver for kinds and subjects. `lines` is declared
    // before the core and so outlives it.
    options.log = [&lines](const std::string& line) { lines.push_back(line); };
    service::ServiceCore core(options);
    core.Acknowledge("PLC1.W0", "LEVEL", "", 0, 0, {"op", "10.0.0.9", "OPC UA"});
    EXPECT_EQ(lines, std::vector<std::string>{
                         "acknowledge: op on PLC1.W0 LEVEL: refused: 0x80004018, from 10.0.0.9 over OPC UA"});
}

TEST_F(Reads, BrowseAndDescribeTellTheTreeTypesAndRights) {
    StartCore();
    std::vector<service::TreeEntry> tree;
    ASSERT_EQ(Core().Browse(tree), S_OK);
    const auto device = std::find_if(tree.begin(), tree.end(), [](const auto& entry) { return entry.itemId == "PLC1"; });
    ASSERT_NE(device, tree.end());
    EXPECT_TRUE(device->branch);
    const std::vector<std::string> ids = {"PLC1.W0", "PLC1.Nothing"};
    std::vector<service::ItemDescription> descriptions;
    // The call as a whole succeeds although one name is unknown; that item's failure is told in
    // its own entry.
    ASSERT_EQ(Core().Describe(ids, descriptions), S_OK);
    EXPECT_EQ(descriptions[0].error, S_OK);
    EXPECT_EQ(descriptions[0].canonicalType, VT_I2);
    EXPECT_EQ(descriptions[0].accessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
    EXPECT_EQ(descriptions[0].euType, 0u);
    EXPECT_EQ(descriptions[1].error, OPC_E_UNKNOWNITEMID);
}

}  // namespace
}  // namespace service_test

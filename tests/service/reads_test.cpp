// Reads by age, writes with the caller in the log, browse and descriptions.
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

class Reads : public ServiceFixture {};

TEST_F(Reads, AValueAFeedKeepsFreshAnswersAtOnceTheRestComeFromTheDevice) {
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
    EXPECT_EQ(values[0].timestamp, consumer->Latest(0)->timestamp);
    Core().Read(ids, 60000, values);
    EXPECT_TRUE(Good(values[1]));
    EXPECT_EQ(values[1].value.iVal, 77);
    EXPECT_EQ(values[2].error, OPC_E_UNKNOWNITEMID);
}

TEST_F(Reads, AWriteReachesThePlcAndNamesItsCallerInTheLog) {
    plc_.ClearAnimations();
    StartCore();
    Variant value(static_cast<short>(4321));
    ASSERT_EQ(Core().Write("PLC1.W3", value, {"eng", "10.1.2.3", "OPC UA"}), S_OK);
    WORD word = 0;
    plc_.Memory().Read(kWordMemory, 3, std::span(&word, 1));
    EXPECT_EQ(word, 4321);
    EXPECT_EQ(Core().Write("PLC1.Nothing", value, {"eng", "10.1.2.3", "OPC UA"}), OPC_E_UNKNOWNITEMID);
    const auto log = Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "write PLC1.W3 by eng from 10.1.2.3 (OPC UA): done"), log.end());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("write PLC1.Nothing by eng from 10.1.2.3 (OPC UA): failed 0xC0040007", 0) == 0;
    }));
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
    ASSERT_EQ(Core().Describe(ids, descriptions), S_OK);
    EXPECT_EQ(descriptions[0].error, S_OK);
    EXPECT_EQ(descriptions[0].canonicalType, VT_I2);
    EXPECT_EQ(descriptions[0].accessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
    EXPECT_EQ(descriptions[0].euType, 0u);
    EXPECT_EQ(descriptions[1].error, OPC_E_UNKNOWNITEMID);
}

}  // namespace
}  // namespace service_test

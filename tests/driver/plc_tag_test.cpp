// What a PLC tag takes from its node path: the device, the item's range with a template
// instance's base address, the channel key; which items it refuses; and that a reload which
// changes the item is read again.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "driver/plc_tag.h"
#include "platform/win32/text.h"
#include "tests/integration/binding_fixture.h"

namespace {

using namespace binding_test;
using build_test::ConfigText;
using build_test::Row;

// Loads configurations without a simulator: these tests look at what a tag derives from its nodes,
// and no exchange with a PLC takes place.
class PlcTagTest : public ::testing::Test {
protected:
    // With deviceMore empty the standard device row is used. Otherwise the row is built from the
    // given columns, and columns 0, 2, 5 and 8 are overwritten so that the device is still PLC1
    // with ID 1. The template with ID 4 is loaded each time but appears under the device only if
    // the device row refers to it.
    void Load(const std::vector<std::string>& items, std::map<int, std::string> deviceMore = {}) {
        std::string device = DeviceLine({});
        if (!deviceMore.empty()) {
            deviceMore[0] = "1";
            deviceMore[2] = "PLC1";
            deviceMore[5] = "127.0.0.1";
            deviceMore[8] = "8";
            device = Row(names::kDevices, deviceMore);
        }
        ConfigText text;
        text.EmptyDriverSections()
            .Section(names::kTemplate2FoldersRoot, {Row(names::kTemplate2FoldersRoot, {{0, "4"}, {2, "Drive"}})})
            .Section(names::kTemplate2DataItemsRoot, {ItemLine(40, 4, "Speed", 5, 3, 3)})
            .Section(names::kDevices, {device})
            .Section(names::kDataItemsRoot, items);
        plant_.Load(text);
    }

    TraceDirectory trace_;
    LoadedPlant plant_;
};

TEST_F(PlcTagTest, TakesItsDeviceAndRangeFromThePath) {
    // A value of type 4 takes two registers and the array has three elements, so the range is 3 *
    // 2 = 6 registers from address 100.
    Load({ItemLine(1, 1, "Level", 5, 100, 4, {{7, "1"}, {9, "3"}})});
    const auto tag = plant_.Tag(u"PLC1.Level");
    ASSERT_TRUE(tag);
    const PlcItem item = tag->Item();
    EXPECT_TRUE(item.device);
    EXPECT_EQ(item.deviceName, u"PLC1");
    EXPECT_EQ(item.encoding.areaCode, 5);
    EXPECT_EQ(item.start, 100u);
    EXPECT_EQ(item.registerCount, 6u);
    // Every tag of the device meets on one device object.
    EXPECT_EQ(plant_.Devices().DeviceCount(), 1u);
}

TEST_F(PlcTagTest, AnItemOfATemplateInstanceAddsTheInstancesBaseAddress) {
    // Column 20 names template 4 and column 21 gives the base. Speed lies at 3 within the
    // template, so its address in the PLC is 1000 + 3 = 1003.
    Load({}, {{19, "1"}, {20, "4"}, {21, "1000"}});
    const auto tag = plant_.Tag(u"PLC1.Speed");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->Item().start, 1003u);
    EXPECT_EQ(tag->Item().deviceName, u"PLC1");
}

TEST_F(PlcTagTest, TheChannelKeyIsTheDeviceAndTheTagRate) {
    Load({ItemLine(1, 1, "Level", 5, 100, 3)});
    const auto tag = plant_.Tag(u"PLC1.Level");
    ComPtr<RecordingSubscriber> subscriber;
    // The 250 in the key comes from this subscriber, so the key is asked for after subscribing.
    ASSERT_EQ(MakeComObject(subscriber, 250u), S_OK);
    ASSERT_EQ(tag->Subscribe(subscriber.Get(), kValuePropertyId, 0), S_OK);
    std::u16string key;
    ASSERT_EQ(tag->GetChannelKey(&key), S_OK);
    EXPECT_EQ(key, u"PLC1@250");
    tag->Unsubscribe(subscriber.Get(), kValuePropertyId, 0);
}

struct RefusalCase {
    const char* label;
    std::map<int, std::string> columns;  // on an item of area 5, address 0, type 3
    bool refused;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.label; }

class PlcTagRefusalTest : public PlcTagTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PlcTagRefusalTest, ItemsTheDriverCannotServeAreRefusedWithATraceLine) {
    // try_emplace leaves a column alone that the case has set, so the defaults fill only the gaps.
    // The three assignments further down do overwrite, because the expected trace line depends on
    // the name X under device 1.
    std::map<int, std::string> columns = GetParam().columns;
    columns.try_emplace(26, "5");
    columns.try_emplace(31, "3");
    columns.try_emplace(27, "0");
    std::map<int, std::string> all = columns;
    all[0] = "1";
    all[1] = "1";
    all[2] = "X";
    Load({Row(names::kDataItemsRoot, all)});
    HRESULT result = S_OK;
    const auto tag = plant_.Tag(u"PLC1.X", &result);
    if (GetParam().refused) {
        EXPECT_EQ(result, E_FAIL);
        EXPECT_FALSE(tag);
        // A refused item has to leave its full name in the trace, since E_FAIL alone does not say
        // which item was meant.
        EXPECT_NE(trace_.Text().find("Item PLC1.X refused"), std::string::npos) << trace_.Text();
    } else {
        EXPECT_EQ(result, S_OK);
        EXPECT_TRUE(tag);
    }
}

// The limit is 256 registers: 512 characters at two per register just fit, 514 need 257, and 129
// values of two registers need 258. Address 16777215 is the last one that fits in 24 bits, so the
// second register of a type 4 value would lie beyond it. The last two cases are accepted in spite
// of a bad type or area because their values do not come from the PLC.
INSTANTIATE_TEST_SUITE_P(
    Items, PlcTagRefusalTest,
    ::testing::Values(
        RefusalCase{"String of 512 characters fills 256 registers", {{31, "16"}, {32, "512"}}, false},
        RefusalCase{"String of 514 characters needs 257 registers", {{31, "16"}, {32, "514"}}, true},
        RefusalCase{"Array of 129 four-byte values", {{31, "4"}, {7, "1"}, {9, "129"}}, true},
        RefusalCase{"Area 13", {{26, "13"}}, true},
        RefusalCase{"Word type in a bit area", {{26, "0"}}, true},
        RefusalCase{"Unknown data type", {{31, "5"}}, true},
        RefusalCase{"Address beyond 24 bits", {{27, "16777215"}, {31, "4"}}, true},
        RefusalCase{"Simulated item of an unknown type is no PLC item", {{31, "5"}, {5, "1"}}, false},
        RefusalCase{"Fixed value of area 13 never reaches the PLC", {{26, "13"}, {10, "1"}, {11, "4"}}, false}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in a test name, and the names must
        // stay distinct after the replacement. The cast is needed because isalnum is undefined for
        // negative char values.
        std::string name = info.param.label;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                        '_');
        return name;
    });

TEST_F(PlcTagTest, AReloadThatMovesTheItemIsReadAgain) {
    Load({ItemLine(1, 1, "Level", 5, 100, 3)});
    const auto tag = plant_.Tag(u"PLC1.Level");
    ASSERT_TRUE(tag);
    // The item keeps its ID and name but moves from address 100 to 200 and grows from type 3 to
    // type 4, so both the start and the register count must change.
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {DeviceLine({})})
        .Section(names::kDataItemsRoot, {ItemLine(1, 1, "Level", 5, 200, 4)});
    build_test::ScratchDirectory directory;
    const std::filesystem::path file = directory.Path() / "reload.txt";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the server loads it.
    std::ofstream(file, std::ios::binary) << text.RemainingSectionsEmpty().Text();
    ASSERT_EQ(plant_.Server().Load(Utf8ToUtf16(file.string()).c_str(), STGM_READ), S_OK);
    // The tag object from before the reload is kept. This call makes it notice the changed node
    // and take the new range.
    ASSERT_EQ(tag->CheckNodeVersion(), S_OK);
    EXPECT_EQ(tag->Item().start, 200u);
    EXPECT_EQ(tag->Item().registerCount, 2u);
}

}  // namespace

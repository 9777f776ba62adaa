// The sample plant (examples/plant.txt) builds into the tree its rows describe: devices with
// their driver columns and parameter sets, folders, templates bound with base addresses, data
// items with their identifiers, types, rights, conversions, signals and alarm definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "addrspace/address_space_lock.h"
#include "addrspace/memory_signal.h"
#include "build_test_support.h"
#include "platform/com/taskalloc.h"

namespace {
using build_test::LoadedConfiguration;

// One loaded plant serves a whole suite, because the tests only read it and loading is the costly
// part. The parameterized fixture below inherits these static functions and the pointer. Google
// Test finishes one suite before it starts the next, so each suite loads its own copy into the
// same variable.
class PlantBuildTest : public ::testing::Test {
protected:
    // A load that stops early does not end the suite here. Its outcome stays in the result member
    // and the report lines, which the first test checks.
    static void SetUpTestSuite() {
        plant_ = new LoadedConfiguration(
            build_test::LoadFile(Utf8ToUtf16((build_test::ExamplesDirectory() / "plant.txt").string())));
    }
    // Resetting the pointer leaves nothing dangling for the next suite that uses this fixture.
    static void TearDownTestSuite() {
        delete plant_;
        plant_ = nullptr;
    }
    const LoadedConfiguration& Plant() const { return *plant_; }

    static LoadedConfiguration* plant_;
};
LoadedConfiguration* PlantBuildTest::plant_ = nullptr;

TEST_F(PlantBuildTest, LoadsToTheEndWithoutReports) {
    // A load that stopped early answers S_FALSE, which SUCCEEDED would accept, so the exact code
    // is compared.
    EXPECT_EQ(Plant().result, S_OK) << Plant().ReportText();
    EXPECT_TRUE(Plant().reported->empty()) << Plant().ReportText();
    const ConfigurationBuild::Statistics statistics = Plant().build->LastLoadStatistics();
    // This number follows the sample file, so adding or removing a data item row there means
    // changing it here.
    EXPECT_EQ(statistics.dataItemRows, 48u);
}

TEST_F(PlantBuildTest, DevicesCarryTheirRowAndParameterSet) {
    struct Expected {
        const char16_t* name;
        WORD port;
        BYTE cpu;
        LONG modelKey;
        // It cannot be read off the model key: FilterPlant has 3 for both, but PumpStation has key
        // 4 with set 2 and Dosing key 8 with set 4.
        LONG parameterSet;  // the set the device ends up with
    };
    for (const Expected& e : {Expected{u"PumpStation", 15010, 0, 4, 2}, Expected{u"FilterPlant", 15011, 0, 3, 3},
                              Expected{u"Dosing", 15012, 1, 8, 4}}) {
        // Without the trace a failure inside the loop would not tell which device it belongs to.
        SCOPED_TRACE(Utf16ToUtf8(e.name));
        ComPtr<COPCMemoryNode> node = Plant().Node(e.name);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->Label(), u"Devices");
        ComPtr<IDeviceNodeData> device;
        ASSERT_TRUE(node->Definition());
        ASSERT_EQ(node->Definition().As(device), S_OK);
        DeviceColumns columns;
        ASSERT_EQ(device->GetColumns(&columns), S_OK);
        EXPECT_EQ(columns.address, u"127.0.0.1");
        EXPECT_EQ(columns.port, e.port);
        EXPECT_EQ(columns.cpuNumber, e.cpu);
        EXPECT_EQ(columns.modelKey, e.modelKey);
        // These four values are the same for all three devices, so they are not part of the
        // expected rows.
        EXPECT_EQ(columns.receiveTimeout, 1000);
        EXPECT_EQ(columns.holdOff, 5000);
        EXPECT_EQ(columns.readGapBits, 16);
        EXPECT_EQ(columns.readGapWords, 8);
        ComPtr<IDeviceParameterSet> set;
        ASSERT_EQ(device->GetParameterSet(set.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<IDeviceParameterSet> expected;
        ASSERT_EQ(Plant().build->GetDeviceParameterSet(e.parameterSet, expected.ReleaseAndGetAddressOf()), S_OK);
        // Comparing pointers rather than contents shows that the device refers to the very set the
        // build hands out by key, not to an equal copy.
        EXPECT_EQ(set.Get(), expected.Get());
    }
}

TEST_F(PlantBuildTest, ParameterSetsHoldTheirRecords) {
    ComPtr<IDeviceParameterSet> set;
    ASSERT_EQ(Plant().build->GetDeviceParameterSet(3, set.ReleaseAndGetAddressOf()), S_OK);
    DeviceLimitsRecord limits;
    ASSERT_EQ(set->GetRecord(&limits), S_OK);
    // The other checked values sit three places before their column number, for example column 4
    // in values[1] and column 13 in values[10]. The set was asked for as 3, yet this entry is 0.
    EXPECT_EQ(limits.values[0], 0);    // key of a set from the table
    EXPECT_EQ(limits.values[1], 512);  // column 4: read max bits
    EXPECT_EQ(limits.values[3], 64);   // column 6: read max words
    EXPECT_EQ(limits.values[9], 256);  // column 12: write max bits
    EXPECT_EQ(limits.values[10], 60);  // column 13: write max words
    // Starting at -1 makes a getter that succeeds without writing fail the check. Later calls
    // reuse the variable, and each expects the opposite of the value left in it, so a missing
    // write would show there too.
    BOOL on = -1;
    ASSERT_EQ(set->GetWordSwap(&on), S_OK);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(set->GetBitReversal(&on), S_OK);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(Plant().build->GetDeviceParameterSet(4, set.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(set->GetBitReversal(&on), S_OK);
    EXPECT_EQ(on, 1);
}

// One expected leaf. In the cases below a scaled item has VT_R8 as its canonical type whatever its
// device type is, while an unscaled one has the same type on both sides.
struct ItemCase {
    const char16_t* itemId;
    VARTYPE canonical;
    VARTYPE device;
    DWORD rights;
    // The count covers the whole value: a single VT_I2 such as Raw takes 1 and a VT_R4 such as
    // Speed takes 2, while the VT_I2 array SpeedProfile takes 10.
    LONG registers;
    bool scaled;
};
// Google Test finds this overload through the namespace of ItemCase and then names the item in its
// output; otherwise it would print the bytes of the struct.
void PrintTo(const ItemCase& c, std::ostream* out) { *out << Utf16ToUtf8(c.itemId); }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one PlantBuildTest already has.
class PlantItemTest : public PlantBuildTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(PlantItemTest, HasItsTypesRightsAndRegisters) {
    const ItemCase& c = GetParam();
    ComPtr<COPCMemoryLeaf> leaf = Plant().Leaf(c.itemId);
    ASSERT_TRUE(leaf) << Utf16ToUtf8(c.itemId);
    EXPECT_EQ(leaf->CanonicalType(), c.canonical);
    EXPECT_EQ(leaf->DeviceType(), c.device);
    EXPECT_EQ(leaf->AccessRights(), c.rights);
    // Only the presence of a conversion matters here; which object it is gets checked in the test
    // of lookups by identifier.
    EXPECT_EQ(static_cast<bool>(leaf->Conversion()), c.scaled);
    ComPtr<DataItemDefinition> item = Plant().Item(c.itemId);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Layout().registerCount, c.registers);
    // The canonical type is held both by the leaf and by the layout of its definition, and the two
    // must agree.
    EXPECT_EQ(item->Layout().canonicalType, c.canonical);
}

// The bitwise or yields a type wider than VARTYPE, hence the cast. VT_I2 is 2 and VT_ARRAY is
// 0x2000, so an array of VT_I2 is 0x2002.
constexpr VARTYPE Array(VARTYPE element) { return static_cast<VARTYPE>(VT_ARRAY | element); }

// No name generator is given, so the tests are numbered by position from 0. Inserting a case in
// the middle renumbers those after it, which matters to filters that select by number.
INSTANTIATE_TEST_SUITE_P(
    Items, PlantItemTest,
    ::testing::Values(
        ItemCase{u"PumpStation.Heartbeat", VT_UI2, VT_UI2, 3, 1, false},
        ItemCase{u"PumpStation.StationName", VT_BSTR, VT_BSTR, 3, 8, false},
        ItemCase{u"PumpStation.Inputs.EmergencyStop", VT_BOOL, VT_BOOL, 3, 1, false},
        ItemCase{u"PumpStation.Inputs.InletPressure", VT_R8, VT_I2, 3, 1, true},
        ItemCase{u"PumpStation.Inputs.FlowTotal", VT_UI4, VT_UI4, 3, 2, false},
        ItemCase{u"PumpStation.Outputs.AlarmBits", VT_UI2, VT_UI2, 1, 1, false},  // bit field in a word area
        ItemCase{u"PumpStation.Outputs.ValveOpen", VT_BOOL, VT_BOOL, 1, 1, false},
        ItemCase{u"PumpStation.Pumps.Pump1.FaultCode", VT_I2, VT_I2, 1, 1, false},  // access mode 1
        ItemCase{u"PumpStation.Pumps.Pump1.SpeedProfile", Array(VT_I2), Array(VT_I2), 3, 10, false},
        ItemCase{u"PumpStation.Pumps.Pump1.Speed", VT_R8, VT_R4, 3, 2, true},
        ItemCase{u"PumpStation.Pumps.Pump1.Raw", VT_R8, VT_I2, 3, 1, true},
        ItemCase{u"FilterPlant.NominalFlow", VT_R4, VT_R4, 3, 2, false},  // fixed value
        ItemCase{u"FilterPlant.Comment", VT_BSTR, VT_BSTR, 3, 20, false},  // hidden, fixed value
        ItemCase{u"FilterPlant.Filters.Temperatures", Array(VT_R4), Array(VT_R4), 3, 8, false},
        ItemCase{u"Dosing.Simulation.Memory", VT_I2, VT_I2, 3, 1, false},
        // Template items, reached through the device or folder bound to their template.
        ItemCase{u"PumpStation.Tank1.Level", VT_R8, VT_UI2, 3, 1, true},
        ItemCase{u"PumpStation.Tank2.Alarms.HighLevel", VT_BOOL, VT_BOOL, 3, 1, false},
        ItemCase{u"PumpStation.Pumps.Drive.Speed", VT_R8, VT_R4, 3, 2, true},
        ItemCase{u"FilterPlant.Drive.Status.Running", VT_BOOL, VT_BOOL, 1, 1, false}));

TEST_F(PlantBuildTest, TemplatesAreBoundWithTheirBaseAddresses) {
    // The literals differ in length, but deduction turns each into a plain pointer, so all the
    // pairs have one type and fit one list.
    for (const auto& [itemId, base] : {std::pair{u"PumpStation.Tank1", 0}, std::pair{u"PumpStation.Tank2", 200},
                                       std::pair{u"PumpStation.Pumps.Drive", 0}}) {
        ComPtr<COPCMemoryNode> node = Plant().Node(itemId);
        ASSERT_TRUE(node) << Utf16ToUtf8(itemId);
        // The lookup returns the general node type. Only a COPCClassBranch has a node class and a
        // base address, so the cast also proves that the folder is a template instance.
        auto* folder = dynamic_cast<COPCClassBranch*>(node.Get());
        ASSERT_NE(folder, nullptr);
        ComPtr<COPCMemoryBranch> nodeClass;
        ASSERT_EQ(folder->GetNodeClass(nodeClass), S_OK);
        // The base address has to belong to the instance: Tank1 and Tank2 lead to one and the same
        // Level leaf, yet have bases 0 and 200.
        EXPECT_EQ(folder->BaseAddress(), base);
        // The item identifier is a plain pointer here; the string_view makes the comparison look
        // at characters instead of addresses.
        EXPECT_EQ(nodeClass->Label(), itemId == std::u16string_view(u"PumpStation.Pumps.Drive")
                                          ? u"Template1FoldersRoot"
                                          : u"Template2FoldersRoot");
    }
    // Template roots are node classes only, never children of the root.
    EXPECT_FALSE(Plant().Node(u"Tank"));
    EXPECT_FALSE(Plant().Node(u"Drive"));
    // Both instances show the same template leaf.
    EXPECT_EQ(Plant().Leaf(u"PumpStation.Tank1.Level").Get(), Plant().Leaf(u"PumpStation.Tank2.Level").Get());
}

TEST_F(PlantBuildTest, ItemsCarryTheirColumnsAndReferences) {
    ComPtr<DataItemDefinition> stop = Plant().Item(u"PumpStation.Inputs.EmergencyStop");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->Columns().alarmOn);
    EXPECT_EQ(stop->Columns().itemText, u"Emergency stop");
    EXPECT_EQ(stop->Columns().areaCode, 0);
    EXPECT_EQ(stop->Columns().address, 4);
    ASSERT_TRUE(stop->DigitalAlarm());
    LONG identifier = 0;
    // The return value is not looked at, but the variable starts at 0, so a call that wrote
    // nothing would miss the expected 1.
    stop->DigitalAlarm()->GetIdentifier(&identifier);
    EXPECT_EQ(identifier, 1);
    EXPECT_FALSE(stop->LimitAlarm());
    ComPtr<IDeviceNodeData> pumpStation;
    ASSERT_EQ(Plant().Node(u"PumpStation")->Definition().As(pumpStation), S_OK);
    // The item must point to the same device object that the device's node carries as its
    // definition.
    EXPECT_EQ(stop->Device().Get(), pumpStation.Get());

    ComPtr<DataItemDefinition> turbidity = Plant().Item(u"FilterPlant.Filters.Turbidity");
    // The order of the two conditions matters: the limit alarm is only asked for once the item is
    // known to exist.
    ASSERT_TRUE(turbidity && turbidity->LimitAlarm());
    LimitAlarmColumns limit;
    ASSERT_EQ(turbidity->LimitAlarm()->GetColumns(&limit), S_OK);
    EXPECT_EQ(limit.identifier, 2);
    EXPECT_TRUE(limit.limits[kLimitHiHi].enabled);
    EXPECT_DOUBLE_EQ(limit.limits[kLimitHiHi].limit, 4.0);
    EXPECT_EQ(limit.limits[kLimitHiHi].severity, 850);
    EXPECT_TRUE(limit.limits[kLimitHiHi].acknowledgeRequired);

    ComPtr<DataItemDefinition> bits = Plant().Item(u"PumpStation.Outputs.AlarmBits");
    ASSERT_TRUE(bits);
    EXPECT_TRUE(bits->Columns().bitField);
    // Offset 3 with width 4 means the field takes bits 3 to 6, which fits the single register this
    // item has in the case list above.
    EXPECT_EQ(bits->Columns().bitOffset, 3);
    EXPECT_EQ(bits->Columns().bitWidth, 4);

    ComPtr<DataItemDefinition> site = Plant().Item(u"PumpStation.SiteCode");
    ASSERT_TRUE(site);
    EXPECT_TRUE(site->Columns().fixedValueOn);
    EXPECT_EQ(site->Columns().fixedValue, u"WTP-07");

    // Items of a template belong to whichever device their path passes through.
    ComPtr<DataItemDefinition> level = Plant().Item(u"PumpStation.Tank1.Level");
    ASSERT_TRUE(level);
    EXPECT_FALSE(level->Device());
}

TEST_F(PlantBuildTest, HiddenItemResolvesButIsNotBrowsed) {
    ComPtr<COPCMemoryLeaf> comment = Plant().Leaf(u"FilterPlant.Comment");
    ASSERT_TRUE(comment);
    EXPECT_TRUE(comment->IsHidden());
    ComPtr<COPCLeafPos> position;
    // Resolving a full identifier and finding a leaf by name within its branch are separate paths.
    // The hidden flag must close only the second, so the same leaf that resolved above fails here.
    EXPECT_EQ(Plant().Node(u"FilterPlant")->AsBranch()->FindLeaf(u"Comment", position), E_FAIL);
}

TEST_F(PlantBuildTest, SimulationSwitchesAndSignals) {
    DWORD flags = 0;
    ASSERT_EQ(Plant().Node(u"Dosing.Simulation")->GetFlags(&flags), S_OK);
    // Masking keeps the check independent of other flags the node may have.
    EXPECT_EQ(flags & kNodeSimulationSwitch, kNodeSimulationSwitch);
    ASSERT_EQ(Plant().Node(u"Dosing.Chemicals")->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags & kNodeSimulationSwitch, 0u);

    // Signals 1 to 8 are shared objects of the map; signal 0 is made per tag, not by the build.
    ComPtr<IDataSource> sine;
    ASSERT_EQ(Plant().build->GetSimulationSignal(5, sine.ReleaseAndGetAddressOf()), S_OK);
    // COM guarantees a stable pointer for an object only when it is asked for IUnknown. An
    // IDataSource pointer may differ from the IUnknown pointer the leaf returns, so both sides are
    // compared as IUnknown.
    ComPtr<IUnknown> sineIdentity;
    ASSERT_EQ(sine.As(sineIdentity), S_OK);
    ComPtr<IUnknown> attached = Plant().Leaf(u"Dosing.Simulation.Sine")->DataSource();
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached.Get(), sineIdentity.Get());
    EXPECT_FALSE(Plant().Leaf(u"Dosing.Simulation.Memory")->DataSource());

    ComPtr<IDataSource> first;
    ComPtr<IDataSource> second;
    ASSERT_EQ(Plant().build->GetSimulationSignal(0, first.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(Plant().build->GetSimulationSignal(0, second.ReleaseAndGetAddressOf()), S_OK);
    // Both signals are still held at this point, so a second object cannot have taken over the
    // address of a released first one.
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_NE(dynamic_cast<MemorySignal*>(first.Get()), nullptr);

    ComPtr<DataItemDefinition> dosingRate = Plant().Item(u"Dosing.DosingRate");
    ASSERT_TRUE(dosingRate);
    EXPECT_TRUE(dosingRate->Columns().simulation);
    // The signal number is kept in the item's columns here, the same 5 that was looked up for the
    // Sine item.
    EXPECT_EQ(dosingRate->Columns().simulationSignalId, 5);
}

TEST_F(PlantBuildTest, ConversionsAndDefinitionsAreLookedUpByIdentifier) {
    ComPtr<IScalingConversion> conversion;
    ASSERT_EQ(Plant().build->GetConversion(1, conversion.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IScalingRanges> ranges;
    ASSERT_EQ(conversion.As(ranges), S_OK);
    // Neither start value is an expected one, so the 0.0 of the lower bound cannot pass without
    // having been written.
    double low = -1;
    double high = -1;
    ranges->GetEngineeringRange(&low, &high);
    EXPECT_DOUBLE_EQ(low, 0.0);
    EXPECT_DOUBLE_EQ(high, 10.0);
    ranges->GetRawRange(&low, &high);
    EXPECT_DOUBLE_EQ(high, 4000.0);
    // The item scaled by conversion 1 carries that very object.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(conversion.As(identity), S_OK);
    // The leaf returns its conversion as IUnknown, so the conversion is brought to the same
    // interface before the pointers are compared.
    EXPECT_EQ(Plant().Leaf(u"PumpStation.Inputs.InletPressure")->Conversion().Get(), identity.Get());

    EXPECT_EQ(Plant().build->GetConversion(99, conversion.ReleaseAndGetAddressOf()), E_FAIL);
    // ReleaseAndGetAddressOf drops the earlier conversion before the call, so this checks that a
    // failed lookup hands out no object.
    EXPECT_FALSE(conversion);

    // Runs one of the two list calls and copies its array into a vector. The lambda returns a
    // value, so it can use EXPECT but not ASSERT, which needs a void function.
    auto ids = [](auto&& list) {
        ULONG count = 0;
        LONG* identifiers = nullptr;
        EXPECT_EQ(list(&count, &identifiers), S_OK);
        std::vector<LONG> result(identifiers, identifiers + count);
        // The array was allocated by the callee and belongs to the caller, so it is freed with the
        // COM task allocator, after the copy has been made.
        CoTaskMemFree(identifiers);
        return result;
    };
    // Comparing vectors fixes the order as well as the contents: identifiers are expected in
    // ascending order.
    EXPECT_EQ(ids([&](ULONG* c, LONG** i) { return Plant().build->GetDigitalAlarmIds(c, i); }),
              (std::vector<LONG>{1, 2, 3}));
    EXPECT_EQ(ids([&](ULONG* c, LONG** i) { return Plant().build->GetLimitAlarmIds(c, i); }),
              (std::vector<LONG>{1, 2}));
}

// Every node below the root, hidden ones and template instances included, as one text line
// each: identifier, label, rights, types. Two builds of the same plant give the same lines.
std::vector<std::string> DumpTree(const COPCAddressSpaceServer& server) {
    std::vector<std::string> lines;
    // One read lock covers the whole recursive walk, because the calls ending in Locked leave
    // locking to their caller. It is released when the function returns.
    CReadLock lock;
    // Names are joined along the walk, so template items get the identifiers of the path
    // they are reached by.
    std::function<void(const COPCMemoryBranch&, const std::string&)> walk = [&](const COPCMemoryBranch& branch,
                                                                                 const std::string& prefix) {
        std::vector<COPCMemoryLeaf*> leaves;
        // The second argument asks for hidden leaves too; without it FilterPlant.Comment would be
        // missing from the lines.
        branch.CollectLeavesLocked(leaves, true);
        for (const COPCMemoryLeaf* leaf : leaves)
            lines.push_back(prefix + Utf16ToUtf8(leaf->NameLocked()) + "|" + Utf16ToUtf8(leaf->Label()) + "|" +
                            std::to_string(leaf->AccessRightsLocked()) + "|" +
                            std::to_string(leaf->CanonicalTypeLocked()));
        std::vector<COPCMemoryBranch*> branches;
        branch.CollectBranchesLocked(branches, true);
        for (const COPCMemoryBranch* child : branches) {
            const std::string itemId = prefix + Utf16ToUtf8(child->NameLocked());
            lines.push_back(itemId + "|" + Utf16ToUtf8(child->Label()));
            // The child's identifier plus a dot becomes the next prefix. Folder Tank1 below
            // PumpStation gives PumpStation.Tank1, and its leaf Level then gives
            // PumpStation.Tank1.Level.
            walk(*child, itemId + ".");
        }
    };
    // The empty prefix keeps a leading dot off the top-level names, and the root itself gets no
    // line.
    walk(*server.Root(), "");
    return lines;
}

TEST_F(PlantBuildTest, TheUtf16SampleBuildsTheSameTree) {
    LoadedConfiguration utf16 =
        build_test::LoadFile(Utf8ToUtf16((build_test::ExamplesDirectory() / "plant-utf16.txt").string()));
    EXPECT_EQ(utf16.result, S_OK) << utf16.ReportText();
    const std::vector<std::string> expected = DumpTree(*Plant().server);
    // Two empty trees would also compare equal, so a lower bound makes sure there is something to
    // compare.
    EXPECT_GT(expected.size(), 60u);
    // The lines are compared in order, so both builds must also list their leaves and folders in
    // the same sequence.
    EXPECT_EQ(DumpTree(*utf16.server), expected);
}

}  // namespace

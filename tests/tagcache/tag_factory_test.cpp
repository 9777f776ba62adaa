// The tag factory on a small tree laid out as the configuration build lays it out: a plain
// item, a scaled item, simulated items with a signal, with signal 0 and with a signal that
// does not exist, an item simulated through its folder, and fixed-value items. The item rows
// are stand-ins of the build's data-item definition carrying the columns the factory reads.
#include <gtest/gtest.h>

#include "addrspace/memory_signal.h"
#include "addrspace/opc_class_branch.h"
#include "addrspace/scaling_conversion.h"
#include "addrspace/simulation_signal.h"
#include "config/config_build.h"
#include "config/data_item_definition.h"
#include "tagcache/tag_factory.h"
#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

// The columns of one data-item row, as the build's definition hands them out.
class ItemRow final : public ComObject<ItemRow, IDataItemDefinition> {
public:
    // The columns are taken by value and moved in, so a test may reuse or change its own copy
    // after making the row.
    explicit ItemRow(DataItemColumns columns) : columns_(std::move(columns)) {}
    // This hands out a copy, so the row can be asked repeatedly and gives the same answer to each
    // tag made from its leaf.
    HRESULT GetColumns(DataItemColumns* columns) override {
        *columns = columns_;
        return S_OK;
    }
    HRESULT GetLayout(DataItemLayout* layout) override {
        *layout = DataItemLayout{};
        return S_OK;
    }
    // The three optional parts of a row are answered alike: the out pointer is set to null and
    // S_FALSE says there is none. S_FALSE passes SUCCEEDED, so a caller has to look at the pointer
    // as well.
    HRESULT GetDigitalAlarm(IDigitalAlarmDefinition** definition) override {
        *definition = nullptr;
        return S_FALSE;
    }
    HRESULT GetLimitAlarm(ILimitAlarmDefinition** definition) override {
        *definition = nullptr;
        return S_FALSE;
    }
    HRESULT GetDevice(IDeviceNodeData** device) override {
        *device = nullptr;
        return S_FALSE;
    }

private:
    DataItemColumns columns_;
};

class TagFactoryTest : public ::testing::Test {
protected:
    // Builds PLC1 with two folders, Plant and Trial, that differ in the simulation switch alone.
    // The factory is then given to the server, so that CreateTag on the server ends in the factory
    // under test. The signal and the conversion are made here but attached to no leaf; a test that
    // needs one attaches it itself.
    void SetUp() override {
        server_ = MakeServer();
        root_ = server_->Root();
        device_ = AddBranch(*server_, *root_, u"PLC1");
        plain_ = AddBranch(*server_, *device_, u"Plant");
        simulatedFolder_ = AddBranch(*server_, *device_, u"Trial");
        simulatedFolder_->SetFlags(kNodeSimulationSwitch);
        ASSERT_EQ(MakeComObject(factory_), S_OK);
        server_->SetTagFactory(ComPtr<ITagFactory>(factory_.Get()));

        SimulationSignalRow ramp;
        ramp.signalType = 3;
        ramp.amplitude = 100.0;
        ASSERT_EQ(ApplySimulationSignalRow(signal_, ramp), S_OK);

        // Raw 0 to 1000 maps onto engineering 0 to 100, a factor of ten. Raw 500 thus reads as 500
        // / 1000 * 100 = 50, the number the scaling tests expect.
        ScalingConversionRow linear;
        linear.conversionType = kScalingLinear;
        linear.engineeringLow = 0.0;
        linear.engineeringHigh = 100.0;
        linear.rawLow = 0.0;
        linear.rawHigh = 1000.0;
        ASSERT_EQ(CreateScalingConversion(linear, conversion_), S_OK);
    }

    // A data item under `parent` with the row's columns attached as the build attaches them.
    ComPtr<COPCMemoryLeaf> Item(COPCMemoryBranch& parent, std::u16string_view name, const DataItemColumns& columns,
                                VARTYPE canonical = VT_R8, VARTYPE device = VT_R8) {
        ComPtr<COPCMemoryLeaf> leaf = AddLeaf(*server_, parent, name, 0, canonical, kNodeReadable);
        // AddLeaf takes one type, so the pair is set here: the canonical type that clients see and
        // the type the device delivers. They have to differ for a test to observe a type
        // conversion.
        leaf->SetDataTypes(canonical, device);
        ComPtr<ItemRow> row;
        EXPECT_EQ(MakeComObject(row, columns), S_OK);
        leaf->SetDefinition(ComPtr<IUnknown>(row->Identity()));
        return leaf;
    }

    // Makes the tag through the server, so that the lookup of the item ID takes part as well.
    // ASSERT macros need a function returning void, so failures are recorded with EXPECT and the
    // result is null. Callers therefore assert on the returned pointer before using it.
    ComPtr<COPCTag> Tag(std::u16string_view itemId, std::u16string_view itemDataId = u"") {
        ComPtr<IUnknown> made;
        EXPECT_EQ(server_->CreateTag(itemId, itemDataId, made), S_OK) << Narrow(itemId);
        if (!made) return nullptr;
        // The server hands out a bare IUnknown. The dynamic_cast gives null for an object of
        // another class, which the next line reports.
        ComPtr<COPCTag> tag(dynamic_cast<COPCTag*>(made.Get()));
        EXPECT_TRUE(tag) << "the factory makes tags of the tag cache";
        return tag;
    }

    static BOOL DataSourceFlag(COPCTag& tag) {
        BOOL flag = FALSE;
        EXPECT_EQ(tag.GetDataSourceFlag(&flag), S_OK);
        return flag;
    }
    // The result code is ignored on purpose: a tag without a source shows as an empty pointer,
    // which is what the tests look at.
    static ComPtr<IDataSource> DataSource(COPCTag& tag) {
        ComPtr<IDataSource> source;
        tag.GetDataSource(source.ReleaseAndGetAddressOf());
        return source;
    }

    ComPtr<COPCAddressSpaceServer> server_;
    ComPtr<COPCMemoryBranch> root_, device_, plain_, simulatedFolder_;
    // The fixture keeps its own reference to the factory, so a test can call it directly with a
    // request that the server's CreateTag has no parameters for.
    ComPtr<CTagFactory> factory_;
    ComPtr<SimulationSignal> signal_;
    ComPtr<ScalingConversion> conversion_;
};

TEST_F(TagFactoryTest, APlainItemGetsItsPathAndTextsAndNoOtherSource) {
    Item(*plain_, u"Level", DataItemColumns{});
    // The item is looked up as plc1.plant.level although its nodes are spelled PLC1, Plant and
    // Level. The lookup ignores case, and the tag reports the spelling of the nodes, not that of
    // the request. The client's data text, by contrast, comes back as given.
    ComPtr<COPCTag> tag = Tag(u"plc1.plant.level", u"client data");
    ASSERT_TRUE(tag);
    EXPECT_TRUE(dynamic_cast<CDeviceTag*>(tag.Get()) != nullptr);

    std::u16string text;
    ASSERT_EQ(tag->GetItemID(&text), S_OK);
    EXPECT_EQ(text, u"PLC1.Plant.Level") << "composed from the path";
    ASSERT_EQ(tag->GetItemDataID(&text), S_OK);
    EXPECT_EQ(text, u"client data");
    EXPECT_FALSE(DataSourceFlag(*tag));
    EXPECT_FALSE(DataSource(*tag));
    // The flags start as TRUE, the opposite of what is expected, so that a getter that wrote
    // nothing would be noticed.
    BOOL fixed = TRUE;
    tag->GetFixedValueFlag(&fixed);
    EXPECT_FALSE(fixed);
    BOOL scaled = TRUE;
    ComPtr<IScalingConversion> none;
    ASSERT_EQ(tag->GetScaling(&scaled, none.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_FALSE(scaled);

    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    // With no fixed value and no data source, the tag has no answer of its own for property 0.
    // OPC_E_INVALID_PID is how it says so.
    EXPECT_EQ(tag->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), OPC_E_INVALID_PID)
        << "the device serves it";
}

TEST_F(TagFactoryTest, TheTagTakesTheRequestsConversionStrictness) {
    ComPtr<COPCMemoryLeaf> leaf = Item(*plain_, u"Count", DataItemColumns{}, VT_I4, VT_I4);
    NodePath path;
    // CreateTag on the server has no parameter for the strictness, so the request is filled by
    // hand. ResolveLeaf supplies the node path that the server would otherwise have put in.
    ASSERT_EQ(server_->ResolveLeaf(u"PLC1.Plant.Count", leaf, &path), S_OK);
    TagCreationRequest request;
    request.leaf = leaf.Get();
    request.nodePath = path;
    request.itemId = u"PLC1.Plant.Count";
    request.conversionStrictness = 4;
    ComPtr<IUnknown> made;
    ASSERT_EQ(factory_->CreateTagForLeaf(request, made.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<COPCTag> tag(dynamic_cast<COPCTag*>(made.Get()));
    ASSERT_TRUE(tag);
    // At strictness 4 a VT_I4 item refuses VT_R8 but still accepts its own type. The refusal is
    // S_FALSE, a success code, so SUCCEEDED would not tell the two answers apart.
    EXPECT_EQ(tag->CheckRequestedType(0, VT_R8), S_FALSE);
    EXPECT_EQ(tag->CheckRequestedType(0, VT_I4), S_OK);
}

TEST_F(TagFactoryTest, AScaledItemConvertsRawValuesIntoEngineeringUnits) {
    DataItemColumns columns;
    columns.conversionOn = true;
    columns.conversionId = 1;
    // The device delivers VT_I2 and clients see VT_R8, so one conversion has to change both the
    // number and its type.
    ComPtr<COPCMemoryLeaf> leaf = Item(*plain_, u"Pressure", columns, VT_R8, VT_I2);
    leaf->SetConversion(ComPtr<IUnknown>(conversion_->Identity()));
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Pressure");
    ASSERT_TRUE(tag);

    BOOL scaled = FALSE;
    ComPtr<IScalingConversion> conversion;
    ASSERT_EQ(tag->GetScaling(&scaled, conversion.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(scaled);
    // Both sides are compared as IUnknown. Pointers to different interfaces of one object may
    // differ, while COM guarantees that its IUnknown is the same.
    EXPECT_EQ(static_cast<IUnknown*>(conversion.Get()), static_cast<IUnknown*>(conversion_->Identity()));

    const Variant raw(static_cast<short>(500));
    Variant engineering;
    ASSERT_EQ(tag->ConvertToCanonical(0, &raw, &engineering), S_OK);
    EXPECT_EQ(engineering.vt, VT_R8);
    // Raw 500 becomes 50.0 as VT_R8. The way back gives 50 / 100 * 1000 = 500 and must land in the
    // device's VT_I2 again, so the two directions undo each other.
    EXPECT_DOUBLE_EQ(engineering.dblVal, 50.0);
    Variant back;
    ASSERT_EQ(tag->ConvertToDevice(0, &engineering, &back), S_OK);
    EXPECT_EQ(back.vt, VT_I2);
    EXPECT_EQ(back.iVal, 500);
}

// The conversion switch decides whether the item scales. One whose conversion does not exist
// (the build attached none) must fail its conversions, not pass raw numbers on as engineering
// values; without the switch the same item converts only between its types.
struct ScalingSwitchCase {
    const char* label;
    bool switchOn;
    bool conversionAttached;
    HRESULT expected;
    double engineering;  // what raw 500 reads as when the conversion succeeds
};
void PrintTo(const ScalingSwitchCase& c, std::ostream* out) { *out << c.label; }

class TagFactoryScalingTest : public TagFactoryTest, public ::testing::WithParamInterface<ScalingSwitchCase> {};

TEST_P(TagFactoryScalingTest, TheSwitchDecidesAndAMissingConversionFails) {
    const ScalingSwitchCase& c = GetParam();
    DataItemColumns columns;
    columns.conversionOn = c.switchOn;
    // The same ID stands in all four cases, including the one that succeeds. What counts is the
    // object attached to the leaf, not the number in the row.
    columns.conversionId = 404;
    ComPtr<COPCMemoryLeaf> leaf = Item(*plain_, u"Pressure", columns, VT_R8, VT_I2);
    if (c.conversionAttached) leaf->SetConversion(ComPtr<IUnknown>(conversion_->Identity()));
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Pressure");
    ASSERT_TRUE(tag);

    // Starts as the opposite of the expected flag. The conversion is handed out when the switch is
    // on and an object is attached; with the switch off, an attached one stays hidden.
    BOOL scaled = !c.switchOn;
    ComPtr<IScalingConversion> conversion;
    ASSERT_EQ(tag->GetScaling(&scaled, conversion.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(scaled != FALSE, c.switchOn);
    EXPECT_EQ(static_cast<bool>(conversion), c.switchOn && c.conversionAttached);

    const Variant raw(static_cast<short>(500));
    Variant engineering;
    // With the switch on and a conversion, raw 500 reads as 50.0. With the switch off it reads as
    // 500.0, changed from VT_I2 to VT_R8 but not in size. In the E_FAIL case the output has no
    // defined content, so it is not looked at.
    EXPECT_EQ(tag->ConvertToCanonical(0, &raw, &engineering), c.expected);
    if (SUCCEEDED(c.expected)) {
        EXPECT_EQ(engineering.vt, VT_R8);
        EXPECT_DOUBLE_EQ(engineering.dblVal, c.engineering);
    }
    // Writing must follow the same rule as reading: a missing conversion fails here too, so that
    // no engineering value reaches the device as a raw number.
    const Variant written(25.0);
    Variant device;
    EXPECT_EQ(tag->ConvertToDevice(0, &written, &device), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TagFactoryScalingTest,
                         ::testing::Values(ScalingSwitchCase{"on with its conversion", true, true, S_OK, 50.0},
                                           ScalingSwitchCase{"on without its conversion", true, false, E_FAIL, 0.0},
                                           ScalingSwitchCase{"off with a conversion attached", false, true, S_OK, 500.0},
                                           ScalingSwitchCase{"off without", false, false, S_OK, 500.0}));

TEST_F(TagFactoryTest, ASimulatedItemReadsItsSignal) {
    DataItemColumns columns;
    columns.simulation = true;
    columns.simulationSignalId = 7;
    ComPtr<COPCMemoryLeaf> leaf = Item(*plain_, u"Ramp", columns);
    // The row says that the item is simulated, and the leaf carries the signal object. Both are
    // needed; the tests further down take away one or the other.
    leaf->SetDataSource(ComPtr<IUnknown>(signal_->Identity()));
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Ramp");
    ASSERT_TRUE(tag);

    EXPECT_TRUE(DataSourceFlag(*tag));
    ComPtr<IDataSource> source = DataSource(*tag);
    ASSERT_TRUE(source);
    // The signal is first cast to IDataSource and then to void pointer. A base part may lie at
    // another address than the whole object, so casting the signal directly could give a false
    // mismatch.
    EXPECT_EQ(static_cast<void*>(source.Get()), static_cast<void*>(static_cast<IDataSource*>(signal_.Get())));
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    ASSERT_EQ(tag->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
    // The answer comes from the signal without a driver. Quality and type are checked, not the
    // number.
    EXPECT_EQ(quality, 0xC0);
    EXPECT_EQ(value.vt, VT_R8);
}

TEST_F(TagFactoryTest, AFolderWithItsSimulationSwitchSimulatesItsItemsAndSignalZeroIsAVariable) {
    DataItemColumns columns;  // own switch off, signal 0
    // Nothing on the row or the leaf asks for simulation, so the switch of the folder Trial is the
    // sole reason. As no signal is attached either, the factory gives the tag a memory to write to
    // and read from.
    ComPtr<COPCMemoryLeaf> leaf = Item(*simulatedFolder_, u"Setpoint", columns);
    ComPtr<COPCTag> first = Tag(u"PLC1.Trial.Setpoint");
    ComPtr<COPCTag> second = Tag(u"PLC1.Trial.Setpoint");
    ASSERT_TRUE(first && second);

    EXPECT_TRUE(DataSourceFlag(*first));
    ComPtr<IDataSource> memory = DataSource(*first);
    ASSERT_TRUE(memory);
    // Both tags stand on the same leaf, yet their sources are different objects. A value written
    // through one is thus not seen through the other.
    EXPECT_NE(memory.Get(), DataSource(*second).Get()) << "every tag has a memory of its own";

    ULONGLONG timestamp = 0;
    // Quality starts at 0xFF so that the 0 below is known to have been written. An unwritten
    // memory answers S_OK with bad quality and an empty value; after the write of 12.0 it returns
    // that value with the quality it was given.
    WORD quality = 0xFF;
    Variant value;
    ASSERT_EQ(first->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
    EXPECT_EQ(quality, 0);
    EXPECT_EQ(value.vt, VT_EMPTY);
    const Variant written(12.0);
    ASSERT_EQ(first->WriteToDevice(nullptr, 0, 99, 0xC0, &written), S_OK);
    ASSERT_EQ(first->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
    EXPECT_EQ(quality, 0xC0);
    EXPECT_EQ(value.dblVal, 12.0);
}

// Whether an item is simulated follows its own parents up to the node without one, not the path
// it was reached by: a template's items hang below the template root, whatever instantiates
// the template. A simulated folder or device therefore does not simulate the template items
// reached through it, and a simulated template folder simulates its items in every instance.
struct TemplateCase {
    const char* label;
    bool instanceFolderSimulated;
    bool deviceSimulated;
    bool templateFolderSimulated;
    bool expectSimulated;
};
void PrintTo(const TemplateCase& c, std::ostream* out) { *out << c.label; }

class TagFactoryTemplateTest : public TagFactoryTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(TagFactoryTemplateTest, SimulationFollowsTheItemsOwnParents) {
    const TemplateCase& c = GetParam();
    // Template root 1 (no parent) > template folder Pump > item Speed; the device Station
    // instantiates it directly and through its folder Line.
    ComPtr<COPCClassBranch> templateRoot;
    ASSERT_EQ(server_->CreateClassBranch(u"Template1FoldersRoot", templateRoot), S_OK);
    ASSERT_EQ(templateRoot->SetNodeName(u"Pumps"), S_OK);
    // The template root has to be registered under its class name and number before the two
    // BindNodeClass calls below can refer to it by them.
    ASSERT_EQ(server_->RegisterNodeClass(u"Template1FoldersRoot", 1, templateRoot.Get()), S_OK);
    ComPtr<COPCMemoryBranch> pump = AddBranch(*server_, *templateRoot, u"Pump");
    if (c.templateFolderSimulated) pump->SetFlags(kNodeSimulationSwitch);
    Item(*pump, u"Speed", DataItemColumns{});

    ComPtr<COPCClassBranch> station = AddClassBranch(*server_, *root_, u"Station");
    if (c.deviceSimulated) station->SetFlags(kNodeSimulationSwitch);
    ComPtr<COPCClassBranch> line;
    ASSERT_EQ(server_->CreateClassBranch(u"Folders", line), S_OK);
    ASSERT_EQ(line->SetNodeName(u"Line"), S_OK);
    ASSERT_EQ(station->AddBranch(line.Get()), S_OK);
    if (c.instanceFolderSimulated) line->SetFlags(kNodeSimulationSwitch);
    // The device and its folder are bound to the same template, so one Speed leaf is reached by
    // two item IDs. There is one set of own parents, Pump and the template root, and hence one
    // answer for both IDs.
    ASSERT_EQ(server_->BindNodeClass(station.Get(), u"Template1FoldersRoot", 1, 0), S_OK);
    ASSERT_EQ(server_->BindNodeClass(line.Get(), u"Template1FoldersRoot", 1, 0), S_OK);

    for (const char16_t* itemId : {u"Station.Pump.Speed", u"Station.Line.Pump.Speed"}) {
        ComPtr<COPCTag> tag = Tag(itemId);
        ASSERT_TRUE(tag);
        // With the device simulated, Station.Pump.Speed passes through a node whose switch is on
        // and is still not simulated, because Station is not among the parents of Speed.
        EXPECT_EQ(DataSourceFlag(*tag) != FALSE, c.expectSimulated) << Narrow(itemId);
    }
    // An item of the instance folder's own is simulated by the instance's switches as before.
    Item(*line, u"Own", DataItemColumns{});
    ComPtr<COPCTag> own = Tag(u"Station.Line.Own");
    ASSERT_TRUE(own);
    EXPECT_EQ(DataSourceFlag(*own) != FALSE, c.instanceFolderSimulated || c.deviceSimulated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagFactoryTemplateTest,
    ::testing::Values(TemplateCase{"template under a simulated folder", true, false, false, false},
                      TemplateCase{"template under a simulated device", false, true, false, false},
                      TemplateCase{"simulated template under a plain folder", false, false, true, true},
                      TemplateCase{"simulated template under a simulated folder", true, false, true, true},
                      TemplateCase{"nothing simulated", false, false, false, false}));

TEST_F(TagFactoryTest, ASimulatedItemWhoseSignalDoesNotExistReadsAsConfigurationError) {
    DataItemColumns columns;
    columns.simulation = true;
    columns.simulationSignalId = 404;  // the build found no such row and attached nothing
    Item(*plain_, u"Lost", columns);
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Lost");
    ASSERT_TRUE(tag);
    // The flag is set although there is no source. The tag thus stays simulated and does not fall
    // back to reading the real device.
    EXPECT_TRUE(DataSourceFlag(*tag));
    EXPECT_FALSE(DataSource(*tag));
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    // The read itself succeeds, and the fault shows in the quality. A caller that checks the
    // result code alone would miss it.
    ASSERT_EQ(tag->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
    EXPECT_EQ(quality, 0x04);
}

TEST_F(TagFactoryTest, ASignalOfAnItemThatIsNotSimulatedIsNotUsed) {
    DataItemColumns columns;
    columns.simulationSignalId = 7;
    ComPtr<COPCMemoryLeaf> leaf = Item(*plain_, u"Real", columns);
    // The reverse of the missing signal: the object is there but neither the row nor a folder
    // switches simulation on, so the tag must go to the real device and not hand out the source.
    leaf->SetDataSource(ComPtr<IUnknown>(signal_->Identity()));
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Real");
    ASSERT_TRUE(tag);
    EXPECT_FALSE(DataSourceFlag(*tag));
    EXPECT_FALSE(DataSource(*tag));
}

TEST_F(TagFactoryTest, ALeafMadeByHandIsSimulatedWhenItCarriesASource) {
    // AddLeaf alone attaches no definition, so there is no row with a switch to read. The source
    // on the leaf then decides by itself, unlike the case above, where a row with its switch off
    // overrules it.
    ComPtr<COPCMemoryLeaf> leaf = AddLeaf(*server_, *plain_, u"Manual", 0, VT_R8, kNodeReadable);
    leaf->SetDataSource(ComPtr<IUnknown>(signal_->Identity()));
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Manual");
    ASSERT_TRUE(tag);
    EXPECT_TRUE(DataSourceFlag(*tag));
    EXPECT_TRUE(DataSource(*tag));
}

struct FixedCase {
    const char* label;
    const char16_t* text;
    VARTYPE canonical;
    // Differs from the canonical type in one case, where the text cannot be converted.
    VARTYPE expectedType;
};
void PrintTo(const FixedCase& c, std::ostream* out) { *out << c.label; }

class TagFactoryFixedValueTest : public TagFactoryTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(TagFactoryFixedValueTest, TheTextBecomesTheCanonicalType) {
    const FixedCase& c = GetParam();
    DataItemColumns columns;
    columns.fixedValueOn = true;
    columns.fixedValue = c.text;
    // Canonical and device type are the same, so a change of type can come only from the
    // conversion of the fixed text.
    Item(*plain_, u"Fixed", columns, c.canonical, c.canonical);
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Fixed");
    ASSERT_TRUE(tag);

    BOOL flag = FALSE;
    ASSERT_EQ(tag->GetFixedValueFlag(&flag), S_OK);
    EXPECT_TRUE(flag);
    Variant fixed;
    ASSERT_EQ(tag->GetFixedValue(&fixed), S_OK);
    EXPECT_EQ(fixed.vt, c.expectedType);

    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    // The read has to agree with GetFixedValue on the type and reports good quality, also where
    // the text stayed a VT_BSTR.
    ASSERT_EQ(tag->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
    EXPECT_EQ(quality, 0xC0);
    EXPECT_EQ(value.vt, c.expectedType);
}

// The text abc cannot become a VT_I4. The tag is still made and serves the text as VT_BSTR, so a
// client of that item can meet a type other than the canonical one.
INSTANTIATE_TEST_SUITE_P(Cases, TagFactoryFixedValueTest,
                         ::testing::Values(FixedCase{"real", u"12.5", VT_R8, VT_R8},
                                           FixedCase{"integer", u"42", VT_I4, VT_I4},
                                           FixedCase{"text item", u"closed", VT_BSTR, VT_BSTR},
                                           FixedCase{"text that is no number stays text", u"abc", VT_I4, VT_BSTR}));

// The cases above compare types only; this one checks that 12.5 also survives the conversion as a
// number.
TEST_F(TagFactoryTest, AFixedNumberReadsAsThatNumber) {
    DataItemColumns columns;
    columns.fixedValueOn = true;
    columns.fixedValue = u"12.5";
    Item(*plain_, u"Fixed", columns);
    ComPtr<COPCTag> tag = Tag(u"PLC1.Plant.Fixed");
    ASSERT_TRUE(tag);
    Variant fixed;
    ASSERT_EQ(tag->GetFixedValue(&fixed), S_OK);
    EXPECT_DOUBLE_EQ(fixed.dblVal, 12.5);
}

// A tag class whose initialisation fails, and a factory that makes it.
class RefusingTag final : public CDeviceTag {
public:
    HRESULT Initialize() override { return E_ACCESSDENIED; }
};
class RefusingFactory final : public CTagFactory {
protected:
    // Replaces just the step that chooses the class, so that the inherited CreateTagForLeaf runs
    // unchanged and meets the failing Initialize. The object is made through a pointer of its
    // exact class and then moved into the base pointer.
    HRESULT MakeTag(const TagCreationRequest&, ComPtr<COPCTag>& tag) override {
        ComPtr<RefusingTag> made;
        const HRESULT hr = MakeComObject(made);
        tag = std::move(made);
        return hr;
    }
};

TEST_F(TagFactoryTest, AFailedInitializationHandsOutNoTag) {
    Item(*plain_, u"Level", DataItemColumns{});
    ComPtr<RefusingFactory> factory;
    ASSERT_EQ(MakeComObject(factory), S_OK);
    // Takes the place of the factory set in SetUp.
    server_->SetTagFactory(ComPtr<ITagFactory>(factory.Get()));
    ComPtr<IUnknown> made;
    // The code from Initialize arrives unchanged through the factory and the server. The pointer
    // stays empty, so a tag that is only half set up cannot be used.
    EXPECT_EQ(server_->CreateTag(u"PLC1.Plant.Level", u"", made), E_ACCESSDENIED);
    EXPECT_FALSE(made);
}

TEST_F(TagFactoryTest, ARequestWithoutALeafIsRefused) {
    // The pointer starts as a non-null dummy, so the null below proves that the factory clears it
    // even when it refuses. It is a raw pointer because a ComPtr would try to release the dummy
    // address.
    IUnknown* made = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(factory_->CreateTagForLeaf(TagCreationRequest{}, &made), E_INVALIDARG);
    EXPECT_EQ(made, nullptr);
}

}  // namespace

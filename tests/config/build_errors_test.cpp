// What the build does with configurations that are missing something or contradict
// themselves: where the load stops, what stays built, what it reports, and which problems are
// no problem at all (unknown references, unknown templates, type codes the driver refuses).
#include <gtest/gtest.h>

#include "addrspace/address_space_lock.h"
#include "build_test_support.h"
#include "platform/com/taskalloc.h"

namespace {
using build_test::ConfigText;
using build_test::LoadedConfiguration;
using build_test::LoadText;
using build_test::Row;
using build_test::ScratchDirectory;
namespace names = table_names;

// Columns 0 and 2 are set last, so they win over the same keys in `more`; `more` is for the other
// columns, such as 9 (parameter set) or 17 and 18 (template family and root).
std::string Device(int id, const std::string& name, std::map<int, std::string> more = {}) {
    more[0] = std::to_string(id);
    more[2] = name;
    return Row(names::kDevices, more);
}
// Column 1 names the device and column 2 the folder it sits in. A parent of 0 puts the folder
// directly under the device: Folder(1, 1, 0, "Area") becomes PLC1.Area, while Folder(2, 1, 1,
// "Tank") goes into folder 1.
std::string Folder(int id, int device, int parent, const std::string& name, std::map<int, std::string> more = {}) {
    more[0] = std::to_string(id);
    more[1] = std::to_string(device);
    more[2] = std::to_string(parent);
    more[3] = name;
    return Row(names::kFolders, more);
}
// A data item of any of the six tables: by default an I2 in word area 1.
std::string Item(std::u16string_view table, int id, int parent, const std::string& name,
                 std::map<int, std::string> more = {}) {
    // The arguments overwrite columns 0 to 2, but area (26) and type code (31) go in through
    // try_emplace, which leaves a key that is already there alone. So {{26, "0"}, {31, "4"}} in
    // `more` replaces the defaults, and a test names just the columns it is about. What `parent`
    // identifies depends on the table: a device for DataItemsRoot, a folder for DataItems, a
    // template root or template folder for the others.
    more[0] = std::to_string(id);
    more[1] = std::to_string(parent);
    more[2] = name;
    more.try_emplace(26, "1");
    more.try_emplace(31, "3");
    return Row(table, more);
}

// Shared by the plain and the parameterized tests below. GoogleTest makes a new fixture object for
// each test, so no test works in the ScratchDirectory object of another.
class BuildErrorsTest : public ::testing::Test {
protected:
    // Adds an empty section for the tables the test did not write. A missing section stops a load
    // by itself, so without this a test about a bad row could end with S_FALSE for the wrong
    // reason.
    LoadedConfiguration Load(ConfigText text) { return LoadText(directory_, text.RemainingSectionsEmpty().Text()); }
    // Writes the text as it stands, for the tests in which a missing section is the very thing
    // under test.
    LoadedConfiguration LoadExactly(const ConfigText& text) { return LoadText(directory_, text.Text()); }

    // A member and not a local of Load, so that it outlives the load: one test writes a second
    // file into the same directory and loads that too.
    ScratchDirectory directory_;
};

// The baseline for the S_FALSE tests below: with every section present, even if empty, the result
// is S_OK and the report stays empty.
TEST_F(BuildErrorsTest, AFileThatLoadsToTheEndAnswersSOk) {
    ConfigText text;
    text.EmptyDriverSections().Section(names::kDevices, {Device(1, "PLC1")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
    EXPECT_TRUE(loaded.reported->empty()) << loaded.ReportText();
    EXPECT_TRUE(loaded.Node(u"PLC1"));
}

// The path is never created. The load answers S_FALSE, and the report names Conversions, the first
// table it tries to open, not the file.
TEST_F(BuildErrorsTest, AMissingFileBuildsNothingAndSaysWhichTableFailedToOpen) {
    LoadedConfiguration loaded = build_test::LoadFile(Utf8ToUtf16((directory_.Path() / "absent.mdb").string()));
    EXPECT_EQ(loaded.result, S_FALSE);
    EXPECT_TRUE(loaded.Reported("Failed opening loader for \"Conversions\" in RIVavidiva.")) << loaded.ReportText();
    std::vector<COPCMemoryBranch*> devices;
    // Taken before the branches are collected and held to the end of the test, because the vector
    // holds raw pointers into the tree.
    CReadLock lock;
    loaded.server->Root()->CollectBranchesLocked(devices, true);
    EXPECT_TRUE(devices.empty());
}

// The Devices section is present and valid, yet PLC1 is not built: the load stops at the first
// table it cannot open and does not go on to later ones. LoadExactly is needed here, since Load
// would add an empty Conversions section and the load would pass.
TEST_F(BuildErrorsTest, WithoutConversionsSectionNoDeviceIsBuilt) {
    LoadedConfiguration loaded = LoadExactly(ConfigText()
                             .Section(names::kSimulationSignals, {})
                             .Section(names::kDigitalAlarmDefinitions, {})
                             .Section(names::kLimitAlarmDefinitions, {})
                             .Section(names::kDeviceParameters, {})
                             .Section(names::kDevices, {Device(1, "PLC1")}));
    EXPECT_EQ(loaded.result, S_FALSE);
    EXPECT_FALSE(loaded.Node(u"PLC1"));
    EXPECT_TRUE(loaded.Reported("\"Conversions\"")) << loaded.ReportText();
}

// Builds the text from the schema list up to, but not including, DataItems, so that DataItems is
// the first table that fails to open. PLC1.Level comes from DataItemsRoot, which is read earlier,
// and has to survive the failure: a stopped load does not take back what it built.
TEST_F(BuildErrorsTest, AMissingSectionKeepsWhatWasBuiltBefore) {
    ConfigText text;
    text.EmptyDriverSections();
    for (const TableSchema& schema : ConfigurationTables()) {
        if (SameTableName(schema.name, names::kDataItems)) break;
        // Stopping here leaves out DataItems and every table listed after it.
        if (SameTableName(schema.name, names::kDevices))
            text.Section(schema.name, {Device(1, "PLC1")});
        else if (SameTableName(schema.name, names::kDataItemsRoot))
            text.Section(schema.name, {Item(names::kDataItemsRoot, 1, 1, "Level")});
        else if (text.Text().find("#" + Utf16ToUtf8(schema.name) + "\r") == std::string::npos)
            text.Section(schema.name, {});
    }
    // Not Load, which would fill in the sections left out above.
    LoadedConfiguration loaded = LoadExactly(text);
    EXPECT_EQ(loaded.result, S_FALSE);
    EXPECT_TRUE(loaded.Leaf(u"PLC1.Level"));
    EXPECT_TRUE(loaded.Reported("Failed opening loader for \"DataItems\" in RIVavidiva.")) << loaded.ReportText();
}

// Rows are resolved in file order with no second pass. Folder 2 asks for folder 3, which stands
// one row further down, so the load stops there. "Late" is missing too, although its own row is
// valid, while "Area" from the row before stays.
TEST_F(BuildErrorsTest, AFolderNamingALaterFolderStopsTheLoadAtThatRow) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kFolders, {Folder(1, 1, 0, "Area"), Folder(2, 1, 3, "Early"), Folder(3, 1, 0, "Late")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE);
    EXPECT_TRUE(loaded.Node(u"PLC1.Area"));
    EXPECT_FALSE(loaded.Node(u"PLC1.Early"));
    EXPECT_FALSE(loaded.Node(u"PLC1.Late"));
    // Rows of a section start on its third line; "Early" is the second row.
    const int earlyLine = 5 * 2 + 2 + 1 + 2 + 2;
    // Counted through the text: five driver sections of two lines each (10), the two opening lines
    // of Devices and its one row (13), the two opening lines of Folders (15), then "Area" on 16
    // and "Early" on 17.
    EXPECT_TRUE(loaded.Reported("Failed to find recursive parent in RIVavidiva. (table Folders, line " +
                                std::to_string(earlyLine) + ")"))
        << loaded.ReportText();
    // The same failure is reported twice: once with its cause, above, and once more as a failure
    // to load the table's rows.
    EXPECT_TRUE(loaded.Reported("Failed loading rows in RIVavidiva. (table Folders, line")) << loaded.ReportText();
}

// `row` is the complete text of the one row that goes into `table`; `text` is the message expected
// for it, without the table and line that follow it in the report.
struct MissingParentCase {
    const char* label;
    std::u16string_view table;
    std::string row;
    const char* text;
};
// GoogleTest finds this by argument-dependent lookup and names the case by its label in failure
// output. Without it the struct would be dumped as raw bytes.
void PrintTo(const MissingParentCase& c, std::ostream* out) { *out << c.label; }

// WithParamInterface and not TestWithParam: the latter derives from ::testing::Test itself, which
// BuildErrorsTest already does, and the two bases would clash.
class MissingParentTest : public BuildErrorsTest, public ::testing::WithParamInterface<MissingParentCase> {};

// The configuration around the row offers exactly one device and one root folder in template
// family 1, both with identifier 1. A case therefore fails by pointing at any other identifier, or
// at a folder, since no ordinary folder or template subfolder exists.
TEST_P(MissingParentTest, StopsTheLoadWithItsText) {
    const MissingParentCase& c = GetParam();
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kTemplate1FoldersRoot, {Row(names::kTemplate1FoldersRoot, {{0, "1"}, {2, "Drive"}})})
        .Section(names::kDevices, {Device(1, "PLC1")});
    if (!SameTableName(c.table, names::kDevices)) text.Section(c.table, {c.row});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE) << c.label;
    EXPECT_TRUE(loaded.Reported(c.text)) << c.label << "\n" << loaded.ReportText();
    // Cut off before the line number, which the cases do not fix.
    EXPECT_TRUE(loaded.Reported("Failed loading rows in RIVavidiva. (table " + Utf16ToUtf8(c.table)))
        << c.label << "\n" << loaded.ReportText();
}

// Two messages are told apart. A folder row whose parent folder is given but unknown (9 or 5 here)
// gets the "recursive parent" text. A folder whose device or template root is unknown (7 or 4),
// and an item whose parent is unknown, get "parent or recursive parent". The items in unknown
// folders point at identifier 1, which exists as a device and as a template root but not as a
// folder, so they also show that identifiers are looked up per table.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingParentTest,
    ::testing::Values(
        MissingParentCase{"folder of an unknown device", names::kFolders, Folder(1, 7, 0, "F"),
                          "Failed to find parent or recursive parent in RIVavidiva."},
        MissingParentCase{"folder in an unknown folder", names::kFolders, Folder(1, 1, 9, "F"),
                          "Failed to find recursive parent in RIVavidiva."},
        MissingParentCase{"template folder of an unknown root", names::kTemplate1Folders,
                          Row(names::kTemplate1Folders, {{0, "1"}, {1, "4"}, {3, "F"}}),
                          "Failed to find parent or recursive parent in RIVavidiva."},
        MissingParentCase{"template folder in an unknown folder", names::kTemplate1Folders,
                          Row(names::kTemplate1Folders, {{0, "1"}, {1, "1"}, {2, "5"}, {3, "F"}}),
                          "Failed to find recursive parent in RIVavidiva."},
        MissingParentCase{"item of an unknown device", names::kDataItemsRoot, Item(names::kDataItemsRoot, 1, 2, "I"),
                          "Failed to find parent or recursive parent in RIVavidiva."},
        MissingParentCase{"item in an unknown folder", names::kDataItems, Item(names::kDataItems, 1, 1, "I"),
                          "Failed to find parent or recursive parent in RIVavidiva."},
        MissingParentCase{"template item of an unknown root", names::kTemplate1DataItemsRoot,
                          Item(names::kTemplate1DataItemsRoot, 1, 2, "I"),
                          "Failed to find parent or recursive parent in RIVavidiva."},
        MissingParentCase{"template item in an unknown folder", names::kTemplate2DataItems,
                          Item(names::kTemplate2DataItems, 1, 1, "I"),
                          "Failed to find parent or recursive parent in RIVavidiva."}));

// The names of two items under the same device; the test expects the second to be refused.
struct DuplicateCase {
    const char* label;
    std::string first;
    std::string second;
};
void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.label; }

class DuplicateNameTest : public BuildErrorsTest, public ::testing::WithParamInterface<DuplicateCase> {};

// The two items have different identifiers, so the second row is a new node and not an update of
// the first. Its name is taken, so the load stops: the first item stays, and "After" in the third
// row is not reached.
TEST_P(DuplicateNameTest, TwoSiblingsOfOneNameStopTheLoad) {
    const DuplicateCase& c = GetParam();
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kDataItemsRoot, {Item(names::kDataItemsRoot, 1, 1, c.first),
                                         Item(names::kDataItemsRoot, 2, 1, c.second),
                                         Item(names::kDataItemsRoot, 3, 1, "After")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE) << c.label;
    EXPECT_TRUE(loaded.Reported("Failed adding node in RIVavidiva. (table DataItemsRoot, line")) << loaded.ReportText();
    EXPECT_TRUE(loaded.Leaf(Utf8ToUtf16("PLC1." + c.first)));
    EXPECT_FALSE(loaded.Leaf(u"PLC1.After"));
    // The refused row must not leave an entry behind under its identifier either.
    EXPECT_EQ(loaded.build->FindNode(names::kDataItemsRoot, 2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateNameTest,
                         ::testing::Values(DuplicateCase{"same name", "Level", "Level"},
                                           // Names compare without regard to case by default.
                                           DuplicateCase{"names differing in case", "Level", "LEVEL"}));

// The sibling rule holds at the top of the tree as well. Identifiers 1 and 2 differ, so the second
// "PLC" is a second device and not a repeat of the first.
TEST_F(BuildErrorsTest, TwoDevicesOfOneNameStopTheLoad) {
    ConfigText text;
    text.EmptyDriverSections().Section(names::kDevices, {Device(1, "PLC"), Device(2, "PLC")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE);
    EXPECT_TRUE(loaded.Reported("Failed adding node in RIVavidiva. (table Devices")) << loaded.ReportText();
}

// The counterpart of the duplicate-name tests: here the identifier is repeated too. The row finds
// the folder that identifier 1 already has and updates it, so the equal name is no conflict and
// the load ends with S_OK.
TEST_F(BuildErrorsTest, ARepeatedFolderRowWithTheSameNameUpdatesTheFolder) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kFolders, {Folder(1, 1, 0, "Area"), Folder(1, 1, 0, "Area", {{4, "1073741824"}, {5, "1"}})});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
    ComPtr<COPCMemoryNode> folder = loaded.Node(u"PLC1.Area");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->IsHidden());  // the second row's flags word
    DWORD flags = 0;
    folder->GetFlags(&flags);
    EXPECT_EQ(flags, kNodeSimulationSwitch);
    EXPECT_EQ(folder->Version(), 1);
    std::vector<COPCMemoryBranch*> children;
    CReadLock lock;
    loaded.Node(u"PLC1")->AsBranch()->CollectBranchesLocked(children, true);
    // One child and not two: the second row changed the existing folder instead of adding another
    // beside it.
    EXPECT_EQ(children.size(), 1u);
}

// Folder 1 is renamed by the third row, after "Tank" has been put into it. The item then names
// folder 2 as its parent and ends up at PLC1.Zone.Tank.Level, so the rename keeps the node and its
// subtree and changes just the path.
TEST_F(BuildErrorsTest, ARepeatedRowWithAnotherNameRenamesTheNodeAndKeepsItsChildren) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kFolders, {Folder(1, 1, 0, "Area"), Folder(2, 1, 1, "Tank"), Folder(1, 1, 0, "Zone")})
        .Section(names::kDataItems, {Item(names::kDataItems, 1, 2, "Level")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
    EXPECT_FALSE(loaded.Node(u"PLC1.Area"));
    EXPECT_TRUE(loaded.Leaf(u"PLC1.Zone.Tank.Level"));
    // The lookup by identifier and the lookup by path must give the same object after the rename.
    EXPECT_EQ(loaded.build->FindNode(names::kFolders, 1).Get(), loaded.Node(u"PLC1.Zone").Get());
}

// An update replaces the whole row and does not merge it. The first row sets a signal, a fixed
// value, a text and an alarm; the second leaves them out, and each has to be gone afterwards. The
// driver sections are written one by one because alarm definition 4 must exist: otherwise the
// missing alarm at the end would prove nothing.
TEST_F(BuildErrorsTest, ARepeatedDataItemRowUpdatesTheItemAndItsDefinition) {
    ConfigText text;
    text.Section(names::kConversions, {})
        .Section(names::kSimulationSignals, {})
        .Section(names::kDigitalAlarmDefinitions, {Row(names::kDigitalAlarmDefinitions, {{0, "4"}})})
        .Section(names::kLimitAlarmDefinitions, {})
        .Section(names::kDeviceParameters, {})
        .Section(names::kDevices, {Device(1, "PLC1")})
        // The first row names what few rows name (texts, an alarm, a signal); the second none of it.
        .Section(names::kDataItemsRoot,
                 {Item(names::kDataItemsRoot, 1, 1, "Level",
                       {{6, "9"}, {10, "1"}, {11, "12.5"}, {26, "5"}, {27, "7"}, {31, "4"}, {33, "1"},
                        {34, "Tank level"}, {35, "4"}}),
                  Item(names::kDataItemsRoot, 1, 1, "Level", {{26, "5"}, {27, "30"}, {31, "3"}, {37, "1"}})});
    LoadedConfiguration loaded = Load(text);
    ASSERT_EQ(loaded.result, S_OK) << loaded.ReportText();
    ComPtr<COPCMemoryLeaf> leaf = loaded.Leaf(u"PLC1.Level");
    ASSERT_TRUE(leaf);
    ComPtr<DataItemDefinition> item = loaded.Item(u"PLC1.Level");
    ASSERT_TRUE(item);
    const DataItemColumns columns = item->Columns();
    EXPECT_EQ(columns.address, 30);
    EXPECT_EQ(columns.dataTypeCode, 3);
    EXPECT_EQ(columns.accessMode, 1);
    EXPECT_EQ(columns.simulationSignalId, 0);
    EXPECT_FALSE(columns.fixedValueOn);
    EXPECT_EQ(columns.fixedValue, u"");
    EXPECT_EQ(columns.itemText, u"");
    EXPECT_EQ(columns.digitalAlarmId, 0);
    EXPECT_FALSE(item->DigitalAlarm());
    // Worked out again from the second row: type code 3 is an I2 and takes one register, where the
    // I4 of the first row took two. Access mode 1 leaves the item readable; under the first row
    // its fixed value made it writeable as well.
    EXPECT_EQ(item->Layout().registerCount, 1);
    EXPECT_EQ(item->Layout().accessRights, kNodeReadable);
    // The leaf has to follow its definition, so rights and type are checked on both objects.
    EXPECT_EQ(leaf->AccessRights(), kNodeReadable);
    EXPECT_EQ(leaf->CanonicalType(), VT_I2);
    // The device it was built under stays.
    ComPtr<IDeviceNodeData> device;
    EXPECT_EQ(item->GetDevice(device.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IDeviceNodeData> plc1;
    ASSERT_EQ(loaded.Node(u"PLC1")->Definition().As(plc1), S_OK);
    EXPECT_EQ(device.Get(), plc1.Get());
    // The definition is the leaf's own: one object, one identity.
    ComPtr<IUnknown> leafIdentity;
    ComPtr<IUnknown> definitionIdentity;
    // COM requires QueryInterface for IUnknown to give the same pointer each time for one object.
    // Pointers to other interfaces of an object may differ, so these two are the ones to compare.
    ASSERT_EQ(leaf->QueryInterface(IUnknown::kIid, leafIdentity.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(item->QueryInterface(IUnknown::kIid, definitionIdentity.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(leafIdentity.Get(), definitionIdentity.Get());

    // Found by its row between loads, and a second file into the same root updates it again.
    EXPECT_EQ(loaded.build->FindNode(names::kDataItemsRoot, 1).Get(), leaf.Get());
    // No row with identifier 2 has been loaded yet; the second file brings one.
    EXPECT_FALSE(loaded.build->FindNode(names::kDataItemsRoot, 2));
    ConfigText again;
    // Device 1 and item 1 come again with the same identifiers and names, so they count as repeats
    // even though they stand in another file. Item 2 is new.
    again.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kDataItemsRoot, {Item(names::kDataItemsRoot, 1, 1, "Level", {{26, "5"}, {27, "44"}}),
                                         Item(names::kDataItemsRoot, 2, 1, "Flow")});
    const std::filesystem::path second = directory_.Path() / "again.txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file. Binary mode keeps the line ends as the text has them.
    std::ofstream(second, std::ios::binary) << again.RemainingSectionsEmpty().Text();
    ASSERT_EQ(loaded.server->Load(Utf8ToUtf16(second.string()).c_str(), 0), S_OK);
    // Same object as before the second load, so pointers that clients hold stay good; `item`,
    // fetched after the first load, shows the new address 44.
    EXPECT_EQ(loaded.Leaf(u"PLC1.Level").Get(), leaf.Get());
    EXPECT_EQ(item->Columns().address, 44);
    EXPECT_EQ(loaded.build->FindNode(names::kDataItemsRoot, 2).Get(), loaded.Leaf(u"PLC1.Flow").Get());
}

// Each reference points at an identifier that no section defines: parameter set 7, template root
// 5, conversion 42, signal 9, alarms 4 and 5. The load still ends with S_OK, and the gap shows
// later, as a null pointer or a failing result when the reference is asked for.
TEST_F(BuildErrorsTest, UnknownReferencesAreNoError) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1", {{9, "7"}, {17, "1"}, {18, "5"}}),
                                   Device(2, "PLC2", {{19, "1"}, {20, "3"}, {21, "100"}})})
        .Section(names::kDataItemsRoot,
                 {Item(names::kDataItemsRoot, 1, 1, "Scaled", {{12, "1"}, {13, "42"}, {31, "7"}}),
                  Item(names::kDataItemsRoot, 2, 1, "Simulated", {{5, "1"}, {6, "9"}}),
                  Item(names::kDataItemsRoot, 3, 1, "Alarmed", {{33, "1"}, {35, "4"}, {36, "5"}})});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();

    // A device bound to template root 5 of family 1 while there is none: no template.
    auto* plc1 = dynamic_cast<COPCClassBranch*>(loaded.Node(u"PLC1").Get());
    ASSERT_NE(plc1, nullptr);
    ComPtr<COPCMemoryBranch> nodeClass;
    EXPECT_EQ(plc1->GetNodeClass(nodeClass), S_FALSE);
    // A parameter set that does not exist: none.
    ComPtr<IDeviceNodeData> device;
    ASSERT_EQ(plc1->Definition().As(device), S_OK);
    ComPtr<IDeviceParameterSet> set;
    // Set 7 was asked for by number, so there is no falling back to another set; compare the next
    // test, where the device names none.
    EXPECT_EQ(device->GetParameterSet(set.ReleaseAndGetAddressOf()), E_FAIL);

    ComPtr<COPCMemoryLeaf> scaled = loaded.Leaf(u"PLC1.Scaled");
    ASSERT_TRUE(scaled);
    EXPECT_FALSE(scaled->Conversion());
    EXPECT_EQ(scaled->CanonicalType(), VT_UI2);  // no conversion to change it
    ComPtr<DataItemDefinition> scaledItem = loaded.Item(u"PLC1.Scaled");
    // The columns keep what the row said, switch and identifier, though nothing was found for
    // them. Only the resolved conversion on the leaf is empty.
    EXPECT_TRUE(scaledItem->Columns().conversionOn);
    EXPECT_EQ(scaledItem->Columns().conversionId, 42);

    EXPECT_FALSE(loaded.Leaf(u"PLC1.Simulated")->DataSource());
    ComPtr<DataItemDefinition> alarmed = loaded.Item(u"PLC1.Alarmed");
    EXPECT_FALSE(alarmed->DigitalAlarm());
    EXPECT_FALSE(alarmed->LimitAlarm());
}

// The device row leaves column 9 alone, so its set number is 0, and the set with identifier 2 is
// used instead. The driver sections are spelled out because DeviceParameters needs a row here.
TEST_F(BuildErrorsTest, ParameterSetZeroMeansTheSetWithIdentifierTwo) {
    ConfigText text;
    text.Section(names::kConversions, {})
        .Section(names::kSimulationSignals, {})
        .Section(names::kDigitalAlarmDefinitions, {})
        .Section(names::kLimitAlarmDefinitions, {})
        .Section(names::kDeviceParameters, {Row(names::kDeviceParameters, {{0, "2"}, {4, "77"}})})
        .Section(names::kDevices, {Device(1, "PLC1")});
    LoadedConfiguration loaded = Load(text);
    ASSERT_EQ(loaded.result, S_OK) << loaded.ReportText();
    ComPtr<IDeviceNodeData> device;
    ASSERT_EQ(loaded.Node(u"PLC1")->Definition().As(device), S_OK);
    ComPtr<IDeviceParameterSet> set;
    ASSERT_EQ(device->GetParameterSet(set.ReleaseAndGetAddressOf()), S_OK);
    DeviceLimitsRecord limits;
    set->GetRecord(&limits);
    // 77 was written to column 4 of the only set in the file, so finding it shows which set was
    // returned.
    EXPECT_EQ(limits.values[1], 77);
}

// A type or area that cannot work does not stop the load; the item is built and its layout says
// what is wrong. Type code 2 is unknown and gives VT_R8 with typeValid false, type code 4 in bit
// area 0 keeps VT_I4 but covers no registers, and area 14 is unknown and gives no access rights.
TEST_F(BuildErrorsTest, TypeCodesTheDriverRefusesStillBuildTheItem) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, "PLC1")})
        .Section(names::kDataItemsRoot, {Item(names::kDataItemsRoot, 1, 1, "UnknownType", {{31, "2"}}),
                                         Item(names::kDataItemsRoot, 2, 1, "WordInBitArea", {{26, "0"}, {31, "4"}}),
                                         Item(names::kDataItemsRoot, 3, 1, "UnknownArea", {{26, "14"}})});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
    ComPtr<COPCMemoryLeaf> unknown = loaded.Leaf(u"PLC1.UnknownType");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->CanonicalType(), VT_R8);
    EXPECT_EQ(unknown->DeviceType(), VT_R8);
    EXPECT_FALSE(loaded.Item(u"PLC1.UnknownType")->Layout().typeValid);
    ComPtr<COPCMemoryLeaf> word = loaded.Leaf(u"PLC1.WordInBitArea");
    ASSERT_TRUE(word);
    EXPECT_EQ(word->CanonicalType(), VT_I4);
    // Rights follow from the area and not from the type: a bit area is readable and writeable (3)
    // even though the type does not fit it.
    EXPECT_EQ(word->AccessRights(), 3u);
    EXPECT_EQ(loaded.Item(u"PLC1.WordInBitArea")->Layout().registerCount, 0);
    ComPtr<COPCMemoryLeaf> area = loaded.Leaf(u"PLC1.UnknownArea");
    ASSERT_TRUE(area);
    EXPECT_EQ(area->AccessRights(), 0u);
}

// One row that its driver table must refuse, such as a conversion or a simulation signal with
// impossible values.
struct DriverRowCase {
    const char* label;
    std::u16string_view table;
    std::string row;
};
void PrintTo(const DriverRowCase& c, std::ostream* out) { *out << c.label; }

class FailingDriverRowTest : public BuildErrorsTest, public ::testing::WithParamInterface<DriverRowCase> {};

TEST_P(FailingDriverRowTest, EndsTheLoadBeforeTheTree) {
    const DriverRowCase& c = GetParam();
    ConfigText text;
    text.Section(c.table, {c.row}).Section(names::kDevices, {Device(1, "PLC1")});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE) << c.label;
    EXPECT_FALSE(loaded.Node(u"PLC1")) << c.label;
    EXPECT_TRUE(loaded.Reported("Failed loading rows in RIVavidiva. (table " + Utf16ToUtf8(c.table) + ", line 3)"))
        << c.label << "\n" << loaded.ReportText();
}

// In a conversion row, column 4 is the kind, 5 and 6 are the engineering ends, 7 and 8 the raw
// ends, and 9 the clamp mode. The first case has engineering ends 3 and 3, a range of zero width;
// the second leaves out both raw ends, which makes them equal. The last row breaks off after four
// fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingDriverRowTest,
    ::testing::Values(
        DriverRowCase{"linear conversion with equal engineering ends", names::kConversions,
                      Row(names::kConversions, {{0, "1"}, {4, "1"}, {5, "3"}, {6, "3"}, {8, "100"}})},
        DriverRowCase{"square root conversion with equal raw ends", names::kConversions,
                      Row(names::kConversions, {{0, "1"}, {4, "2"}, {6, "1"}})},
        DriverRowCase{"clamp mode 2 with both limits 0", names::kConversions,
                      Row(names::kConversions, {{0, "1"}, {9, "2"}})},
        DriverRowCase{"signal type 8", names::kSimulationSignals, Row(names::kSimulationSignals, {{0, "1"}, {4, "8"}})},
        DriverRowCase{"negative signal type", names::kSimulationSignals,
                      Row(names::kSimulationSignals, {{0, "1"}, {4, "-1"}})},
        DriverRowCase{"short row", names::kDigitalAlarmDefinitions, "1,0,\"Short\",0"}));

// Driver rows follow the same rule as tree rows: a repeated identifier updates the definition.
// Each section holds two rows that differ in one column, and the value of the second must win:
// engineering end 50 over 10, amplitude 9 over 2, severity 700 over 100.
TEST_F(BuildErrorsTest, ARepeatedDefinitionRowUpdatesTheSharedObject) {
    ConfigText text;
    text.Section(names::kConversions,
                 {Row(names::kConversions, {{0, "1"}, {4, "1"}, {6, "10"}, {8, "100"}}),
                  Row(names::kConversions, {{0, "1"}, {4, "1"}, {6, "50"}, {8, "100"}})})
        .Section(names::kSimulationSignals, {Row(names::kSimulationSignals, {{0, "3"}, {4, "4"}, {6, "2"}}),
                                             Row(names::kSimulationSignals, {{0, "3"}, {4, "4"}, {6, "9"}})})
        .Section(names::kDigitalAlarmDefinitions,
                 {Row(names::kDigitalAlarmDefinitions, {{0, "1"}, {10, "100"}}),
                  Row(names::kDigitalAlarmDefinitions, {{0, "1"}, {10, "700"}})});
    LoadedConfiguration loaded = Load(text);
    ASSERT_EQ(loaded.result, S_OK) << loaded.ReportText();
    ComPtr<IScalingConversion> conversion;
    ASSERT_EQ(loaded.build->GetConversion(1, conversion.ReleaseAndGetAddressOf()), S_OK);
    double low = 0;
    double high = 0;
    conversion.As<IScalingRanges>()->GetEngineeringRange(&low, &high);
    EXPECT_DOUBLE_EQ(high, 50.0);

    ComPtr<IDataSource> source;
    ASSERT_EQ(loaded.build->GetSimulationSignal(3, source.ReleaseAndGetAddressOf()), S_OK);
    LONG type = -1;
    ComPtr<ISignalGenerator> generator;
    ASSERT_EQ(source.As<ISimulationSignal>()->GetGenerator(&type, generator.ReleaseAndGetAddressOf()), S_OK);
    double offset = 0;
    double amplitude = 0;
    generator.As<ISignalLevel>()->GetLevel(&offset, &amplitude);
    EXPECT_DOUBLE_EQ(amplitude, 9.0);

    ComPtr<IDigitalAlarmDefinition> alarm;
    ASSERT_EQ(loaded.build->GetDigitalAlarm(1, alarm.ReleaseAndGetAddressOf()), S_OK);
    DigitalAlarmColumns columns;
    alarm->GetColumns(&columns);
    EXPECT_EQ(columns.severity, 700);
    ULONG count = 0;
    LONG* ids = nullptr;
    ASSERT_EQ(loaded.build->GetDigitalAlarmIds(&count, &ids), S_OK);
    // One identifier for two rows: the repeat did not add a second entry. The array was allocated
    // for the caller, who frees it with CoTaskMemFree.
    EXPECT_EQ(count, 1u);
    CoTaskMemFree(ids);
}

// Sets a problem that is only reported against one that stops the load. The name that is too long
// is cut and the load goes on to PLC2 and item A; the row with four fields then ends it. Both
// items belong to device 2, so the cut name plays no part in their paths.
TEST_F(BuildErrorsTest, ShortRowsAndCutTextsReachTheReportWithTheirLine) {
    ConfigText text;
    text.EmptyDriverSections()
        .Section(names::kDevices, {Device(1, std::string(60, 'D')), Device(2, "PLC2")})
        .Section(names::kDataItemsRoot, {Item(names::kDataItemsRoot, 1, 2, "A"), "2,2,\"B\",0"});
    LoadedConfiguration loaded = Load(text);
    EXPECT_EQ(loaded.result, S_FALSE);
    // The 60-character name is cut to the column's 51 characters, with a message.
    EXPECT_TRUE(loaded.Node(Utf8ToUtf16(std::string(51, 'D'))));
    EXPECT_TRUE(loaded.Leaf(u"PLC2.A"));
    EXPECT_FALSE(loaded.Leaf(u"PLC2.B"));
    ASSERT_GE(loaded.reported->size(), 3u) << loaded.ReportText();
    EXPECT_TRUE(loaded.Reported("table Devices, line 13")) << loaded.ReportText();
    EXPECT_TRUE(loaded.Reported("Failed loading rows in RIVavidiva. (table DataItemsRoot, line 18)"))
        << loaded.ReportText();
}

// Mode 1 is recognized but not implemented, while 2 is no mode at all, so the two are refused with
// different codes.
TEST(BuildLoadModeTest, OnlyTheFullLoadExists) {
    ComPtr<ConfigurationBuild> build;
    ASSERT_EQ(MakeComObject(build), S_OK);
    EXPECT_EQ(build->SetLoadMode(0), S_OK);
    EXPECT_EQ(build->SetLoadMode(1), E_NOTIMPL);
    EXPECT_EQ(build->SetLoadMode(2), E_INVALIDARG);
}

TEST(BuildErrorTextTest, NamesTableAndLineWhereKnown) {
    EXPECT_EQ(FormatBuildError(build_texts::kFailedOpeningLoader, u"Devices", 0),
              "Failed opening loader for \"Devices\" in RIVavidiva. (table Devices)");
    EXPECT_EQ(FormatBuildError(build_texts::kFailedAddingNode, u"Folders", 12),
              "Failed adding node in RIVavidiva. (table Folders, line 12)");
    EXPECT_EQ(FormatBuildError(build_texts::kFailedLoadingRows, u"", 0), "Failed loading rows in RIVavidiva.");
}

}  // namespace

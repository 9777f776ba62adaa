// What the build keeps of a load that stopped early, for telling a person: the file, where the
// load stopped and why, in the words the trace uses; nothing after a complete load.
#include <gtest/gtest.h>

#include <functional>

#include "build_test_support.h"

namespace {
using build_test::ConfigText;
using build_test::LoadedConfiguration;
using build_test::LoadText;
using build_test::Row;
using build_test::ScratchDirectory;
namespace names = table_names;

struct ProblemCase {
    const char* label;
    // The configuration's text; none: no file at all.
    std::function<ConfigText()> text;
    // The expected problem; an empty reason means none.
    const char16_t* table;
    std::uint32_t line;
    const char16_t* reasonStart;
};

void PrintTo(const ProblemCase& c, std::ostream* out) { *out << c.label; }

class LoadProblem : public ::testing::TestWithParam<ProblemCase> {
protected:
    ScratchDirectory directory_;
};

TEST_P(LoadProblem, NamesTheFileWhereTheLoadStoppedAndWhy) {
    const ProblemCase& c = GetParam();
    LoadedConfiguration loaded =
        c.text ? LoadText(directory_, c.text().Text())
               : build_test::LoadFile(Utf8ToUtf16((directory_.Path() / "absent.mdb").string()));
    const std::optional<TableLoaderMessage> problem = loaded.build->LastLoadProblem();
    if (std::u16string_view(c.reasonStart).empty()) {
        EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
        EXPECT_FALSE(problem);
        return;
    }
    EXPECT_EQ(loaded.result, S_FALSE);
    ASSERT_TRUE(problem) << loaded.ReportText();
    const char* file = c.text ? "config.txt" : "absent.txt";
    EXPECT_EQ(Utf16ToUtf8(problem->fileName), (directory_.Path() / file).string());
    EXPECT_EQ(problem->tableName, c.table);
    EXPECT_EQ(problem->lineNumber, c.line);
    EXPECT_EQ(problem->text.substr(0, std::u16string_view(c.reasonStart).size()), c.reasonStart)
        << Utf16ToUtf8(problem->text);
    // The same words stand in the trace.
    EXPECT_TRUE(loaded.Reported(Utf16ToUtf8(problem->text))) << loaded.ReportText();
}

std::string Device(int id, const std::string& name) { return Row(names::kDevices, {{0, std::to_string(id)}, {2, name}}); }
std::string Folder(int id, int device, const std::string& name) {
    return Row(names::kFolders, {{0, std::to_string(id)}, {1, std::to_string(device)}, {3, name}});
}

// The driver sections take lines 1 to 10; Devices' rows start on line 13, Folders' on 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadProblem,
    ::testing::Values(
        ProblemCase{"Complete", [] { return ConfigText().EmptyDriverSections().Section(names::kDevices, {Device(1, "P")}).RemainingSectionsEmpty(); },
                    u"", 0, u""},
        ProblemCase{"NoFile", {}, u"", 0, u"The file does not exist."},
        ProblemCase{"NoSection",
                    [] {
                        ConfigText text;
                        for (const TableSchema& schema : ConfigurationTables())
                            if (!SameTableName(schema.name, names::kConversions)) text.Section(schema.name, {});
                        return text;
                    },
                    u"", 0,
                    u"The file has no section \"#Conversions\""},
        ProblemCase{"ShortRow",
                    [] { return ConfigText().EmptyDriverSections().Section(names::kDevices, {"1,0"}).RemainingSectionsEmpty(); },
                    u"Devices", 13, u"The row has 2 fields, fewer than the 23 columns"},
        ProblemCase{"UnknownParent",
                    [] {
                        return ConfigText()
                            .EmptyDriverSections()
                            .Section(names::kDevices, {Device(1, "P")})
                            .Section(names::kFolders, {Folder(1, 7, "F")})
                            .RemainingSectionsEmpty();
                    },
                    u"Folders", 16, u"Failed to find parent or recursive parent in RIVavidiva."},
        // The loader notes the cut name on the way; what stopped the load is the parent.
        ProblemCase{"UnknownParentOfACutName",
                    [] {
                        return ConfigText()
                            .EmptyDriverSections()
                            .Section(names::kDevices, {Device(1, "P")})
                            .Section(names::kFolders, {Folder(1, 7, std::string(60, 'F'))})
                            .RemainingSectionsEmpty();
                    },
                    u"Folders", 16, u"Failed to find parent or recursive parent in RIVavidiva."}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

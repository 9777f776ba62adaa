// Values the build takes otherwise than the file writes them: the load goes on with the nearer
// end of the range, and the person is told the file, table, line and what was done, in the
// trace and in the notices the host shows.
#include <gtest/gtest.h>

#include "build_test_support.h"

namespace {
using build_test::ConfigText;
using build_test::LoadedConfiguration;
using build_test::LoadText;
using build_test::Row;
using build_test::ScratchDirectory;
namespace names = table_names;

struct DeadbandCase {
    const char* label;
    const char* written;
    double taken;
    // The notice's text; empty when the row is taken as written.
    const char16_t* notice;
};

void PrintTo(const DeadbandCase& c, std::ostream* out) { *out << c.label; }

class LimitDeadband : public ::testing::TestWithParam<DeadbandCase> {
protected:
    ScratchDirectory directory_;
};

TEST_P(LimitDeadband, OutsideTheRangeTakesTheNearerEndAndSaysWhere) {
    const DeadbandCase& c = GetParam();
    // The limit rows stand on lines 9 and 10: two lines per empty section before them.
    const std::string text = ConfigText()
                                 .Section(names::kConversions, {})
                                 .Section(names::kSimulationSignals, {})
                                 .Section(names::kDigitalAlarmDefinitions, {})
                                 .Section(names::kLimitAlarmDefinitions,
                                          {Row(names::kLimitAlarmDefinitions, {{0, "1"}, {7, "2.5"}}),
                                           Row(names::kLimitAlarmDefinitions, {{0, "7"}, {7, c.written}})})
                                 .RemainingSectionsEmpty()
                                 .Text();
    LoadedConfiguration loaded = LoadText(directory_, text);
    // Nothing stopped the load.
    EXPECT_EQ(loaded.result, S_OK) << loaded.ReportText();
    EXPECT_FALSE(loaded.build->LastLoadProblem());

    ComPtr<ILimitAlarmDefinition> definition;
    ASSERT_EQ(loaded.build->GetLimitAlarm(7, definition.ReleaseAndGetAddressOf()), S_OK);
    LimitAlarmColumns columns;
    ASSERT_EQ(definition->GetColumns(&columns), S_OK);
    EXPECT_EQ(columns.deadbandPercent, c.taken);

    const std::vector<TableLoaderMessage> notices = loaded.build->LastLoadNotices();
    if (std::u16string_view(c.notice).empty()) {
        EXPECT_TRUE(notices.empty());
        return;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(notices[0].fileName), (directory_.Path() / "config.txt").string());
    EXPECT_EQ(notices[0].tableName, names::kLimitAlarmDefinitions);
    EXPECT_EQ(notices[0].lineNumber, 10u);
    EXPECT_EQ(notices[0].text, c.notice);
    EXPECT_TRUE(loaded.Reported(FormatTableLoaderMessage(notices[0]))) << loaded.ReportText();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitDeadband,
    ::testing::Values(
        DeadbandCase{"Inside", "12.5", 12.5, u""}, DeadbandCase{"Zero", "0", 0.0, u""},
        DeadbandCase{"Whole", "100", 100.0, u""},
        DeadbandCase{"Above", "150", 100.0,
                     u"The deadband 150 of limit alarm definition 7 is outside 0 to 100 percent; its alarms use 100 "
                     u"percent."},
        DeadbandCase{"Negative", "-2.5", 0.0,
                     u"The deadband -2.5 of limit alarm definition 7 is outside 0 to 100 percent; its alarms use 0 "
                     u"percent."},
        DeadbandCase{"Huge", "1e300", 100.0,
                     u"The deadband 1e+300 of limit alarm definition 7 is outside 0 to 100 percent; its alarms use 100 "
                     u"percent."}),
    [](const ::testing::TestParamInfo<DeadbandCase>& info) { return std::string(info.param.label); });

// Many such rows: the notices stay bounded and the last says how many more there were.
TEST(LimitDeadbandNotices, AreBoundedAndCountWhatIsLeftOut) {
    ScratchDirectory directory;
    std::vector<std::string> rows;
    constexpr int kRows = 50;
    for (int id = 1; id <= kRows; ++id)
        rows.push_back(Row(names::kLimitAlarmDefinitions, {{0, std::to_string(id)}, {7, "200"}}));
    const std::string text = ConfigText()
                                 .Section(names::kConversions, {})
                                 .Section(names::kSimulationSignals, {})
                                 .Section(names::kDigitalAlarmDefinitions, {})
                                 .Section(names::kLimitAlarmDefinitions, rows)
                                 .RemainingSectionsEmpty()
                                 .Text();
    LoadedConfiguration loaded = LoadText(directory, text);
    EXPECT_EQ(loaded.result, S_OK);
    const std::vector<TableLoaderMessage> notices = loaded.build->LastLoadNotices();
    ASSERT_EQ(notices.size(), ConfigurationBuild::kMostLoadNotices);
    const std::size_t kept = ConfigurationBuild::kMostLoadNotices - 1;
    EXPECT_EQ(notices.back().text,
              u"... and " + Utf8ToUtf16(std::to_string(kRows - kept)) + u" more rows of this kind (see the trace).");
    // The trace has every one.
    EXPECT_TRUE(loaded.Reported("limit alarm definition 50 is outside"));
}

}  // namespace

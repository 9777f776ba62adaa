// The service core tells the conditions of the sources a front end asks for, as the event
// server holds them now, and the limits of their limit conditions as the running
// configuration defines them, also after a reload changed them.
#include <algorithm>
#include <thread>

#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

// Runs the service core against a simulated PLC with one limit alarm, one digital alarm and one
// plain word, and checks what its Conditions and Limits calls answer. The fixture sets the PLC
// words and writes the configuration file before a test starts the core; a later change is a new
// file followed by a reload. Conditions depend on scanned values, so the tests poll for them,
// while limits come from the configuration and are checked straight after a start or reload. One
// LevelLimits value feeds both the file and the expectations.
constexpr int kLevelWord = 20;
constexpr int kStopWord = 21;

// Holds only what varies between configurations. Messages, severities and the deadband are fixed
// in LimitDefinitionRow and repeated in ExpectLimits, so the two must change together.
struct LevelLimits {
    double loLo = 10, lo = 20, hi = 80, hiHi = 90;
    bool hiEnabled = true;
};

// std::to_string writes six decimals, so 70.5 goes out as "70.500000" and reads back exactly. A
// limit that needs more digits would fail the exact comparisons in ExpectLimits.
std::string LimitDefinitionRow(const LevelLimits& limits) {
    return Row(u"LimitAlarmDefinitions",
               {{0, "1"}, {2, "Level"}, {4, "0.1"}, {5, "1"}, {6, "level normal"}, {7, "2.5"},
                {8, "1"}, {9, std::to_string(limits.loLo)}, {10, "very low"}, {11, "800"}, {12, "1"},
                {13, "1"}, {14, std::to_string(limits.lo)}, {15, "low"}, {16, "500"},
                {18, limits.hiEnabled ? "1" : "0"}, {19, std::to_string(limits.hi)}, {20, "high"}, {21, "500"},
                {23, "1"}, {24, std::to_string(limits.hiHi)}, {25, "very high"}, {26, "900"}, {27, "1"}});
}

// `digital` and `limit` pick the alarm definition by its id, with 0 for none: Level passes 0 and
// 1, Stop passes 1 and 0.
std::string AlarmItemRow(int id, const std::string& name, int address, const std::string& text, int digital,
                         int limit) {
    return Row(u"DataItemsRoot", {{0, std::to_string(id)}, {1, "1"}, {2, name}, {26, "5"},
                                  {27, std::to_string(address)}, {31, "3"}, {33, "1"}, {34, text},
                                  {35, std::to_string(digital)}, {36, std::to_string(limit)}});
}

// The result points into `info` and holds only while that object lives unchanged; null means the
// attribute is absent. The loop binds by reference, since with a copy the address would dangle.
const Variant* AttributeOf(const service::ConditionInfo& info, const std::string& name) {
    for (const auto& [attribute, value] : info.attributes)
        if (attribute == name) return &value;
    return nullptr;
}

// Null when the source has no condition, which the polling predicates test before they look
// further. The pointer is into `all`.
const service::ConditionInfo* Find(const std::vector<service::ConditionInfo>& all, const std::string& source) {
    for (const auto& info : all)
        if (info.source == source) return &info;
    return nullptr;
}

class Conditions : public ServiceFixture {
protected:
    // The core is not started here: each test calls StartCore itself, so one can also ask before
    // the start.
    void SetUp() override {
        ServiceFixture::SetUp();
        plc_.Memory().Set(kWordMemory, kLevelWord, 85);  // HI
        plc_.Memory().Set(kWordMemory, kStopWord, 0);    // not pressed
        UseAlarmConfiguration({});
    }

    void UseAlarmConfiguration(const LevelLimits& limits) {
        // Both definitions have the id 1, each in its own table. W0 names no definition and so
        // stands for an item without a condition.
        const std::vector<std::pair<std::string, std::string>> rows = {
            {"DigitalAlarmDefinitions",
             Row(u"DigitalAlarmDefinitions", {{0, "1"}, {2, "Stop"}, {4, "0.1"}, {7, "1"}, {8, "1"},
                                              {9, "stop pressed"}, {10, "900"}, {11, "1"}})},
            {"LimitAlarmDefinitions", LimitDefinitionRow(limits)},
            {"Devices", DeviceRow(1, "PLC1", plc_.Port())},
            {"DataItemsRoot", WordItemRow(1, 1, "W0", 0)},
            {"DataItemsRoot", AlarmItemRow(2, "Level", kLevelWord, "Tank level", 0, 1)},
            {"DataItemsRoot", AlarmItemRow(3, "Stop", kStopWord, "Emergency stop", 1, 0)},
        };
        // Each call writes a file of its own, so a configuration prepared for a reload leaves the
        // earlier file as it was.
        const auto file = scratch_.Directory() / ("alarms" + std::to_string(++files_) + ".txt");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the setting names it.
        std::ofstream(file, std::ios::binary) << test_support::ConfigurationText(rows);
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    }

    // The conditions of the sources once `ready` holds for them (the first values take a scan).
    std::vector<service::ConditionInfo> ConditionsOnce(
        const std::vector<std::string>& sources,
        const std::function<bool(const std::vector<service::ConditionInfo>&)>& ready) {
        std::vector<service::ConditionInfo> all;
        const auto until = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < until) {
            // Checked in every round: the call must succeed even before the first values are in.
            // After a timeout the last answer is returned, so the caller's checks show how far it
            // got.
            EXPECT_EQ(Core().Conditions(sources, all), S_OK);
            if (ready(all)) return all;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the conditions never got there";
        return all;
    }
};

TEST_F(Conditions, TellStateSubConditionsAndAttributesOfEveryConditionOfTheSources) {
    StartCore();
    const std::vector<std::string> sources = {"PLC1.Level", "PLC1.Stop", "PLC1.W0", "PLC1.Missing", ""};
    // Both values must be in before the checks below: Level's state follows from its scanned 85,
    // and lVal of Stop's CV means something only once its type is VT_I4.
    const auto all = ConditionsOnce(sources, [](const auto& found) {
        const auto* level = Find(found, "PLC1.Level");
        const auto* stop = Find(found, "PLC1.Stop");
        return level && level->activeSubCondition == "HI" && stop && AttributeOf(*stop, "CV") &&
               AttributeOf(*stop, "CV")->vt == VT_I4;
    });
    ASSERT_EQ(all.size(), 2u) << "one condition each for the alarm items, none for the others";

    const service::ConditionInfo& level = *Find(all, "PLC1.Level");
    EXPECT_EQ(level.condition, "LIMIT_EXCEEDED");
    // Only these two bits are compared, so other state bits may be set without failing the test.
    EXPECT_EQ(level.state & (OPC_CONDITION_ACTIVE | OPC_CONDITION_ENABLED),
              OPC_CONDITION_ACTIVE | OPC_CONDITION_ENABLED);
    EXPECT_EQ(level.quality, 0xC0);
    EXPECT_EQ(level.severity, 500u);
    EXPECT_EQ(level.message, "Tank level high");
    EXPECT_NE(level.lastActive, 0u);
    // The four lists run in the same order, lowest limit first; HI at index 2 goes with severity
    // 500 and "Tank level high".
    EXPECT_EQ(level.subConditions, (std::vector<std::string>{"LO_LO", "LO", "HI", "HI_HI"}));
    EXPECT_EQ(level.subConditionSeverities, (std::vector<DWORD>{800, 500, 500, 900}));
    // Each description is the item's own text, a space and the definition's text: "Tank level" and
    // "high" give "Tank level high".
    EXPECT_EQ(level.subConditionDescriptions,
              (std::vector<std::string>{"Tank level very low", "Tank level low", "Tank level high",
                                        "Tank level very high"}));
    struct Expected {
        const char* attribute;
        VARTYPE type;
        double value;
    };
    // With 85 in HI, the limit passed is 80 and the next one up is 90. PREV LIM is there but
    // empty, so its 0 is only a filler that is never compared.
    for (const Expected& expected : {Expected{"CV", VT_R8, 85}, Expected{"LIMIT VALUE EXCEEDED", VT_R8, 80},
                                     Expected{"NEXT LIM", VT_R8, 90}, Expected{"PREV LIM", VT_EMPTY, 0},
                                     Expected{"DEADBAND", VT_R8, 2.5}}) {
        const Variant* value = AttributeOf(level, expected.attribute);
        ASSERT_NE(value, nullptr) << expected.attribute;
        EXPECT_EQ(value->vt, expected.type) << expected.attribute;
        if (expected.type == VT_R8) {
            EXPECT_EQ(value->dblVal, expected.value) << expected.attribute;
        }
    }

    const service::ConditionInfo& stop = *Find(all, "PLC1.Stop");
    EXPECT_EQ(stop.condition, "DIGITAL_EXCEPTION");
    EXPECT_EQ(stop.state & OPC_CONDITION_ACTIVE, 0);
    EXPECT_EQ(stop.subConditions, std::vector<std::string>{"Default"});
    EXPECT_EQ(stop.subConditionSeverities, std::vector<DWORD>{900});
    EXPECT_EQ(stop.subConditionDescriptions, std::vector<std::string>{"Emergency stop stop pressed"});
    EXPECT_EQ(AttributeOf(stop, "CV")->lVal, 0);
    const Variant* normal = AttributeOf(stop, "NORMAL STATE");
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->vt, VT_BOOL);
    EXPECT_EQ(normal->boolVal, VARIANT_FALSE) << "the alarm value is on";
    EXPECT_EQ(AttributeOf(stop, "LIMIT VALUE EXCEEDED"), nullptr) << "a digital condition has no limits";
}

// An ASSERT here ends only this helper, not the test that called it. The values are compared
// exactly, without a tolerance.
void ExpectLimits(const service::ConditionLimits& entry, const LevelLimits& expected) {
    ASSERT_EQ(entry.error, S_OK) << entry.source;
    const double values[] = {expected.loLo, expected.lo, expected.hi, expected.hiHi};
    const char* messages[] = {"very low", "low", "high", "very high"};
    const long severities[] = {800, 500, 500, 900};
    for (std::size_t k = 0; k < 4; ++k) {
        // Index 2 is HI, the one limit that LevelLimits can switch off; the others must stay
        // enabled. Its value is still compared when it is off.
        EXPECT_EQ(entry.limits[k].enabled, k != 2 || expected.hiEnabled) << k;
        EXPECT_EQ(entry.limits[k].limit, values[k]) << k;
        EXPECT_EQ(entry.limits[k].message, messages[k]) << k;
        EXPECT_EQ(entry.limits[k].severity, severities[k]) << k;
    }
    EXPECT_EQ(entry.deadband, 2.5);
}

TEST_F(Conditions, LimitsAreTheRunningConfigurationsAlsoAfterAReload) {
    StartCore();
    // The last name is 12 characters long, with a null after "PLC1.Level". It must be refused as a
    // whole, not cut at the null and taken for the valid item.
    const std::vector<std::string> sources = {"PLC1.Level", "PLC1.Stop", "PLC1.W0", "PLC1.Missing",
                                              std::string("PLC1.Level\0x", 12)};
    std::vector<service::ConditionLimits> limits;
    // S_FALSE tells that some sources failed. Unlike Conditions, which leaves out sources without
    // a condition, Limits answers one entry per source in the order asked.
    ASSERT_EQ(Core().Limits(sources, limits), S_FALSE);
    ASSERT_EQ(limits.size(), sources.size());
    for (std::size_t k = 0; k < sources.size(); ++k) EXPECT_EQ(limits[k].source, sources[k]);
    ExpectLimits(limits[0], {});
    for (std::size_t k = 1; k < sources.size(); ++k) EXPECT_EQ(limits[k].error, E_INVALIDARG) << k;

    // A new HI limit, and HI_HI out of use: the reload's configuration is the one told.
    LevelLimits changed;
    changed.hi = 70.5;
    changed.hiEnabled = false;
    UseAlarmConfiguration(changed);
    ASSERT_EQ(ReloadAndWait().result, S_OK);
    const std::vector<std::string> level = {"PLC1.Level"};
    // `limits` still holds five entries from the first call, so the size check below also shows
    // that the old answer is replaced.
    ASSERT_EQ(Core().Limits(level, limits), S_OK);
    ASSERT_EQ(limits.size(), 1u);
    ExpectLimits(limits[0], changed);
    // The condition follows the new definition: 85 with HI off and HI_HI at 90 is normal.
    ConditionsOnce(level, [](const auto& found) {
        // An inactive state alone could also mean that no value has been scanned since the reload;
        // a CV of type VT_R8 shows that 85 has been judged.
        return found.size() == 1 && (found[0].state & OPC_CONDITION_ACTIVE) == 0 &&
               AttributeOf(found[0], "CV") != nullptr && AttributeOf(found[0], "CV")->vt == VT_R8;
    });
}

TEST_F(Conditions, FailAtOnceWhileTheServerIsNotRunningAndRefuseUnboundedLists) {
    const std::vector<std::string> sources = {"PLC1.Level", "PLC1.Stop"};
    std::vector<service::ConditionInfo> conditions;
    std::vector<service::ConditionLimits> limits;
    // Conditions comes back empty when stopped, whereas Limits still gives an entry per source,
    // each with the error.
    const auto expectStopped = [&](const char* when) {
        EXPECT_EQ(Core().Conditions(sources, conditions), CO_E_SERVER_STOPPING) << when;
        EXPECT_TRUE(conditions.empty()) << when;
        EXPECT_EQ(Core().Limits(sources, limits), CO_E_SERVER_STOPPING) << when;
        ASSERT_EQ(limits.size(), sources.size()) << when;
        for (const auto& entry : limits) EXPECT_EQ(entry.error, CO_E_SERVER_STOPPING) << when;
    };
    expectStopped("before the start");

    StartCore();
    // One more than the most sources allowed, all the same valid name, so only the length can be
    // the reason for the refusal.
    const std::vector<std::string> tooMany(service::AeSession::kMostSources + 1, "PLC1.Level");
    EXPECT_EQ(Core().Conditions(tooMany, conditions), E_INVALIDARG);
    EXPECT_EQ(Core().Limits(tooMany, limits), E_INVALIDARG);
    // Two entries were left by expectStopped, so an empty list shows that a refused call clears
    // its output.
    EXPECT_TRUE(limits.empty());
    EXPECT_EQ(Core().Limits({}, limits), S_OK);
    EXPECT_TRUE(limits.empty());

    // Stop reports its end through the callback, so the test waits for that before it asks again.
    std::promise<void> stopped;
    Core().Stop([&stopped] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(kGenerousWait), std::future_status::ready);
    expectStopped("after the stop");
}

}  // namespace
}  // namespace service_test

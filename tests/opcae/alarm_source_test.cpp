// Alarm sources on a real condition: which value records raise events, with which state,
// sub-condition, severity, message and attributes; what bad records and disabled states do;
// the message format.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "config/alarm_definition.h"
#include "opcae/alarm_binder.h"
#include "opcae/alarm_source.h"
#include "opcae/event_categories.h"
#include "opcae/opc_condition.h"
#include "tests/opcae/ae_fixture.h"

namespace {

using ae_test::RecordingPublisher;

// OPC keeps the main quality in the top two bits of the low byte: 0xC0 has both set and is good,
// 0x18 has neither and is bad with the cause in the lower bits.
constexpr WORD kGood = 0xC0;
constexpr WORD kBadCommunication = 0x18;
constexpr WORD kActive = OPC_CONDITION_ACTIVE;
constexpr WORD kAcked = OPC_CONDITION_ACKED;

// A value as the group delivers it.
struct Sample {
    double value;
    // The defaults let a case list a plain number: {{82}, {85}} is two good records that were read
    // without error.
    WORD quality = kGood;
    HRESULT error = S_OK;
};

// What the last event should show; no event at all when `events` stays as it was.
struct Expected {
    std::size_t events;
    const char16_t* subCondition = u"";
    bool active = false;
    // An empty optional means that the event must lack the attribute or carry it as VT_EMPTY;
    // RealAttribute folds both into the same result.
    std::optional<double> currentValue;
    std::optional<double> nextLimit;
    std::optional<double> previousLimit;
    std::optional<double> limitExceeded;
};

// ---- the test bench: a condition, its definition and a source on it

template <class Source, class Definition>
class SourceBench {
public:
    // The first letter of the name picks the condition: "LIMIT" gives the limit condition,
    // anything else the digital one. It has to fit the Source and Definition arguments, since
    // nothing here compares them. The checks are EXPECT because gtest's fatal ASSERT forms return
    // from the function and cannot be used in a constructor.
    SourceBench(const char* conditionName, ComPtr<Definition> definition) {
        const std::u16string name = conditionName[0] == 'L' ? std::u16string(kConditionLimitExceeded)
                                                            : std::u16string(kConditionDigitalException);
        EXPECT_EQ(MakeComObject(condition_, std::u16string(u"PLC1.Tank1.Level"), name, std::u16string(u"PLC1.Tank1\nPLC1"),
                                *FindConditionDefinition(name), &publisher_),
                  S_OK);
        EXPECT_EQ(MakeComObject(source_, std::move(definition)), S_OK);
    }
    // Needed before the first Feed, as it gives the source its texts and the condition on which it
    // reports. The source name repeats the one that the constructor gave to the condition.
    HRESULT Setup(std::u16string_view itemText = u"Tank level", std::u16string_view format = u"%s %s") {
        return source_->Setup(u"PLC1.Tank1.Level", itemText, format, ComPtr<IAlarmCondition>(condition_.Get()));
    }
    // Each record is stamped 10000 ticks after the one before, so times rise strictly within a
    // bench. Update has to report success for bad quality, a failed read and an unconvertible
    // value too: such records are normal input, and the tests judge them by the events they raise.
    void Feed(const VARIANT& value, WORD quality = kGood, HRESULT error = S_OK) {
        time_ += 10000;
        EXPECT_EQ(SUCCEEDED(source_->Update(value, quality, time_, error)), true);
    }
    const std::vector<EventRecord>& Events() const { return publisher_.records; }
    // Requires at least one event, because back() on an empty vector is undefined; tests therefore
    // assert the count first where it is in question. The reference may dangle after the next
    // Feed, since a new record can reallocate the vector.
    const EventRecord& Last() const { return publisher_.records.back(); }
    // Gives access to the condition itself, so that a test can acknowledge it or attach a second
    // source to it.
    COPCCondition& Condition() { return *condition_; }
    Source& SourceObject() { return *source_; }

private:
    // The publisher is declared first so that it is destroyed last: the condition holds its plain
    // address, and the source holds the condition. Reordering these members could leave the
    // condition with a dangling pointer during teardown.
    RecordingPublisher publisher_;
    ComPtr<COPCCondition> condition_;
    ComPtr<Source> source_;
    ULONGLONG time_ = 130000000000000000ULL;
};

// Returns the concrete class because SetColumns is called on it; callers wrap the pointer in a
// ComPtr to the interface. The ComPtr returned here is a temporary that ends with the caller's
// statement, so the interface pointer must hold a reference of its own.
ComPtr<LimitAlarmDefinition> MakeLimitDefinition(LimitAlarmColumns columns) {
    ComPtr<LimitAlarmDefinition> definition;
    EXPECT_EQ(MakeComObject(definition), S_OK);
    definition->SetColumns(std::move(columns));
    return definition;
}

ComPtr<DigitalAlarmDefinition> MakeDigitalDefinition(DigitalAlarmColumns columns) {
    ComPtr<DigitalAlarmDefinition> definition;
    EXPECT_EQ(MakeComObject(definition), S_OK);
    definition->SetColumns(std::move(columns));
    return definition;
}

// LO_LO 10, LO 20, HI 80, HI_HI 90, all enabled, severities 800/600/600/800, deadband 2.5.
LimitAlarmColumns TankLimits() {
    LimitAlarmColumns columns;
    columns.identifier = 1;
    columns.name = u"Tank";
    columns.updatePeriodSeconds = 0.5;
    columns.normalMessageOn = true;
    columns.normalMessage = u"back to normal";
    columns.deadbandPercent = 2.5;
    const double limits[] = {10, 20, 80, 90};
    const char16_t* messages[] = {u"very low", u"low", u"high", u"very high"};
    const LONG severities[] = {800, 600, 600, 800};
    // The three arrays run in parallel, in the order LO_LO, LO, HI, HI_HI. The adjusters below
    // index the same array through kLimitLo and kLimitHi, so this order must agree with those
    // constants.
    for (int i = 0; i < 4; ++i) columns.limits[i] = {true, limits[i], messages[i], severities[i], true};
    return columns;
}

using LimitBench = SourceBench<CLimitAlarmSource, ILimitAlarmDefinition>;
using DigitalBench = SourceBench<CDigitalAlarmSource, IDigitalAlarmDefinition>;

// Reads an attribute as a real number, with nullopt for one that is absent or empty. A value of
// another type fails the test here, but the EXPECT lets the function go on and return what the
// union holds.
std::optional<double> RealAttribute(const EventRecord& record, DWORD id) {
    const auto found = record.attributes.find(id);
    if (found == record.attributes.end() || found->second.vt == VT_EMPTY) return std::nullopt;
    EXPECT_EQ(found->second.vt, VT_R8);
    return found->second.dblVal;
}

// ---- limit sources

struct LimitCase {
    const char* name;
    // Applied to a fresh copy of TankLimits for each case, so one case's change cannot reach
    // another.
    void (*adjust)(LimitAlarmColumns&);
    std::vector<Sample> samples;
    Expected expected;
};

void Unchanged(LimitAlarmColumns&) {}
void HiDisabled(LimitAlarmColumns& columns) { columns.limits[kLimitHi].enabled = false; }
// Makes the two ranges cross: 45 is at or below LO 50 and also at or above HI 40, so the value
// alone does not decide the state and the order of evaluation does.
void Overlapping(LimitAlarmColumns& columns) {
    columns.limits[kLimitLo].limit = 50;
    columns.limits[kLimitHi].limit = 40;
}

// Expected values run: events, sub-condition, active, current value, next, previous and exceeded
// limit. Limits are inclusive, so 10 is already LO_LO and 80 already HI. "Next" is the limit
// further out and "previous" the one nearer the band: 95 exceeds 90, has passed 80 and has nothing
// beyond; 15 exceeds 20, with 10 still ahead. After 82 and 85 the current value stays 82, because
// attributes are refreshed by a transition. On the return to normal the event keeps the name HI_HI
// but is inactive and has no limits.
const LimitCase kLimitCases[] = {
    {"LoLo", Unchanged, {{10}}, {1, u"LO_LO", true, 10, std::nullopt, 20, 10}},
    {"Lo", Unchanged, {{15}}, {1, u"LO", true, 15, 10, std::nullopt, 20}},
    {"FirstValueInBandIsOneInactiveEvent", Unchanged, {{50}}, {1, u"", false, 50, std::nullopt, std::nullopt, std::nullopt}},
    {"HiAtTheLimit", Unchanged, {{80}}, {1, u"HI", true, 80, 90, std::nullopt, 80}},
    {"HiHi", Unchanged, {{95}}, {1, u"HI_HI", true, 95, std::nullopt, 80, 90}},
    {"HiDisabledLeavesTheBandOpen", HiDisabled, {{85}}, {1, u"", false, 85, std::nullopt, std::nullopt, std::nullopt}},
    {"OverlappingLimitsResolveLow", Overlapping, {{45}}, {1, u"LO", true, 45, 10, std::nullopt, 50}},
    // "CV" follows transitions only: a move inside HI raises nothing.
    {"MoveInsideOneStateIsNoEvent", Unchanged, {{82}, {85}}, {1, u"HI", true, 82, 90, std::nullopt, 80}},
    {"MoveToTheNextStateIsOneEvent", Unchanged, {{82}, {85}, {95}}, {2, u"HI_HI", true, 95, std::nullopt, 80, 90}},
    {"ReturnToNormal", Unchanged, {{95}, {50}}, {2, u"HI_HI", false, 50, std::nullopt, std::nullopt, std::nullopt}},
    // A record with a failed read says nothing, its quality included.
    {"NegativeErrorIsIgnored", Unchanged, {{50}, {95, kGood, E_FAIL}}, {1, u"", false, 50, std::nullopt, std::nullopt, std::nullopt}},
};

class LimitSource : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitSource, EvaluatesAgainstTheLimits) {
    const LimitCase& c = GetParam();
    LimitAlarmColumns columns = TankLimits();
    c.adjust(columns);
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(columns).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    EXPECT_TRUE(bench.Events().empty()) << "the set-up raises nothing";
    for (const Sample& sample : c.samples) bench.Feed(Variant(sample.value), sample.quality, sample.error);

    // Fatal on purpose: with no events, Last() below would read from an empty vector.
    ASSERT_EQ(bench.Events().size(), c.expected.events);
    const EventRecord& last = bench.Last();
    EXPECT_EQ(last.subConditionName, c.expected.subCondition);
    EXPECT_EQ((last.newState & kActive) != 0, c.expected.active);
    EXPECT_EQ(last.category, kCategoryLimit);
    EXPECT_EQ(RealAttribute(last, kAttributeCurrentValue), c.expected.currentValue);
    // Checked outside the branch because the deadband is reported in the active and the normal
    // state alike, unlike the three limit attributes.
    EXPECT_EQ(RealAttribute(last, kAttributeDeadband), 2.5);
    if (c.expected.active) {
        EXPECT_EQ(RealAttribute(last, kAttributeNextLimit), c.expected.nextLimit);
        EXPECT_EQ(RealAttribute(last, kAttributePreviousLimit), c.expected.previousLimit);
        EXPECT_EQ(RealAttribute(last, kAttributeLimitExceeded), c.expected.limitExceeded);
    } else {
        EXPECT_EQ(RealAttribute(last, kAttributeNextLimit), std::nullopt);
        EXPECT_EQ(RealAttribute(last, kAttributePreviousLimit), std::nullopt);
        EXPECT_EQ(RealAttribute(last, kAttributeLimitExceeded), std::nullopt);
    }
}

// The generator turns the case name into part of the test name, so names must be unique within a
// table and consist of characters gtest accepts, without blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Alarm, LimitSource, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LimitSourceEvents, ActiveStateCarriesSeverityMessageAndAcknowledgement) {
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    bench.Feed(Variant(95.0));
    EXPECT_EQ(bench.Last().severity, 800u);
    // The bench's "%s %s" joins the item text with the message of the limit reached, here the
    // HI_HI one; the normal message takes that place once the value is back in the band.
    EXPECT_EQ(bench.Last().message, u"Tank level very high");
    EXPECT_EQ(bench.Last().newState & kAcked, 0) << "the definition asks for an acknowledgement";
    bench.Feed(Variant(50.0));
    EXPECT_EQ(bench.Last().message, u"Tank level back to normal");
    EXPECT_EQ(bench.Last().newState & (kActive | kAcked), 0) << "returning to normal keeps it unacknowledged";
}

TEST(LimitSourceEvents, BadQualityChangesTheQualityOnly) {
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    bench.Feed(Variant(85.0));
    ASSERT_EQ(bench.Events().size(), 1u);
    // The value 5 would be LO_LO if it were evaluated. The sub-condition staying HI shows that a
    // record without good quality reaches the condition's quality and stops there.
    bench.Feed(Variant(5.0), kBadCommunication);
    ASSERT_EQ(bench.Events().size(), 2u);
    EXPECT_EQ(bench.Last().changeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(bench.Last().quality, kBadCommunication);
    EXPECT_EQ(bench.Last().subConditionName, u"HI");
    // Good again, still HI: the quality changes back, no transition runs.
    bench.Feed(Variant(86.0));
    ASSERT_EQ(bench.Events().size(), 3u);
    EXPECT_EQ(bench.Last().changeMask, OPC_CHANGE_QUALITY);
    // Still 85 and not 86: the record changed the quality but ran no transition, so the attributes
    // keep the values of the last one.
    EXPECT_EQ(RealAttribute(bench.Last(), kAttributeCurrentValue), 85.0);
}

TEST(LimitSourceEvents, ValueThatDoesNotConvertChangesNothingButTheQuality) {
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    bench.Feed(Variant(std::u16string_view(u"not a number")));
    ASSERT_EQ(bench.Events().size(), 1u);
    EXPECT_EQ(bench.Last().changeMask, OPC_CHANGE_QUALITY);
    // A new source starts at -1, meaning no state yet. Text that does not convert must leave it
    // there, so that the first usable value still counts as a transition.
    EXPECT_EQ(bench.SourceObject().CurrentState(), -1);
}

// A source made again on a condition that kept its state (the alarm side restarted) raises
// nothing while the state is the same: no set-up event, no second activation, no new
// acknowledgement demanded.
TEST(LimitSourceEvents, RestartOnAKeptConditionRaisesNothingNew) {
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    bench.Feed(Variant(95.0));
    // The acknowledgement names the activation it is meant for by its active time and the
    // condition's cookie, both taken from the current state.
    ASSERT_EQ(bench.Condition().Acknowledge(u"operator", u"", bench.Last().activeTime, bench.Condition().Cookie(),
                                            bench.Last().time + 1),
              S_OK);
    // Counted after the acknowledgement, so an event raised by that call is not mistaken for one
    // from the restart.
    const std::size_t before = bench.Events().size();

    ComPtr<CLimitAlarmSource> again;
    ASSERT_EQ(MakeComObject(again, ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get())), S_OK);
    ASSERT_EQ(again->Setup(u"PLC1.Tank1.Level", u"Tank level", u"%s %s",
                           ComPtr<IAlarmCondition>(&bench.Condition())),
              S_OK);
    // The time lies 100000000 ticks after the bench's start, far beyond the single Feed above, so
    // the record is newer than what the condition has seen.
    again->Update(Variant(95.0), kGood, 130000000100000000ULL, S_OK);
    EXPECT_EQ(bench.Events().size(), before);
    EXPECT_TRUE(bench.Condition().IsAcknowledged());
}

// The first record after a restart of the alarm side reaches the kept condition's quality,
// whatever the new source would have taken as its own starting quality.
struct RestartQualityCase {
    const char* name;
    WORD quality;
};

class RestartQuality : public ::testing::TestWithParam<RestartQualityCase> {};

TEST_P(RestartQuality, TheFirstRecordAfterARestartSetsTheKeptConditionsQuality) {
    LimitBench bench("LIMIT", ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get()));
    ASSERT_EQ(bench.Setup(), S_OK);
    bench.Feed(Variant(95.0));
    ASSERT_EQ(bench.Last().quality, kGood);
    const std::size_t before = bench.Events().size();

    ComPtr<CLimitAlarmSource> again;
    ASSERT_EQ(MakeComObject(again, ComPtr<ILimitAlarmDefinition>(MakeLimitDefinition(TankLimits()).Get())), S_OK);
    ASSERT_EQ(again->Setup(u"PLC1.Tank1.Level", u"Tank level", u"%s %s",
                           ComPtr<IAlarmCondition>(&bench.Condition())),
              S_OK);
    const ULONGLONG when = 130000000100000000ULL;
    // The value 50 lies in the normal band, so evaluating it would end the alarm. One quality
    // event with HI_HI still shown proves that it was not evaluated.
    again->Update(Variant(50.0), GetParam().quality, when, S_OK);
    ASSERT_EQ(bench.Events().size(), before + 1);
    EXPECT_EQ(bench.Last().changeMask, OPC_CHANGE_QUALITY);
    EXPECT_EQ(bench.Last().quality, GetParam().quality);
    EXPECT_EQ(bench.Last().time, when);
    // Not good: the state stays what the condition showed.
    EXPECT_EQ(bench.Last().subConditionName, u"HI_HI");
}

// The zero quality is the sharpest case: a source that compared it with a zero starting value of
// its own, instead of the condition's good quality, would see no change and raise nothing. The
// uncertain case shows that the state is held for anything short of good, not just for bad.
const RestartQualityCase kRestartQualityCases[] = {
    {"Bad", 0x00},
    {"BadCommunication", kBadCommunication},
    {"Uncertain", 0x40},
};

INSTANTIATE_TEST_SUITE_P(Alarm, RestartQuality, ::testing::ValuesIn(kRestartQualityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- digital sources

struct DigitalCase {
    const char* name;
    bool alarmValue;
    bool enabled;
    std::vector<bool> values;
    std::size_t events;
    bool active;
    // The attribute is a long made from a boolean, so true is -1, as in VARIANT_TRUE, and false is
    // 0.
    LONG currentValue;
    // The first good record changes the quality (from nothing known) whatever the state.
    bool qualityOnly = false;
};

// With the alarm disabled, {true} gives one event for the quality alone. {true, false} gives two:
// that one, then the return to normal, which runs because the source remembered the alarm state.
// With the alarm enabled, quality and state change together in a single event on the first record.
const DigitalCase kDigitalCases[] = {
    {"AlarmOnTrue", true, true, {true}, 1, true, -1, false},
    {"AlarmOnTrueBackToNormal", true, true, {true, false}, 2, false, 0, false},
    {"AlarmOnFalse", false, true, {false}, 1, true, 0, false},
    {"AlarmOnFalseNormal", false, true, {true}, 1, false, -1, false},
    // Disabled: the alarm state raises nothing, but it is remembered, so the way back runs.
    {"DisabledAlarmIsSilent", true, false, {true}, 1, false, 0, true},
    {"DisabledAlarmThenNormal", true, false, {true, false}, 2, false, 0},
};

class DigitalSource : public ::testing::TestWithParam<DigitalCase> {};

TEST_P(DigitalSource, FollowsTheAlarmValue) {
    const DigitalCase& c = GetParam();
    DigitalAlarmColumns columns;
    columns.identifier = 1;
    columns.enabled = c.enabled;
    columns.alarmValue = c.alarmValue;
    columns.message = u"stopped";
    columns.severity = 900;
    DigitalBench bench("DIGITAL", ComPtr<IDigitalAlarmDefinition>(MakeDigitalDefinition(columns).Get()));
    ASSERT_EQ(bench.Setup(u"Emergency stop"), S_OK);
    // Values go in as the integers 1 and 0, so the source has to convert them to a boolean first;
    // a fed 1 is therefore expected back as -1.
    for (bool value : c.values) bench.Feed(Variant(value ? 1 : 0));
    ASSERT_EQ(bench.Events().size(), c.events);
    const EventRecord& last = bench.Last();
    if (c.qualityOnly) {
        EXPECT_EQ(last.changeMask, OPC_CHANGE_QUALITY);
        EXPECT_EQ(last.attributes.count(kAttributeCurrentValue), 0u);
        // Leaves early because a pure quality event has no state attributes, and the at() calls
        // below would throw on the missing keys.
        return;
    }
    EXPECT_EQ((last.newState & kActive) != 0, c.active);
    EXPECT_EQ(last.category, kCategoryDigital);
    const Variant& cv = last.attributes.at(kAttributeCurrentValue);
    EXPECT_EQ(cv.vt, VT_I4);
    EXPECT_EQ(cv.lVal, c.currentValue);
    const Variant& normal = last.attributes.at(kAttributeNormalState);
    EXPECT_EQ(normal.vt, VT_BOOL);
    // The normal state is the opposite of the alarm value: an alarm on true reports false as
    // normal.
    EXPECT_EQ(normal.boolVal != VARIANT_FALSE, !c.alarmValue);
    if (c.active) {
        EXPECT_EQ(last.subConditionName, u"Default");
        EXPECT_EQ(last.severity, 900u);
        EXPECT_EQ(last.message, u"Emergency stop stopped");
    }
}

INSTANTIATE_TEST_SUITE_P(Alarm, DigitalSource, ::testing::ValuesIn(kDigitalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Severities from the file outside 1 to 1000 still define the sub-condition (at the nearest
// end): the condition would refuse them, leaving the alarm at severity 1 with no message.
TEST(DigitalSourceSetUp, SeverityOutsideTheRangeIsClamped) {
    DigitalAlarmColumns columns;
    columns.enabled = true;
    columns.alarmValue = true;
    columns.message = u"on";
    // Above the upper end of 1000, so the event must show exactly 1000. The message is checked as
    // well, since it would be missing if the sub-condition had been refused.
    columns.severity = 5000;
    DigitalBench bench("DIGITAL", ComPtr<IDigitalAlarmDefinition>(MakeDigitalDefinition(columns).Get()));
    ASSERT_EQ(bench.Setup(u"Pump"), S_OK);
    bench.Feed(Variant(true));
    ASSERT_EQ(bench.Events().size(), 1u);
    EXPECT_EQ(bench.Last().severity, 1000u);
    EXPECT_EQ(bench.Last().message, u"Pump on");
}

// ---- the message format

struct FormatCase {
    const char* name;
    std::u16string format;
    std::u16string itemText;
    std::u16string definitionText;
    std::u16string expected;
};

// The first "%s" takes the item text and the second the definition text, in one pass from left to
// right. Inserted text is not scanned again, so an item text of "%s" comes out as it is. Other
// conversions are copied and use up no argument: in "%d %n %x %s %%" the item text A still lands
// on the "%s", and "%%" stays two characters.
const FormatCase kFormatCases[] = {
    {"Default", u"%s %s", u"Tank", u"high", u"Tank high"},
    {"EmptyItemTextStartsWithTheBlank", u"%s %s", u"", u"high", u" high"},
    {"EmptyFormat", u"", u"Tank", u"high", u""},
    {"OnePlaceholder", u"Alarm: %s", u"Tank", u"high", u"Alarm: Tank"},
    {"ThirdPlaceholderStaysLiteral", u"%s-%s-%s", u"A", u"B", u"A-B-%s"},
    {"OtherConversionsStayLiteral", u"%d %n %x %s %%", u"A", u"B", u"%d %n %x A %%"},
    {"TrailingPercent", u"%s %", u"A", u"B", u"A %"},
    {"PlaceholderInsideTheTextIsNotExpanded", u"%s/%s", u"%s", u"%s", u"%s/%s"},
};

class MessageFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MessageFormat, ReplacesTheFirstTwoStringPlaceholdersOnly) {
    const FormatCase& c = GetParam();
    // Starts non-empty so that the cases also prove that the output is replaced, not appended to;
    // the empty format must leave it empty.
    std::u16string message = u"before";
    ASSERT_EQ(FormatAlarmMessage(c.format, c.itemText, c.definitionText, message), S_OK);
    EXPECT_EQ(message, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Alarm, MessageFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageFormatLength, IsCutAtBothTextsPlusTheSlack) {
    const std::u16string item(100, u'a');
    const std::u16string text(50, u'b');
    // Uncut, this would be 100 + 1000 + 50 = 1150 characters. The limit has to fall within the run
    // of x for the last check to hold, so a slack above 950 would need a longer run here.
    const std::u16string format = u"%s" + std::u16string(1000, u'x') + u"%s";
    std::u16string message;
    ASSERT_EQ(FormatAlarmMessage(format, item, text, message), S_OK);
    ASSERT_EQ(message.size(), 100u + 50u + kAlarmMessageSlack);
    EXPECT_EQ(message.substr(0, 100), item);
    EXPECT_EQ(message.back(), u'x');

    // Long texts in a short format are never cut.
    const std::u16string longItem(5000, u'a');
    ASSERT_EQ(FormatAlarmMessage(u"%s %s", longItem, longItem, message), S_OK);
    // 5000 + 1 + 5000: the limit grows with both texts, so the slack has to cover just the one
    // blank from the format.
    EXPECT_EQ(message.size(), 10001u);
}

// ---- the binder's requested rate

struct RateCase {
    const char* name;
    double seconds;
    DWORD milliseconds;
};

// Seconds times 1000, cut to whole milliseconds: 0.0019 gives 1.9 and so 1, while 0.0004 gives 0,
// the same result as asking for the default. 1e12 seconds is 1e15 ms, beyond a DWORD, and becomes
// its maximum. NaN and out-of-range values must be caught before the conversion, because casting
// such a double to an integer is undefined in C++.
const RateCase kRateCases[] = {
    {"HalfASecond", 0.5, 500},
    {"ZeroAsksForTheDefault", 0.0, 0},
    {"FractionDropped", 0.0019, 1},
    {"BelowAMillisecond", 0.0004, 0},
    {"NegativeAsksForTheDefault", -3.0, 0},
    {"NotANumber", std::numeric_limits<double>::quiet_NaN(), 0},
    {"BeyondTheRangeIsTheLargest", 1e12, 0xFFFFFFFFu},
};

class BinderRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(BinderRate, IsThePeriodInWholeMilliseconds) {
    EXPECT_EQ(CAlarmBinder::RequestedRate(GetParam().seconds), GetParam().milliseconds);
}

INSTANTIATE_TEST_SUITE_P(Alarm, BinderRate, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// SetFilter's argument rules, and which events a filter lets through: event types, categories,
// severities, and areas and sources compared with the OPC wildcards.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

// One SetFilter call and its expected answer. Each count stands apart from the flag that says
// whether its array is passed, so a row can claim elements that it does not supply.
struct RejectCase {
    const char* name;
    DWORD eventType;
    DWORD categoryCount;
    bool categoriesGiven;
    // Sent only when categoriesGiven is true. Otherwise the call passes a null array and this
    // value has no effect.
    DWORD category;
    DWORD low;
    DWORD high;
    DWORD areaCount;
    bool areasGiven;
    DWORD sourceCount;
    bool sourcesGiven;
    HRESULT expected;
};

// Apart from the two rows that expect S_OK, each row breaks one rule. The limits are tried one
// step outside: severity 0 and 1001 against the range 1 to 1000, and high 499 under low 500. The
// two huge counts come with a one-element array, so the server has to refuse them on the count,
// not by walking the array.
const RejectCase kRejectCases[] = {
    {"Accepted", OPC_ALL_EVENTS, 0, false, 0, 1, 1000, 0, false, 0, false, S_OK},
    {"EventTypeZero", 0, 0, false, 0, 1, 1000, 0, false, 0, false, E_INVALIDARG},
    {"EventTypeEight", 8, 0, false, 0, 1, 1000, 0, false, 0, false, E_INVALIDARG},
    {"LowSeverityZero", OPC_ALL_EVENTS, 0, false, 0, 0, 1000, 0, false, 0, false, E_INVALIDARG},
    {"HighSeverityAboveThousand", OPC_ALL_EVENTS, 0, false, 0, 1, 1001, 0, false, 0, false, E_INVALIDARG},
    {"HighBelowLow", OPC_ALL_EVENTS, 0, false, 0, 500, 499, 0, false, 0, false, E_INVALIDARG},
    {"CategoriesWithoutArray", OPC_ALL_EVENTS, 1, false, 0, 1, 1000, 0, false, 0, false, E_INVALIDARG},
    {"UnknownCategory", OPC_ALL_EVENTS, 1, true, 0xEC000001, 1, 1000, 0, false, 0, false, E_INVALIDARG},
    {"KnownCategory", OPC_CONDITION_EVENT, 1, true, kCategoryLimit, 1, 1000, 0, false, 0, false, S_OK},
    {"AreasWithoutArray", OPC_ALL_EVENTS, 0, false, 0, 1, 1000, 2, false, 0, false, E_INVALIDARG},
    {"SourcesWithoutArray", OPC_ALL_EVENTS, 0, false, 0, 1, 1000, 0, false, 3, false, E_INVALIDARG},
    {"HugeCategoryCount", OPC_ALL_EVENTS, 0xFFFFFFFF, true, kCategoryLimit, 1, 1000, 0, false, 0, false, E_INVALIDARG},
    {"HugeSourceCount", OPC_ALL_EVENTS, 0, false, 0, 1, 1000, 0, false, 0xFFFFFFFF, true, E_INVALIDARG},
};

class FilterArguments : public ::testing::TestWithParam<RejectCase> {
protected:
    AEEnvironment environment_;
};

TEST_P(FilterArguments, AreCheckedAsTheServerPromises) {
    const RejectCase& c = GetParam();
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    // The case is const and SetFilter takes a non-const pointer, so the category is copied into a
    // local that lives through the call.
    DWORD category = c.category;
    // One array serves areas and sources alike, as no row passes both. The cast only satisfies
    // LPWSTR: the literal is read-only, so the callee must not write through it.
    LPWSTR strings[] = {const_cast<LPWSTR>(u"*")};
    EXPECT_EQ(subscription.management->SetFilter(c.eventType, c.categoryCount, c.categoriesGiven ? &category : nullptr,
                                                 c.low, c.high, c.areaCount, c.areasGiven ? strings : nullptr,
                                                 c.sourceCount, c.sourcesGiven ? strings : nullptr),
              c.expected);
}

// The case name becomes the last part of the test name, as in
// SetFilter/FilterArguments.AreCheckedAsTheServerPromises/EventTypeZero. Names must therefore be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SetFilter, FilterArguments, ::testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterDuringRefresh, IsRefusedUntilTheLastBatchGoesOut) {
    AEEnvironment environment;
    // Two conditions are active before the client subscribes, so the refresh has two events to
    // send. With one event per batch that makes two batches; a single condition would leave
    // nothing pending behind the blocked one.
    environment.DigitalCondition(u"P.Pump")->ActivateSubCondition(u"Default", 1);
    environment.DigitalCondition(u"P.Fan")->ActivateSubCondition(u"Default", 1);
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client, 50, 1);
    // Batches of one: the sink holds the first, so the refresh is still going on.
    subscription.sink->Block();
    ASSERT_EQ(subscription.management->Refresh(subscription.cookie), S_OK);
    // Waiting for the first delivery shows that the sink has been entered and is being held, so
    // the next call falls in the middle of the refresh.
    ASSERT_TRUE(subscription.sink->WaitFor([](const std::vector<Delivery>& all) { return !all.empty(); }));
    EXPECT_EQ(subscription.management->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr),
              E_INVALIDARG);
    // The sink has to be let go before the wait below, since the last batch cannot arrive while
    // the first is held.
    subscription.sink->Unblock();
    ASSERT_TRUE(subscription.sink->WaitForLastRefresh());
    // The arguments are the same as in the refused call, so only the end of the refresh can
    // account for the different answer.
    EXPECT_EQ(subscription.management->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr), S_OK);
}

// Four events of every kind, then the sources that each filter lets through.
struct PassCase {
    const char* name;
    DWORD eventTypes;
    // An empty list is sent as a count of zero and puts no limit on categories. The same holds for
    // areas and sources.
    std::vector<DWORD> categories;
    DWORD low;
    DWORD high;
    std::vector<const char16_t*> areas;
    std::vector<const char16_t*> sources;
    // Sources stand in for events, which works because the four events have four different
    // sources. As a set, it checks neither the order of arrival nor repeats.
    std::set<std::u16string> expected;
};

// These strings must stay above kPassCases. Objects in one file are initialised from top to
// bottom, and the table copies them.
const std::u16string kSimple = u"PLC1.Tank1.Level";  // simple, severity 100, no areas
const std::u16string kTracking = u"PLC2.Pump.Speed";  // tracking, severity 500, no areas
const std::u16string kDigital = u"PLC1.Tank1.Pump";   // digital, severity 700, areas PLC1.Tank1, PLC1
const std::u16string kLimit = u"PLC2.Tank7.Level";    // limit HI, severity 600, areas PLC2.Tank7, PLC2

// Entries within one list are alternatives, while the separate criteria must all hold. In
// AreaAndSourceTogether, "PLC2*" fits only the limit event's areas, since the tracking event has
// none, and "*.Level" then accepts its source. In SourceInList, "PLC[13].Tank#.*" takes
// PLC1.Tank1.Level: 1 is in the list, # takes the digit and * the rest; PLC2 fails at the list.
// Severity bounds are inclusive, so 600 to 700 keeps both 600 and 700.
const PassCase kPassCases[] = {
    {"Everything", OPC_ALL_EVENTS, {}, 1, 1000, {}, {}, {kSimple, kTracking, kDigital, kLimit}},
    {"SimpleOnly", OPC_SIMPLE_EVENT, {}, 1, 1000, {}, {}, {kSimple}},
    {"ConditionsOnly", OPC_CONDITION_EVENT, {}, 1, 1000, {}, {}, {kDigital, kLimit}},
    {"LimitCategoryOnly", OPC_ALL_EVENTS, {kCategoryLimit}, 1, 1000, {}, {}, {kLimit}},
    {"TwoCategories", OPC_ALL_EVENTS, {kCategoryDigital, kCategoryAdvancedControlEvents}, 1, 1000, {}, {},
     {kTracking, kDigital}},
    {"SeverityBand", OPC_ALL_EVENTS, {}, 600, 700, {}, {}, {kDigital, kLimit}},
    {"SeverityBandEdges", OPC_ALL_EVENTS, {}, 100, 100, {}, {}, {kSimple}},
    {"AreaByWildcard", OPC_ALL_EVENTS, {}, 1, 1000, {u"PLC1.*"}, {}, {kDigital}},
    {"AreaExact", OPC_ALL_EVENTS, {}, 1, 1000, {u"PLC2"}, {}, {kLimit}},
    {"AreaDigitAndOne", OPC_ALL_EVENTS, {}, 1, 1000, {u"PLC#.Tank?"}, {}, {kDigital, kLimit}},
    {"AnyAreaLeavesOutEventsWithout", OPC_ALL_EVENTS, {}, 1, 1000, {u"*"}, {}, {kDigital, kLimit}},
    {"AreaMatchingNothing", OPC_ALL_EVENTS, {}, 1, 1000, {u"PLC3"}, {}, {}},
    {"SourceByWildcard", OPC_ALL_EVENTS, {}, 1, 1000, {}, {u"PLC1.*"}, {kSimple, kDigital}},
    {"SourceSuffix", OPC_ALL_EVENTS, {}, 1, 1000, {}, {u"*.Level"}, {kSimple, kLimit}},
    {"SourceNotInList", OPC_ALL_EVENTS, {}, 1, 1000, {}, {u"PLC[!1].*"}, {kTracking, kLimit}},
    {"SourceInList", OPC_ALL_EVENTS, {}, 1, 1000, {}, {u"PLC[13].Tank#.*"}, {kSimple, kDigital}},
    {"SourceExactAmongOthers", OPC_ALL_EVENTS, {}, 1, 1000, {}, {u"Nothing", u"PLC2.Pump.Speed"}, {kTracking}},
    {"AreaAndSourceTogether", OPC_ALL_EVENTS, {}, 1, 1000, {u"PLC2*"}, {u"*.Level"}, {kLimit}},
};

class FilterPasses : public ::testing::TestWithParam<PassCase> {
protected:
    AEEnvironment environment_;
};

TEST_P(FilterPasses, OnlyTheMatchingEvents) {
    const PassCase& c = GetParam();
    // The areas go in as one string with a line feed between them, so this condition belongs to
    // both PLC1.Tank1 and PLC1.
    ComPtr<IAlarmCondition> digital = environment_.DigitalCondition(kDigital, 700, u"PLC1.Tank1\nPLC1");
    // No severity is passed here. The 600 that the severity cases count on comes with the HI
    // subcondition that is activated below.
    ComPtr<IAlarmCondition> limit = environment_.LimitCondition(kLimit, u"PLC2.Tank7\nPLC2");
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    std::vector<DWORD> categories = c.categories;
    std::vector<LPWSTR> areas, sources;
    // Only pointers are collected. They refer to string literals in the case table, so they stay
    // valid, and the casts are for the parameter type alone.
    for (const char16_t* a : c.areas) areas.push_back(const_cast<LPWSTR>(a));
    for (const char16_t* s : c.sources) sources.push_back(const_cast<LPWSTR>(s));
    // For an empty vector data() may be null, which is accepted because the count beside it is
    // zero. The filter is set before any event is raised, so all four events meet it.
    ASSERT_EQ(subscription.management->SetFilter(c.eventTypes, static_cast<DWORD>(categories.size()), categories.data(),
                                                 c.low, c.high, static_cast<DWORD>(areas.size()), areas.data(),
                                                 static_cast<DWORD>(sources.size()), sources.data()),
              S_OK);

    const ULONGLONG now = GetSystemFileTime();
    environment_.Server().GenerateSimpleEvent(kSimple, now, u"Write operation succeeded.", 100,
                                              kCategorySystemMessageEvents);
    environment_.Server().GenerateTrackingEvent(kTracking, now, u"Write operation failed.", 500,
                                                kCategoryAdvancedControlEvents, u"");
    digital->ActivateSubCondition(u"Default", now);
    limit->ActivateSubCondition(u"HI", now);
    // Waiting for idle comes before the sink is read, so that a source absent from the set was
    // filtered out and is not merely late.
    ASSERT_TRUE(subscription.WaitIdle());

    std::set<std::u16string> arrived;
    for (const EventRecord& event : subscription.sink->Events()) arrived.insert(event.source);
    EXPECT_EQ(arrived, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Filter, FilterPasses, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReturnedAttributes, AreTheChosenOnesInTheChosenOrder) {
    AEEnvironment environment;
    ComPtr<IAlarmCondition> limit = environment.LimitCondition(u"T.Level");
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client);
    // The order differs from a plain listing on purpose of the check: the values are read back by
    // position, so slot 0 is the deadband, slot 1 the current value and slot 2 the comment.
    DWORD chosen[] = {kAttributeDeadband, kAttributeCurrentValue, kAttributeAckComment};
    ASSERT_EQ(subscription.management->SelectReturnedAttributes(kCategoryLimit, 3, chosen), S_OK);
    {
        // The inner block ends the update before the wait below. Setting the value and activating
        // the subcondition inside it are expected to yield one event, not two.
        ConditionUpdate update(*limit);
        limit->SetAttribute(kAttributeCurrentValue, Variant(91.5));
        limit->ActivateSubCondition(u"HI_HI", GetSystemFileTime());
    }
    ASSERT_TRUE(subscription.WaitIdle());
    std::vector<EventRecord> events = subscription.sink->Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].returned.size(), 3u);
    // An attribute without a value still takes up its slot. If it were dropped, 91.5 would move to
    // slot 0 and clients could no longer match values to their selection.
    EXPECT_EQ(events[0].returned[0].vt, VT_EMPTY);  // never set
    EXPECT_EQ(events[0].returned[1].dblVal, 91.5);
    EXPECT_EQ(events[0].returned[2].Text(), u"");

    // The selection is per category: simple events carry none.
    environment.Server().GenerateSimpleEvent(u"T.Level", GetSystemFileTime(), u"m", 100, kCategorySystemMessageEvents);
    ASSERT_TRUE(subscription.WaitIdle());
    // The sink keeps what it received earlier, so the simple event is the second entry, at index
    // 1.
    events = subscription.sink->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].returned.empty());
}

TEST(ReturnedAttributes, RefusesWhatTheCategoryDoesNotList) {
    AEEnvironment environment;
    ComPtr<IOPCEventServer> client = environment.MakeClient();
    TestSubscription subscription = environment.Subscribe(*client);
    // This attribute exists but is not among those of the limit category, so the refusal depends
    // on the pairing of category and attribute.
    DWORD digitalOnly[] = {kAttributeNormalState};
    DWORD fine[] = {kAttributeCurrentValue};
    IOPCEventSubscriptionMgt& m = *subscription.management;
    EXPECT_EQ(m.SelectReturnedAttributes(0xEC000001, 1, fine), E_INVALIDARG);
    EXPECT_EQ(m.SelectReturnedAttributes(kCategoryLimit, 1, digitalOnly), E_INVALIDARG);
    EXPECT_EQ(m.SelectReturnedAttributes(kCategoryLimit, 1, nullptr), E_INVALIDARG);
    // The array holds one element, so a count of 0xFFFFFFFF must be refused before the elements
    // are read.
    EXPECT_EQ(m.SelectReturnedAttributes(kCategoryLimit, 0xFFFFFFFF, fine), E_INVALIDARG);
    EXPECT_EQ(m.SelectReturnedAttributes(kCategoryLimit, 1, fine), S_OK);
    // A null array is fine when the count is zero; it was refused above only because the count was
    // 1.
    EXPECT_EQ(m.SelectReturnedAttributes(kCategoryLimit, 0, nullptr), S_OK);
}

}  // namespace
}  // namespace ae_test

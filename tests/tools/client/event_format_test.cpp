// How the client copies and prints what the AE side sends: events, condition states and
// acknowledgements, as text lines and JSON objects; and what it does with nonsense (texts
// without end, control characters, more attribute values than any category has).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcae/event_categories.h"
#include "platform/automation/variant.h"
#include "comclient/event_catalog.h"
#include "tools/client/event_format.h"

namespace client {
namespace {

// A FILETIME counts steps of 100 ns since 1601, so this is 13441888800 seconds times 10000000.
constexpr ULONGLONG kTenOClock = 134418888000000000ull;  // 2026-12-16T10:00:00Z

// The first cast keeps the low 32 bits and the shift brings down the high ones, in the order in
// which FILETIME declares its members.
FILETIME Split(ULONGLONG value) { return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)}; }

// Splits at tabs and keeps empty fields, so "a", two tabs and "b" give three fields and an empty
// line gives one. The counts checked below depend on no column being swallowed.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // At the last field tab is npos, and the huge length that results is cut by substr to the
        // rest of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// A limit alarm's activation as the server sends it, with the category's attributes.
class LimitEvent : public ::testing::Test {
protected:
    LimitEvent() {
        // Positions 2 and 5, NEXT LIM and LOOP DESC, stay empty. The text form leaves them out and
        // JSON shows them as null, whereas the empty string at position 6 counts as a value and is
        // printed.
        attributes_.resize(7);
        attributes_[0] = Variant(9.75);               // CV
        attributes_[1] = Variant(9.5);                // LIMIT VALUE EXCEEDED
        attributes_[3] = Variant(8.0);                // PREV LIM
        attributes_[4] = Variant(2.0);                // DEADBAND
        attributes_[6] = Variant(std::u16string_view(u""));  // ACK COMMENT
        // The three bits are 0x01, 0x02 and 0x80, together 0x83, which JSON shows as 131.
        event_.wChangeMask = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_ATTRIBUTE;
        // The acknowledged bit is missing on purpose, which is why the state line must say
        // unacknowledged.
        event_.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
        // The event only borrows its texts and attributes from the fixture's members. A test that
        // assigns to one of these strings has to take its data() again, as the buffer may have
        // moved.
        event_.szSource = source_.data();
        event_.ftTime = Split(kTenOClock);
        event_.szMessage = message_.data();
        event_.dwEventType = OPC_CONDITION_EVENT;
        event_.dwEventCategory = kCategoryLimit;
        event_.dwSeverity = 900;
        event_.szConditionName = condition_.data();
        event_.szSubconditionName = subCondition_.data();
        event_.wQuality = 0xC0;
        event_.bAckRequired = TRUE;
        event_.ftActiveTime = Split(kTenOClock);
        event_.dwCookie = 42;
        event_.dwNumEventAttrs = static_cast<DWORD>(attributes_.size());
        // The vector was resized before this pointer was taken; growing it afterwards would leave
        // the event with a dangling one. Reading it as an array of VARIANT also needs Variant to
        // be no larger than its base.
        event_.pEventAttributes = attributes_.data();
    }

    std::u16string source_ = u"PumpStation.Inputs.InletPressure";
    std::u16string message_ = u"Inlet pressure very high, relief \"valve\"";
    std::u16string condition_ = u"LIMIT_EXCEEDED";
    std::u16string subCondition_ = u"HI_HI";
    std::vector<Variant> attributes_;
    // Zeroed at the start, so a field the constructor does not set, such as the actor, is null or
    // 0. JSON gives that null actor as an empty string.
    ONEVENTSTRUCT event_{};
};

TEST_F(LimitEvent, TextLineHasTheTenFieldsAndOnlyAttributesWithAValue) {
    const std::vector<std::string> fields = Fields(FormatEventText(CopyEvent(event_)));
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0], "PumpStation.Inputs.InletPressure");
    EXPECT_EQ(fields[1], "2026-12-16T10:00:00.000Z");
    EXPECT_EQ(fields[2], "\"Inlet pressure very high, relief \\\"valve\\\"\"");
    EXPECT_EQ(fields[3], "0xEC000100 Limit");
    EXPECT_EQ(fields[4], "900");
    EXPECT_EQ(fields[5], "LIMIT_EXCEEDED");
    EXPECT_EQ(fields[6], "HI_HI");
    EXPECT_EQ(fields[7], "0x0083 active|ack|attribute");
    EXPECT_EQ(fields[8], "0x0003 enabled|active");
    EXPECT_EQ(fields[9], "CV=9.75; LIMIT VALUE EXCEEDED=9.5; PREV LIM=8; DEADBAND=2; ACK COMMENT=\"\"");
}

TEST_F(LimitEvent, JsonNamesEveryAttributeOfTheCategory) {
    // Codes that the text form writes in hexadecimal are plain decimal numbers here: category
    // 0xEC000100 is 3959423232 and quality 0xC0 is 192.
    EXPECT_EQ(FormatEventJson(CopyEvent(event_)),
              "{\"source\":\"PumpStation.Inputs.InletPressure\",\"time\":\"2026-12-16T10:00:00.000Z\","
              "\"message\":\"Inlet pressure very high, relief \\\"valve\\\"\",\"type\":\"condition\","
              "\"category\":3959423232,\"categoryName\":\"Limit\",\"severity\":900,\"condition\":\"LIMIT_EXCEEDED\","
              "\"subCondition\":\"HI_HI\",\"changeMask\":131,\"newState\":3,\"quality\":192,\"ackRequired\":true,"
              "\"activeTime\":\"2026-12-16T10:00:00.000Z\",\"cookie\":42,\"actor\":\"\",\"attributes\":{\"CV\":9.75,"
              "\"LIMIT VALUE EXCEEDED\":9.5,\"NEXT LIM\":null,\"PREV LIM\":8,\"DEADBAND\":2,\"LOOP DESC\":null,"
              "\"ACK COMMENT\":\"\"}}");
}

TEST_F(LimitEvent, AnEventBecomesTheConditionsStateLine) {
    const std::vector<std::string> fields = Fields(FormatConditionText(ConditionFromEvent(CopyEvent(event_))));
    EXPECT_EQ(fields, (std::vector<std::string>{"PumpStation.Inputs.InletPressure", "LIMIT_EXCEEDED", "active",
                                                "unacknowledged", "HI_HI", "900",
                                                "\"Inlet pressure very high, relief \\\"valve\\\"\"",
                                                "2026-12-16T10:00:00.000Z", "0xC0 good"}));
    // The active bit is gone and the acknowledged one set, so both flags must turn round compared
    // with the line above.
    event_.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED;
    const std::string json = FormatAckJson(ConditionFromEvent(CopyEvent(event_)), OPC_S_ALREADYACKED);
    EXPECT_NE(json.find("\"active\":false,\"acknowledged\":true"), std::string::npos) << json;
    // OPC_S_ALREADYACKED is a success code but not zero, and it is still reported in the error
    // field: 0x00040200 is 262656.
    EXPECT_NE(json.find(",\"cookie\":42,\"error\":262656}"), std::string::npos) << json;
    EXPECT_EQ(Fields(FormatAckText(ConditionFromEvent(CopyEvent(event_)), OPC_S_ALREADYACKED)).back(),
              "OPC_S_ALREADYACKED (0x00040200): the condition was already acknowledged");
}

TEST_F(LimitEvent, ServerTextCannotBreakOrOverrunTheLine) {
    // Far longer than the limit, with the tab and line feed near the front so that they survive
    // the cut and reach the formatter.
    std::u16string longSource(100000, u'x');
    longSource[10] = u'\t';
    longSource[11] = u'\n';
    event_.szSource = longSource.data();
    message_ = u"two\nlines";
    event_.szMessage = message_.data();
    event_.szSubconditionName = nullptr;
    const ClientEvent copy = CopyEvent(event_);
    // The limit counts the characters kept, and the three dots come on top of it.
    EXPECT_EQ(copy.source.size(), kMostTextCharacters + 3);
    EXPECT_EQ(copy.source.substr(copy.source.size() - 3), "...");
    const std::string line = FormatEventText(copy);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::vector<std::string> fields = Fields(line);
    // Still ten fields, so the tab inside the source did not open a new column.
    ASSERT_EQ(fields.size(), 10u);
    // Characters 8 to 13 of the source are two x, the replaced tab and line feed, and two more x.
    // The source is printed without quotes, so control characters become question marks; the
    // quoted message below has them escaped.
    EXPECT_EQ(fields[0].substr(8, 6), "xx??xx");
    EXPECT_EQ(fields[2], "\"two\\nlines\"");
    EXPECT_EQ(fields[6], "-") << "no sub-condition";
}

TEST_F(LimitEvent, AttributeValuesAreBoundedAndUnselectedOnesNamedByPosition) {
    // The category has seven attribute names, so a value at index 7 is the first without one. Its
    // label counts from one and is therefore #8.
    std::vector<Variant> many(1000, Variant(1.0));
    event_.pEventAttributes = many.data();
    event_.dwNumEventAttrs = static_cast<DWORD>(many.size());
    const ClientEvent copy = CopyEvent(event_);
    ASSERT_EQ(copy.attributes.size(), kMostAttributes);
    EXPECT_EQ(copy.attributes[6].first, "ACK COMMENT");
    EXPECT_EQ(copy.attributes[7].first, "#8");
    // The count still says 1000 here, so the copy has to look at the pointer before it trusts the
    // count.
    event_.pEventAttributes = nullptr;
    EXPECT_TRUE(CopyEvent(event_).attributes.empty());
}

TEST(TrackingEvent, LacksTheConditionFields) {
    std::u16string source = u"Dosing.Chemicals.ChlorineSetpoint";
    std::u16string message = u"Write";
    std::u16string actor = u"operator";
    // Zeroing leaves the time at 0 and the condition texts null, and the expected line shows each
    // of them as a dash.
    ONEVENTSTRUCT event{};
    event.szSource = source.data();
    event.szMessage = message.data();
    event.szActorID = actor.data();
    event.dwEventType = OPC_TRACKING_EVENT;
    event.dwEventCategory = kCategoryAdvancedControlEvents;
    event.dwSeverity = 100;
    // All ten columns are kept for an event that is no condition, so a reader can go by position.
    // The last five, from the condition name to the attributes, are dashes.
    const std::vector<std::string> fields = Fields(FormatEventText(CopyEvent(event)));
    EXPECT_EQ(fields, (std::vector<std::string>{"Dosing.Chemicals.ChlorineSetpoint", "-", "\"Write\"",
                                                "0xEC00000A Advanced Control", "100", "-", "-", "-", "-", "-"}));
    const std::string json = FormatEventJson(CopyEvent(event));
    EXPECT_NE(json.find("\"type\":\"tracking\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"condition\":null,\"subCondition\":null,\"changeMask\":null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"actor\":\"operator\",\"attributes\":{}"), std::string::npos) << json;
}

TEST(ConditionView, WhatIsNotKnownIsADash) {
    ConditionView view;
    view.source = "No.Such";
    view.condition = "LIMIT_EXCEEDED";
    // The line has the nine columns of a condition, seven of them unknown, and then the result of
    // the call.
    EXPECT_EQ(FormatAckText(view, E_INVALIDARG),
              "No.Such\tLIMIT_EXCEEDED\t-\t-\t-\t-\t-\t-\t-\tE_INVALIDARG (0x80070057): an argument is not valid");
    EXPECT_EQ(FormatConditionJson(view),
              "{\"source\":\"No.Such\",\"condition\":\"LIMIT_EXCEEDED\",\"active\":null,\"acknowledged\":null,"
              "\"subCondition\":null,\"severity\":null,\"message\":null,\"time\":null,\"quality\":null,"
              "\"activeTime\":null,\"cookie\":null}");
}

TEST(StateNames, NameEveryBitAndShowUndefinedOnes) {
    EXPECT_EQ(comclient::ChangeMaskNames(0), "none");
    EXPECT_EQ(comclient::ChangeMaskNames(0x00FF), "active|ack|enable|quality|severity|subcondition|message|attribute");
    // 0x0108 is 0x0008, which has a name, and 0x0100, which has none and is added as four
    // hexadecimal digits. The unknown event type further down is written without padding.
    EXPECT_EQ(comclient::ChangeMaskNames(0x0108), "quality|0x0100");
    EXPECT_EQ(comclient::ConditionStateNames(0x0007), "enabled|active|acked");
    EXPECT_EQ(comclient::EventTypeName(8), "0x8");
}

// The client knows the categories beforehand, as every AE client of this server must; its
// table must say what the server's says, or events would come with misnamed attributes and
// filters name categories the server refuses.
TEST(EventCatalog, AgreesWithTheServersCategoriesAndAttributes) {
    // The loop looks up only what the server has, so it is the equal count that reveals an extra
    // category on the client's side.
    ASSERT_EQ(comclient::EventCategoryCatalog().size(), EventCategories().size());
    for (const EventCategory& served : EventCategories()) {
        const comclient::CatalogCategory* known = comclient::FindCatalogCategory(served.id);
        ASSERT_NE(known, nullptr) << std::hex << served.id;
        // Widening character by character is right only while the names are plain ASCII.
        EXPECT_EQ(std::u16string(known->name.begin(), known->name.end()), served.name);
        EXPECT_EQ(known->eventType, served.eventType);
        // This has to stop the test on a mismatch, since the loop below indexes the client's list
        // by the server's count. Order matters as well as content, because an event's values are
        // matched to names by position.
        ASSERT_EQ(known->attributes.size(), served.attributes.size());
        for (std::size_t k = 0; k < served.attributes.size(); ++k) {
            EXPECT_EQ(known->attributes[k], served.attributes[k]);
            const std::string_view name = comclient::AttributeNameOf(served.attributes[k]);
            EXPECT_EQ(std::u16string(name.begin(), name.end()), EventAttributeName(served.attributes[k]));
        }
    }
    // Condition names are compared by position too, so both lists must keep the same order.
    ASSERT_EQ(comclient::ConditionNameCatalog().size(), ConditionDefinitions().size());
    for (std::size_t k = 0; k < ConditionDefinitions().size(); ++k) {
        const std::string_view name = comclient::ConditionNameCatalog()[k];
        EXPECT_EQ(std::u16string(name.begin(), name.end()), ConditionDefinitions()[k].name);
    }
}

}  // namespace
}  // namespace client

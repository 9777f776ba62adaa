// The condition state machine as alarm sources drive it: which changes produce an event, with
// which change mask and new state; acknowledgement through AckCondition; GetConditionState.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "opc/condition_state_memory.h"
#include "opcae/opc_condition.h"
#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

// A limit condition as a limit source sets it up: severities 800/600/600/800, normal message.
class LimitCondition {
public:
    // MakeComObject fills condition_ and hands it the publisher's address, so later changes are
    // recorded in publisher_. A failed creation would show up as an EXPECT failure here, and the
    // lines below would then dereference an empty pointer.
    LimitCondition() {
        EXPECT_EQ(MakeComObject(condition_, std::u16string(u"Plant.Tank1.Level"), std::u16string(kConditionLimitExceeded),
                                std::u16string(u"Plant.Tank1\nPlant"), *FindConditionDefinition(kConditionLimitExceeded),
                                &publisher_),
                  S_OK);
        // The bracket stays open until the constructor returns, so the category, the four
        // sub-conditions and the normal state count as one change. Outside a bracket a single
        // setter can already raise an event, as the QualityAlone case shows.
        ConditionUpdate update(*condition_);
        condition_->SetCategory(kCategoryLimit);
        // The order of definition matters: GetConditionState lists the sub-conditions in this
        // order, with LO_LO at index 0 and HI_HI at index 3.
        condition_->DefineSubCondition(u"LO_LO", 800, u"Default Definition Text", u"Level low low");
        condition_->DefineSubCondition(u"LO", 600, u"Default Definition Text", u"Level low");
        condition_->DefineSubCondition(u"HI", 600, u"Default Definition Text", u"Level high");
        condition_->DefineSubCondition(u"HI_HI", 800, u"Default Definition Text", u"Level high high");
        // A normal severity of 0 leaves the severity of the last active sub-condition in place on
        // a return to normal. After LO with 600, the event for the return still carries 600, while
        // its message becomes "Level normal".
        condition_->SetNormal(0, true, u"Level normal");
    }
    IAlarmCondition& operator*() { return *condition_; }
    COPCCondition& Concrete() { return *condition_; }
    RecordingPublisher& Publisher() { return publisher_; }

private:
    // Declared before condition_ because members are destroyed in reverse order: the condition's
    // reference is released while the publisher it points to still exists.
    RecordingPublisher publisher_;
    ComPtr<COPCCondition> condition_;
};

constexpr WORD kEnabled = OPC_CONDITION_ENABLED;
constexpr WORD kActive = OPC_CONDITION_ACTIVE;
constexpr WORD kAcked = OPC_CONDITION_ACKED;

// One row of the table: the calls to make on a freshly set-up condition and what they must
// publish. The number of events covers the whole run, while the remaining fields describe the last
// event.
struct TransitionCase {
    const char* name;
    std::function<void(IAlarmCondition&)> steps;
    std::size_t events;  // events the steps produce
    // Holds what changed in the final step, not the sum over the run. In HighToHighHigh the first
    // event turns the condition active, so the expected mask of the second has no active-state
    // bit.
    WORD changeMask;     // of the last one
    WORD newState;
    DWORD severity;
    const char16_t* subCondition;
    const char16_t* message;
};

const TransitionCase kTransitions[] = {
    {"ActivateNeedingAck",
     [](IAlarmCondition& c) {
         // The need for acknowledgement is set first because the activation picks it up: the
         // acknowledged bit drops out of the new state and OPC_CHANGE_ACK_STATE enters the mask.
         // Setting the flag raises no event by itself, so the count stays at 1.
         c.SetAckRequired(true);
         c.ActivateSubCondition(u"HI", 1000);
     },
     1, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION |
            OPC_CHANGE_MESSAGE,
     kEnabled | kActive, 600, u"HI", u"Level high"},
    {"ActivateWithoutAck",
     [](IAlarmCondition& c) {
         // With no acknowledgement needed, the acknowledged bit was set before and stays set, so
         // the mask has no OPC_CHANGE_ACK_STATE.
         c.SetAckRequired(false);
         c.ActivateSubCondition(u"HI", 1000);
     },
     1, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE,
     kEnabled | kActive | kAcked, 600, u"HI", u"Level high"},
    {"HighToHighHigh",
     [](IAlarmCondition& c) {
         c.SetAckRequired(true);
         c.ActivateSubCondition(u"HI", 1000);
         // The condition is already active and unacknowledged, so neither of those bits changes.
         // Severity goes from 600 to 800, and name and message follow the new sub-condition.
         c.ActivateSubCondition(u"HI_HI", 2000);
     },
     2, OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE, kEnabled | kActive, 800, u"HI_HI",
     u"Level high high"},
    {"SameSubConditionAgainIsNoEvent",
     [](IAlarmCondition& c) {
         c.ActivateSubCondition(u"HI", 1000);
         // A later time alone is no change, so the event checked is still the one from the first
         // call. The expected acknowledged bit also shows that a new condition needs no
         // acknowledgement until it is told so.
         c.ActivateSubCondition(u"HI", 2000);
     },
     1, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE,
     kEnabled | kActive | kAcked, 600, u"HI", u"Level high"},
    {"ReturnToNormalKeepsUnacknowledged",
     [](IAlarmCondition& c) {
         c.SetAckRequired(true);
         c.ActivateSubCondition(u"LO", 1000);
         // Clearing the flag before the return must not acknowledge the alarm raised at 1000. The
         // new state is therefore just kEnabled: neither active nor acknowledged, and LO is still
         // reported as the sub-condition.
         c.SetAckRequired(false);
         c.ReturnToNormal(2000);
     },
     2, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_MESSAGE, kEnabled, 600, u"LO", u"Level normal"},
    {"NormalSeverityApplies",
     [](IAlarmCondition& c) {
         // Here the normal severity is 100, so the return changes 600 to 100 and sets the severity
         // bit. The empty text with false leaves "Level high" standing, so there is no message
         // bit. This call raises no event: the two counted are the activation and the return.
         c.SetNormal(100, false, u"");
         c.ActivateSubCondition(u"HI", 1000);
         c.ReturnToNormal(2000);
     },
     2, OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY, kEnabled | kAcked, 100, u"HI", u"Level high"},
    {"QualityAlone",
     [](IAlarmCondition& c) { c.SetQuality(0xC0); },
     1, OPC_CHANGE_QUALITY, kEnabled | kAcked, 1, u"", u"Level normal"},
    {"SameQualityAgainIsNoEvent",
     [](IAlarmCondition& c) {
         c.SetQuality(0xC0);
         // The first call differs from the initial quality and gives the one event. The equal
         // quality, the new time and the acknowledgement flag that follow add none. Severity 1 is
         // what a condition reports that has not been active yet.
         c.SetQuality(0xC0);
         c.SetTime(5);
         c.SetAckRequired(true);
     },
     1, OPC_CHANGE_QUALITY, kEnabled | kAcked, 1, u"", u"Level normal"},
    {"AttributeChangeAndSameValue",
     [](IAlarmCondition& c) {
         c.SetAttribute(kAttributeCurrentValue, Variant(5.0));
         // Attributes are compared by value: a new Variant holding the same 5.0 is no change.
         c.SetAttribute(kAttributeCurrentValue, Variant(5.0));
     },
     1, OPC_CHANGE_ATTRIBUTE, kEnabled | kAcked, 1, u"", u"Level normal"},
    {"OneBracketOneEvent",
     [](IAlarmCondition& c) {
         // The bracket ends when the lambda returns, before the test reads the records. The one
         // event carries the bits of the four changes together, and the activation already honours
         // the acknowledgement flag set earlier in the same bracket.
         ConditionUpdate update(c);
         c.SetQuality(0xC0);
         c.SetAckRequired(true);
         c.ActivateSubCondition(u"LO_LO", 1000);
         c.SetAttribute(kAttributeCurrentValue, Variant(3.0));
     },
     1, OPC_CHANGE_QUALITY | OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SEVERITY |
            OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE,
     kEnabled | kActive, 800, u"LO_LO", u"Level low low"},
};

// The table rows become separate tests, each with its own LimitCondition, so no state passes from
// one row to the next.
class Transition : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transition, ProducesTheEventsOfTheConditionModel) {
    const TransitionCase& c = GetParam();
    LimitCondition condition;
    condition.Publisher().records.clear();  // the set-up raises nothing, but the cases count only their own
    c.steps(*condition);
    // The records are read straight after the steps without waiting, so this test relies on the
    // condition calling its publisher within the setters or at the end of the bracket.
    const auto& records = condition.Publisher().records;
    // This must be an ASSERT: back() on an empty vector is undefined, and no row expects zero
    // events.
    ASSERT_EQ(records.size(), c.events);
    const EventRecord& last = records.back();
    EXPECT_EQ(last.changeMask, c.changeMask);
    EXPECT_EQ(last.newState, c.newState);
    EXPECT_EQ(last.severity, c.severity);
    EXPECT_EQ(last.subConditionName, c.subCondition);
    EXPECT_EQ(last.message, c.message);
    EXPECT_EQ(last.eventType, OPC_CONDITION_EVENT);
    EXPECT_EQ(last.category, kCategoryLimit);
    EXPECT_EQ(last.source, u"Plant.Tank1.Level");
    EXPECT_EQ(last.conditionName, u"LIMIT_EXCEEDED");
    EXPECT_EQ(last.cookie, condition.Concrete().Cookie());
    // The areas were given as one string separated by a line feed. "Plant.Tank1\nPlant" must
    // arrive as two entries in the same order.
    EXPECT_EQ(last.areas, (std::vector<std::u16string>{u"Plant.Tank1", u"Plant"}));
    // "ACK COMMENT" travels with every condition event, empty before the first acknowledgement.
    ASSERT_EQ(last.attributes.count(kAttributeAckComment), 1u);
    // at() throws for a missing key, which is why the count is asserted first.
    EXPECT_EQ(last.attributes.at(kAttributeAckComment).Text(), u"");
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Condition, Transition, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConditionSetUp, RefusesWhatTheDefinitionDoesNotHave) {
    LimitCondition condition;
    // "Default" is not a sub-condition of the limit definition. The next two calls use a valid
    // name with severities just outside the accepted range, 0 and 1001.
    EXPECT_EQ((*condition).DefineSubCondition(u"Default", 100, u"", u""), E_INVALIDARG);
    EXPECT_EQ((*condition).DefineSubCondition(u"HI", 0, u"", u""), E_INVALIDARG);
    EXPECT_EQ((*condition).DefineSubCondition(u"HI", 1001, u"", u""), E_INVALIDARG);
    EXPECT_EQ((*condition).ActivateSubCondition(u"MIDDLE", 1), E_INVALIDARG);
    // The constructor's bracket has already ended, so there is no open update to commit.
    EXPECT_EQ((*condition).Commit(), E_UNEXPECTED);
    // The refused activation must not have left the condition active.
    EXPECT_FALSE(condition.Concrete().IsActive());
}

// ---- through the event server

class Acknowledgement : public ::testing::Test {
protected:
    // Leaves an active, unacknowledged HI alarm with active time 1234567. An acknowledgement must
    // quote that exact time and the condition's cookie, so the tests reuse both. The alarm is
    // raised before any test subscribes, so its event does not appear among a test's deliveries.
    void SetUp() override {
        client_ = environment_.MakeClient();
        condition_ = environment_.LimitCondition(u"Plant.Tank1.Level");
        condition_->SetAckRequired(true);
        condition_->ActivateSubCondition(u"HI", 1234567);
        ComPtr<IAlarmCondition> found;
        ASSERT_EQ(environment_.Server().FindCondition(u"Plant.Tank1.Level", kConditionLimitExceeded, found), S_OK);
        ComPtr<COPCCondition> concrete;
        // The cookie is read from the concrete class, which a lookup by source and condition name
        // gives. Finding the same pair through the interface is checked just before.
        ASSERT_EQ(environment_.Server().LookupCondition(u"Plant.Tank1.Level", kConditionLimitExceeded, concrete), S_OK);
        cookie_ = concrete->Cookie();
    }

    // Acknowledges a single entry and returns the overall result, with the entry's own result in
    // *entry. When no error array comes back, *entry keeps the caller's value, so callers start it
    // with something other than the result they expect.
    HRESULT Ack(const char16_t* source, const char16_t* name, ULONGLONG activeTime, DWORD cookie,
                HRESULT* entry, const char16_t* acknowledger = u"operator", const char16_t* comment = u"seen") {
        // The interface takes non-const strings, hence the casts. The literals must not be written
        // to.
        LPWSTR sources[] = {const_cast<LPWSTR>(source)};
        LPWSTR names[] = {const_cast<LPWSTR>(name)};
        FILETIME times[] = {ToFileTime(activeTime)};
        DWORD cookies[] = {cookie};
        HRESULT* errors = nullptr;
        const HRESULT hr = client_->AckCondition(1, const_cast<LPWSTR>(acknowledger), const_cast<LPWSTR>(comment),
                                                 sources, names, times, cookies, &errors);
        if (errors != nullptr) {
            *entry = errors[0];
            // The error array belongs to the caller and was allocated with the COM task allocator,
            // so it has to be freed with the matching call.
            CoTaskMemFree(errors);
        }
        return hr;
    }

    // Declared first so that it is destroyed last, after the client and the condition have
    // released their references.
    AEEnvironment environment_;
    ComPtr<IOPCEventServer> client_;
    ComPtr<IAlarmCondition> condition_;
    DWORD cookie_ = 0;
};

TEST_F(Acknowledgement, AcknowledgesOnceAndTellsTheSecondTime) {
    TestSubscription subscription = environment_.Subscribe(*client_);
    HRESULT entry = E_FAIL;
    EXPECT_EQ(Ack(u"Plant.Tank1.Level", u"LIMIT_EXCEEDED", 1234567, cookie_, &entry), S_OK);
    EXPECT_EQ(entry, S_OK);
    // Repeating the same acknowledgement is not an error: the entry reports a success code, but
    // the overall result drops to S_FALSE because the entry is not plain S_OK.
    EXPECT_EQ(Ack(u"Plant.Tank1.Level", u"LIMIT_EXCEEDED", 1234567, cookie_, &entry), S_FALSE);
    EXPECT_EQ(entry, OPC_S_ALREADYACKED);

    // Deliveries come from another thread, so the sink may be read only once the subscription is
    // idle. A single event then also proves that the second acknowledgement published nothing.
    ASSERT_TRUE(subscription.WaitIdle());
    const std::vector<EventRecord> events = subscription.sink->Events();
    ASSERT_EQ(events.size(), 1u);
    // The comment "seen" is also the acknowledgement comment attribute, which was empty before, so
    // the attribute bit joins the acknowledgement bit.
    EXPECT_EQ(events[0].changeMask, OPC_CHANGE_ACK_STATE | OPC_CHANGE_ATTRIBUTE);
    EXPECT_EQ(events[0].newState, kEnabled | kActive | kAcked);
    EXPECT_EQ(events[0].actorId, u"operator");
    EXPECT_FALSE(events[0].ackRequired);
}

// One entry that must fail. The two flags choose between the real active time or cookie and a
// wrong one, and entry is the error for that single item, while the call as a whole returns
// S_FALSE.
struct AckCase {
    const char* name;
    const char16_t* source;
    const char16_t* condition;
    bool rightTime;
    bool rightCookie;
    HRESULT entry;
};

const AckCase kAckCases[] = {
    {"WrongActiveTime", u"Plant.Tank1.Level", u"LIMIT_EXCEEDED", false, true, OPC_E_INVALIDTIME},
    {"WrongCookie", u"Plant.Tank1.Level", u"LIMIT_EXCEEDED", true, false, E_INVALIDARG},
    {"UnknownSource", u"Plant.Tank9.Level", u"LIMIT_EXCEEDED", true, true, E_INVALIDARG},
    {"UnknownCondition", u"Plant.Tank1.Level", u"DIGITAL_EXCEPTION", true, true, E_INVALIDARG},
    {"EmptySource", u"", u"LIMIT_EXCEEDED", true, true, E_INVALIDARG},
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class AckEntry : public Acknowledgement, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckEntry, ReportsItsErrorAndLeavesTheConditionUnacknowledged) {
    const AckCase& c = GetParam();
    HRESULT entry = S_OK;
    // A wrong time is off by a single unit, 1234568 against 1234567, so the comparison has to be
    // exact. A wrong cookie is the real one plus 1000.
    EXPECT_EQ(Ack(c.source, c.condition, c.rightTime ? 1234567 : 1234568, c.rightCookie ? cookie_ : cookie_ + 1000,
                  &entry),
              S_FALSE);
    EXPECT_EQ(entry, c.entry);
    ComPtr<COPCCondition> concrete;
    // Looks up the real alarm by its own names, since the row's source or condition may be the
    // wrong one.
    ASSERT_EQ(environment_.Server().LookupCondition(u"Plant.Tank1.Level", kConditionLimitExceeded, concrete), S_OK);
    EXPECT_FALSE(concrete->IsAcknowledged());
}

INSTANTIATE_TEST_SUITE_P(Condition, AckEntry, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Acknowledgement, BadArgumentsAreRefusedBeforeAnyEntry) {
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Plant.Tank1.Level")};
    LPWSTR names[] = {const_cast<LPWSTR>(u"LIMIT_EXCEEDED")};
    FILETIME times[] = {ToFileTime(1234567)};
    DWORD cookies[] = {cookie_};
    // Starts as a non-null marker so that the check for nullptr proves the call itself cleared it.
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    LPWSTR who = const_cast<LPWSTR>(u"operator");
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, sources, names, times, cookies, nullptr), E_INVALIDARG);
    // Zero entries is a success with no error array, even though the other arguments are filled
    // in.
    EXPECT_EQ(client_->AckCondition(0, who, nullptr, sources, names, times, cookies, &errors), S_OK);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(client_->AckCondition(1, nullptr, nullptr, sources, names, times, cookies, &errors), E_INVALIDARG);
    EXPECT_EQ(client_->AckCondition(1, const_cast<LPWSTR>(u""), nullptr, sources, names, times, cookies, &errors),
              E_INVALIDARG);
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, nullptr, names, times, cookies, &errors), E_INVALIDARG);
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, sources, nullptr, times, cookies, &errors), E_INVALIDARG);
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, sources, names, nullptr, cookies, &errors), E_INVALIDARG);
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, sources, names, times, nullptr, &errors), E_INVALIDARG);
    // The arrays hold one element, so this count has to be refused before any entry is read.
    EXPECT_EQ(client_->AckCondition(0xFFFFFFFF, who, nullptr, sources, names, times, cookies, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
    // A null comment is an empty one.
    EXPECT_EQ(client_->AckCondition(1, who, nullptr, sources, names, times, cookies, &errors), S_OK);
    CoTaskMemFree(errors);
}

TEST_F(Acknowledgement, ConditionStateHoldsTheStateTheSubConditionsAndTheAskedAttributes) {
    condition_->SetAttribute(kAttributeCurrentValue, Variant(85.0));
    HRESULT entry = E_FAIL;
    ASSERT_EQ(Ack(u"Plant.Tank1.Level", u"LIMIT_EXCEEDED", 1234567, cookie_, &entry, u"op", u"on it"), S_OK);

    // The results come back in the order asked for: index i of pErrors and pEventAttributes
    // belongs to attributes[i].
    DWORD attributes[] = {kAttributeCurrentValue, kAttributeAckComment, kAttributeNormalState, kAttributeNextLimit};
    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(client_->GetConditionState(const_cast<LPWSTR>(u"Plant.Tank1.Level"), const_cast<LPWSTR>(u"LIMIT_EXCEEDED"),
                                         4, attributes, &state),
              S_OK);
    EXPECT_EQ(state->wState, kEnabled | kActive | kAcked);
    EXPECT_EQ(std::u16string(state->szActiveSubCondition), u"HI");
    EXPECT_EQ(state->dwASCSeverity, 600u);
    EXPECT_EQ(std::u16string(state->szASCDescription), u"Level high");
    EXPECT_EQ(std::u16string(state->szAcknowledgerID), u"op");
    EXPECT_EQ(std::u16string(state->szComment), u"on it");
    EXPECT_EQ(FromFileTime(state->ftCondLastActive), 1234567u);
    // Asserted because the next lines index the arrays, up to element 3.
    ASSERT_EQ(state->dwNumSCs, 4u);
    EXPECT_EQ(std::u16string(state->pszSCNames[3]), u"HI_HI");
    EXPECT_EQ(state->pdwSCSeverities[0], 800u);
    ASSERT_EQ(state->dwNumEventAttrs, 4u);
    EXPECT_EQ(state->pErrors[0], S_OK);
    EXPECT_EQ(state->pEventAttributes[0].vt, VT_R8);
    EXPECT_EQ(state->pEventAttributes[0].dblVal, 85.0);
    EXPECT_EQ(Variant(state->pEventAttributes[1]).Text(), u"on it");
    EXPECT_EQ(state->pErrors[2], OPC_E_NOINFO);  // a digital attribute, not a limit one
    // A limit attribute that was not given a value is still known: it succeeds with an empty
    // variant, unlike the digital one above, which reports an error.
    EXPECT_EQ(state->pErrors[3], S_OK);
    EXPECT_EQ(state->pEventAttributes[3].vt, VT_EMPTY);
    // The state holds nested strings and arrays that the caller owns, so the helper is used rather
    // than a single free of the outer block.
    FreeConditionState(state);
}

TEST_F(Acknowledgement, ConditionStateRefusesBadArguments) {
    // A marker again: the first refused call that receives &state must reset it to null, so a
    // client does not free a stray pointer.
    OPCCONDITIONSTATE* state = reinterpret_cast<OPCCONDITIONSTATE*>(1);
    LPWSTR source = const_cast<LPWSTR>(u"Plant.Tank1.Level");
    LPWSTR name = const_cast<LPWSTR>(u"LIMIT_EXCEEDED");
    DWORD attribute = kAttributeCurrentValue;
    EXPECT_EQ(client_->GetConditionState(source, name, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(client_->GetConditionState(nullptr, name, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(client_->GetConditionState(const_cast<LPWSTR>(u""), name, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(client_->GetConditionState(source, nullptr, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(client_->GetConditionState(source, const_cast<LPWSTR>(u""), 0, nullptr, &state), E_INVALIDARG);
    // A count of 1 needs an array, whereas a count of 0 with a null array is accepted, as
    // ConditionsAreSharedByAllClients shows.
    EXPECT_EQ(client_->GetConditionState(source, name, 1, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(client_->GetConditionState(source, name, 0xFFFFFFFF, &attribute, &state), E_INVALIDARG);
    EXPECT_EQ(client_->GetConditionState(const_cast<LPWSTR>(u"Plant.Nothing"), name, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(state, nullptr);
}

TEST_F(Acknowledgement, ConditionsAreSharedByAllClients) {
    ComPtr<IOPCEventServer> other = environment_.MakeClient();
    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(other->GetConditionState(const_cast<LPWSTR>(u"Plant.Tank1.Level"), const_cast<LPWSTR>(u"LIMIT_EXCEEDED"),
                                       0, nullptr, &state),
              S_OK);
    // The second client sees the alarm that SetUp raised, still unacknowledged, though it took no
    // part in creating it.
    EXPECT_EQ(state->wState, kEnabled | kActive);
    FreeConditionState(state);
}

TEST(ConditionStore, CreateHandsOutTheConditionThatExistsAndRefusesUnknownDefinitions) {
    AEEnvironment environment;
    ComPtr<IAlarmCondition> first = environment.Condition(u"A.B", kConditionDigitalException);
    ComPtr<IAlarmCondition> again;
    EXPECT_EQ(environment.Server().CreateCondition(u"A.B", kConditionDigitalException, u"", again), S_OK);
    // Pointer identity matters: sources asking for the same source and condition name must drive
    // one state machine, not two copies. The empty area list in the second call does not prevent
    // the match.
    EXPECT_EQ(first.Get(), again.Get());
    ComPtr<IAlarmCondition> refused;
    EXPECT_EQ(environment.Server().CreateCondition(u"A.B", u"NO_SUCH_CONDITION", u"", refused), E_INVALIDARG);
    EXPECT_EQ(environment.Server().CreateCondition(u"", kConditionDigitalException, u"", refused), E_INVALIDARG);
    EXPECT_EQ(environment.Server().FindCondition(u"A.C", kConditionDigitalException, refused), E_INVALIDARG);
    // The three failing calls share this pointer, and none may leave an object in it.
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace ae_test

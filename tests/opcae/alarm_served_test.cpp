// The alarm side of the whole server, reached as an OPC AE client reaches it: the AE server
// object starts the event server, whose alarm side binds the configured alarm definitions to
// the data items of a simulated PLC; changes of PLC memory become condition events with the
// configured sub-conditions, severities, messages and attributes, and can be acknowledged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "driver/plc_area.h"
#include "host/administration.h"
#include "host/component_manager.h"
#include "opc/condition_state_memory.h"
#include "opc/opcda.h"
#include "opcae/alarm_side.h"
#include "platform/automation/bstr.h"
#include "platform/win32/text.h"
#include "tests/host/host_fakes.h"
#include "tests/host/served_server.h"
#include "tests/opcae/ae_fixture.h"
#include "tests/support/configuration_text.h"
#include "tools/plcsim/plc_simulator.h"

namespace ae_test {
namespace {

// Runs a server in-process against a simulated PLC, or against the sample plant file, and checks
// the alarm conditions an AE client sees. A fixture writes the configuration before the server is
// used; creating the AE server object then starts the alarm side. Tests change simulator memory
// and wait on a recording sink, or poll the condition's state where an event may have come before
// the sink was connected. Subscriptions are dropped before the server object that made them, and
// the host is expected to go with its last client.
constexpr WORD kLevelAddress = 10;     // word area 1
constexpr DWORD kStopBitAddress = 4;   // bit area 0: word 0, bit 4
// Differs from the 50 ms that the limit definition's own period gives, so a binder's rate shows
// whether it came from the definition or from this default.
constexpr DWORD kDefaultUpdateRate = 120;

// Builds one digital and one limit definition, both numbered 1, and three items in folder Tank1.
// The limits are 10, 20, 80 and 90; the outer two ask for an acknowledgement (their last field is
// 1), the inner two do not. The limit period 0.05 comes back as a binder rate of 50.
// `levelDeadband` goes into the row as text, so a test can pass a value out of range.
std::string AlarmConfiguration(WORD port, const std::string& levelDeadband = "2.5") {
    const std::string items = "0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,";
    std::vector<std::pair<std::string, std::string>> rows = {
        // Update period 0: the binder's group gets DefaultUpdateRate.
        {"DigitalAlarmDefinitions", "1,0,\"Stop\",0,0,1,\"stop released\",1,1,\"stop pressed\",900,1"},
        {"LimitAlarmDefinitions",
         "1,0,\"Level\",0,0.05,1,\"level normal\"," + levelDeadband + ",1,10,\"very low\",800,1,1,20,\"low\",500,0,1,80,\"high\",500,0,1,"
         "90,\"very high\",900,1"},
        {"Devices", "1,0,\"PLC\",0,0,\"127.0.0.1\"," + std::to_string(port) +
                        ",0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0"},
        {"Folders", "1,1,0,\"Tank1\",0,0,0,0,0,0,0,0,0"},
        {"DataItems", "1,1,\"Level\"," + items + "1," + std::to_string(kLevelAddress) + ",0,0,0,3,0,1,\"Tank level\",0,1,0"},
        {"DataItems", "2,1,\"Stop\"," + items + "0," + std::to_string(kStopBitAddress) + ",0,0,0,1,0,1,\"Emergency stop\",1,0,0"},
        // Alarm switch off: no condition.
        {"DataItems", "3,1,\"Quiet\"," + items + "1,11,0,0,0,3,0,0,\"Quiet\",0,1,0"},
    };
    return test_support::ConfigurationText(rows);
}

// Owns the simulated PLC and the configuration that points at it. The setters change only the
// PLC's memory; the server learns of a change through its own scan, so a test has to wait after
// each one.
class ServedAlarms : public host_test::ServedServer {
protected:
    void Configure() override {
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        // The simulator starts first because its port is written into the device row below.
        ASSERT_EQ(simulator_.Start(options), S_OK);
        plc::AreaInfo words;
        ASSERT_EQ(plc::GetAreaInfo(1, words), S_OK);
        // Must be known before the first SetLevel, which addresses memory through it. The stop bit
        // is set through the same memory type.
        memoryType_ = words.readMemoryType;
        // 50 lies between the inner limits 20 and 80, so the first evaluation finds the level in
        // band.
        SetLevel(50);
        const std::filesystem::path file = scratch_.Directory() / "alarms.txt";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the setting names it. Binary mode keeps the line ends as they
        // were built.
        std::ofstream(file, std::ios::binary) << AlarmConfiguration(simulator_.Port(), levelDeadband_);
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
        SetSettingDword(u"DefaultUpdateRate", kDefaultUpdateRate);
    }

    void SetLevel(short value) { simulator_.Memory().Set(memoryType_, kLevelAddress, static_cast<WORD>(value)); }
    void SetStop(bool on) { simulator_.Memory().SetBit(memoryType_, kStopBitAddress, on); }

    // The first event of `source` since `from` that satisfies `match`; waits for it.
    EventRecord WaitForEvent(RecordingEventSink& sink, std::u16string_view source,
                             const std::function<bool(const EventRecord&)>& match) {
        // Filled with a copy while the sink's lock is held, because the sink's list may grow or be
        // cleared once the wait returns. For the same reason `match` must not call back into the
        // sink: its mutex is not recursive.
        EventRecord found;
        const bool seen = sink.WaitFor([&](const std::vector<Delivery>& all) {
            // Each call searches from the oldest recorded delivery, so `match` has to be narrow
            // enough to exclude events of earlier steps. Events sent for a refresh are passed
            // over.
            for (const Delivery& d : all)
                for (const EventRecord& e : d.events)
                    if (!d.refresh && e.source == source && match(e)) {
                        found = e;
                        return true;
                    }
            return false;
        });
        // A time-out is recorded as a failure but does not end the test: the caller goes on with a
        // default-constructed record, and its own checks then fail as well.
        EXPECT_TRUE(seen) << "no matching event of " << Utf16ToUtf8(source);
        return found;
    }

    plcsim::PlcSimulator simulator_;
    BYTE memoryType_ = 0;
    // Read when Configure writes the file, so a derived fixture sets it in its constructor.
    std::string levelDeadband_ = "2.5";
};

// Reads a returned attribute as a double. The index is the attribute's place in the
// SelectReturnedAttributes call for that category. An index past the end and a value of another
// type both give nullopt, so comparing with nullopt means "no number here".
std::optional<double> Real(const EventRecord& record, std::size_t index) {
    if (index >= record.returned.size() || record.returned[index].vt != VT_R8) return std::nullopt;
    return record.returned[index].dblVal;
}

TEST_F(ServedAlarms, PlcMemoryDrivesTheConditionsThroughTheirStates) {
    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    TestSubscription subscription;
    subscription.created = events->CreateEventSubscription(
        TRUE, 10, 1000, 3, IOPCEventSubscriptionMgt::kIid,
        reinterpret_cast<IUnknown**>(subscription.management.ReleaseAndGetAddressOf()), &subscription.revisedBufferTime,
        &subscription.revisedMaxSize);
    ASSERT_TRUE(SUCCEEDED(subscription.created));
    // This order fixes the indexes used with Real below: 0 current value, 1 limit exceeded, 2 next
    // limit, 3 previous limit, 4 deadband.
    DWORD limitAttributes[] = {kAttributeCurrentValue, kAttributeLimitExceeded, kAttributeNextLimit,
                               kAttributePreviousLimit, kAttributeDeadband};
    ASSERT_EQ(subscription.management->SelectReturnedAttributes(kCategoryLimit, 5, limitAttributes), S_OK);
    DWORD digitalAttributes[] = {kAttributeCurrentValue, kAttributeNormalState};
    ASSERT_EQ(subscription.management->SelectReturnedAttributes(kCategoryDigital, 2, digitalAttributes), S_OK);
    ASSERT_EQ(MakeComObject(subscription.sink), S_OK);
    subscription.cookie = AEEnvironment::Advise(*subscription.management, *subscription.sink);
    RecordingEventSink& sink = *subscription.sink;

    // The binders' groups took the rates their definitions ask for.
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    ComPtr<IServerSide> side;
    ASSERT_EQ(host->GetSide(kServerKindAE, side), S_OK);
    EXPECT_EQ(host->ConnectionCount(kServerKindDA), 1) << "the internal DA server object holds the DA side";

    // The first evaluation (in band: inactive, with "CV") may come before the subscription
    // exists, so it is looked for in the condition's state.
    std::u16string levelSource = u"PLC.Tank1.Level", limitCondition = u"LIMIT_EXCEEDED";
    DWORD cv[] = {kAttributeCurrentValue, kAttributeDeadband};
    bool evaluated = false;
    // Polls for at least 20 s in all (2000 waits of 10 ms). The current value turns into a VT_R8
    // only once a level has been evaluated, so its type tells a fresh condition from an evaluated
    // one.
    for (int attempt = 0; attempt < 2000 && !evaluated; ++attempt) {
        OPCCONDITIONSTATE* state = nullptr;
        ASSERT_EQ(events->GetConditionState(levelSource.data(), limitCondition.data(), 2, cv, &state), S_OK);
        evaluated = state->pEventAttributes[0].vt == VT_R8;
        if (evaluated) {
            EXPECT_EQ(state->pEventAttributes[0].dblVal, 50.0);
            EXPECT_EQ(state->pEventAttributes[1].dblVal, 2.5);
            EXPECT_EQ(state->wState & OPC_CONDITION_ACTIVE, 0);
            EXPECT_EQ(state->wQuality, 0xC0);
        }
        // Each successful call hands over a new state block, so it is freed on every pass,
        // evaluated or not.
        FreeConditionState(state);
        if (!evaluated) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(evaluated) << "the level was never evaluated";

    // 85 is past 80 but short of 90, so HI is the active sub-condition: limit exceeded 80, next
    // limit 90, and no previous limit since the level came from in band.
    SetLevel(85);
    const EventRecord high = WaitForEvent(sink, u"PLC.Tank1.Level",
                                          [](const EventRecord& e) { return e.subConditionName == u"HI"; });
    EXPECT_NE(high.newState & OPC_CONDITION_ACTIVE, 0);
    EXPECT_EQ(high.severity, 500u);
    // The message is the item's alarm text "Tank level" followed by the limit's own text "high".
    EXPECT_EQ(high.message, u"Tank level high");
    EXPECT_EQ(Real(high, 0), 85.0);
    EXPECT_EQ(Real(high, 1), 80.0);
    EXPECT_EQ(Real(high, 2), 90.0);
    EXPECT_EQ(Real(high, 3), std::nullopt);

    // 95 passes 90, so the condition moves from HI to HI_HI without leaving the active state, and
    // the limit it came from, 80, now shows as the previous one.
    SetLevel(95);
    const EventRecord veryHigh = WaitForEvent(sink, u"PLC.Tank1.Level",
                                              [](const EventRecord& e) { return e.subConditionName == u"HI_HI"; });
    EXPECT_EQ(veryHigh.severity, 900u);
    EXPECT_EQ(veryHigh.newState & OPC_CONDITION_ACKED, 0) << "HI_HI asks for an acknowledgement";
    EXPECT_TRUE(veryHigh.ackRequired);
    EXPECT_EQ(Real(veryHigh, 3), 80.0);

    // Acknowledged through the client interface with the event's active time and cookie.
    std::u16string source = u"PLC.Tank1.Level", condition = u"LIMIT_EXCEEDED", operatorId = u"operator",
                   comment = u"seen";
    // The four arrays run in parallel, one entry for each condition acknowledged. The strings are
    // held in local variables because the interface takes pointers to non-const characters.
    LPWSTR sources[] = {source.data()};
    LPWSTR conditions[] = {condition.data()};
    // The 64-bit time goes back into a FILETIME low half first, so that it equals the active time
    // the event carried.
    FILETIME activeTimes[] = {{static_cast<DWORD>(veryHigh.activeTime & 0xFFFFFFFFu),
                               static_cast<DWORD>(veryHigh.activeTime >> 32)}};
    DWORD cookies[] = {veryHigh.cookie};
    HRESULT* errors = nullptr;
    ASSERT_EQ(events->AckCondition(1, operatorId.data(), comment.data(), sources, conditions, activeTimes, cookies,
                                   &errors),
              S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    WaitForEvent(sink, u"PLC.Tank1.Level", [](const EventRecord& e) { return (e.newState & OPC_CONDITION_ACKED) != 0; });

    SetLevel(50);
    const EventRecord normal = WaitForEvent(sink, u"PLC.Tank1.Level", [](const EventRecord& e) {
        // The text repeats "level" because the alarm text "Tank level" is joined to the
        // definition's "level normal". The active-state bit in the change mask limits the match to
        // an event that reports a transition, not just an inactive state.
        return (e.newState & OPC_CONDITION_ACTIVE) == 0 && e.message == u"Tank level level normal" &&
               e.time != 0 && (e.changeMask & OPC_CHANGE_ACTIVE_STATE) != 0;
    });
    EXPECT_EQ(Real(normal, 0), 50.0);

    // The digital item: pressed, then released.
    SetStop(true);
    const EventRecord pressed = WaitForEvent(sink, u"PLC.Tank1.Stop", [](const EventRecord& e) {
        return (e.newState & OPC_CONDITION_ACTIVE) != 0;
    });
    EXPECT_EQ(pressed.conditionName, u"DIGITAL_EXCEPTION");
    EXPECT_EQ(pressed.subConditionName, u"Default");
    EXPECT_EQ(pressed.severity, 900u);
    EXPECT_EQ(pressed.message, u"Emergency stop stop pressed");
    // An assertion, not an expectation, since the lines below index both elements.
    ASSERT_EQ(pressed.returned.size(), 2u);
    EXPECT_EQ(pressed.returned[0].vt, VT_I4);
    // A pressed stop arrives as the integer -1, the value of VARIANT_TRUE, while the normal state
    // keeps the type VT_BOOL.
    EXPECT_EQ(pressed.returned[0].lVal, -1);
    EXPECT_EQ(pressed.returned[1].vt, VT_BOOL);
    EXPECT_EQ(pressed.returned[1].boolVal, VARIANT_FALSE);
    SetStop(false);
    const EventRecord released = WaitForEvent(sink, u"PLC.Tank1.Stop", [](const EventRecord& e) {
        // The change bit is needed because the search starts at the oldest event: an inactive
        // event that reports no transition must not pass for the release.
        return (e.newState & OPC_CONDITION_ACTIVE) == 0 && (e.changeMask & OPC_CHANGE_ACTIVE_STATE) != 0;
    });
    EXPECT_EQ(released.message, u"Emergency stop stop released");

    // The item with its alarm switch off has no condition.
    std::u16string quiet = u"PLC.Tank1.Quiet";
    OPCCONDITIONSTATE* state = nullptr;
    // `condition` still holds LIMIT_EXCEEDED, the kind of condition this item's definition would
    // give it if its switch were on.
    EXPECT_NE(events->GetConditionState(quiet.data(), condition.data(), 0, nullptr, &state), S_OK);

    subscription = {};
    events.Reset();
    // `host` and `side` still hold references here, so what is checked is that the host goes when
    // its last client disconnects, not when its last reference is released.
    EXPECT_FALSE(Host()) << "the last client gone, the internal DA connection went with the alarm side";
}

// Both binders exist with the rates their definitions ask for; the conditions carry their
// sub-conditions, and their areas pass an area filter.
TEST_F(ServedAlarms, BindersTakeTheirRatesAndConditionsTheirAreas) {
    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    ComPtr<IServerSide> side;
    ASSERT_EQ(host->GetSide(kServerKindAE, side), S_OK);
    void* found = nullptr;
    // Asking for the class's own identifier yields the concrete object behind the interface.
    // QueryInterface has already counted a reference, which AdoptRef takes over without adding
    // another.
    ASSERT_EQ(side->QueryInterface(COPCEventServer::kClassIid, &found), S_OK);
    ComPtr<COPCEventServer> server = AdoptRef(static_cast<COPCEventServer*>(found));
    // A borrowed pointer that holds no reference; `events` stays connected while it is used, so
    // the alarm side is not stopped meanwhile.
    auto* alarms = dynamic_cast<CAlarmSide*>(server->AlarmSide().Get());
    ASSERT_NE(alarms, nullptr);
    // One binder for each definition. Digital and limit definitions are numbered separately, so
    // both are number 1 and the flag passed to FindBinder tells them apart.
    ASSERT_EQ(alarms->BinderCount(), 2u);
    const ComPtr<CAlarmBinder> digital = alarms->FindBinder(true, 1);
    const ComPtr<CAlarmBinder> limit = alarms->FindBinder(false, 1);
    ASSERT_TRUE(digital && limit);
    EXPECT_EQ(digital->RevisedUpdateRate(), kDefaultUpdateRate) << "period 0 asks for the default";
    // The definition's period of 0.05 seconds, in milliseconds.
    EXPECT_EQ(limit->RevisedUpdateRate(), 50u);
    EXPECT_EQ(digital->BoundCount(), 1u);
    EXPECT_EQ(limit->BoundCount(), 1u) << "the item with its alarm switch off is not bound";

    std::u16string source = u"PLC.Tank1.Level", condition = u"LIMIT_EXCEEDED";
    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(events->GetConditionState(source.data(), condition.data(), 0, nullptr, &state), S_OK);
    // The sub-conditions come in the order LO_LO, LO, HI, HI_HI, so index 3 is the one configured
    // as "very high" with severity 900.
    ASSERT_EQ(state->dwNumSCs, 4u);
    EXPECT_EQ(std::u16string(state->pszSCNames[0]), u"LO_LO");
    EXPECT_EQ(std::u16string(state->pszSCDefinitions[0]), u"Default Definition Text");
    EXPECT_EQ(std::u16string(state->pszSCDescriptions[3]), u"Tank level very high");
    EXPECT_EQ(state->pdwSCSeverities[3], 900u);
    FreeConditionState(state);

    // The area filter names the device only: the conditions below it pass ("PLC" is the
    // second area of PLC.Tank1.Level).
    TestSubscription subscription;
    subscription.created = events->CreateEventSubscription(
        TRUE, 10, 1000, 3, IOPCEventSubscriptionMgt::kIid,
        reinterpret_cast<IUnknown**>(subscription.management.ReleaseAndGetAddressOf()), &subscription.revisedBufferTime,
        &subscription.revisedMaxSize);
    ASSERT_TRUE(SUCCEEDED(subscription.created));
    std::u16string area = u"PLC";
    LPWSTR areas[] = {area.data()};
    // The filter admits all event types, any category and the full severity range 1 to 1000, so
    // the area is the only thing that can hold an event back. It is set before the sink is
    // connected.
    ASSERT_EQ(subscription.management->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 1, areas, 0, nullptr), S_OK);
    ASSERT_EQ(MakeComObject(subscription.sink), S_OK);
    subscription.cookie = AEEnvironment::Advise(*subscription.management, *subscription.sink);
    // 5 is under the lowest limit, 10, which is configured with severity 800.
    SetLevel(5);
    const EventRecord veryLow = WaitForEvent(*subscription.sink, u"PLC.Tank1.Level",
                                             [](const EventRecord& e) { return e.subConditionName == u"LO_LO"; });
    EXPECT_EQ(veryLow.severity, 800u);
    subscription = {};
    events.Reset();
}

// A deadband typed outside 0 to 100 percent: the definition's alarms still raise, with the
// nearer end as their deadband, and the host's configuration problem names the row.
class ServedAlarmsWithBadDeadband : public ServedAlarms {
protected:
    // The base class has already initialised the member to "2.5" by the time this body runs, so
    // the assignment stands when the configuration is written.
    ServedAlarmsWithBadDeadband() { levelDeadband_ = "250"; }
};

TEST_F(ServedAlarmsWithBadDeadband, TheDefinitionStillRaisesAndTheProblemSaysWhere) {
    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    TestSubscription subscription;
    subscription.created = events->CreateEventSubscription(
        TRUE, 10, 1000, 3, IOPCEventSubscriptionMgt::kIid,
        reinterpret_cast<IUnknown**>(subscription.management.ReleaseAndGetAddressOf()), &subscription.revisedBufferTime,
        &subscription.revisedMaxSize);
    ASSERT_TRUE(SUCCEEDED(subscription.created));
    DWORD deadbandOnly = kAttributeDeadband;
    ASSERT_EQ(subscription.management->SelectReturnedAttributes(kCategoryLimit, 1, &deadbandOnly), S_OK);
    ASSERT_EQ(MakeComObject(subscription.sink), S_OK);
    subscription.cookie = AEEnvironment::Advise(*subscription.management, *subscription.sink);
    const EventRecord first = WaitForEvent(*subscription.sink, u"PLC.Tank1.Level", [](const EventRecord&) { return true; });
    // The deadband is the only attribute selected for this category, hence index 0; the configured
    // 250 has become the upper end, 100.
    EXPECT_EQ(Real(first, 0), 100.0);
    SetLevel(95);
    WaitForEvent(*subscription.sink, u"PLC.Tank1.Level",
                 [](const EventRecord& e) { return e.subConditionName == u"HI_HI"; });

    ComPtr<IHostAdministration> administration;
    ASSERT_EQ(Host()->QueryInterface(IHostAdministration::kIid, administration.ReleaseAndGetVoidAddress()), S_OK);
    Bstr problem;
    ASSERT_EQ(administration->GetConfigurationProblem(problem.ReleaseAndGetAddressOf()), S_OK);
    const std::string text = Utf16ToUtf8(problem.View());
    // The text is matched only up to "line ", so the check does not depend on where the row falls
    // in the generated file.
    EXPECT_NE(text.find("table LimitAlarmDefinitions, line "), std::string::npos) << text;
    EXPECT_NE(text.find("The deadband 250 of limit alarm definition 1 is outside 0 to 100 percent; its alarms use 100 "
                        "percent."),
              std::string::npos)
        << text;
    subscription = {};
    events.Reset();
}

// A DA client keeps the host while the AE clients come and go: the alarm side stops and starts
// again on the kept conditions. An acknowledged alarm whose cause is still there stays as it
// was: no set-up event, no second activation, no new acknowledgement asked for.
TEST_F(ServedAlarms, ARestartOfTheAlarmSideRaisesNothingThatDidNotChange) {
    ComPtr<IOPCServer> data = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(data);
    // Set while only the DA client is connected. The alarm side starts with the AE client below,
    // so its first evaluation already finds the level above 90.
    SetLevel(95);
    std::u16string source = u"PLC.Tank1.Level", condition = u"LIMIT_EXCEEDED", operatorId = u"operator",
                   comment = u"";
    {
        // Scoped to this block: its release at the closing brace takes away the last AE client and
        // stops the alarm side, while `data` keeps the host.
        ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
        ASSERT_TRUE(events);
        // Active in HI_HI and unacknowledged: the first evaluation ran.
        OPCCONDITIONSTATE* state = nullptr;
        bool active = false;
        for (int attempt = 0; attempt < 2000 && !active; ++attempt) {
            ASSERT_EQ(events->GetConditionState(source.data(), condition.data(), 0, nullptr, &state), S_OK);
            active = (state->wState & OPC_CONDITION_ACTIVE) != 0;
            // Copied out because the state block is freed before the acknowledgement is sent.
            const FILETIME activeTime = state->ftSubCondLastActive;
            FreeConditionState(state);
            if (!active) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // There is no subscription in this phase and so no event to take the cookie from; it
            // is read from the condition object itself.
            ComPtr<COPCCondition> kept;
            ComPtr<IServerSide> side;
            ASSERT_EQ(Host()->GetSide(kServerKindAE, side), S_OK);
            void* found = nullptr;
            ASSERT_EQ(side->QueryInterface(COPCEventServer::kClassIid, &found), S_OK);
            ComPtr<COPCEventServer> server = AdoptRef(static_cast<COPCEventServer*>(found));
            ASSERT_EQ(server->LookupCondition(source, condition, kept), S_OK);
            LPWSTR sources[] = {source.data()};
            LPWSTR conditions[] = {condition.data()};
            FILETIME activeTimes[] = {activeTime};
            DWORD cookies[] = {kept->Cookie()};
            HRESULT* errors = nullptr;
            ASSERT_EQ(events->AckCondition(1, operatorId.data(), comment.data(), sources, conditions, activeTimes,
                                           cookies, &errors),
                      S_OK);
            CoTaskMemFree(errors);
            EXPECT_TRUE(kept->IsAcknowledged());
        }
        ASSERT_TRUE(active);
    }
    ASSERT_TRUE(Host()) << "the DA client keeps the host";

    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    TestSubscription subscription;
    subscription.created = events->CreateEventSubscription(
        TRUE, 10, 1000, 3, IOPCEventSubscriptionMgt::kIid,
        reinterpret_cast<IUnknown**>(subscription.management.ReleaseAndGetAddressOf()), &subscription.revisedBufferTime,
        &subscription.revisedMaxSize);
    ASSERT_TRUE(SUCCEEDED(subscription.created));
    ASSERT_EQ(MakeComObject(subscription.sink), S_OK);
    subscription.cookie = AEEnvironment::Advise(*subscription.management, *subscription.sink);
    // The stop item's binder is slower than the level's: once its change has come through,
    // the level's first evaluation after the restart has run too.
    SetStop(true);
    WaitForEvent(*subscription.sink, u"PLC.Tank1.Stop",
                 [](const EventRecord& e) { return (e.newState & OPC_CONDITION_ACTIVE) != 0; });
    // Flushes what the subscription still buffers and waits for running deliveries, so that the
    // list checked next is complete.
    ASSERT_TRUE(subscription.WaitIdle());
    for (const EventRecord& e : subscription.sink->Events()) EXPECT_NE(e.source, source) << "a spurious event";
    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(events->GetConditionState(source.data(), condition.data(), 0, nullptr, &state), S_OK);
    // Also covers the time before the sink was connected: a fresh activation of HI_HI asks for an
    // acknowledgement and would have cleared the acknowledged bit, even if its event was never
    // recorded.
    EXPECT_EQ(state->wState & (OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED), OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(std::u16string(state->szActiveSubCondition), u"HI_HI");
    FreeConditionState(state);
    subscription = {};
    events.Reset();
    data.Reset();
}

// The sample plant: its alarm items get their conditions, named by item identifier, with the
// branches above them as areas and the sub-conditions of their definitions. Its PLCs are not
// there, which changes nothing of that.
class ServedPlant : public host_test::ServedServer {
protected:
    void Configure() override {
        // The source directory macro has to be a string literal, since it is joined to the path at
        // compile time.
        SetSettingString(u"FileName", Utf8ToUtf16(QUORVEL35_SOURCE_DIR "/examples/plant.txt"), true);
    }
};

TEST_F(ServedPlant, AlarmItemsHaveTheirConditions) {
    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    ComPtr<COPCAddressSpaceServer> root;
    ASSERT_EQ(host->GetRoot(root), S_OK);
    std::vector<AlarmItem> items;
    ASSERT_EQ(CollectAlarmItems(*root, items), S_OK);
    std::map<std::u16string, const AlarmItem*> byId;
    // The map points into `items`, which therefore must not change size or go away while the map
    // is in use.
    for (const AlarmItem& item : items) byId[item.itemId] = &item;

    struct Expectation {
        const char16_t* itemId;
        // The branches above the item, nearest first, separated by line feeds: an item two
        // branches deep has two entries, its folder and then the device.
        const char16_t* areaText;
        const char16_t* conditionName;
        DWORD subConditions;
    };
    const Expectation expected[] = {
        {u"PumpStation.Inputs.InletPressure", u"PumpStation.Inputs\nPumpStation", u"LIMIT_EXCEEDED", 4},
        {u"PumpStation.Inputs.EmergencyStop", u"PumpStation.Inputs\nPumpStation", u"DIGITAL_EXCEPTION", 1},
        // A template's item under each folder that uses the template.
        {u"PumpStation.Pumps.Drive.Status.Running",
         u"PumpStation.Pumps.Drive.Status\nPumpStation.Pumps.Drive\nPumpStation.Pumps\nPumpStation",
         u"DIGITAL_EXCEPTION", 1},
        {u"FilterPlant.Drive.Status.Running", u"FilterPlant.Drive.Status\nFilterPlant.Drive\nFilterPlant",
         u"DIGITAL_EXCEPTION", 1},
        {u"FilterPlant.Filters.Turbidity", u"FilterPlant.Filters\nFilterPlant", u"LIMIT_EXCEEDED", 4},
        {u"FilterPlant.Filters.BackwashActive", u"FilterPlant.Filters\nFilterPlant", u"DIGITAL_EXCEPTION", 1},
        {u"Dosing.Chemicals.PumpRunning", u"Dosing.Chemicals\nDosing", u"DIGITAL_EXCEPTION", 1},
    };
    // Together with the lookup of each expected identifier below, the equal count shows that no
    // further item was collected.
    EXPECT_EQ(items.size(), std::size(expected));
    for (const Expectation& e : expected) {
        SCOPED_TRACE(Utf16ToUtf8(e.itemId));
        // Checked first because the map's index operator would insert a null pointer for a missing
        // identifier, and the next line dereferences it.
        ASSERT_EQ(byId.count(e.itemId), 1u);
        EXPECT_EQ(byId[e.itemId]->areaText, e.areaText);
        std::u16string source = e.itemId, condition = e.conditionName;
        OPCCONDITIONSTATE* state = nullptr;
        ASSERT_EQ(events->GetConditionState(source.data(), condition.data(), 0, nullptr, &state), S_OK);
        // A limit condition has four sub-conditions, a digital one a single one.
        EXPECT_EQ(state->dwNumSCs, e.subConditions);
        FreeConditionState(state);
    }
    // Items without the alarm switch have none.
    std::u16string door = u"PumpStation.Inputs.DoorOpen", digital = u"DIGITAL_EXCEPTION";
    OPCCONDITIONSTATE* state = nullptr;
    EXPECT_NE(events->GetConditionState(door.data(), digital.data(), 0, nullptr, &state), S_OK);
    events.Reset();
}

}  // namespace
}  // namespace ae_test

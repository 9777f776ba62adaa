// The vendor interface of the AE server object that tells the limits of the limit conditions:
// reached from IOPCEventServer, it answers per source with the four limits and the deadband
// of the limit definition that the source's data item names in the running configuration,
// and with E_INVALIDARG for a source that has no limit condition, while the others answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "opc/condition_limits.h"
#include "opc/condition_state_memory.h"
#include "opc/opcae.h"
#include "platform/win32/text.h"
#include "runtime/identity.h"
#include "tests/host/host_fakes.h"
#include "tests/host/served_server.h"
#include "tests/support/configuration_text.h"
#include "tools/plcsim/plc_simulator.h"

namespace ae_test {
namespace {

// The tests serve a configuration built in code to an AE server and compare what
// GetConditionLimits returns with hand-written tables. LimitConfiguration produces the text, the
// fixture writes it to a scratch file with the simulator's port in it, and Limits() creates the
// server object and asks it for the vendor interface. ExpectEntry then checks one returned entry
// against kLevel or kFlow. The expectations repeat numbers from the configuration rows, so the two
// have to be changed together.
struct ExpectedLimit {
    bool enabled;
    double limit;
    const char16_t* message;
    LONG severity;
};

struct ExpectedLimits {
    ExpectedLimit limits[QV_LIMIT_COUNT];
    double deadband;
};

// Level and Spare name definition 1; Flow names definition 2, whose second row replaces its
// first; Stop has only a digital condition; Quiet names definition 1 with its alarm switch off.
std::string LimitConfiguration(WORD port) {
    // Shared leading columns of the data items. In the tails appended below, the field before the
    // quoted text is the alarm switch (0 for Quiet) and the two after it name the digital and the
    // limit definition: Stop ends in 1,0,0, Flow in 0,2,0 and Spare in 1,1,0.
    const std::string items = "0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,";
    // A list of pairs rather than a map, because table names repeat and the row order counts: the
    // second row for definition 2 has to follow the one it replaces. In a limit row the deadband
    // comes before four groups of five fields, each starting with enabled, limit, message and
    // severity; for Level that is 2.5, then 1,10,"very low",800.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"DigitalAlarmDefinitions", "1,0,\"Stop\",0,0,1,\"stop released\",1,1,\"stop pressed\",900,1"},
        {"LimitAlarmDefinitions",
         "1,0,\"Level\",0,0.05,1,\"level normal\",2.5,1,10,\"very low\",800,1,1,20,\"low\",500,0,1,80,\"high\",500,0,"
         "1,90,\"very high\",900,1"},
        {"LimitAlarmDefinitions",
         "2,0,\"Flow\",0,1,0,\"\",1,1,1,\"old\",100,0,1,2,\"old\",100,0,1,3,\"old\",100,0,1,4,\"old\",100,0"},
        {"LimitAlarmDefinitions",
         "2,0,\"Flow\",0,1,0,\"\",7.5,0,-5.5,\"reverse\",300,0,1,0,\"\",0,0,1,120,\"fast\",400,0,0,150,\"runaway\","
         "950,1"},
        {"Devices", "1,0,\"PLC\",0,0,\"127.0.0.1\"," + std::to_string(port) + ",0,4,0,1000,1000,3,0,5000,16,8,0,0,0,0,0,0"},
        {"Folders", "1,1,0,\"Tank1\",0,0,0,0,0,0,0,0,0"},
        {"DataItems", "1,1,\"Level\"," + items + "1,10,0,0,0,3,0,1,\"Tank level\",0,1,0"},
        {"DataItems", "2,1,\"Stop\"," + items + "0,4,0,0,0,1,0,1,\"Emergency stop\",1,0,0"},
        {"DataItems", "3,1,\"Quiet\"," + items + "1,11,0,0,0,3,0,0,\"Quiet\",0,1,0"},
        {"DataItems", "4,1,\"Flow\"," + items + "1,12,0,0,0,3,0,1,\"Flow\",0,2,0"},
        {"DataItems", "5,1,\"Spare\"," + items + "1,13,0,0,0,3,0,1,\"Spare\",1,1,0"},
    };
    return test_support::ConfigurationText(rows);
}

// The numbers in both tables are exactly representable in binary, so ExpectEntry can compare
// doubles for equality.
const ExpectedLimits kLevel = {{{true, 10, u"very low", 800}, {true, 20, u"low", 500}, {true, 80, u"high", 500},
                                {true, 90, u"very high", 900}},
                               2.5};
// Covers the edge values: a switched-off limit still reports its number, message and severity, a
// limit may be negative, and an enabled one may have limit 0, severity 0 and an empty message.
const ExpectedLimits kFlow = {{{false, -5.5, u"reverse", 300}, {true, 0, u"", 0}, {true, 120, u"fast", 400},
                               {false, 150, u"runaway", 950}},
                              7.5};

class ConditionLimits : public host_test::ServedServer {
protected:
    // The simulator has to start first, because the port it listens on is written into the Devices
    // row.
    void Configure() override {
        plcsim::SimulatorOptions options;
        options.tickMs = 0;
        ASSERT_EQ(simulator_.Start(options), S_OK);
        const std::filesystem::path file = scratch_.Directory() / "limits.txt";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the setting names it. Binary mode keeps the line ends as they were
        // built.
        std::ofstream(file, std::ios::binary) << LimitConfiguration(simulator_.Port());
        SetSettingString(u"FileName", Utf8ToUtf16(file.string()), true);
    }

    // Returns null if the server object or its vendor interface cannot be had. A function that
    // returns a value cannot use ASSERT, so each test checks the result itself.
    ComPtr<IQVConditionLimits> Limits() {
        events_ = Create<IOPCEventServer>(identity::kAeServerClsid);
        ComPtr<IQVConditionLimits> limits;
        if (events_) {
            EXPECT_EQ(events_.As(limits), S_OK);
        }
        return limits;
    }

    // events_ is a member and would outlive the base class's TearDown; it is released first so
    // that no reference to the server object is held while the server is taken down.
    void TearDown() override {
        events_.Reset();
        host_test::ServedServer::TearDown();
    }

    plcsim::PlcSimulator simulator_;
    ComPtr<IOPCEventServer> events_;
};

void ExpectEntry(const QVCONDITIONLIMITS& entry, const ExpectedLimits& expected, const std::string& source) {
    SCOPED_TRACE(source);
    for (DWORD k = 0; k < QV_LIMIT_COUNT; ++k) {
        SCOPED_TRACE(k);
        // BOOL is an int, so it is compared with FALSE first and any non-zero value counts as
        // enabled.
        EXPECT_EQ(entry.limits[k].bEnabled != FALSE, expected.limits[k].enabled);
        EXPECT_EQ(entry.limits[k].dblLimit, expected.limits[k].limit);
        EXPECT_EQ(entry.limits[k].lSeverity, expected.limits[k].severity);
        // A string must not be built from a null pointer. An empty message, as in Flow's second
        // limit, therefore has to arrive as a pointer to an empty string. The assertion leaves
        // only this function, so the caller still frees the arrays.
        ASSERT_NE(entry.limits[k].szMessage, nullptr);
        EXPECT_EQ(std::u16string(entry.limits[k].szMessage), expected.limits[k].message);
    }
    EXPECT_EQ(entry.dblDeadband, expected.deadband);
}

// One call asks for ten sources, of which four have limits and six do not. The mixture makes the
// call return S_FALSE, and each result is read from the errors array at the index of its source.
TEST_F(ConditionLimits, EachSourceGetsItsDefinitionOrItsOwnError) {
    ComPtr<IQVConditionLimits> limits = Limits();
    ASSERT_TRUE(limits);
    struct Case {
        std::optional<std::u16string> source;  // nullopt: a null entry
        std::optional<ExpectedLimits> expected;  // nullopt: E_INVALIDARG
    };
    const std::vector<Case> cases = {
        {u"PLC.Tank1.Level", kLevel},
        {u"PLC.Tank1.Stop", std::nullopt},   // a digital condition only
        {u"PLC.Tank1.Flow", kFlow},          // the later row of the definition
        {u"PLC.Tank1.Quiet", std::nullopt},  // alarm switch off: no condition
        {u"PLC.Tank1.Missing", std::nullopt},
        {u"PLC.Tank1", std::nullopt},        // a branch
        {u"", std::nullopt},
        {std::nullopt, std::nullopt},
        {u"PLC.Tank1.Spare", kLevel},        // digital and limit: the limit condition's
        {u"PLC.Tank1.Level", kLevel},        // asked twice, told twice
    };
    std::vector<std::u16string> texts;
    // sources points into these strings, and a short string keeps its characters inside the
    // object. Without the reserve, a growing vector would move the strings and leave earlier
    // pointers dangling.
    texts.reserve(cases.size());
    std::vector<LPWSTR> sources;
    for (const Case& one : cases) {
        // A null source also takes a slot, so texts[k] belongs to cases[k]; the good array below
        // relies on that with indexes 0 and 2.
        texts.push_back(one.source.value_or(u""));
        sources.push_back(one.source ? texts.back().data() : nullptr);
    }
    const LONG outstanding = CoTaskMemOutstanding();
    QVCONDITIONLIMITS* entries = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(limits->GetConditionLimits(static_cast<DWORD>(sources.size()), sources.data(), &entries, &errors),
              S_FALSE);
    ASSERT_NE(entries, nullptr);
    ASSERT_NE(errors, nullptr);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string name = cases[k].source ? Utf16ToUtf8(*cases[k].source) : "(null)";
        if (cases[k].expected) {
            EXPECT_EQ(errors[k], S_OK) << name;
            ExpectEntry(entries[k], *cases[k].expected, name);
        } else {
            EXPECT_EQ(errors[k], E_INVALIDARG) << name;
            // A refused source leaves a blank entry with no message to free, since the whole
            // array, refused entries included, goes to FreeConditionLimits.
            for (const QVALARMLIMIT& limit : entries[k].limits) {
                EXPECT_EQ(limit.szMessage, nullptr) << name;
                EXPECT_EQ(limit.bEnabled, FALSE) << name;
            }
        }
    }
    FreeConditionLimits(static_cast<DWORD>(sources.size()), entries, errors);
    EXPECT_EQ(CoTaskMemOutstanding(), outstanding) << "everything handed out is the caller's, and freed by it";

    // Only sources with a limit condition: the call succeeds whole.
    LPWSTR good[] = {texts[0].data(), texts[2].data()};
    // entries and errors still hold freed pointers here and are overwritten by the call. Results
    // follow the order of this request, so Flow is now entry 1.
    ASSERT_EQ(limits->GetConditionLimits(2, good, &entries, &errors), S_OK);
    ExpectEntry(entries[1], kFlow, "PLC.Tank1.Flow");
    FreeConditionLimits(2, entries, errors);
}

TEST_F(ConditionLimits, RefusesBadCallsHandingOutNothing) {
    ComPtr<IQVConditionLimits> limits = Limits();
    ASSERT_TRUE(limits);
    std::u16string level = u"PLC.Tank1.Level";
    LPWSTR one[] = {level.data()};
    QVCONDITIONLIMITS* entries = nullptr;
    HRESULT* errors = nullptr;
    struct Case {
        const char* what;
        DWORD count;
        LPWSTR* sources;
        bool entriesOut;
        bool errorsOut;
        HRESULT expected;
    };
    // The array behind one has a single element, so an oversized count must be refused before the
    // sources are read. A null source array is an error with a count of 1 but fine with a count of
    // 0.
    const Case cases[] = {
        {"no limits output", 1, one, false, true, E_INVALIDARG},
        {"no errors output", 1, one, true, false, E_INVALIDARG},
        {"no sources with a count", 1, nullptr, true, true, E_INVALIDARG},
        {"a count beyond the bound", IQVConditionLimits::kMostSources + 1, one, true, true, E_INVALIDARG},
        {"the largest count", 0xFFFFFFFFu, one, true, true, E_INVALIDARG},
        {"nothing asked", 0, nullptr, true, true, S_OK},
    };
    const LONG outstanding = CoTaskMemOutstanding();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-null marker that is not dereferenced: finding null afterwards proves that the call
        // itself cleared the output, also when it failed or only one of the two outputs was given.
        entries = reinterpret_cast<QVCONDITIONLIMITS*>(0x1);
        errors = reinterpret_cast<HRESULT*>(0x1);
        EXPECT_EQ(limits->GetConditionLimits(c.count, c.sources, c.entriesOut ? &entries : nullptr,
                                             c.errorsOut ? &errors : nullptr),
                  c.expected);
        if (c.entriesOut) {
            EXPECT_EQ(entries, nullptr);
        }
        if (c.errorsOut) {
            EXPECT_EQ(errors, nullptr);
        }
    }
    EXPECT_EQ(CoTaskMemOutstanding(), outstanding);
}

TEST_F(ConditionLimits, StandardInterfacesStayAsTheyWere) {
    ComPtr<IQVConditionLimits> limits = Limits();
    ASSERT_TRUE(limits);
    // The vendor interface is one more face of the same object, and leads back to it.
    ComPtr<IOPCEventServer> back;
    ASSERT_EQ(limits.As(back), S_OK);
    ComPtr<IUnknown> fromEvents, fromLimits;
    ASSERT_EQ(events_.As(fromEvents), S_OK);
    ASSERT_EQ(limits.As(fromLimits), S_OK);
    // COM requires an object to answer IUnknown with the same pointer whichever interface is
    // asked, so equal pointers mean one object.
    EXPECT_EQ(fromEvents.Get(), fromLimits.Get());
    // A subscription does not answer it, and the condition it describes is the standard one.
    ComPtr<IUnknown> made;
    DWORD bufferTime = 0, maxSize = 0;
    ASSERT_EQ(events_->CreateEventSubscription(FALSE, 1000, 100, 1, IOPCEventSubscriptionMgt::kIid,
                                               made.ReleaseAndGetAddressOf(), &bufferTime, &maxSize),
              S_OK);
    ComPtr<IQVConditionLimits> none;
    EXPECT_EQ(made.As(none), E_NOINTERFACE);
    std::u16string source = u"PLC.Tank1.Level", condition = u"LIMIT_EXCEEDED";
    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(events_->GetConditionState(source.data(), condition.data(), 0, nullptr, &state), S_OK);
    // Checked before the arrays are indexed. The QV_LIMIT constants must match the order of the
    // subconditions, so that index QV_LIMIT_HI finds the 500 of Level's "high" limit.
    ASSERT_EQ(state->dwNumSCs, QV_LIMIT_COUNT);
    EXPECT_EQ(std::u16string(state->pszSCNames[QV_LIMIT_LO_LO]), u"LO_LO");
    EXPECT_EQ(std::u16string(state->pszSCNames[QV_LIMIT_HI_HI]), u"HI_HI");
    EXPECT_EQ(state->pdwSCSeverities[QV_LIMIT_HI], 500u);
    FreeConditionState(state);
}

}  // namespace
}  // namespace ae_test

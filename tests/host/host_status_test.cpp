// What the host answers about itself: bandwidth, version, server state (also after an
// out-of-memory anywhere), the shutdown request, and its administration interface.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "diagnostics/counter_ids.h"
#include "runtime/out_of_memory.h"
#include "platform/automation/bstr.h"
#include "platform/automation/variant.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

using HostStatus = HostFixture;

// Connects one DA client and reads the host's self-description through it. The numbers are written
// out as literals, so a change of version, vendor or bandwidth answer has to be made here as well.
TEST_F(HostStatus, AnswersTheStatusFactsOfTheDAServerStatus) {
    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    ServerHost& host = *client.host;

    DWORD bandwidth = 0;
    EXPECT_EQ(host.GetBandwidth(&bandwidth), S_OK);
    EXPECT_EQ(bandwidth, 0xFFFFFFFFu);
    WORD major = 0, minor = 0, build = 0;
    EXPECT_EQ(host.GetVersion(&major, &minor, &build), S_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 50);
    EXPECT_EQ(build, 1);
    std::u16string vendor;
    EXPECT_EQ(host.GetVendorInfo(vendor), S_OK);
    EXPECT_EQ(vendor, u"Tervane Quorvel35 DA and Quorvel35 AE");
    FILETIME started{}, now{};
    EXPECT_EQ(host.GetStartTime(&started), S_OK);
    EXPECT_EQ(host.GetCurrentTime(&now), S_OK);
    // A FILETIME holds its value in two 32-bit halves, so both times are joined into one 64-bit
    // number before they are compared. Start and now may fall into the same clock tick, hence
    // less-or-equal. A start time of zero would mean that the start was never recorded.
    EXPECT_NE(FileTimeToUInt64(started), 0u);
    EXPECT_LE(FileTimeToUInt64(started), FileTimeToUInt64(now));
    DWORD state = 0;
    EXPECT_EQ(host.GetServerState(&state), S_OK);
    // The expected state follows the out-of-memory count instead of being fixed, because an
    // earlier test in the same process may already have raised it.
    EXPECT_EQ(state, OutOfMemoryCount() == 0 ? kRunStateRunning : kRunStateFailed);
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
}

// The host is made directly from its parts and no client connects, so no start takes place. What a
// start builds is then missing: the root answers E_FAIL, a reload E_NOINTERFACE, and the pool is a
// null pointer that a caller has to check for.
TEST_F(HostStatus, AHostThatNeverStartedHasNoConfigurationYet) {
    ComPtr<ServerHost> host;
    ASSERT_EQ(MakeServerHost(host, Parts()), S_OK);
    EXPECT_EQ(host->RunState(), kRunStateNoConfiguration);
    ComPtr<COPCAddressSpaceServer> root;
    EXPECT_EQ(host->GetRoot(root), E_FAIL);
    EXPECT_EQ(host->Reload(0), E_NOINTERFACE);
    EXPECT_EQ(host->DAPool(), nullptr);
}

// The count is process-wide and never reset, so the check runs in a process of its own.
TEST_F(HostStatus, OneOutOfMemoryAnywhereMakesTheStateFailedWhileTheHostServes) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking. The
    // child goes through SetUp again and its out-of-memory count begins at zero, which the later
    // comparison with exactly 1 needs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process. A failed expectation there would not be counted by the parent,
    // which sees the exit code, so the findings are gathered into one bool and turned into 0 or 1
    // at the end.
    const auto serveThroughAnOutOfMemory = [this] {
        Client client = Connect(kServerKindDA);
        DWORD before = 0;
        DWORD after = 0;
        client.host->GetServerState(&before);
        // CountOutOfMemory hands back the code it is given and counts only E_OUTOFMEMORY. Of these
        // two calls the first counts and the second does not, which is why the total must be 1.
        const bool passed = CountOutOfMemory(E_OUTOFMEMORY) == E_OUTOFMEMORY && CountOutOfMemory(E_FAIL) == E_FAIL;
        client.host->GetServerState(&after);
        // Two states are kept apart here: GetServerState turns to failed once the count leaves
        // zero, while RunState stays at running and names still resolve. Clients are told of the
        // trouble without losing service.
        const bool ok = passed && client.result == S_OK && before == kRunStateRunning && after == kRunStateFailed &&
                        OutOfMemoryCount() == 1 && client.host->RunState() == kRunStateRunning &&
                        Resolves(*client.host, u"First.Answer");
        Disconnect(kServerKindDA, client);
        // _Exit runs no destructor: the child's scratch directory goes by hand.
        std::error_code ignored;
        // This overload reports an error through its argument instead of throwing it, so a
        // directory that cannot be removed does not change the exit code.
        std::filesystem::remove_all(scratch_.Directory(), ignored);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(serveThroughAnOutOfMemory(), ::testing::ExitedWithCode(0), "");
}

// Both sides hear the reason first, then comes the pause, and only then do both end. The pause
// gives clients time to leave between the two steps, so the journal must show both shutdown
// entries before the first end entry.
TEST_F(HostStatus, RequestShutdownHandsTheReasonToEverySidePausesAndEndsThem) {
    ScopedTimeSeam seam(1000);  // the 2 s pause takes 2 ms
    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    // Connecting has already written start entries. They are cleared so that the journal can be
    // compared as a whole with the four entries expected below.
    journal_.Clear();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(client.host->RequestShutdown(u"maintenance"), S_OK);
    // An unscaled pause of 2 s would break this limit, while the scaled one of 2 ms leaves ample
    // room on a slow machine. The check therefore also shows that the pause goes through the time
    // seam.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    const std::vector<std::string> expected = {"da shutdown maintenance", "ae shutdown maintenance", "da end", "ae end"};
    EXPECT_EQ(journal_.Entries(), expected);

    // A side's S_FALSE becomes the answer of the whole request, and a null reason is accepted and
    // reaches the sides as no reason. The client is still connected after two requests: a shutdown
    // request does not disconnect anyone, so the normal Disconnect follows.
    aeSide_->shutdownResult = S_FALSE;
    EXPECT_EQ(client.host->RequestShutdown(nullptr), S_FALSE);
    EXPECT_EQ(journal_.Count("da shutdown (none)"), 1u);
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
}

// The host is made but never started, so counters and names must work without a configuration. The
// same counter is read through the interface's own method and through Invoke, and both have to
// give 5, from one increment plus 4.
TEST_F(HostStatus, TheAdministrationCountsClearsAndNamesThroughItsTableAndThroughInvoke) {
    ComPtr<ServerHost> host;
    ASSERT_EQ(MakeServerHost(host, Parts()), S_OK);
    ComPtr<IHostAdministration> administration;
    ASSERT_EQ(host->QueryInterface(IHostAdministration::kIid, administration.ReleaseAndGetVoidAddress()), S_OK);

    EXPECT_EQ(administration->IncrementCounter(kCounter_OPCServer_IOPCServer_AddGroup), S_OK);
    EXPECT_EQ(administration->AddToCounter(kCounter_OPCServer_IOPCServer_AddGroup, 4), S_OK);
    LONG value = 0;
    EXPECT_EQ(administration->GetCounter(kCounter_OPCServer_IOPCServer_AddGroup, &value), S_OK);
    EXPECT_EQ(value, 5);
    // 235 lies inside the range 0 to 999 that ClearCounters accepts, yet reading it is refused.
    // Being inside the block is not enough for a counter to be readable.
    EXPECT_EQ(administration->GetCounter(235, &value), E_INVALIDARG);
    // A computed counter that only the host knows: the thread setting of the DA pool.
    EXPECT_EQ(administration->GetCounter(166, &value), S_OK);
    EXPECT_EQ(value, 2);

    Variant result;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(administration->Invoke(administration_dispid::kVendorName, IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                     &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"Tervane");
    // The counter is a property with a parameter: a property get that carries one positional
    // argument, the counter's number, and no named ones.
    Variant counterId(static_cast<int>(kCounter_OPCServer_IOPCServer_AddGroup));
    DISPPARAMS one{&counterId, nullptr, 1, 0};
    // The variant still owns the vendor name's BSTR. It is cleared first because Invoke receives
    // it as a pure output and may write over the old pointer without freeing it.
    result.Clear();
    EXPECT_EQ(administration->Invoke(administration_dispid::kCounter, IID_NULL, 0, DISPATCH_PROPERTYGET, &one,
                                     &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 5);

    EXPECT_EQ(administration->ClearAllCounters(), S_OK);
    EXPECT_EQ(administration->GetCounter(kCounter_OPCServer_IOPCServer_AddGroup, &value), S_OK);
    EXPECT_EQ(value, 0);
    DWORD bandwidth = 0;
    EXPECT_EQ(administration->GetBandwidth(&bandwidth), S_OK);
    EXPECT_EQ(bandwidth, kBandwidthUnknown);
    BSTR name = nullptr;
    EXPECT_EQ(administration->GetApplicationName(&name), S_OK);
    // The vendor info in the first test is the vendor name, a space and this text, so the three
    // literals have to change together.
    EXPECT_EQ(std::u16string(name), u"Quorvel35 DA and Quorvel35 AE");
    SysFreeString(name);
}

// A mistyped FileName leaves the host running with nothing built; its administration says why,
// in the trace's words, until a start loads a file to its end again.
TEST_F(HostStatus, TheAdministrationTellsWhyTheConfigurationDidNotLoadToItsEnd) {
    // Asks for the problem twice, by method and by Invoke, checks that the two agree, and returns
    // the method's result with the text in UTF-8. Without a problem the method gives S_FALSE and a
    // null BSTR, and the property is VT_EMPTY, not an empty string.
    const auto problemOf = [](ServerHost& host) {
        ComPtr<IHostAdministration> administration;
        EXPECT_EQ(host.QueryInterface(IHostAdministration::kIid, administration.ReleaseAndGetVoidAddress()), S_OK);
        Bstr problem;
        const HRESULT hr = administration->GetConfigurationProblem(problem.ReleaseAndGetAddressOf());
        Variant property;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        EXPECT_EQ(administration->Invoke(administration_dispid::kConfigurationProblem, IID_NULL, 0,
                                         DISPATCH_PROPERTYGET, &none, &property, nullptr, nullptr),
                  S_OK);
        // The table of operations and Invoke agree: a text, or nothing at all.
        EXPECT_EQ(property.vt, hr == S_OK ? VT_BSTR : VT_EMPTY);
        if (property.vt == VT_BSTR) {
            EXPECT_EQ(BstrView(property.bstrVal), problem.View());
        }
        EXPECT_EQ(hr == S_OK, problem.Get() != nullptr);
        return std::make_pair(hr, Utf16ToUtf8(problem.View()));
    };

    // No file of this name is created. The client must still connect and find the host running, so
    // the problem text is the way to learn that nothing was loaded.
    const std::filesystem::path mistyped = scratch_.Directory() / "frist.txt";
    SetSettingString(u"FileName", Utf8ToUtf16(mistyped.string()), true);
    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    EXPECT_EQ(client.host->RunState(), kRunStateRunning);
    EXPECT_EQ(problemOf(*client.host),
              std::make_pair(S_OK, "Configuration file \"" + mistyped.string() + "\": The file does not exist."));
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);

    // The disconnection above was the last one and stopped the host, so the next connection starts
    // it anew and reads the changed FileName. The problem of the previous start must be gone after
    // that.
    SetSettingString(u"FileName", Utf8ToUtf16(configuration_.string()), true);
    client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    EXPECT_TRUE(Resolves(*client.host, u"First.Answer"));
    EXPECT_EQ(problemOf(*client.host), std::make_pair(S_FALSE, std::string()));
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
}

// A range starts at first and covers count counters, so its end, first + count, is already outside
// it.
struct ClearRangeCase {
    LONG first;
    LONG count;
    HRESULT expected;
};

class HostClearRange : public HostFixture, public ::testing::WithParamInterface<ClearRangeCase> {};

// Puts 7 into counter 160, clears the given range and looks at that counter again. A refused range
// must leave it at 7, even where part of the range is valid.
TEST_P(HostClearRange, ClearsOnlyARangeInsideTheBlock) {
    ComPtr<ServerHost> host;
    ASSERT_EQ(MakeServerHost(host, Parts()), S_OK);
    const ClearRangeCase& c = GetParam();
    constexpr LONG kWatched = 160;
    ASSERT_EQ(host->AddToCounter(kWatched, 7), S_OK);
    EXPECT_EQ(host->ClearCounters(c.first, c.count), c.expected);
    LONG value = 0;
    ASSERT_EQ(host->GetCounter(kWatched, &value), S_OK);
    // For {0, 1000} the test 0 <= 160 < 1000 holds and 0 is expected. {10, 5} covers 10 to 14 and
    // leaves the 7. The check of the result comes first because a refused range clears nothing.
    const bool cleared = c.expected == S_OK && c.first <= kWatched && kWatched < c.first + c.count;
    EXPECT_EQ(value, cleared ? 0 : 7);
}

// The block runs from 0 to 999. {999, 1} is its last counter and passes, {999, 2} would reach 1000
// and is refused, and so are an empty range and a negative start.
INSTANTIATE_TEST_SUITE_P(Ranges, HostClearRange,
                         ::testing::Values(ClearRangeCase{0, 1000, S_OK}, ClearRangeCase{999, 1, S_OK},
                                           ClearRangeCase{10, 5, S_OK}, ClearRangeCase{160, 1, S_OK}, ClearRangeCase{0, 0, E_INVALIDARG},
                                           ClearRangeCase{999, 2, E_INVALIDARG},
                                           ClearRangeCase{-1, 5, E_INVALIDARG},
                                           ClearRangeCase{1000, 1, E_INVALIDARG}));

}  // namespace
}  // namespace host_test

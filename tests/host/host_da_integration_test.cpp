// The whole server in-process, reached the way a client reaches it: create requests for the DA
// server class through activation start the server's entry routine (on a thread of its own);
// the DA server object connects to the host, which loads the configuration named in the
// registry file; groups, items and reads run on the real scanner, PLC tags and counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/counter_ids.h"
#include "host/administration.h"
#include "host/component_manager.h"
#include "runtime/identity.h"
#include "runtime/out_of_memory.h"
#include "host/server_module.h"
#include "opcda/da_component.h"
#include "opc/opcda.h"
#include "platform/automation/variant.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/time.h"
#include "tests/host/host_fakes.h"
#include "tests/host/served_server.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;

// Drives the server as its clients do: a test writes its settings, creates a DA server or
// administrator object by class identifier, works through the interfaces it gets and lets them go,
// then asks Host() whether the host ended with the last user. AddGroup and AddAndRead carry the
// client's side of that path. PolledDA runs the same server with the background poll on, to check
// the walk against a departing client and against the call counters. ServedDAWithSetting repeats
// one start, read and end for many setting values. Settings have to be written before the first
// Create, because a host reads them when it starts.
class ServedDA : public ServedServer {
protected:
    // Both pointers are interfaces of one group object, so assigning Group{} drops everything a
    // test holds of the group. The tests do that before they release the server.
    struct Group {
        OPCHANDLE handle = 0;
        ComPtr<IOPCItemMgt> items;
        ComPtr<IOPCSyncIO> sync;
    };
    // Uses EXPECT because a gtest ASSERT cannot return from a function that yields a value. After
    // a failure the result may hold null interfaces, so a caller that goes on to use them checks
    // them first.
    static Group AddGroup(IOPCServer& server) {
        Group group;
        DWORD revised = 0;
        EXPECT_EQ(server.AddGroup(u"readers", TRUE, 1000, 5, nullptr, nullptr, 0, &group.handle, &revised,
                                  IOPCItemMgt::kIid, reinterpret_cast<IUnknown**>(group.items.ReleaseAndGetAddressOf())),
                  S_OK);
        if (group.items) group.items.As(group.sync);
        return group;
    }
    // Adds one item and reads it from the device: (item error, value, quality).
    static std::tuple<HRESULT, Variant, WORD> AddAndRead(Group& group, std::u16string itemId) {
        OPCITEMDEF definition{};
        // szItemID takes a pointer to mutable characters, which is why itemId is passed by value:
        // the copy is writable and lives until the function returns.
        definition.szItemID = itemId.data();
        definition.bActive = TRUE;
        definition.hClient = 1;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = group.items->AddItems(1, &definition, &results, &errors);
        // A call can succeed as a whole and still refuse its item, so the entry in the error array
        // counts first. Without an array the call itself failed, and its result stands for the
        // item.
        const HRESULT added = errors != nullptr ? errors[0] : hr;
        // The server's handle is copied out before the array that holds it is freed. CoTaskMemFree
        // accepts null, so the failure paths need no branch of their own.
        OPCHANDLE handle = results != nullptr ? results[0].hServer : 0;
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        if (FAILED(added)) return {added, Variant(), 0};

        OPCITEMSTATE* states = nullptr;
        // The old array has just been freed. Clearing the pointer keeps a Read that sets no array
        // from being judged by freed memory.
        errors = nullptr;
        // Reading from the device rather than the cache gives a result at once, with no wait for
        // the group's first update.
        hr = group.sync->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors);
        const HRESULT read = errors != nullptr ? errors[0] : hr;
        Variant value;
        WORD quality = 0;
        if (states != nullptr) {
            value = Variant(states[0].vDataValue);
            quality = states[0].wQuality;
            // The caller owns what a returned variant points to, and freeing the array would not
            // release that. The variant is therefore cleared while the array still exists.
            VariantClear(&states[0].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return {read, value, quality};
    }

};

TEST_F(ServedDA, AClientAddsAGroupAndReadsAnItemOfTheConfigurationAndACounter) {
    ComPtr<IOPCServer> server = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(server);

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // The expected state depends on the out-of-memory count of the whole process, which code
    // outside this test can raise as well.
    EXPECT_EQ(static_cast<DWORD>(status->dwServerState), OutOfMemoryCount() == 0 ? kRunStateRunning : kRunStateFailed);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(std::u16string(status->szVendorInfo), u"Tervane Quorvel35 DA and Quorvel35 AE");
    // The vendor text is an allocation of its own, reachable only through the status structure, so
    // it is freed first.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    Group group = AddGroup(*server);
    ASSERT_TRUE(group.items && group.sync);
    auto [error, value, quality] = AddAndRead(group, u"First.Answer");
    EXPECT_EQ(error, S_OK);
    EXPECT_EQ(quality, 0xC0);
    // The variant's value is a union: iVal means something only once the type is known to be
    // VT_I2, so a wrong type ends the test here.
    ASSERT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 42);

    // The counters are items too; the one AddGroup so far is counted.
    auto [counterError, counter, counterQuality] =
        AddAndRead(group, u"__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup");
    EXPECT_EQ(counterError, S_OK);
    EXPECT_EQ(counterQuality, 0xC0);
    ASSERT_EQ(counter.vt, VT_I4);
    EXPECT_EQ(counter.lVal, 1);

    group = Group{};
    server.Reset();
    EXPECT_FALSE(Host()) << "the last client gone, the host is stopped and forgotten";
}

TEST_F(ServedDA, TwoClientsShareOneHostWhichEndsWithTheLastOfThem) {
    ComPtr<IOPCServer> first = Create<IOPCServer>(identity::kDaServerClsid);
    ComPtr<IOPCServer> second = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.Get(), second.Get());
    // A reference to the host is not a connection: the count below is 2, not 3. It also lets the
    // test read the host's state after the host has been forgotten.
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->ConnectionCount(kServerKindDA), 2);

    first.Reset();
    EXPECT_EQ(host->ConnectionCount(kServerKindDA), 1);
    EXPECT_EQ(host->RunState(), kRunStateRunning);
    // A full read through the second client shows that the first one's departure left the root and
    // the scanner working, which the run state alone would not prove.
    Group group = AddGroup(*second);
    EXPECT_EQ(std::get<0>(AddAndRead(group, u"First.Answer")), S_OK);

    group = Group{};
    second.Reset();
    EXPECT_FALSE(Host());
    // A stopped host reports the failed state too, so this is the normal end and not an error.
    EXPECT_EQ(host->RunState(), kRunStateFailed);
}

TEST_F(ServedDA, TheAdministratorKeepsTheDASideRunningAndCountsThroughTheHost) {
    ComPtr<IServerManager> administrator = Create<IServerManager>(identity::kManagerClsid);
    ASSERT_TRUE(administrator);
    // This counts as a use of the DA side, like a client's connection, so the client that comes
    // and goes below is not the last user.
    ASSERT_EQ(administrator->SetDAStarted(1), S_OK);
    ComPtr<IHostAdministration> administration;
    ASSERT_EQ(administrator->GetComponent(administration.ReleaseAndGetAddressOf()), S_OK);

    {
        ComPtr<IOPCServer> client = Create<IOPCServer>(identity::kDaServerClsid);
        ASSERT_TRUE(client);
        // Declared after the client, the group is destroyed before it when the block ends, so the
        // interfaces go in the same order as in the other tests.
        Group group = AddGroup(*client);
    }
    EXPECT_TRUE(Host()) << "the administrator still holds the DA side";
    LONG addGroups = 0;
    // The client is already gone: the count belongs to the host, not to the server object whose
    // AddGroup raised it.
    EXPECT_EQ(administration->GetCounter(kCounter_OPCServer_IOPCServer_AddGroup, &addGroups), S_OK);
    EXPECT_EQ(addGroups, 1);
    ComPtr<IUnknown> daSide;
    EXPECT_EQ(administrator->GetDASide(daSide.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_TRUE(daSide);

    daSide.Reset();
    administration.Reset();
    // The administrator object itself is still held when the host is found gone. Its started DA
    // side kept the host alive, not its mere existence.
    EXPECT_EQ(administrator->SetDAStarted(0), S_OK);
    EXPECT_FALSE(Host());
}

TEST_F(ServedDA, TheItemIdentifierEnumeratorCountsItsCalls) {
    ComPtr<IOPCServer> server = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(server);
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server.As(browse), S_OK);
    ComPtr<IEnumString> names;
    ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.ReleaseAndGetAddressOf()), S_OK);
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(names->Next(1, &name, &fetched), S_OK);
    // Next hands over a separately allocated string, which the caller frees.
    CoTaskMemFree(name);
    names->Skip(1);
    names->Reset();
    ComPtr<IEnumString> clone;
    ASSERT_EQ(names->Clone(clone.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    // One client call of each kind must give exactly 1. A Clone that went through a counted Skip
    // or Reset inside would show up here as 2.
    for (DWORD id : {kCounter_OPCEnumItemID_IEnumString_Next, kCounter_OPCEnumItemID_IEnumString_Skip,
                     kCounter_OPCEnumItemID_IEnumString_Reset, kCounter_OPCEnumItemID_IEnumString_Clone}) {
        LONG value = 0;
        EXPECT_EQ(host->Counters().Get(id, &value), S_OK);
        EXPECT_EQ(value, 1) << "counter " << id;
    }
    host.Reset();
    clone.Reset();
    names.Reset();
    browse.Reset();
    server.Reset();
    EXPECT_FALSE(Host());
}

// The background poll walks the tree on the general pool with an item identifier enumeration
// of its own. The last client's disconnection stops the DA side under the component manager's
// lock, and the stop waits for a walk under way: nothing the walk does may need that lock.
class PolledDA : public ServedDA {
protected:
    void SetUp() override {
        ServedDA::SetUp();
        SetSettingDword(u"BackgroundPoll", 1);
        SetSettingDword(u"BackgroundPollDelay", 0);
    }
    // Goes from the host to its DA side and on to the concrete class, or gives an empty pointer if
    // either step fails. QueryInterface has already added a reference, so AdoptRef takes it over;
    // adding another would keep the component alive for good.
    static ComPtr<CDAComponent> DASide(ServerHost& host) {
        ComPtr<IServerSide> side;
        void* component = nullptr;
        if (FAILED(host.GetSide(kServerKindDA, side)) || FAILED(side->QueryInterface(CDAComponent::kClassIid, &component)))
            return {};
        return AdoptRef(static_cast<CDAComponent*>(component));
    }
    // Also called after the host has stopped, so it relies on a stopped host still giving out its
    // scanner.
    static DWORD RequestedTags(ServerHost& host) {
        DWORD requested = 0;
        host.Scanner()->GetRequestedTags(&requested);
        return requested;
    }
    // Tests the condition before the deadline, so one that already holds passes at once; false
    // means 20 seconds went by. Yielding instead of sleeping lets the caller act soon after the
    // change, while the walk is still going on.
    template <class Condition>
    static bool WaitUntil(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(PolledDA, TheLastClientLeavesWhileTheWalkIsUnderWay) {
    // Thousands of items keep the walk going well past the moment the client leaves.
    UseOneItemConfiguration(scratch_, "plant.txt", "First", 4000);
    ComPtr<IOPCServer> server = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(server);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    // The test adds no item itself, so a requested tag can only come from the walk.
    ASSERT_TRUE(WaitUntil([&] { return RequestedTags(*host) != 0; })) << "the walk did not start";

    // A hang cannot be waited out: the release runs on a thread of its own, and a release that
    // does not come back ends the test program with a failure.
    std::promise<void> released;
    std::future<void> done = released.get_future();
    // The promise is fulfilled only after Reset has returned, so a ready future proves that the
    // release came back. Until the join, the main thread leaves `server` alone.
    std::thread leaving([&server, &released] {
        server.Reset();
        released.set_value();
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        std::fputs("the last client's release did not come back: the server hangs\n", stderr);
        // Leaving by return would destroy a joinable thread and call std::terminate, and a join
        // would wait for ever. _Exit runs no destructors and so avoids both.
        std::_Exit(1);
    }
    leaving.join();
    EXPECT_EQ(host->RunState(), kRunStateFailed) << "the host stopped";
    EXPECT_EQ(RequestedTags(*host), 0u) << "the stop dropped the walk's tags";
    EXPECT_FALSE(Host());
}

TEST_F(PolledDA, TheWalkDoesNotCountAsTheClientsEnumeratorCalls) {
    UseOneItemConfiguration(scratch_, "plant.txt", "First", 20);
    ComPtr<IOPCServer> server = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(server);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    ComPtr<CDAComponent> side = DASide(*host);
    ASSERT_TRUE(side);
    ASSERT_TRUE(WaitUntil([&] {
        // Held by value, so the emptiness check and the count look at the same set. The expected
        // 21 is First.Answer plus the 20 further items.
        const auto subscriptions = side->Poll().Subscriptions();
        return !subscriptions.empty() && subscriptions.begin()->second == 21;
    })) << "the walk did not subscribe the 21 items";
    for (DWORD id : {kCounter_OPCEnumItemID_IEnumString_Next, kCounter_OPCEnumItemID_IEnumString_Skip,
                     kCounter_OPCEnumItemID_IEnumString_Reset, kCounter_OPCEnumItemID_IEnumString_Clone}) {
        // Starts at -1 so that a Get which wrote nothing could not pass for a count of 0.
        LONG value = -1;
        EXPECT_EQ(host->Counters().Get(id, &value), S_OK);
        EXPECT_EQ(value, 0) << "counter " << id;
    }
    side.Reset();
    host.Reset();
    server.Reset();
    EXPECT_FALSE(Host());
}

// Settings are outside input: every number setting at 0, at 2^31 and at 0xFFFFFFFF, and the
// server still starts, serves a group's read and ends when the client leaves.
struct HostileSetting {
    const char16_t* name;
    DWORD value;
};

class ServedDAWithSetting : public ServedDA, public ::testing::WithParamInterface<HostileSetting> {};

TEST_P(ServedDAWithSetting, StartsServesAndEnds) {
    // Written before Create so that the host starts with the extreme value.
    SetSettingDword(GetParam().name, GetParam().value);
    ComPtr<IOPCServer> server = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(server);
    // The AddGroup helper is not used here because it demands S_OK, while a revised rate is a
    // success with another code.
    Group group;
    DWORD revised = 0;
    // An extreme MinUpdateRate revises the rate (OPC_S_UNSUPPORTEDRATE); the group is made.
    ASSERT_TRUE(SUCCEEDED(server->AddGroup(u"readers", TRUE, 1000, 5, nullptr, nullptr, 0, &group.handle, &revised,
                                           IOPCItemMgt::kIid,
                                           reinterpret_cast<IUnknown**>(group.items.ReleaseAndGetAddressOf()))));
    ASSERT_TRUE(group.items && SUCCEEDED(group.items.As(group.sync)));
    auto [error, value, quality] = AddAndRead(group, u"First.Answer");
    // The view compares characters; comparing the pointers would compare addresses. Of the three
    // MaxTags values only 0 refuses the item, the two huge ones must serve it.
    if (std::u16string_view(GetParam().name) == u"MaxTags" && GetParam().value == 0) {
        EXPECT_EQ(error, E_FAIL) << "a limit of no tags refuses the item";
    } else {
        EXPECT_EQ(error, S_OK);
        EXPECT_EQ(value.vt, VT_I2);
    }
    group = Group{};
    server.Reset();
    EXPECT_FALSE(Host());
}

// Pairs 27 names with 3 values, 81 cases. The list is kept by hand, so a new number setting is
// covered only once it is added here. The cases keep pointers to string literals, which outlive
// the local array.
std::vector<HostileSetting> HostileSettings() {
    const char16_t* names[] = {
        u"AEComponentNumThreads", u"AlwaysForceUpdate",   u"AlwaysUpdateTimestamp", u"BackgroundMinIdle",
        u"BackgroundPoll",        u"BackgroundPollDelay", u"BackgroundPollRate",    u"ChannelMaxTags",
        u"ComponentNumThreads",   u"ConversionStrictness", u"CreateCounters",       u"DAComponentNumThreads",
        u"DebugWatchEnable",      u"DormantCollectionRate", u"DormantTime",         u"InitialUpdateDelay",
        u"MaxTags",               u"NamesCaseSensitive",  u"ScanRate",              u"ScannerStopDelay",
        u"ShowCounters",          u"ShowPropertyNodes",   u"SubscriptionUpdateMethod", u"TrackingWrites",
        u"WriteAutoUpdateCache",  u"MinUpdateRate",       u"DefaultUpdateRate"};
    std::vector<HostileSetting> cases;
    for (const char16_t* name : names)
        for (DWORD value : {0u, 0x80000000u, 0xFFFFFFFFu}) cases.push_back({name, value});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Settings, ServedDAWithSetting, ::testing::ValuesIn(HostileSettings()),
                         [](const ::testing::TestParamInfo<HostileSetting>& info) {
                             // gtest allows only letters, digits and underscores here. The setting
                             // names are ASCII, so narrowing loses nothing, and the value is
                             // written in decimal: MaxTags with 0x80000000 becomes
                             // MaxTags_2147483648.
                             std::string name;
                             for (const char16_t* c = info.param.name; *c != 0; ++c) name.push_back(static_cast<char>(*c));
                             return name + "_" + std::to_string(info.param.value);
                         });

}  // namespace
}  // namespace host_test

// The host's life cycle as clients see it through the component manager: who starts it, what
// each side sees, when it stops and is forgotten, and that a new start reads everything anew.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

using HostLifecycle = HostFixture;

// Connects and disconnects clients through the fixture's component manager and reads the outcome
// from the result codes, the journal of the recording sides and the counts of hosts and roots
// made. Connect gives S_OK to the client that started the host and S_FALSE to one that found it
// running; Disconnect gives S_OK when the host stopped with that client and S_FALSE while others
// remain. A test that changes settings, the file or the side's start result does so before the
// connection that makes the host, since a running host would not show the change.
TEST_F(HostLifecycle, TwoClientsConnectingAtOnceLoadTheConfigurationOnce) {
    Manager();  // made before the threads share it
    std::promise<void> go;
    // Both threads wait on this one future, so their connections begin as close together as
    // possible.
    std::shared_future<void> ready = go.get_future().share();
    auto connect = [&] {
        // Each thread joins the multithreaded apartment, as the main thread has, so the interface
        // pointers in the returned Client can be used there without marshaling.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ready.wait();
        Client client = Connect(kServerKindDA);
        CoUninitialize();
        return client;
    };
    // Without the async policy the call could be deferred until get(), and the two connections
    // would then run one after the other.
    auto first = std::async(std::launch::async, connect);
    auto second = std::async(std::launch::async, connect);
    go.set_value();
    Client a = first.get();
    Client b = second.get();

    EXPECT_EQ(rootsMade_, 1);
    EXPECT_EQ(hostsMade_, 1);
    // One of them made and started the host, the other found it running.
    EXPECT_TRUE((a.result == S_OK && b.result == S_FALSE) || (a.result == S_FALSE && b.result == S_OK))
        << std::hex << a.result << " " << b.result;
    ASSERT_TRUE(a.host && b.host);
    EXPECT_EQ(a.host.Get(), b.host.Get());
    EXPECT_EQ(journal_.Count("da start"), 1u);
    EXPECT_EQ(a.host->RunState(), kRunStateRunning);
    EXPECT_TRUE(Resolves(*a.host, u"First.Answer"));

    EXPECT_EQ(Disconnect(kServerKindDA, a), S_FALSE);
    EXPECT_EQ(Disconnect(kServerKindDA, b), S_OK);
}

TEST_F(HostLifecycle, ADAClientAndAnAEClientShareOneStartAndTheHostStopsWithTheLastOfThem) {
    Client da = Connect(kServerKindDA);
    Client ae = Connect(kServerKindAE);
    ASSERT_EQ(da.result, S_OK);
    ASSERT_EQ(ae.result, S_FALSE);
    EXPECT_EQ(rootsMade_, 1);
    EXPECT_EQ(da.side.Get(), static_cast<IServerSide*>(daSide_.Get()));
    EXPECT_EQ(ae.side.Get(), static_cast<IServerSide*>(aeSide_.Get()));
    // Disconnect empties the Client it is given, so a reference of the test's own is needed to
    // look at the host afterwards.
    ComPtr<ServerHost> host = da.host;

    // The DA side stops with its own last client, although the host and the AE side go on.
    EXPECT_EQ(Disconnect(kServerKindDA, da), S_FALSE);
    EXPECT_EQ(journal_.Count("da stop"), 1u);
    EXPECT_EQ(journal_.Count("ae stop"), 0u);
    EXPECT_EQ(host->RunState(), kRunStateRunning);
    EXPECT_TRUE(Running());

    EXPECT_EQ(Disconnect(kServerKindAE, ae), S_OK);
    EXPECT_EQ(journal_.Count("ae stop"), 1u);
    // Stopped and forgotten: a client that still holds the host sees it failed.
    EXPECT_EQ(host->RunState(), kRunStateFailed);
    EXPECT_FALSE(Running());
    ComPtr<ServerHost> none;
    EXPECT_EQ(Manager().Find(0, none), E_FAIL);
    EXPECT_EQ(Manager().Disconnect(0, kServerKindDA, nullptr), E_FAIL);
}

TEST_F(HostLifecycle, TheNextConnectionAfterAnIdlePeriodReadsSettingsAndFileAgain) {
    SetSettingDword(u"DAComponentNumThreads", 3);
    Client first = Connect(kServerKindDA);
    ASSERT_EQ(first.result, S_OK);
    EXPECT_TRUE(Resolves(*first.host, u"First.Answer"));
    EXPECT_EQ(first.host->DAComponentNumThreads(), 3u);
    // S_OK matters here: had the host lived on, the second connection would join it and still see
    // the old file and thread count.
    ASSERT_EQ(Disconnect(kServerKindDA, first), S_OK);

    UseOneItemConfiguration(scratch_, "second.txt", "Second");
    SetSettingDword(u"DAComponentNumThreads", 1);
    Client second = Connect(kServerKindDA);
    ASSERT_EQ(second.result, S_OK) << "a new host, started anew";
    EXPECT_EQ(hostsMade_, 2);
    EXPECT_TRUE(Resolves(*second.host, u"Second.Answer"));
    // first.txt still exists, so this item is missing because the new FileName was read, not
    // because its file is gone.
    EXPECT_FALSE(Resolves(*second.host, u"First.Answer"));
    EXPECT_EQ(second.host->DAComponentNumThreads(), 1u);
    // The pool's real size is checked as well as the setting, since a host could read the new
    // number and not apply it.
    EXPECT_EQ(second.host->DAPool()->ThreadCount(), 1);
    EXPECT_EQ(Disconnect(kServerKindDA, second), S_OK);
}

TEST_F(HostLifecycle, AMissingConfigurationFileDoesNotFailTheStart) {
    SetSettingString(u"FileName", Utf8ToUtf16((scratch_.Directory() / "nowhere.txt").string()), true);
    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    EXPECT_EQ(client.host->RunState(), kRunStateRunning);
    EXPECT_FALSE(Resolves(*client.host, u"First.Answer"));
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
}

TEST_F(HostLifecycle, OnlyComponentZeroAndTheKindsWithASideConnect) {
    ComPtr<ServerHost> host;
    ComPtr<IServerSide> side;
    EXPECT_EQ(Manager().Connect(1, kServerKindDA, host, side), E_FAIL);
    // Kind 0 is an invalid argument, whereas the kind without a side fails like an unknown
    // component.
    EXPECT_EQ(Manager().Connect(0, 0, host, side), E_INVALIDARG);
    EXPECT_EQ(Manager().Connect(0, kServerKindNoSide, host, side), E_FAIL);
    EXPECT_FALSE(host || side);
    // None of these left a host behind.
    EXPECT_FALSE(Running());
}

TEST_F(HostLifecycle, ASideThatCannotStartFailsItsClientAndStopsAHostThatServesNobody) {
    // The fixture copies this into the DA side when it makes one; the AE side still starts with
    // S_OK.
    daStartResult_ = E_ACCESSDENIED;
    Client first = Connect(kServerKindAE);
    ASSERT_EQ(first.result, S_OK);

    Client refused = Connect(kServerKindDA);
    EXPECT_EQ(refused.result, E_ACCESSDENIED);
    EXPECT_FALSE(refused.host);
    // The AE client is still served.
    EXPECT_EQ(first.host->RunState(), kRunStateRunning);
    // A refused client must not stay counted, or the AE client's departure would not be the last
    // one and could not return S_OK.
    EXPECT_EQ(first.host->ConnectionCount(kServerKindDA), 0);
    EXPECT_EQ(Disconnect(kServerKindAE, first), S_OK);

    // Alone, the refused client leaves nothing running.
    Client alone = Connect(kServerKindDA);
    // The start result still applies to this new host: the host itself comes up, its DA side
    // refuses, and with no other connection it is stopped again.
    EXPECT_EQ(alone.result, E_ACCESSDENIED);
    EXPECT_FALSE(Running());
}

}  // namespace
}  // namespace host_test

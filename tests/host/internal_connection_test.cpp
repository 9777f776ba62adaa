// The internal DA connection of the alarm side: it holds the DA side like a client does, but
// only while the host runs, and it never starts or stops the host: the AE side that makes it
// is starting or stopping under the host lock at that moment.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

using InternalConnection = HostFixture;

std::size_t CountOf(const std::vector<std::string>& entries, const std::string& entry) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

TEST_F(InternalConnection, HoldsTheDASideButNeverTheHost) {
    Client ae = Connect(kServerKindAE);
    ASSERT_EQ(ae.result, S_OK);
    ServerHost& host = *ae.host;

    ComPtr<IServerSide> side;
    ASSERT_EQ(host.ConnectInternal(kServerKindDA, side), S_OK);
    EXPECT_TRUE(side);
    EXPECT_EQ(host.ConnectionCount(kServerKindDA), 1);
    EXPECT_EQ(CountOf(journal_.Entries(), "da start"), 1u);

    // A DA client that comes and goes leaves the side running for the internal one.
    Client da = Connect(kServerKindDA);
    ASSERT_EQ(da.result, S_FALSE);
    EXPECT_EQ(Disconnect(kServerKindDA, da), S_FALSE);
    EXPECT_EQ(CountOf(journal_.Entries(), "da stop"), 0u);

    EXPECT_EQ(host.DisconnectInternal(kServerKindDA, side.Get()), S_FALSE);
    EXPECT_EQ(CountOf(journal_.Entries(), "da stop"), 1u);
    EXPECT_EQ(host.RunState(), kRunStateRunning) << "only a client's disconnection stops the host";
    EXPECT_EQ(host.DisconnectInternal(kServerKindDA, side.Get()), E_FAIL) << "one disconnection per connection";

    ComPtr<ServerHost> kept = ae.host;
    EXPECT_EQ(Disconnect(kServerKindAE, ae), S_OK);
    ComPtr<IServerSide> late;
    EXPECT_EQ(kept->ConnectInternal(kServerKindDA, late), E_UNEXPECTED) << "a stopped host takes none";
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace host_test

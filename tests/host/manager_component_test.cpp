// The component manager's lookups and the connection it may hold itself.
#include <gtest/gtest.h>

#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

using ManagerComponent = HostFixture;

// The only client is an AE one, yet the DA side is found: a running host has both sides, whoever
// is connected.
TEST_F(ManagerComponent, FindsTheSidesOfARunningHostOnly) {
    ComPtr<ServerHost> host;
    ComPtr<IServerSide> side;
    EXPECT_EQ(Manager().FindSide(0, kServerKindDA, host, side), E_FAIL);
    Client client = Connect(kServerKindAE);
    ASSERT_EQ(client.result, S_OK);
    EXPECT_EQ(Manager().FindSide(0, kServerKindDA, host, side), S_OK);
    EXPECT_EQ(side.Get(), static_cast<IServerSide*>(daSide_.Get()));
    EXPECT_EQ(host.Get(), client.host.Get());
    EXPECT_EQ(Manager().FindSide(0, kServerKindNoSide, host, side), E_FAIL);
    // A failed lookup empties both outputs, including what the successful one before had put
    // there.
    EXPECT_FALSE(host || side);
    EXPECT_EQ(Manager().FindSide(1, kServerKindDA, host, side), E_FAIL);
    EXPECT_EQ(client.host->ConnectionCount(kServerKindDA), 0) << "finding connects nothing";
    EXPECT_EQ(Disconnect(kServerKindAE, client), S_OK);
}

TEST_F(ManagerComponent, AnOwnConnectionKeepsTheHostUntilItIsDroppedOrTheManagerEnds) {
    EXPECT_EQ(Manager().DropOwnConnection(), S_FALSE);
    ASSERT_EQ(Manager().HoldOwnConnection(kServerKindDA), S_OK);
    // The manager holds one connection of its own at most, even when the second is of the other
    // kind.
    EXPECT_EQ(Manager().HoldOwnConnection(kServerKindAE), E_UNEXPECTED);
    ComPtr<ServerHost> host = Running();
    ASSERT_TRUE(host);
    EXPECT_EQ(Manager().DropOwnConnection(), S_OK);
    EXPECT_FALSE(Running());

    ASSERT_EQ(Manager().HoldOwnConnection(kServerKindAE), S_OK);
    // This reference keeps the object readable after the manager is gone. It is no connection and
    // does not keep the host running.
    host = Running();
    ASSERT_TRUE(host);
    manager_.reset();
    EXPECT_EQ(host->RunState(), kRunStateFailed) << "the ending manager let its connection go";
}

}  // namespace
}  // namespace host_test

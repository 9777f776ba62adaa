// The administrator: DA started and AE started connect and disconnect it as a client of the
// host, and it hands out the host's administration and the sides without connecting anything.
#include <gtest/gtest.h>

#include "host/server_manager.h"
#include "platform/automation/variant.h"
#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

// Adds an administrator made over the fixture's own manager, so that switches and test clients act
// on the same host.
class ManagerStarted : public HostFixture {
public:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(MakeComObject(administrator_, Manager()), S_OK);
    }
    // The administrator goes first because it works on the manager, which the base fixture takes
    // down. Letting go of a switched-on side also needs the manager still there.
    void TearDown() override {
        administrator_.Reset();
        HostFixture::TearDown();
    }

    ComPtr<ServerManager> administrator_;
};

// The switch holds at most one connection, and every value other than 0 means on. Setting 1 and
// then 7 therefore gives one connection and one start, and the value reads back as 1, not 7.
TEST_F(ManagerStarted, SwitchingDAStartedOnTwiceConnectsOnceAndOffLetsTheHostStop) {
    EXPECT_EQ(administrator_->SetDAStarted(1), S_OK);
    EXPECT_EQ(administrator_->SetDAStarted(7), S_OK);
    LONG value = 0;
    EXPECT_EQ(administrator_->GetDAStarted(&value), S_OK);
    EXPECT_EQ(value, 1) << "a value that leaves the switch on changes nothing";
    ComPtr<ServerHost> host = Running();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->ConnectionCount(kServerKindDA), 1);
    EXPECT_EQ(journal_.Count("da start"), 1u);
    EXPECT_EQ(host->RunState(), kRunStateRunning);

    EXPECT_EQ(administrator_->SetDAStarted(0), S_OK);
    EXPECT_EQ(administrator_->GetDAStarted(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(Running());
    // A stopped host reports kRunStateFailed, unlike one that never started, which reports
    // kRunStateNoConfiguration. The local reference only allows the question after the stop.
    EXPECT_EQ(host->RunState(), kRunStateFailed);
    // Off while off: nothing happens.
    EXPECT_EQ(administrator_->SetDAStarted(0), S_OK);
    EXPECT_EQ(journal_.Count("da stop"), 1u);
}

// Whether the host stops depends on the connections of both kinds together. The DA client finds it
// already running and leaves it running, which S_FALSE says both times; switching AE off removes
// the last connection and stops it.
TEST_F(ManagerStarted, ASideSwitchedOnOutlivesTheClientsOfTheOtherKind) {
    ASSERT_EQ(administrator_->SetAEStarted(1), S_OK);
    Client da = Connect(kServerKindDA);
    EXPECT_EQ(da.result, S_FALSE) << "the administrator started the host";
    EXPECT_EQ(Disconnect(kServerKindDA, da), S_FALSE);
    EXPECT_TRUE(Running());
    EXPECT_EQ(administrator_->SetAEStarted(0), S_OK);
    EXPECT_FALSE(Running());
}

// The side's own error code comes back from the switch unchanged. The value starts at 9 so that
// the 0 read afterwards must have been written by GetDAStarted.
TEST_F(ManagerStarted, AStartThatFailsLeavesTheSwitchOff) {
    daStartResult_ = E_ACCESSDENIED;
    EXPECT_EQ(administrator_->SetDAStarted(1), E_ACCESSDENIED);
    LONG value = 9;
    EXPECT_EQ(administrator_->GetDAStarted(&value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(Running());
}

// The getters only look for a running host. They never start one, and what they hand out is a
// reference that does not appear in the connection count.
TEST_F(ManagerStarted, TheComponentAndTheSidesNeedARunningHostAndConnectNothing) {
    ComPtr<IHostAdministration> administration;
    ComPtr<IUnknown> side;
    EXPECT_EQ(administrator_->GetComponent(administration.ReleaseAndGetAddressOf()), E_FAIL);
    EXPECT_EQ(administrator_->GetDASide(side.ReleaseAndGetAddressOf()), E_FAIL);
    EXPECT_EQ(administrator_->GetAESide(side.ReleaseAndGetAddressOf()), E_FAIL);
    EXPECT_FALSE(Running());

    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    EXPECT_EQ(administrator_->GetComponent(administration.ReleaseAndGetAddressOf()), S_OK);
    BSTR name = nullptr;
    ASSERT_TRUE(administration);
    EXPECT_EQ(administration->GetVendorName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Tervane");
    SysFreeString(name);
    EXPECT_EQ(administrator_->GetAESide(side.ReleaseAndGetAddressOf()), S_OK);
    // COM promises a stable pointer only for IUnknown obtained through QueryInterface. The side is
    // asked for that pointer before comparing, since its other interfaces may lie at other
    // addresses.
    ComPtr<IUnknown> aeIdentity;
    aeSide_->QueryInterface(IUnknown::kIid, aeIdentity.ReleaseAndGetVoidAddress());
    EXPECT_EQ(side.Get(), aeIdentity.Get());
    EXPECT_EQ(client.host->ConnectionCount(kServerKindAE), 0);
    administration.Reset();
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
}

// Goes the way of a script: name to number, then Invoke. The name is written in lower case because
// names are found without regard to case.
TEST_F(ManagerStarted, ScriptsSwitchTheSidesByName) {
    OLECHAR name[] = u"dastarted";
    LPOLESTR names[] = {name};
    DISPID dispid = 0;
    ASSERT_EQ(administrator_->GetIDsOfNames(IID_NULL, names, 1, 0, &dispid), S_OK);
    Variant on(1);
    // A property put has to pass its new value as an argument named DISPID_PROPERTYPUT; that is
    // why one argument and one name are counted below.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS put{&on, &named, 1, 1};
    EXPECT_EQ(administrator_->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(Running());

    Variant component;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(administrator_->Invoke(administration_dispid::kComponent, IID_NULL, 0, DISPATCH_PROPERTYGET, &none,
                                     &component, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(component.vt, VT_DISPATCH);
    // The variant owns a reference to the host's administration, which is given back here before
    // the side is switched off.
    component.Clear();

    Variant off(0);
    DISPPARAMS putOff{&off, &named, 1, 1};
    EXPECT_EQ(administrator_->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putOff, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_FALSE(Running());
}

// Nobody switches DA off here. The administrator's end must drop the connection itself, or the
// host would go on running with no one left to stop it.
TEST_F(ManagerStarted, TheAdministratorThatEndsWithASideOnLetsItsConnectionGo) {
    ASSERT_EQ(administrator_->SetDAStarted(1), S_OK);
    ComPtr<ServerHost> host = Running();
    administrator_.Reset();
    EXPECT_FALSE(Running());
    EXPECT_EQ(host->RunState(), kRunStateFailed);
}

}  // namespace
}  // namespace host_test

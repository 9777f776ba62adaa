// The whole server in-process, reached as an OPC AE client reaches it: create requests for the
// AE server class through activation start the server's entry routine; the AE server object
// connects to the host as a kind-2 client, which starts the event server. With TrackingWrites
// on, a DA client's write raises a tracking and a simple event that reach the AE subscriber;
// the AE counters are items as the DA ones are.
#include <gtest/gtest.h>

#include <future>

#include "diagnostics/counter_ids.h"
#include "host/component_manager.h"
#include "host/server_module.h"
#include "opc/opcda.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "tests/host/host_fakes.h"
#include "tests/host/served_server.h"
#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

class ServedAE : public host_test::ServedServer {
protected:
    void Configure() override { SetSettingDword(u"TrackingWrites", 3); }
};

// Adds `itemId` to a fresh group of `server`; the group's item management and the item's handle.
std::pair<ComPtr<IOPCItemMgt>, OPCHANDLE> AddItem(IOPCServer& server, std::u16string itemId) {
    ComPtr<IOPCItemMgt> items;
    OPCHANDLE group = 0;
    DWORD revised = 0;
    EXPECT_EQ(server.AddGroup(u"", TRUE, 1000, 5, nullptr, nullptr, 0, &group, &revised, IOPCItemMgt::kIid,
                              reinterpret_cast<IUnknown**>(items.ReleaseAndGetAddressOf())),
              S_OK);
    if (!items) return {};
    OPCITEMDEF definition{};
    definition.szItemID = itemId.data();
    definition.bActive = TRUE;
    definition.hClient = 1;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(items->AddItems(1, &definition, &results, &errors), S_OK);
    const OPCHANDLE handle = results != nullptr ? results[0].hServer : 0;
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return {items, handle};
}

TEST_F(ServedAE, AnAEClientStartsTheEventServerAndSeesWriteTracking) {
    ComPtr<IOPCEventServer> events = Create<IOPCEventServer>(identity::kAeServerClsid);
    ASSERT_TRUE(events);
    ComPtr<ServerHost> host = Host();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->ConnectionCount(kServerKindAE), 1);

    TestSubscription subscription;
    subscription.created = events->CreateEventSubscription(
        TRUE, 50, 100, 3, IOPCEventSubscriptionMgt::kIid,
        reinterpret_cast<IUnknown**>(subscription.management.ReleaseAndGetAddressOf()), &subscription.revisedBufferTime,
        &subscription.revisedMaxSize);
    ASSERT_EQ(subscription.created, S_OK);
    ASSERT_EQ(MakeComObject(subscription.sink), S_OK);
    subscription.cookie = AEEnvironment::Advise(*subscription.management, *subscription.sink);

    ComPtr<IOPCServer> data = Create<IOPCServer>(identity::kDaServerClsid);
    ASSERT_TRUE(data);
    auto [items, handle] = AddItem(*data, u"First.Answer");
    ASSERT_TRUE(items);
    ComPtr<IOPCSyncIO> sync;
    ASSERT_EQ(items.As(sync), S_OK);
    Variant value(static_cast<short>(7));
    HRESULT* errors = nullptr;
    sync->Write(1, &handle, &value, &errors);
    CoTaskMemFree(errors);

    // One tracking and one simple event for the write's tracked step (TrackingWrites 3).
    ASSERT_TRUE(subscription.sink->WaitFor([](const std::vector<Delivery>& all) {
        bool tracking = false, simple = false;
        for (const Delivery& d : all)
            for (const EventRecord& e : d.events) {
                tracking |= e.eventType == OPC_TRACKING_EVENT && e.category == kCategoryAdvancedControlEvents;
                simple |= e.eventType == OPC_SIMPLE_EVENT && e.category == kCategorySystemMessageEvents;
            }
        return tracking && simple;
    }));
    for (const EventRecord& e : subscription.sink->Events()) EXPECT_EQ(e.source, u"First.Answer");
    ASSERT_TRUE(subscription.WaitIdle());  // the time of delivery is taken once OnEvent returns

    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(events->GetStatus(&status), S_OK);
    EXPECT_NE(FromFileTime(status->ftLastUpdateTime), 0u);
    EXPECT_EQ(std::u16string(status->szVendorInfo), u"Tervane Quorvel35 DA and Quorvel35 AE");
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    // The AE counters are items under "__Counters" as the DA ones are.
    auto [counterItems, counterHandle] = AddItem(*data, u"__Counters.OPC_AE_calls.OPCEventServer_IOPCEventServer_GetStatus");
    ASSERT_TRUE(counterItems);
    ComPtr<IOPCSyncIO> counterSync;
    ASSERT_EQ(counterItems.As(counterSync), S_OK);
    OPCITEMSTATE* states = nullptr;
    errors = nullptr;
    ASSERT_EQ(counterSync->Read(OPC_DS_DEVICE, 1, &counterHandle, &states, &errors), S_OK);
    EXPECT_EQ(states[0].vDataValue.vt, VT_I4);
    EXPECT_EQ(states[0].vDataValue.lVal, 1);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    counterSync.Reset();
    counterItems.Reset();
    sync.Reset();
    items.Reset();
    data.Reset();
    EXPECT_EQ(host->ConnectionCount(kServerKindDA), 0);
    subscription = {};
    events.Reset();
    EXPECT_FALSE(Host()) << "the last client gone, the host is stopped and forgotten";
}

}  // namespace
}  // namespace ae_test

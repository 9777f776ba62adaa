// The event server object and its subscriptions as a client sees them: revision of buffer time
// and maximum size, the interfaces offered, the methods that answer E_NOTIMPL (and still
// count), GetStatus, and bad arguments.
#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/counter_ids.h"
#include "platform/com/objectcount.h"
#include "tests/opcae/ae_fixture.h"

namespace ae_test {
namespace {

// One request for buffer time and maximum size, with the values the server settles on. Both ways
// of asking, creation and SetState, are held to the same rows.
struct RevisionCase {
    const char* name;
    DWORD bufferTime;
    DWORD maxSize;
    HRESULT expected;
    DWORD revisedBufferTime;
    DWORD revisedMaxSize;
};

// Buffer time has a least value of 50 and maximum size a limit of 10000, and a size of 0 is also
// turned into 10000. The OPC_S_ codes are success codes: the call goes through with the revised
// values. Only one code can be returned, so when 49 becomes 50 and 10001 becomes 10000, the size
// is the one reported, though both outputs are revised.
const RevisionCase kRevisions[] = {
    {"ZeroAndZero", 0, 0, OPC_S_INVALIDMAXSIZE, 50, 10000},
    {"MaxSizeAboveLimit", 1000, 20000, OPC_S_INVALIDMAXSIZE, 1000, 10000},
    {"BothAccepted", 1000, 100, S_OK, 1000, 100},
    {"BufferTimeBelowLeast", 10, 100, OPC_S_INVALIDBUFFERTIME, 50, 100},
    {"BothAtTheirLimits", 50, 10000, S_OK, 50, 10000},
    {"BothRevisedMaxSizeWins", 49, 10001, OPC_S_INVALIDMAXSIZE, 50, 10000},
};

class Revision : public ::testing::TestWithParam<RevisionCase> {
protected:
    AEEnvironment environment_;
};

TEST_P(Revision, CreateEventSubscriptionRevisesAsTheServerAllows) {
    const RevisionCase& c = GetParam();
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    ComPtr<IUnknown> subscription;
    DWORD bufferTime = 0, maxSize = 0;
    // The outputs start at zero, which no row expects, so the checks below fail if the call leaves
    // them unwritten. EXPECT is used so that a wrong code still lets the revised values be
    // compared.
    EXPECT_EQ(client->CreateEventSubscription(TRUE, c.bufferTime, c.maxSize, 1, IUnknown::kIid,
                                              subscription.ReleaseAndGetAddressOf(), &bufferTime, &maxSize),
              c.expected);
    EXPECT_EQ(bufferTime, c.revisedBufferTime);
    EXPECT_EQ(maxSize, c.revisedMaxSize);
}

TEST_P(Revision, SetStateRevisesTheSameWay) {
    const RevisionCase& c = GetParam();
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // The subscription starts at 500 and 500, values that no row expects, so a SetState that
    // changed nothing could not pass.
    TestSubscription subscription = environment_.Subscribe(*client, 500, 500);
    // SetState takes the requested values through pointers, so they need variables of their own,
    // apart from the two that receive the answers.
    DWORD bufferTime = c.bufferTime, maxSize = c.maxSize, revisedBufferTime = 0, revisedMaxSize = 0;
    EXPECT_EQ(subscription.management->SetState(nullptr, &bufferTime, &maxSize, 9, &revisedBufferTime, &revisedMaxSize),
              c.expected);
    EXPECT_EQ(revisedBufferTime, c.revisedBufferTime);
    EXPECT_EQ(revisedMaxSize, c.revisedMaxSize);
}

// Both tests of the fixture run for each row, so the six rows give twelve tests.
INSTANTIATE_TEST_SUITE_P(Subscription, Revision, ::testing::ValuesIn(kRevisions),
                         [](const auto& info) { return std::string(info.param.name); });

class Subscriptions : public ::testing::Test {
protected:
    AEEnvironment environment_;
};

TEST_F(Subscriptions, SetStateLeavesWhatItIsNotGivenAndReplacesTheClientHandle) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client, 300, 20);
    DWORD revisedBufferTime = 0, revisedMaxSize = 0;
    // A null pointer means that the setting is kept, yet the revised outputs still report the
    // current values, 300 and 20. The client handle is passed by value and has no such way to be
    // left out, so 42 replaces the old one.
    EXPECT_EQ(subscription.management->SetState(nullptr, nullptr, nullptr, 42, &revisedBufferTime, &revisedMaxSize),
              S_OK);
    EXPECT_EQ(revisedBufferTime, 300u);
    EXPECT_EQ(revisedMaxSize, 20u);
    // The event is raised after SetState, so its delivery has to carry the new handle.
    environment_.Server().GenerateSimpleEvent(u"A", GetSystemFileTime(), u"m", 100, kCategorySystemMessageEvents);
    ASSERT_TRUE(subscription.WaitIdle());
    // This also guards the next line, because front() on an empty list is undefined.
    ASSERT_TRUE(subscription.sink->WaitForEvents(1));
    EXPECT_EQ(subscription.sink->Deliveries().front().clientSubscription, 42u);
}

TEST_F(Subscriptions, NullOutputsAreRefused) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    ComPtr<IUnknown> subscription;
    DWORD value = 0;
    // Each call here leaves out one output and keeps the others valid, so the refusal can only be
    // due to that one. Sharing one variable between the two revised outputs does no harm, as its
    // value is not looked at.
    EXPECT_EQ(client->CreateEventSubscription(TRUE, 0, 0, 1, IUnknown::kIid, nullptr, &value, &value), E_INVALIDARG);
    EXPECT_EQ(client->CreateEventSubscription(TRUE, 0, 0, 1, IUnknown::kIid, subscription.ReleaseAndGetAddressOf(),
                                              nullptr, &value),
              E_INVALIDARG);
    EXPECT_EQ(client->CreateEventSubscription(TRUE, 0, 0, 1, IUnknown::kIid, subscription.ReleaseAndGetAddressOf(),
                                              &value, nullptr),
              E_INVALIDARG);
    // SetState can only be tried on a subscription that exists, so a valid one is made first.
    TestSubscription made = environment_.Subscribe(*client);
    EXPECT_EQ(made.management->SetState(nullptr, nullptr, nullptr, 1, nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(made.management->SetState(nullptr, nullptr, nullptr, 1, &value, nullptr), E_INVALIDARG);
    EXPECT_EQ(client->GetStatus(nullptr), E_INVALIDARG);
}

TEST_F(Subscriptions, AnInterfaceTheSubscriptionLacksLeavesNothingBehind) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // The counter is found by class name and is not tied to this environment, so the test compares
    // with an earlier reading and not with zero.
    ObjectCounter& subscriptions = ObjectCounter::ForClass("COPCEventSubscription");
    const LONG before = subscriptions.Live();
    ComPtr<IUnknown> subscription;
    DWORD bufferTime = 0, maxSize = 0;
    // The buffer time and size are valid, which leaves the requested interface as the only reason
    // to fail.
    EXPECT_EQ(client->CreateEventSubscription(TRUE, 100, 100, 1, IOPCEventSubscriptionMgt2::kIid,
                                              subscription.ReleaseAndGetAddressOf(), &bufferTime, &maxSize),
              E_NOINTERFACE);
    EXPECT_FALSE(subscription);
    // Any subscription object made on the way to the failure must be gone again when the call
    // returns. The client received no pointer, so it could never release one.
    EXPECT_EQ(subscriptions.Live(), before);
}

TEST_F(Subscriptions, ObjectsAnswerOnlyTheirInterfaces) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    ComPtr<IUnknown> found;
    // A successful query adds a reference, which the smart pointer takes over and releases when it
    // is reused for the next query.
    EXPECT_EQ(client->QueryInterface(IConnectionPointContainer::kIid, found.ReleaseAndGetVoidAddress()), S_OK);
    // The subscription's own interface is in the list as well: server and subscription are
    // separate objects, and one cannot be reached from the other through QueryInterface.
    for (const IID& iid : {IOPCCommon::kIid, IOPCEventServer2::kIid, IOPCEventSubscriptionMgt::kIid})
        EXPECT_EQ(client->QueryInterface(iid, found.ReleaseAndGetVoidAddress()), E_NOINTERFACE);
    EXPECT_EQ(subscription.management->QueryInterface(IOPCEventSubscriptionMgt2::kIid, found.ReleaseAndGetVoidAddress()),
              E_NOINTERFACE);
    // The subscription has a connection point container of its own, because event sinks are
    // attached to it and not to the server.
    EXPECT_EQ(subscription.management->QueryInterface(IConnectionPointContainer::kIid, found.ReleaseAndGetVoidAddress()),
              S_OK);
}

TEST_F(Subscriptions, ObjectCountersFollowTheObjects) {
    ObjectCounter& subscriptions = ObjectCounter::ForClass("COPCEventSubscription");
    ObjectCounter& servers = ObjectCounter::ForClass("COPCEventServer");
    // This is read before any client is made, so a server object is expected to be live already.
    EXPECT_GE(servers.Live(), 1);
    const LONG before = subscriptions.Live();
    const ULONG totalBefore = subscriptions.Total();
    {
        // Locals are destroyed in reverse order, so both subscriptions go before the client, and
        // all are gone when the block ends and the counters are read again.
        ComPtr<IOPCEventServer> client = environment_.MakeClient();
        TestSubscription first = environment_.Subscribe(*client);
        TestSubscription second = environment_.Subscribe(*client);
        EXPECT_EQ(subscriptions.Live(), before + 2);
    }
    EXPECT_EQ(subscriptions.Live(), before);
    // The total counts creations and does not fall on release, so it stays two higher while the
    // live count returns to where it began.
    EXPECT_EQ(subscriptions.Total(), totalBefore + 2);
}

// Methods the server does not offer: E_NOTIMPL, counted all the same.
struct NotImplementedCase {
    const char* name;
    // This must be the counter of the same method that the row calls, since the test expects that
    // counter to rise by one.
    DWORD counter;
    // It receives both interfaces, so one table can cover server and subscription methods; each
    // row uses the one it needs and leaves the other unnamed.
    std::function<HRESULT(IOPCEventServer&, IOPCEventSubscriptionMgt&)> call;
};

// Many rows pass null outputs, which works only as long as these methods answer without touching
// their arguments. A method that gains a real implementation has to leave this table, because its
// row would then fail on E_NOTIMPL.
const NotImplementedCase kNotImplemented[] = {
    {"QueryAvailableFilters", kCounter_OPCEventServer_IOPCEventServer_QueryAvailableFilters,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) {
         DWORD mask = 0;
         return s.QueryAvailableFilters(&mask);
     }},
    {"QueryEventCategories", kCounter_OPCEventServer_IOPCEventServer_QueryEventCategories,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) {
         DWORD count = 0;
         DWORD* ids = nullptr;
         LPWSTR* names = nullptr;
         return s.QueryEventCategories(OPC_ALL_EVENTS, &count, &ids, &names);
     }},
    {"QueryConditionNames", kCounter_OPCEventServer_IOPCEventServer_QueryConditionNames,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.QueryConditionNames(kCategoryLimit, nullptr, nullptr); }},
    {"QuerySubConditionNames", kCounter_OPCEventServer_IOPCEventServer_QuerySubConditionNames,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.QuerySubConditionNames(nullptr, nullptr, nullptr); }},
    {"QuerySourceConditions", kCounter_OPCEventServer_IOPCEventServer_QuerySourceConditions,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.QuerySourceConditions(nullptr, nullptr, nullptr); }},
    {"QueryEventAttributes", kCounter_OPCEventServer_IOPCEventServer_QueryEventAttributes,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) {
         return s.QueryEventAttributes(kCategoryLimit, nullptr, nullptr, nullptr, nullptr);
     }},
    {"TranslateToItemIDs", kCounter_OPCEventServer_IOPCEventServer_TranslateToItemIDs,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) {
         return s.TranslateToItemIDs(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnableConditionByArea", kCounter_OPCEventServer_IOPCEventServer_EnableConditionByArea,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.EnableConditionByArea(0, nullptr); }},
    {"EnableConditionBySource", kCounter_OPCEventServer_IOPCEventServer_EnableConditionBySource,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.EnableConditionBySource(0, nullptr); }},
    {"DisableConditionByArea", kCounter_OPCEventServer_IOPCEventServer_DisableConditionByArea,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.DisableConditionByArea(0, nullptr); }},
    {"DisableConditionBySource", kCounter_OPCEventServer_IOPCEventServer_DisableConditionBySource,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) { return s.DisableConditionBySource(0, nullptr); }},
    {"CreateAreaBrowser", kCounter_OPCEventServer_IOPCEventServer_CreateAreaBrowser,
     [](IOPCEventServer& s, IOPCEventSubscriptionMgt&) {
         ComPtr<IUnknown> browser;
         return s.CreateAreaBrowser(IOPCEventAreaBrowser::kIid, browser.ReleaseAndGetAddressOf());
     }},
    {"GetFilter", kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetFilter,
     [](IOPCEventServer&, IOPCEventSubscriptionMgt& m) {
         return m.GetFilter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
    {"GetReturnedAttributes", kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetReturnedAttributes,
     [](IOPCEventServer&, IOPCEventSubscriptionMgt& m) { return m.GetReturnedAttributes(kCategoryLimit, nullptr, nullptr); }},
    {"CancelRefresh", kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_CancelRefresh,
     [](IOPCEventServer&, IOPCEventSubscriptionMgt& m) { return m.CancelRefresh(1); }},
    {"GetState", kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetState,
     [](IOPCEventServer&, IOPCEventSubscriptionMgt& m) { return m.GetState(nullptr, nullptr, nullptr, nullptr); }},
};

class NotImplemented : public ::testing::TestWithParam<NotImplementedCase> {
protected:
    AEEnvironment environment_;
};

TEST_P(NotImplemented, AnswersNotImplementedAndCounts) {
    const NotImplementedCase& c = GetParam();
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    TestSubscription subscription = environment_.Subscribe(*client);
    // The reading is taken after the subscription is set up, so calls made during the setup do not
    // enter into the difference.
    const LONG before = environment_.Counter(c.counter);
    EXPECT_EQ(c.call(*client, *subscription.management), E_NOTIMPL);
    EXPECT_EQ(environment_.Counter(c.counter), before + 1);
}

INSTANTIATE_TEST_SUITE_P(AE, NotImplemented, ::testing::ValuesIn(kNotImplemented),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Subscriptions, ImplementedMethodsCountToo) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    // Creation is compared with an earlier reading. The other counters below are compared with 1
    // outright, so neither the fixture nor Subscribe may call those methods beforehand.
    const LONG created = environment_.Counter(kCounter_OPCEventServer_IOPCEventServer_CreateEventSubscription);
    TestSubscription subscription = environment_.Subscribe(*client);
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventServer_IOPCEventServer_CreateEventSubscription), created + 1);
    // Event type 0 and severity 0 make this an invalid call, which shows that a refused call is
    // counted too.
    subscription.management->SetFilter(0, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_SetFilter), 1);
    subscription.management->SelectReturnedAttributes(0, 0, nullptr);
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_SelectReturnedAttributes), 1);
    OPCEVENTSERVERSTATUS* status = nullptr;
    client->GetStatus(&status);
    // The result of GetStatus is not checked here, as only the count matters. The pointer starts
    // as null, so nothing is freed if the call supplied no status.
    if (status != nullptr) {
        // The caller owns two separate allocations. The string has to go first, because its
        // address is stored in the structure freed next.
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
    EXPECT_EQ(environment_.Counter(kCounter_OPCEventServer_IOPCEventServer_GetStatus), 1);
}

TEST_F(Subscriptions, GetStatusReportsTheHostAndTheLastDeliveryToThisClient) {
    ComPtr<IOPCEventServer> client = environment_.MakeClient();
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(client->GetStatus(&status), S_OK);
    EXPECT_EQ(FromFileTime(status->ftStartTime), environment_.Host().startTime);
    // Nothing has been delivered to this client yet, which is reported as a time of zero.
    EXPECT_EQ(FromFileTime(status->ftLastUpdateTime), 0u);
    EXPECT_EQ(status->dwServerState, OPCAE_STATUS_RUNNING);
    EXPECT_EQ(status->wMajorVersion, identity::kVersionMajor);
    EXPECT_EQ(std::u16string(status->szVendorInfo), identity::VendorInformation());
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    TestSubscription subscription = environment_.Subscribe(*client);
    // The clock is read before the event is raised, so the delivery cannot carry an earlier time.
    // The check below allows equality, since both readings may fall in the same clock tick.
    const ULONGLONG before = GetSystemFileTime();
    environment_.Server().GenerateSimpleEvent(u"A", before, u"m", 100, kCategorySystemMessageEvents);
    // The delivery has to be finished before the status is read, or the last update time could
    // still be zero.
    ASSERT_TRUE(subscription.WaitIdle());
    // The earlier structure was freed above, so the second call supplies a new one in the same
    // variable, and it has to be freed again.
    ASSERT_EQ(client->GetStatus(&status), S_OK);
    EXPECT_GE(FromFileTime(status->ftLastUpdateTime), before);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

}  // namespace
}  // namespace ae_test

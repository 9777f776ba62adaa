// The ends of a server object and of the DA side while clients are still at work: a client that
// lets go of its server inside a data-change callback while the side ends, a clone asked for
// while the server object is being destroyed. Also what a client hands over or reads while work
// waits: a by-reference value of an asynchronous write, the cache read of an inactive item.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "opcda/handle_registry.h"
#include "platform/com/connectionpoint.h"
#include "platform/win32/sync.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

constexpr DWORD kGenerousMs = 10000;

// Holds the update cycle in its first data change until let go, and can drop the client's
// server object from inside it.
class HoldingSink final : public ComObject<HoldingSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        if (first_.exchange(false)) {
            inside.Set();
            WaitForSingleObject(letGo, kGenerousMs);
            server.Reset();
        }
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    ComPtr<IOPCServer> server;  // the client's reference, when the sink is to drop it
    Event inside{true, false};
    Event letGo{true, false};

private:
    std::atomic<bool> first_{true};
};

ComPtr<HoldingSink> AdviseHoldingSink(TestGroup& group) { return AdviseNewSink<HoldingSink>(group); }

TEST(ServerEnd, TheSideEndsWhileAClientDropsItsServerInsideACallback) {
    DAEnvironment environment;
    ComPtr<IOPCServer> server = environment.MakeServer();
    TestGroup group = AddGroup(*server, u"Ending", 10);
    ComPtr<HoldingSink> sink = AdviseHoldingSink(group);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 1);
    ASSERT_EQ(WriteOne(*group.sync, added.Handle(0), Variant(3)), S_OK);
    sink->server = std::move(server);  // the client's only reference now lives in its sink
    ASSERT_EQ(WaitForSingleObject(sink->inside, kGenerousMs), WAIT_OBJECT_0);

    Event ended(true, false);
    std::thread ender([&] {
        environment.Component().End();
        ended.Set();
    });
    // The side has taken the group (its handle is gone) and now waits for the callback; the
    // client lets go of its server there, which must not wait for the side.
    ASSERT_TRUE(WaitUntil([&] { return !HandleRegistry::LiveGroups().Contains(group.serverHandle); }));
    sink->letGo.Set();
    const bool endedInTime = WaitForSingleObject(ended, kGenerousMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(endedInTime) << "the side's end and the client's release wait for each other";
    if (!endedInTime) std::_Exit(1);  // nothing can be cleaned up after a deadlock
    ender.join();
    EXPECT_FALSE(sink->server);
    EXPECT_EQ(environment.Component().ServerCount(), 0u);
}

TEST(ServerEnd, NoCloneOutlivesAServerObjectThatIsBeingDestroyed) {
    DAEnvironment environment;
    ComPtr<IOPCServer> server = environment.MakeServer();
    // The busy group gets the lowest handle, so the destructor waits in its teardown while the
    // idle groups still know their server.
    TestGroup busy = AddGroup(*server, u"Busy", 10);
    std::vector<TestGroup> idle;
    for (const char16_t* name : {u"Idle1", u"Idle2", u"Idle3"}) idle.push_back(AddGroup(*server, name, 1000, FALSE));
    ComPtr<HoldingSink> sink = AdviseHoldingSink(busy);
    AddedItems added = AddItems(*busy.items, {kCounter}, VT_EMPTY, TRUE, 1);
    ASSERT_EQ(WriteOne(*busy.sync, added.Handle(0), Variant(4)), S_OK);
    ASSERT_EQ(WaitForSingleObject(sink->inside, kGenerousMs), WAIT_OBJECT_0);

    std::thread ender([&] { server.Reset(); });
    ASSERT_TRUE(WaitUntil([&] { return !HandleRegistry::LiveGroups().Contains(busy.serverHandle); }));
    for (TestGroup& group : idle) {
        IUnknown* clone = nullptr;
        EXPECT_EQ(group.state->CloneGroup(u"", IOPCGroupStateMgt::kIid, &clone), E_FAIL);
        EXPECT_EQ(clone, nullptr);
        if (clone != nullptr) clone->Release();
    }
    sink->letGo.Set();
    ender.join();
    EXPECT_EQ(environment.Component().ServerCount(), 0u);
}

class ClientValues : public ::testing::Test {
protected:
    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
};

TEST_F(ClientValues, AnAsyncWriteTakesAByReferenceValueWhenItIsCalled) {
    TestGroup group = AddGroup(*server_, u"ByReference", 100000);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, TRUE, 5);
    OPCHANDLE handle = added.Handle(0);
    // Both DA workers are held, so the write runs only after the client has reused its memory.
    Event release(true, false);
    std::atomic<int> held{0};
    struct Hold {
        Event* release;
        std::atomic<int>* held;
        static void Run(void* argument) {
            auto* self = static_cast<Hold*>(argument);
            self->held->fetch_add(1);
            WaitForSingleObject(*self->release, kGenerousMs);
        }
    } hold{&release, &held};
    ASSERT_TRUE(environment_.Host().daPool->ScheduleTask(&Hold::Run, &hold, 0, 0, nullptr));
    ASSERT_TRUE(environment_.Host().daPool->ScheduleTask(&Hold::Run, &hold, 0, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return held.load() == 2; }));

    LONG cell = 111;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BYREF | VT_I4;
    value.plVal = &cell;
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.async->Write(1, &handle, &value, 41, &cancelId, &errors), S_OK);
    CoTaskMemFree(errors);
    cell = 222;  // the call has returned: the memory is the client's again
    release.Set();
    ASSERT_TRUE(WaitUntil([&] {
        OPCITEMSTATE* states = nullptr;
        HRESULT* readErrors = nullptr;
        if (FAILED(group.sync->Read(OPC_DS_CACHE, 1, &handle, &states, &readErrors))) return false;
        const bool written = AsDouble(Variant(states[0].vDataValue)) == 111.0;
        VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(readErrors);
        return written;
    }));
}

// (group active, item active, quality of a cache read)
struct CacheReadCase {
    BOOL groupActive;
    BOOL itemActive;
    WORD quality;
};

class InactiveCacheRead : public ClientValues, public ::testing::WithParamInterface<CacheReadCase> {};

TEST_P(InactiveCacheRead, IsOutOfServiceUnlessGroupAndItemAreActive) {
    TestGroup group = AddGroup(*server_, u"Activity", 1000, GetParam().groupActive);
    AddedItems added = AddItems(*group.items, {kCounter}, VT_EMPTY, GetParam().itemActive, 3);
    OPCHANDLE handle = added.Handle(0);
    ASSERT_EQ(WriteOne(*group.sync, handle, Variant(7)), S_OK);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.sync->Read(OPC_DS_CACHE, 1, &handle, &states, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(states[0].wQuality, GetParam().quality);
    EXPECT_EQ(AsDouble(Variant(states[0].vDataValue)), 7.0) << "the value stays what the cache holds";
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
}

INSTANTIATE_TEST_SUITE_P(Activity, InactiveCacheRead,
                         ::testing::Values(CacheReadCase{TRUE, TRUE, OPC_QUALITY_GOOD},
                                           CacheReadCase{TRUE, FALSE, OPC_QUALITY_OUT_OF_SERVICE},
                                           CacheReadCase{FALSE, TRUE, OPC_QUALITY_OUT_OF_SERVICE},
                                           CacheReadCase{FALSE, FALSE, OPC_QUALITY_OUT_OF_SERVICE}));

}  // namespace

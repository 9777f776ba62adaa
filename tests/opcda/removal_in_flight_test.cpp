// RemoveGroup while an asynchronous request of the group is under way: the request's own
// reference does not make the removal answer OPC_S_INUSE, and no completion of the group reaches
// a client once RemoveGroup has returned, whether the request is still at the device or already
// calling the sinks (and the client removes the group from inside that call).
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "opcda/opc_server.h"
#include "platform/com/objectcount.h"
#include "tagcache/device_tag.h"
#include "tests/opcda/da_fixture.h"

using namespace da_test;

namespace {

// While closed, every device read and write of the gated tags stops here until it opens.
class Gate {
public:
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        entered_ = false;
    }
    void Open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }
    bool WaitUntilEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] { return entered_; });
    }
    void Pass() {
        std::unique_lock lock(mutex_);
        if (!closed_) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool entered_ = false;
};

class GatedTag final : public CDeviceTag {
public:
    explicit GatedTag(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    HRESULT ReadFromDevice(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                           VARIANT* value) override {
        gate_->Pass();
        return CDeviceTag::ReadFromDevice(operation, property, timestamp, quality, value);
    }
    HRESULT WriteToDevice(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                          const VARIANT* value) override {
        gate_->Pass();
        return CDeviceTag::WriteToDevice(operation, property, timestamp, quality, value);
    }

private:
    const std::shared_ptr<Gate> gate_;
};

class GatedTagFactory final : public CTagFactory {
public:
    explicit GatedTagFactory(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

protected:
    HRESULT MakeTag(const TagCreationRequest&, ComPtr<COPCTag>& tag) override {
        ComPtr<GatedTag> made;
        const HRESULT hr = MakeComObject(made, gate_);
        tag = std::move(made);
        return hr;
    }

private:
    const std::shared_ptr<Gate> gate_;
};

ComPtr<CTagFactory> MakeGatedFactory(std::shared_ptr<Gate> gate) {
    ComPtr<GatedTagFactory> factory;
    EXPECT_EQ(MakeComObject(factory, std::move(gate)), S_OK);
    return ComPtr<CTagFactory>(factory.Get());
}

// Counts every callback that arrives once the test has said that RemoveGroup returned.
class LateCallSink final : public ComObject<LateCallSink, IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        return Record();
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return Record();
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return Record(); }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return Record(); }

    void RemovalReturned() { removalReturned_.store(true); }
    int LateCalls() const { return lateCalls_.load(); }

private:
    HRESULT Record() {
        if (removalReturned_.load()) lateCalls_.fetch_add(1);
        return S_OK;
    }
    std::atomic<bool> removalReturned_{false};
    std::atomic<int> lateCalls_{0};
};

enum class RequestKind { Read, Write, Refresh };

struct RequestCase {
    const char* name;
    RequestKind kind;
};

std::string CaseName(const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; }

constexpr DWORD kTransaction = 9;

// Issues one asynchronous request of `kind` for `item` (a refresh covers every active item).
void Issue(TestGroup& group, RequestKind kind, OPCHANDLE item) {
    DWORD cancelId = 0;
    HRESULT* errors = nullptr;
    HRESULT hr = E_FAIL;
    switch (kind) {
    case RequestKind::Read: hr = group.async->Read(1, &item, kTransaction, &cancelId, &errors); break;
    case RequestKind::Write: {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_I4;
        value.lVal = 99;
        hr = group.async->Write(1, &item, &value, kTransaction, &cancelId, &errors);
        break;
    }
    case RequestKind::Refresh: hr = group.async->Refresh2(OPC_DS_DEVICE, kTransaction, &cancelId); break;
    }
    EXPECT_EQ(hr, S_OK);
    CoTaskMemFree(errors);
}

// No asynchronous request is alive any more beyond `before`: whatever a request still had to
// send has been sent.
bool WaitForRequestsToEnd(LONG before) {
    return WaitUntil([&] { return ObjectCounter::ForClass("COPCAsyncRequest").Live() <= before; });
}

// ---- a request still at the device

class RemovalWhileAtTheDevice : public ::testing::TestWithParam<RequestCase> {
protected:
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    DAEnvironment environment_{{}, MakeGatedFactory(gate_)};
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
};

TEST_P(RemovalWhileAtTheDevice, TheRemovalWaitsForTheRequestAndCountsOnlyTheClientsReferences) {
    const LONG requestsBefore = ObjectCounter::ForClass("COPCAsyncRequest").Live();
    // The channel scans first one period after it starts: at this rate the gate stops only the
    // request.
    TestGroup group = AddGroup(*server_, u"InFlight", 100000000);
    ComPtr<LateCallSink> sink = AdviseNewSink<LateCallSink>(group);
    AddedItems added = AddItems(*group.items, {kCounter});
    ASSERT_EQ(added.result, S_OK);

    gate_->Close();
    Issue(group, GetParam().kind, added.Handle(0));
    ASSERT_TRUE(gate_->WaitUntilEntered());
    const OPCHANDLE handle = group.serverHandle;
    group = TestGroup{};  // the client keeps no reference to the group

    std::future<HRESULT> removal = std::async(std::launch::async, [&] {
        const HRESULT hr = server_->RemoveGroup(handle, FALSE);
        sink->RemovalReturned();
        return hr;
    });
    // However the test ends, the request gets past the gate before the removal is joined.
    struct OpenOnExit {
        Gate& gate;
        ~OpenOnExit() { gate.Open(); }
    } openOnExit{*gate_};
    // The removal is under way once the group has left the server's table; it does not return
    // while the request is held at the device (a removal that did would leave the request's
    // completion and reference behind it). A bound in that one direction only: correct code
    // never returns here, however slow the machine.
    ASSERT_TRUE(WaitUntil([&] { return static_cast<COPCServer*>(server_.Get())->GroupCount() == 0; }));
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);
    gate_->Open();

    EXPECT_EQ(removal.get(), S_OK);
    ASSERT_TRUE(WaitForRequestsToEnd(requestsBefore));
    EXPECT_EQ(sink->LateCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, RemovalWhileAtTheDevice,
                         ::testing::Values(RequestCase{"Read", RequestKind::Read},
                                           RequestCase{"Write", RequestKind::Write},
                                           RequestCase{"Refresh", RequestKind::Refresh}),
                         CaseName);

// ---- a client that removes the group from inside the completion

// Two of these are advised on one group. The first to receive the request's completion removes
// the group from inside the call; any callback after that removal returned is counted as late.
struct RemovalState {
    IOPCServer* server = nullptr;
    OPCHANDLE group = 0;
    std::atomic<bool> removing{false};
    std::atomic<bool> returned{false};
    std::atomic<HRESULT> result{E_UNEXPECTED};
    std::atomic<int> lateCalls{0};
};

class RemovingSink final : public ComObject<RemovingSink, IOPCDataCallback> {
public:
    explicit RemovingSink(RemovalState& state) : state_(state) {}
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
        return Record(transactionId);
    }
    HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) override {
        return Record(transactionId);
    }
    HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
        return Record(transactionId);
    }
    HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE) override { return Record(transactionId); }

private:
    HRESULT Record(DWORD transactionId) {
        if (state_.returned.load()) {
            state_.lateCalls.fetch_add(1);
        } else if (transactionId == kTransaction && !state_.removing.exchange(true)) {
            state_.result.store(state_.server->RemoveGroup(state_.group, TRUE));
            state_.returned.store(true);
        }
        return S_OK;
    }
    RemovalState& state_;
};

class RemovalFromInsideTheCompletion : public ::testing::TestWithParam<RequestCase> {
protected:
    // Before the server: the sinks may still be called while the server ends.
    RemovalState state_;
    DAEnvironment environment_;
    ComPtr<IOPCServer> server_ = environment_.MakeServer();
};

TEST_P(RemovalFromInsideTheCompletion, NoFurtherSinkIsCalledOnceRemoveGroupReturned) {
    const LONG requestsBefore = ObjectCounter::ForClass("COPCAsyncRequest").Live();
    TestGroup group = AddGroup(*server_, u"Completing", 100000000);
    RemovalState& state = state_;
    state.server = server_.Get();
    state.group = group.serverHandle;
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIid, point.ReleaseAndGetAddressOf()), S_OK);
    for (int i = 0; i < 2; ++i) {
        ComPtr<RemovingSink> sink;
        ASSERT_EQ(MakeComObject(sink, state), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
    }
    AddedItems added = AddItems(*group.items, {kCounter});
    ASSERT_EQ(added.result, S_OK);

    Issue(group, GetParam().kind, added.Handle(0));
    ASSERT_TRUE(WaitUntil([&] { return state.returned.load(); }));
    EXPECT_EQ(state.result.load(), S_OK);
    ASSERT_TRUE(WaitForRequestsToEnd(requestsBefore));
    EXPECT_EQ(state.lateCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, RemovalFromInsideTheCompletion,
                         ::testing::Values(RequestCase{"Read", RequestKind::Read},
                                           RequestCase{"Write", RequestKind::Write},
                                           RequestCase{"Refresh", RequestKind::Refresh}),
                         CaseName);

}  // namespace

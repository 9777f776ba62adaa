// The order of the host's start and stop, a start that fails, and a stop that comes from
// inside one of the host's own tasks.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/sync.h"
#include "tests/host/host_fixture.h"

namespace host_test {
namespace {

// A scanner that notes its shutdown, and what it still had at that moment.
class RecordingScanner final : public COPCScanner {
public:
    explicit RecordingScanner(Journal& journal) : journal_(journal) {}
    HRESULT Shutdown() override {
        journal_.Add(GetAddressSpaceServer() ? "scanner shutdown with root" : "scanner shutdown without root");
        if (ComponentTaskPool* pool = GetGeneralTaskPool()) MarkPoolEnd(*pool, "general pool", journal_);
        if (ComponentTaskPool* pool = GetDATaskPool()) MarkPoolEnd(*pool, "DA pool", journal_);
        return COPCScanner::Shutdown();
    }

private:
    Journal& journal_;
};

using HostStartStop = HostFixture;

std::ptrdiff_t IndexOf(const std::vector<std::string>& entries, const std::string& entry) {
    const auto found = std::find(entries.begin(), entries.end(), entry);
    return found == entries.end() ? -1 : found - entries.begin();
}

TEST_F(HostStartStop, StopShutsTheScannerDownThenDetachesTheRootThenDestroysThePools) {
    Client client;
    {
        // The scanner of this host notes its shutdown.
        manager_ = std::make_unique<ComponentManager>([this](ComPtr<ServerHost>& host) {
            ServerHostParts parts = Parts();
            parts.createScanner = [this](ComPtr<COPCScanner>& scanner) {
                ComPtr<RecordingScanner> made;
                const HRESULT hr = MakeComObject(made, journal_);
                scanner = ComPtr<COPCScanner>(made.Get());
                return hr;
            };
            return MakeServerHost(host, std::move(parts));
        });
        client = Connect(kServerKindDA);
        ASSERT_EQ(client.result, S_OK);
    }
    const std::vector<std::string> started = journal_.Entries();
    // Start: the root is made before the sides receive it, and the side starts after that.
    EXPECT_LT(IndexOf(started, "root made"), IndexOf(started, "da root"));
    EXPECT_LT(IndexOf(started, "da root"), IndexOf(started, "da start"));
    ComPtr<COPCAddressSpaceServer> root;
    ASSERT_EQ(client.host->GetRoot(root), S_OK);
    EXPECT_EQ(daSide_->Root().Get(), root.Get());

    journal_.Clear();
    EXPECT_EQ(Disconnect(kServerKindDA, client), S_OK);
    const std::vector<std::string> expected = {"da stop", "scanner shutdown with root", "da no root", "ae no root",
                                               "DA pool gone", "general pool gone"};
    EXPECT_EQ(journal_.Entries(), expected);
    EXPECT_FALSE(daSide_->Root());
}

struct FailingPoolCase {
    TaskPoolKind failing;
    std::vector<std::string> destroyed;  // the pools that had been made
};

class HostPoolFailure : public HostFixture, public ::testing::WithParamInterface<FailingPoolCase> {};

TEST_P(HostPoolFailure, DestroysThePoolsMadeAndLeavesTheHostFailed) {
    const FailingPoolCase& c = GetParam();
    failingPool_ = c.failing;
    manager_ = std::make_unique<ComponentManager>([this](ComPtr<ServerHost>& host) {
        ServerHostParts parts = Parts();
        parts.createPool = [this](TaskPoolKind kind, LONG threads, std::unique_ptr<ComponentTaskPool>& pool) {
            if (kind == failingPool_) return failure_;
            const HRESULT hr = ComponentTaskPool::Create(threads, pool);
            if (SUCCEEDED(hr)) MarkPoolEnd(*pool, "pool " + std::to_string(static_cast<int>(kind)), journal_);
            return hr;
        };
        return MakeServerHost(host, std::move(parts));
    });
    Client client = Connect(kServerKindDA);
    EXPECT_EQ(client.result, TASKPOOL_E_CANNOTSTART);
    EXPECT_FALSE(client.host);
    EXPECT_EQ(journal_.Entries(), c.destroyed);
    EXPECT_EQ(rootsMade_, 0) << "nothing after the pools";
    EXPECT_EQ(journal_.Count("da start"), 0u);
    EXPECT_FALSE(Running()) << "the next connection tries again with a new host";

    failingPool_ = static_cast<TaskPoolKind>(99);
    journal_.Clear();
    Client retry = Connect(kServerKindDA);
    EXPECT_EQ(retry.result, S_OK);
    EXPECT_EQ(Disconnect(kServerKindDA, retry), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, HostPoolFailure,
    ::testing::Values(FailingPoolCase{TaskPoolKind::General, {}}, FailingPoolCase{TaskPoolKind::DA, {"pool 0 gone"}},
                      FailingPoolCase{TaskPoolKind::AE, {"pool 1 gone", "pool 0 gone"}}));

TEST_F(HostStartStop, ARootThatCannotBeMadeFailsTheStartAndTakesThePoolsDown) {
    manager_ = std::make_unique<ComponentManager>([this](ComPtr<ServerHost>& made) {
        ServerHostParts parts = Parts();
        parts.createPool = [this](TaskPoolKind kind, LONG threads, std::unique_ptr<ComponentTaskPool>& pool) {
            const HRESULT hr = ComponentTaskPool::Create(threads, pool);
            if (SUCCEEDED(hr)) MarkPoolEnd(*pool, "pool " + std::to_string(static_cast<int>(kind)), journal_);
            return hr;
        };
        parts.createRoot = [](ServerHost&, ComPtr<COPCAddressSpaceServer>&) { return E_ACCESSDENIED; };
        return MakeServerHost(made, std::move(parts));
    });
    Client refused = Connect(kServerKindDA);
    EXPECT_EQ(refused.result, E_ACCESSDENIED);
    EXPECT_FALSE(Running());
    const std::vector<std::string> expected = {"da no root", "ae no root", "pool 2 gone", "pool 1 gone", "pool 0 gone"};
    EXPECT_EQ(journal_.Entries(), expected);
}

// A client object may let go of the host from inside a task of the host's own DA pool. The
// stop must then not wait for its own run: the pools go down once the run is over.
TEST_F(HostStartStop, TheLastDisconnectionFromInsideATaskOfTheHostDoesNotWaitForItself) {
    Client client = Connect(kServerKindDA);
    ASSERT_EQ(client.result, S_OK);
    ComponentTaskPool* pool = client.host->DAPool();
    ASSERT_NE(pool, nullptr);
    MarkPoolEnd(*pool, "DA pool", journal_);

    struct Work {
        HostStartStop* test;
        Client* client;
        HRESULT result = E_UNEXPECTED;
        Event done{true, false};
    } work{this, &client};
    DWORD id = 0;
    ASSERT_TRUE(pool->ScheduleTask(
        [](void* argument) {
            auto& w = *static_cast<Work*>(argument);
            w.result = w.test->Disconnect(kServerKindDA, *w.client);
            w.done.Set();
        },
        &work, 0, 0, &id));
    ASSERT_EQ(WaitForSingleObject(work.done, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(work.result, S_OK);
    EXPECT_FALSE(Running());
    // The pool is destroyed on a thread of its own once the task has returned.
    EXPECT_TRUE(journal_.WaitFor("DA pool gone"));
}

}  // namespace
}  // namespace host_test

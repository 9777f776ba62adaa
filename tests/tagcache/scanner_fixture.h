// What the scanner and channel tests share: a registry file of the test's own for the settings,
// real task pools, a small tree of data items whose tags a test factory makes (tags that report
// their removal), a scanner whose channel operations count their scans and whose StartNow and
// StopNow are observable, and a subscriber that declares a rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "addrspace/address_space_server.h"
#include "runtime/component_task_pool.h"
#include "runtime/server_settings.h"
#include "platform/registry/registry.h"
#include "tests/support/scratch_registry.h"
#include "platform/win32/time.h"
#include "tagcache/opc_channel.h"
#include "tagcache/opc_scanner.h"
#include "tagcache/opc_tag.h"
#include "tagcache/read_operation.h"
#include "tagcache/request_hand_over.h"

namespace scanner_test {

inline constexpr auto kGenerousWait = std::chrono::seconds(20);

// A count that tests can wait on.
class WaitableCount {
public:
    // Notifies under the lock: a waiter may destroy the count as soon as its wait returns.
    void Add(long delta = 1) {
        std::lock_guard lock(mutex_);
        count_ += delta;
        changed_.notify_all();
    }
    long Value() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True once the count is at least `target`; false after a generous wait.
    bool WaitAtLeast(long target) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] { return count_ >= target; });
    }
    // For what must not happen: true if the count reached `target` within a short while.
    bool ReachesWithin(long target, std::chrono::milliseconds within) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return count_ >= target; });
    }
    bool WaitUntil(const std::function<bool(long)>& predicate) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kGenerousWait, [&] { return predicate(count_); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    long count_ = 0;
};

// Counts the tags that left a scanner's map, process-wide for the test's duration.
inline WaitableCount& RemovedTags() {
    static WaitableCount count;
    return count;
}

class TestTag final : public COPCTag {
public:
    HRESULT OnRemoved() override {
        removed.store(true);
        RemovedTags().Add();
        return S_OK;
    }
    // The dormant collection asks every idle tag when it was released: a test can wait for a
    // collection pass to have looked at the tag.
    HRESULT GetReleasedTime(ULONGLONG* time) override {
        const HRESULT hr = COPCTag::GetReleasedTime(time);
        releasedTimeQueries.Add();
        return hr;
    }
    std::atomic<bool> removed{false};
    WaitableCount releasedTimeQueries;
};

class TestTagFactory final : public ComObject<TestTagFactory, ITagFactory> {
public:
    HRESULT CreateTagForLeaf(const TagCreationRequest& request, IUnknown** tag) override {
        ComPtr<TestTag> created;
        HRESULT hr = MakeComObject(created);
        if (FAILED(hr)) return hr;
        created->SetNode(request.leaf, request.nodePath, 0);
        created->SetItemID(request.itemId);
        created->SetItemDataID(request.itemDataId);
        created->SetConversionStrictness(request.conversionStrictness);
        created->Initialize();
        made.fetch_add(1);
        *tag = static_cast<COPCTag*>(created.Detach())->Identity();
        return S_OK;
    }
    std::atomic<int> made{0};
};

// A channel's (or a pool's) read operation that counts its scans and preparations.
class CountingReadOperation final : public COPCReadOperation {
public:
    HRESULT RunScan() override {
        const HRESULT hr = COPCReadOperation::RunScan();
        scans.Add();
        return hr;
    }
    HRESULT SetTagsAndPrepare(DWORD count, COPCTag* const* tags, const DWORD* properties) override {
        {
            std::lock_guard lock(mutex);
            preparedCount = count;
            preparedPairs.clear();
            for (DWORD k = 0; k < count; ++k) preparedPairs.emplace_back(tags[k], properties[k]);
        }
        const HRESULT hr = COPCReadOperation::SetTagsAndPrepare(count, tags, properties);
        preparations.Add();
        return hr;
    }
    HRESULT AttachOwner(IEventGeneration* owner) override {
        if (owner == nullptr) detaches.Add();
        return COPCReadOperation::AttachOwner(owner);
    }
    // Records whether the hand-over came marked as a client's request.
    HRESULT DispatchScan(std::function<void()> work) override {
        dispatchedAsRequest.store(RequestHandOverScope::Active() ? 1 : 0);
        return COPCReadOperation::DispatchScan(std::move(work));
    }
    DWORD PreparedCount() {
        std::lock_guard lock(mutex);
        return preparedCount;
    }
    WaitableCount scans;
    WaitableCount preparations;
    WaitableCount detaches;
    std::mutex mutex;
    DWORD preparedCount = 0;
    std::vector<std::pair<COPCTag*, DWORD>> preparedPairs;  // as the last preparation listed them
    std::atomic<int> dispatchedAsRequest{-1};  // -1: never dispatched
};

class TestSubscriber final : public ComObject<TestSubscriber, ITagSubscriber> {
public:
    explicit TestSubscriber(DWORD rate, bool foreground = true) : rate_(rate), foreground_(foreground) {}
    HRESULT GetRate(DWORD* milliseconds) override {
        *milliseconds = rate_;
        return S_OK;
    }
    HRESULT IsForeground(BOOL* flag) override {
        *flag = foreground_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT IsBackground(BOOL* flag) override {
        *flag = foreground_ ? FALSE : TRUE;
        return S_OK;
    }
    HRESULT OnUpdate(DWORD, HRESULT, ULONGLONG, ULONGLONG, WORD, const VARIANT*) override {
        updates.Add();
        return S_OK;
    }
    HRESULT OnTagEvent(DWORD) override { return S_OK; }
    WaitableCount updates;

private:
    DWORD rate_;
    bool foreground_;
};

class TestScanner final : public COPCScanner {
public:
    HRESULT CreateReadOperationObject(ComPtr<COPCReadOperation>& operation) override {
        if (failReadOperations.load()) return E_OUTOFMEMORY;
        ComPtr<CountingReadOperation> created;
        const HRESULT hr = MakeComObject(created);
        if (FAILED(hr)) return hr;
        {
            std::lock_guard lock(mutex_);
            operations_.push_back(created);
        }
        operation = created;
        return S_OK;
    }
    // Subscription objects stand in for the DA side's: a subscriber object serves as one.
    HRESULT CreateSubscriptionObject(IUnknown* argument, ComPtr<IUnknown>& subscription) override {
        if (!makeSubscriptions) return COPCScanner::CreateSubscriptionObject(argument, subscription);
        ComPtr<TestSubscriber> created;
        const HRESULT hr = MakeComObject(created, 1000u);
        if (SUCCEEDED(hr)) subscription = ComPtr<IUnknown>(created->Identity());
        return hr;
    }
    // With stopNextAssignedChannel set, the next channel handed out stops before the caller
    // has it: as a channel does that retires while its tag is held up on the way.
    HRESULT AssignChannel(std::u16string_view key, DWORD rate, ITagChannel** channel) override {
        const HRESULT hr = COPCScanner::AssignChannel(key, rate, channel);
        if (SUCCEEDED(hr) && stopNextAssignedChannel.exchange(false)) {
            if (auto* assigned = dynamic_cast<COPCChannel*>(*channel)) assigned->ShutDown();
        }
        return hr;
    }
    HRESULT WaitScanGate() override {
        gateArrivals.Add();
        const HRESULT hr = COPCScanner::WaitScanGate();
        gatePasses.Add();
        return hr;
    }
    HRESULT StartNow() override {
        startNow.Add();
        return S_OK;
    }
    HRESULT StopNow() override {
        stopNow.Add();
        return S_OK;
    }
    // The read operations of the scanner's pool (the first made).
    std::vector<ComPtr<CountingReadOperation>> PoolOperations() {
        std::lock_guard lock(mutex_);
        return {operations_.begin(), operations_.begin() + std::min<std::size_t>(operations_.size(), kReadOperationPoolSize)};
    }
    // The read operations made after the pool was filled: those of channels, in order.
    std::vector<ComPtr<CountingReadOperation>> ChannelOperations() {
        std::lock_guard lock(mutex_);
        return {operations_.begin() + std::min<std::size_t>(operations_.size(), kReadOperationPoolSize),
                operations_.end()};
    }
    WaitableCount startNow;
    WaitableCount stopNow;
    WaitableCount gateArrivals;
    WaitableCount gatePasses;
    bool makeSubscriptions = false;
    std::atomic<bool> failReadOperations{false};
    std::atomic<bool> stopNextAssignedChannel{false};

private:
    std::mutex mutex_;
    std::vector<ComPtr<CountingReadOperation>> operations_;
};

// The data items "PLC1.Item0" ... "PLC1.Item<n-1>" and "PLC2.Item0" ... under the root.
inline ComPtr<COPCAddressSpaceServer> MakePlant(ITagFactory* factory, int itemsPerDevice) {
    ComPtr<COPCAddressSpaceServer> server;
    EXPECT_EQ(MakeComObject(server), S_OK);
    for (const char16_t* deviceName : {u"PLC1", u"PLC2"}) {
        ComPtr<COPCMemoryBranch> device;
        EXPECT_EQ(server->CreateBranch(u"Devices", device), S_OK);
        device->SetNodeName(deviceName);
        EXPECT_EQ(server->Root()->AddBranch(device.Get()), S_OK);
        for (int i = 0; i < itemsPerDevice; ++i) {
            ComPtr<COPCMemoryLeaf> leaf;
            EXPECT_EQ(server->CreateLeaf(u"DataItems", leaf), S_OK);
            const std::string name = "Item" + std::to_string(i);
            leaf->SetNodeName(std::u16string(name.begin(), name.end()));
            leaf->SetDataTypes(VT_R8, VT_R8);
            leaf->SetAccessRights(kNodeReadable | kNodeWriteable);
            EXPECT_EQ(device->AddLeaf(leaf.Get()), S_OK);
        }
    }
    server->SetTagFactory(ComPtr<ITagFactory>(factory));
    return server;
}

// Runs a task due now on `pool` and waits for it: every task that was due before it has been
// handed out by then.
inline bool RunMarkerTask(ComponentTaskPool& pool) {
    WaitableCount ran;
    const auto procedure = [](void* argument) { static_cast<WaitableCount*>(argument)->Add(); };
    if (!pool.ScheduleTask(procedure, &ran, 0, 0, nullptr)) return false;
    return ran.WaitAtLeast(1);
}

inline std::u16string ItemId(int device, int item) {
    const std::string text = "PLC" + std::to_string(device) + ".Item" + std::to_string(item);
    return std::u16string(text.begin(), text.end());
}

// A scanner with its host's pieces: settings from the scratch registry, a general and a DA
// pool of two workers each, and the plant. Tests set registry values, then call Begin().
class ScannerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ComponentTaskPool::Create(2, generalPool_), S_OK);
        ASSERT_EQ(ComponentTaskPool::Create(2, daPool_), S_OK);
        ASSERT_EQ(MakeComObject(factory_), S_OK);
        plant_ = MakePlant(factory_.Get(), 8);
        ASSERT_EQ(MakeComObject(scanner_), S_OK);
    }

    void Begin() {
        ASSERT_EQ(settings_.LoadSettings(), S_OK);
        scanner_->SetHost({&settings_, generalPool_.get(), daPool_.get()});
        ASSERT_EQ(scanner_->Attach(plant_.Get()), S_OK);
        ASSERT_EQ(scanner_->LoadSettings(), S_OK);
    }

    void TearDown() override {
        if (scanner_) {
            scanner_->Shutdown();
            scanner_->SetHost({});
            scanner_->Attach(nullptr);
            scanner_.Reset();
        }
        daPool_.reset();
        generalPool_.reset();
    }

    ComPtr<COPCTag> Request(const std::u16string& itemId) {
        ComPtr<COPCTag> tag;
        EXPECT_EQ(scanner_->RequestTag(itemId, itemId, tag.ReleaseAndGetAddressOf()), S_OK);
        return tag;
    }

    DWORD Counter(HRESULT (COPCScanner::*getter)(DWORD*)) {
        DWORD value = 0xDEAD;
        EXPECT_EQ((scanner_.Get()->*getter)(&value), S_OK);
        return value;
    }

    ScopedTimeSeam timeSeam_;
    test_support::ScratchRegistry registry_;
    ServerSettings settings_;
    std::unique_ptr<ComponentTaskPool> generalPool_;
    std::unique_ptr<ComponentTaskPool> daPool_;
    ComPtr<TestTagFactory> factory_;
    ComPtr<COPCAddressSpaceServer> plant_;
    ComPtr<TestScanner> scanner_;
};

}  // namespace scanner_test

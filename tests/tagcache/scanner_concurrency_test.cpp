// Channels scanning on the DA pool while other threads request, subscribe, move between rates,
// unsubscribe and release tags, and read the counters. Meant for the thread sanitizer too.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "addrspace/data_source.h"
#include "addrspace/quality.h"
#include "platform/win32/sync.h"
#include "tests/tagcache/scanner_fixture.h"

namespace scanner_test {
namespace {

class ScannerConcurrency : public ScannerFixture {};

// A data source that reads the scanner, as the counter items read its tag counts: it waits in
// its read until another thread has requested the same tag (which takes the tag's lock under
// the scanner lock) and only then reads the scanner.
class ScannerReadingSource final : public ComObject<ScannerReadingSource, IDataSource> {
public:
    explicit ScannerReadingSource(COPCScanner& scanner) : scanner_(scanner) {}
    HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) override {
        if (property != 0) return kDataSourceNotServed;
        inside.Set();
        requestedInTime = WaitForSingleObject(requested, 10000) == WAIT_OBJECT_0;
        DWORD tags = 0;
        scanner_.GetTags(&tags);
        *timestamp = 1;
        *quality = kQualityGood;
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(tags);
        return S_OK;
    }
    HRESULT WriteSource(DWORD, ULONGLONG, WORD, const VARIANT*) override { return E_NOTIMPL; }

    Event inside{true, false};
    Event requested{true, false};
    std::atomic<bool> requestedInTime{false};

private:
    COPCScanner& scanner_;
};

TEST_F(ScannerConcurrency, AReadOfADataSourceThatReadsTheScannerLetsTheScannerTakeTheTag) {
    Begin();
    const ComPtr<COPCTag> tag = Request(ItemId(1, 0));
    ComPtr<ScannerReadingSource> source;
    ASSERT_EQ(MakeComObject(source, *scanner_.Get()), S_OK);
    ASSERT_EQ(tag->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag->SetDataSource(source.Get()), S_OK);

    Event readDone(true, false);
    std::thread reader([&] {
        ULONGLONG timestamp = 0;
        WORD quality = 0;
        Variant value;
        EXPECT_EQ(tag->ReadFromDevice(nullptr, 0, &timestamp, &quality, &value), S_OK);
        readDone.Set();
    });
    ASSERT_EQ(WaitForSingleObject(source->inside, 10000), WAIT_OBJECT_0);
    // A second client adds the same item meanwhile.
    ComPtr<COPCTag> again;
    std::thread requester([&] {
        EXPECT_EQ(scanner_->RequestTag(ItemId(1, 0), ItemId(1, 0), again.ReleaseAndGetAddressOf()), S_OK);
        source->requested.Set();
    });
    const bool finished = WaitForSingleObject(readDone, 25000) == WAIT_OBJECT_0;
    EXPECT_TRUE(finished && source->requestedInTime.load()) << "the read held the tag's lock over its source";
    if (!finished) std::_Exit(1);  // the threads wait for each other for good
    reader.join();
    requester.join();
    scanner_->ReleaseTag(again.Get());
}

TEST_F(ScannerConcurrency, ScansGoOnWhileTagsComeMoveAndGo) {
    // Released tags leave the map at once, so tags are made again and again while scans run.
    registry_.SetDword(u"DormantTime", 5000);
    Begin();
    ASSERT_EQ(scanner_->Start(), S_OK);
    ComPtr<TestSubscriber> fast, slow;
    ASSERT_EQ(MakeComObject(fast, 2u), S_OK);
    ASSERT_EQ(MakeComObject(slow, 3u, false), S_OK);

    // An anchor keeps the fast channel scanning for the whole test.
    const ComPtr<COPCTag> anchor = Request(ItemId(2, 7));
    ASSERT_EQ(anchor->Subscribe(fast.Get(), 0, 0), S_OK);
    const auto operations = scanner_->ChannelOperations();
    ASSERT_EQ(operations.size(), 1u);
    CountingReadOperation& anchorScans = *operations[0];

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    const auto client = [&](int device) {
        for (int round = 0; !done.load() || round < 100; ++round) {
            const std::u16string itemId = ItemId(device, round % 7);
            ComPtr<COPCTag> tag;
            if (scanner_->RequestTag(itemId, itemId, tag.ReleaseAndGetAddressOf()) != S_OK) {
                failures.fetch_add(1);
                continue;
            }
            // Slow first, then fast: the tag moves from the 3 ms channel to the 2 ms one and back.
            if (tag->Subscribe(slow.Get(), 0, 0) != S_OK) failures.fetch_add(1);
            if (round % 2 == 0 && tag->Subscribe(fast.Get(), 0, 0) != S_OK) failures.fetch_add(1);
            if (round % 2 == 0 && tag->Unsubscribe(fast.Get(), 0, 0) != S_OK) failures.fetch_add(1);
            if (tag->Unsubscribe(slow.Get(), 0, 0) != S_OK) failures.fetch_add(1);
            if (scanner_->ReleaseTag(tag.Get()) != S_OK) failures.fetch_add(1);
        }
    };
    // Two clients share the items of PLC1, one has PLC2 to itself.
    std::vector<std::thread> clients;
    clients.emplace_back(client, 1);
    clients.emplace_back(client, 1);
    clients.emplace_back(client, 2);

    std::atomic<bool> observing{true};
    std::thread observer([&] {
        const Variant value(1.0);
        while (observing.load()) {
            DWORD count = 0;
            scanner_->GetTags(&count);
            scanner_->GetExpiredTags(&count);
            scanner_->GetBackgroundOnlyTags(&count);
            const std::u16string itemId = ItemId(1, 3);
            TagUpdateRecord record;
            record.itemId = record.itemDataId = itemId;
            record.updateTime = record.timestamp = GetSystemFileTime();
            record.quality = kQualityGood;
            record.value = &value;
            scanner_->UpdateTags(1, &record);
            scanner_->Refresh();
            std::this_thread::yield();
        }
    });
    // Scans go on meanwhile; enough of them and the clients may finish their round.
    EXPECT_TRUE(anchorScans.scans.WaitAtLeast(100));
    done.store(true);
    for (auto& thread : clients) thread.join();
    observing.store(false);
    observer.join();
    ASSERT_EQ(anchor->Unsubscribe(fast.Get(), 0, 0), S_OK);
    ASSERT_EQ(scanner_->ReleaseTag(anchor.Get()), S_OK);

    EXPECT_EQ(failures.load(), 0);
    DWORD tags = 1;
    ASSERT_EQ(scanner_->GetTags(&tags), S_OK);
    EXPECT_EQ(tags, 0u) << "every tag was released and left at once";
    EXPECT_GT(scanner_->ChannelOperations().size(), 2u) << "the moving tags had channels of their own";
}

}  // namespace
}  // namespace scanner_test

// Client reads and writes through the scanner's pooled operations: the calling order and result
// rule, write tracking through the scanner, and the bound of 20 reads and 5 writes at a time.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "addrspace/quality.h"
#include "tests/tagcache/scanner_fixture.h"
#include "tests/support/request_fakes.h"

namespace scanner_test {
namespace {

using TestRequestItem = test_support::FakeRequestItem;

// Resolves handle h to item h - 1; handle 0 is unknown. With the gate closed, every resolution
// waits for it, so tests can hold requests inside their operation.
class TestRequestSource final : public ComObject<TestRequestSource, IRequestSource> {
public:
    // Several request threads run this at once in the pool test, so the counters are atomic and
    // the arrival is counted before the gate. A thread held at the gate therefore shows in both
    // `inside` and `entered`.
    HRESULT ResolveRequest(DWORD, const DWORD* handles, const void*, DWORD index, DWORD* requestWord,
                           IRequestItem** item) override {
        const long now = inside.fetch_add(1) + 1;
        long seen = mostInside.load();
        // Raises the peak without a lock. A failed exchange reloads `seen`, so the loop tries
        // again only while this thread's count is still the larger one. With a peak of 4, threads
        // counting 5 and 6 leave 6 whichever comes first.
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        entered.Add();
        WaitForSingleObject(gate, INFINITE);
        // Leaves the count before the call returns, so before the operation can take on another
        // request. A waiting request that follows is thus not counted on top of this one.
        inside.fetch_sub(1);
        const DWORD handle = handles[index];
        *requestWord = handle;
        // The request word is already stored here, so an unknown handle gets its word too. With
        // two items, handle 2 gives items[1], while 0 and 3 are refused and leave `item`
        // untouched.
        if (handle == 0 || handle > items.size()) return OPC_E_INVALIDHANDLE;
        *item = items[handle - 1].Get();
        (*item)->AddRef();
        return S_OK;
    }
    HRESULT GetRequestFlags(DWORD* flags) override {
        *flags = 0;
        return flagsResult;
    }

    // A failure set here makes the preparation of a request fail, although its handles would
    // resolve.
    HRESULT flagsResult = S_OK;
    // Read by the request threads without a lock, so it must be filled before they start.
    std::vector<ComPtr<TestRequestItem>> items;
    // Open from the start, so that only a test that resets it holds requests. Once set it stays
    // set, and one Set() lets every waiting thread go.
    Event gate{true, true};
    std::atomic<long> inside{0};
    std::atomic<long> mostInside{0};
    WaitableCount entered;
};

class ScannerIo : public ScannerFixture {
protected:
    void SetUp() override {
        ScannerFixture::SetUp();
        ASSERT_EQ(MakeComObject(source_), S_OK);
    }

    // A tag answering with a fixed value, so that a read needs no device.
    ComPtr<COPCTag> FixedValueTag(int item, double value) {
        ComPtr<COPCTag> tag = Request(ItemId(1, item));
        const Variant fixed(value);
        EXPECT_EQ(tag->SetFixedValueFlag(TRUE), S_OK);
        EXPECT_EQ(tag->SetFixedValue(&fixed), S_OK);
        ComPtr<TestRequestItem> requestItem;
        EXPECT_EQ(MakeComObject(requestItem, tag.Get()), S_OK);
        // The handle follows from the order of the calls, not from the item number: the first tag
        // made gets handle 1, the second handle 2.
        source_->items.push_back(requestItem);
        return tag;
    }

    ComPtr<TestRequestSource> source_;
};

TEST_F(ScannerIo, AReadWithAnUnresolvableRequestServesTheOthersAndAnswersSFalse) {
    Begin();
    const auto first = FixedValueTag(0, 12.5);
    const auto second = FixedValueTag(1, 7.0);
    // The unknown handle stands in the middle, to show that results keep the positions of their
    // requests: the second tag's 7.0 must land at index 2, not move up to 1.
    const DWORD handles[3] = {1, 0, 2};
    DWORD words[3] = {};
    ULONGLONG timestamps[3] = {};
    WORD qualities[3] = {};
    Variant values[3];
    HRESULT errors[3] = {};
    EXPECT_EQ(scanner_->Read(source_.Get(), 3, handles, nullptr, words, timestamps, qualities, values, errors),
              S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(values[0].dblVal, 12.5);
    EXPECT_EQ(qualities[0], kQualityGood);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(errors[2], S_OK);
    EXPECT_EQ(values[2].dblVal, 7.0);
    EXPECT_EQ(words[2], 2u);

    // The operation went back to the pool clean: the next read of one item is a plain S_OK.
    const DWORD single = 2;
    EXPECT_EQ(scanner_->Read(source_.Get(), 1, &single, nullptr, words, timestamps, qualities, values, errors), S_OK);
    EXPECT_EQ(values[0].dblVal, 7.0);
}

// A client's asynchronous request reaches the device's order marked as a request (so that the
// device's queue keeps it to the requests' share); the mark ends with the hand-over.
TEST_F(ScannerIo, ARequestIsHandedOverMarkedAsARequest) {
    Begin();
    const auto tag = FixedValueTag(0, 1.0);
    const DWORD handle = 1;
    bool ran = false;
    // The plain operation has no device order: the caller keeps the work.
    EXPECT_EQ(scanner_->DispatchRequest(source_.Get(), 1, &handle, [&ran] { ran = true; }), E_NOTIMPL);
    // E_NOTIMPL leaves the work with the caller, so it must not have run as well, or a caller that
    // then runs it itself would do it twice.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(RequestHandOverScope::Active());
    // Operations that were never asked still hold -1 and are passed over. Exactly one may hold 1,
    // as a single request takes a single operation from the pool.
    int marked = 0;
    for (const auto& operation : scanner_->PoolOperations()) {
        const int seen = operation->dispatchedAsRequest.load();
        EXPECT_NE(seen, 0) << "a request handed over unmarked";
        if (seen == 1) ++marked;
    }
    EXPECT_EQ(marked, 1);
}

TEST_F(ScannerIo, AFailedPreparationIsTheResultAndTheOperationGoesBackClean) {
    Begin();
    FixedValueTag(0, 1.5);
    const DWORD handle = 1;
    DWORD word = 0;
    ULONGLONG timestamp = 0;
    WORD quality = 0;
    Variant value;
    HRESULT error = S_OK;
    // Fails GetRequestFlags, so the call as a whole returns this error and the value stays as it
    // was.
    source_->flagsResult = E_ACCESSDENIED;
    EXPECT_EQ(scanner_->Read(source_.Get(), 1, &handle, nullptr, &word, &timestamp, &quality, &value, &error),
              E_ACCESSDENIED);
    EXPECT_EQ(value.vt, VT_EMPTY) << "nothing ran";
    const Variant written(2.0);
    EXPECT_EQ(scanner_->Write(source_.Get(), 1, &handle, nullptr, &written, &error), E_ACCESSDENIED);

    source_->flagsResult = S_OK;
    // One read more than the pool has operations, 21 for a pool of 20, so at least one operation
    // has to serve twice.
    for (int i = 0; i < COPCScanner::kReadOperationPoolSize + 1; ++i)
        ASSERT_EQ(scanner_->Read(source_.Get(), 1, &handle, nullptr, &word, &timestamp, &quality, &value, &error),
                  S_OK);
    EXPECT_EQ(value.dblVal, 1.5);
}

TEST_F(ScannerIo, AWriteTracksThroughTheScannerWithItsTrackingMode) {
    // Must come before Begin(), which loads the settings. With this value one write yields one
    // event of each kind, as checked below.
    registry_.SetDword(u"TrackingWrites", 3);
    Begin();
    const auto tag = FixedValueTag(0, 1.0);
    struct Recorder final : ComObject<Recorder, IEventGeneration> {
        HRESULT GenerateSimpleEvent(std::u16string_view, ULONGLONG, std::u16string_view message, DWORD severity,
                                    DWORD) override {
            // Copies the text, because a view need not outlive the call.
            simple.push_back({std::u16string(message), severity});
            return S_OK;
        }
        HRESULT GenerateTrackingEvent(std::u16string_view, ULONGLONG, std::u16string_view message, DWORD severity,
                                      DWORD, std::u16string_view) override {
            tracking.push_back({std::u16string(message), severity});
            return S_OK;
        }
        std::vector<std::pair<std::u16string, DWORD>> simple, tracking;
    };
    ComPtr<Recorder> recorder;
    ASSERT_EQ(MakeComObject(recorder), S_OK);
    scanner_->SetEventTarget(recorder);

    const DWORD handle = 1;
    const Variant value(5.0);
    // Starts as a failure, so that S_OK below proves the write stored a result.
    HRESULT error = E_FAIL;
    EXPECT_EQ(scanner_->Write(source_.Get(), 1, &handle, nullptr, &value, &error), S_OK);
    EXPECT_EQ(error, S_OK);
    // These two stop the test on a wrong count, since the lines after them index the first entry.
    ASSERT_EQ(recorder->tracking.size(), 1u);
    ASSERT_EQ(recorder->simple.size(), 1u);
    EXPECT_EQ(recorder->tracking[0].first, u"Write operation succeeded.");
    EXPECT_EQ(recorder->simple[0].second, 100u);
    // The tag answers with a fixed value, so a write that arrived shows as that value changing
    // from 1.0 to 5.0.
    Variant fixed;
    ASSERT_EQ(tag->GetFixedValue(&fixed), S_OK);
    EXPECT_EQ(fixed.dblVal, 5.0);

    // An unresolvable write alongside: S_FALSE, the good one still written.
    const DWORD handles[2] = {0, 1};
    const Variant values[2] = {Variant(1.0), Variant(6.0)};
    HRESULT errors[2] = {};
    EXPECT_EQ(scanner_->Write(source_.Get(), 2, handles, nullptr, values, errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(errors[1], S_OK);
}

struct PoolCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* what;
    bool write;
    long size;
};

// Adds only the parameter interface: ScannerIo already derives from ::testing::Test, and
// TestWithParam would bring in that base a second time.
class ScannerPools : public ScannerIo, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(ScannerPools, BoundTheClientRequestsInFlight) {
    Begin();
    FixedValueTag(0, 3.0);
    const long size = GetParam().size;
    // Three more than the pool can serve at once: 23 callers for 20 reads, 8 for 5 writes.
    const long callers = size + 3;
    // Closed before any thread starts, so that each request that gets an operation stays in it.
    source_->gate.Reset();
    std::atomic<long> succeeded{0};
    std::vector<std::thread> threads;
    for (long i = 0; i < callers; ++i) {
        threads.emplace_back([&] {
            const DWORD handle = 1;
            HRESULT error = E_FAIL;
            HRESULT hr;
            if (GetParam().write) {
                const Variant value(4.0);
                hr = scanner_->Write(source_.Get(), 1, &handle, nullptr, &value, &error);
            } else {
                DWORD word = 0;
                ULONGLONG timestamp = 0;
                WORD quality = 0;
                Variant value;
                hr = scanner_->Read(source_.Get(), 1, &handle, nullptr, &word, &timestamp, &quality, &value, &error);
            }
            if (hr == S_OK && error == S_OK) succeeded.fetch_add(1);
        });
    }
    // The pool's worth of requests is inside its operations; the others wait for one.
    ASSERT_TRUE(source_->entered.WaitAtLeast(size));
    // The wait above is also satisfied by too many entries. This one gives a surplus request a
    // short time to show itself while the gate is still closed.
    EXPECT_FALSE(source_->entered.ReachesWithin(size + 1, std::chrono::milliseconds(100)));
    source_->gate.Set();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), callers);
    // Covers the time after the gate opened as well, when the three waiting callers took over
    // operations that had come free.
    EXPECT_EQ(source_->mostInside.load(), size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScannerPools,
                         ::testing::Values(PoolCase{"Reads", false, COPCScanner::kReadOperationPoolSize},
                                           PoolCase{"Writes", true, COPCScanner::kWriteOperationPoolSize}),
                         [](const auto& info) { return info.param.what; });

}  // namespace
}  // namespace scanner_test

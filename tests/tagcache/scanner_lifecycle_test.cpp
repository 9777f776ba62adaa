// Start and stop of scanning: the stop delay on the moved clock, a Start within it, Shutdown with
// a stop pending; subscriptions as the reference count of scanning; settings and events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tagcache/scanner_fixture.h"

namespace scanner_test {
namespace {

// Drives scanner_ through Start, Stop, Shutdown and subscriptions, and reads startNow and stopNow
// to see when scanning really begins or ends, as opposed to when it was asked for. Starts are
// counted, and the Stop that brings the count to zero either ends scanning within the call or
// leaves a delayed task in generalPool_. A different delay has to be in registry_ before Begin.
// Where a delay is pending, the tests move the clock and then let the pool run, so none sleeps
// through the 15 s. The last part sends events through the scanner to a recording target.
constexpr LONGLONG kOneSecond = 10'000'000;

class ScannerLifecycle : public ScannerFixture {};

TEST_F(ScannerLifecycle, WithNoStopDelayTheLastStopStopsAtOnce) {
    registry_.SetDword(u"ScannerStopDelay", 0);
    Begin();
    ASSERT_EQ(scanner_->Start(), S_OK);
    ASSERT_EQ(scanner_->Start(), S_OK);
    EXPECT_EQ(scanner_->startNow.Value(), 1) << "only the first Start starts";
    // The count goes from 2 to 1 here, so scanning goes on. The next Stop brings it to 0 and, with
    // a delay of 0, ends scanning before it returns, so stopNow can be read without a wait.
    ASSERT_EQ(scanner_->Stop(), S_OK);
    EXPECT_EQ(scanner_->stopNow.Value(), 0);
    ASSERT_EQ(scanner_->Stop(), S_OK);
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
    EXPECT_FALSE(scanner_->IsRunning());
    EXPECT_EQ(scanner_->Stop(), S_FALSE) << "a Stop without a Start changes nothing";
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
}

TEST_F(ScannerLifecycle, TheLastStopStopsOnceTheDelayHasPassed) {
    Begin();  // ScannerStopDelay 15000
    ASSERT_EQ(scanner_->Start(), S_OK);
    ASSERT_EQ(scanner_->Stop(), S_OK);
    EXPECT_EQ(scanner_->stopNow.Value(), 0);
    EXPECT_TRUE(scanner_->IsRunning());

    // The clock counts units of 100 ns, so this adds 160,000,000 of them: 16 s, one second past
    // the delay of 15,000 ms.
    TimeSeam::MoveClock(16 * kOneSecond);
    // Moving the clock makes the delayed stop due but does not run it in this call. Wait for the
    // counter first, then send a marker task through the pool before IsRunning is read.
    ASSERT_TRUE(scanner_->stopNow.WaitAtLeast(1));
    ASSERT_TRUE(RunMarkerTask(*generalPool_));
    EXPECT_FALSE(scanner_->IsRunning());
    // Scanning again starts anew.
    ASSERT_EQ(scanner_->Start(), S_OK);
    EXPECT_EQ(scanner_->startNow.Value(), 2);
    EXPECT_TRUE(scanner_->IsRunning());
}

TEST_F(ScannerLifecycle, AStartWithinTheDelayCancelsTheStop) {
    Begin();
    ASSERT_EQ(scanner_->Start(), S_OK);
    // Read after Start and compared by difference below, so tasks already scheduled in the pool do
    // not disturb the check.
    const LONG waitingBefore = generalPool_->ScheduledTaskCount();
    ASSERT_EQ(scanner_->Stop(), S_OK);
    EXPECT_EQ(generalPool_->ScheduledTaskCount(), waitingBefore + 1) << "the delayed stop waits";
    ASSERT_EQ(scanner_->Start(), S_OK);
    EXPECT_EQ(generalPool_->ScheduledTaskCount(), waitingBefore) << "and is gone again";
    EXPECT_EQ(scanner_->startNow.Value(), 1) << "scanning simply went on";

    // Well past the delay, nothing stops.
    TimeSeam::MoveClock(16 * kOneSecond);
    // That something does not happen cannot be waited for. The marker task gives a stop that was
    // wrongly left in the pool its chance to run before stopNow is read.
    ASSERT_TRUE(RunMarkerTask(*generalPool_));
    EXPECT_EQ(scanner_->stopNow.Value(), 0);
    EXPECT_TRUE(scanner_->IsRunning());
}

TEST_F(ScannerLifecycle, AStopAfterAStartWithinTheDelayWaitsItsOwnDelay) {
    Begin();
    ASSERT_EQ(scanner_->Start(), S_OK);
    ASSERT_EQ(scanner_->Stop(), S_OK);
    ASSERT_EQ(scanner_->Start(), S_OK);
    ASSERT_EQ(scanner_->Stop(), S_OK);  // a second delayed stop, due 15 s from now
    ASSERT_TRUE(RunMarkerTask(*generalPool_));
    EXPECT_EQ(scanner_->stopNow.Value(), 0);
    TimeSeam::MoveClock(16 * kOneSecond);
    ASSERT_TRUE(scanner_->stopNow.WaitAtLeast(1));
    ASSERT_TRUE(RunMarkerTask(*generalPool_));
    // Stop was called twice, but the Start in between cancelled the first delayed stop, so only
    // the second may add to the counter.
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
}

TEST_F(ScannerLifecycle, ShutdownStopsAtOnceWhenAStopIsPending) {
    Begin();
    ASSERT_EQ(scanner_->Start(), S_OK);
    ASSERT_EQ(scanner_->Stop(), S_OK);
    ASSERT_EQ(scanner_->Shutdown(), S_OK);
    // Shutdown does not sit out the delay: the counter is already 1 when it returns, with the
    // clock not yet moved.
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
    EXPECT_FALSE(scanner_->IsRunning());
    TimeSeam::MoveClock(16 * kOneSecond);
    ASSERT_TRUE(RunMarkerTask(*generalPool_));
    EXPECT_EQ(scanner_->stopNow.Value(), 1) << "the pending stop was cancelled";
    // Shutdown of a scanner that does not scan stops nothing.
    ASSERT_EQ(scanner_->Shutdown(), S_OK);
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
}

TEST_F(ScannerLifecycle, SubscriptionsStartAndStopScanning) {
    // With no delay, the removal of the last subscription shows in stopNow as soon as the call
    // returns.
    registry_.SetDword(u"ScannerStopDelay", 0);
    Begin();
    ComPtr<IUnknown> none;
    EXPECT_EQ(scanner_->CreateSubscription(nullptr, none.ReleaseAndGetAddressOf()), E_NOTIMPL);
    EXPECT_FALSE(none);
    EXPECT_EQ(scanner_->StartCount(), 0) << "no subscription object, no start";

    // From here on the test scanner hands out subscription objects; with the switch off, creation
    // fails as above and leaves the out pointer null.
    scanner_->makeSubscriptions = true;
    ComPtr<IUnknown> first, second;
    ASSERT_EQ(scanner_->CreateSubscription(nullptr, first.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(scanner_->CreateSubscription(nullptr, second.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(scanner_->SubscriptionCount(), 2u);
    // Each subscription adds one to the start count, but scanning itself begins just once, with
    // the first.
    EXPECT_EQ(scanner_->StartCount(), 2);
    EXPECT_EQ(scanner_->startNow.Value(), 1);

    ComPtr<ITagSubscriber> asSubscriber;
    ASSERT_EQ(first.As(asSubscriber), S_OK);
    // The ITagSubscriber pointer may have another address than the IUnknown pointer that creation
    // returned, yet both belong to one COM object. Once it is removed through one of them, the
    // other is refused, so the count drops from 2 to 1 and not to 0.
    EXPECT_EQ(scanner_->RemoveSubscription(asSubscriber.Get()), S_OK) << "found by identity, any interface";
    EXPECT_EQ(scanner_->RemoveSubscription(first.Get()), E_INVALIDARG);
    EXPECT_EQ(scanner_->StartCount(), 1);
    EXPECT_EQ(scanner_->stopNow.Value(), 0);
    EXPECT_EQ(scanner_->RemoveSubscription(second.Get()), S_OK);
    EXPECT_EQ(scanner_->stopNow.Value(), 1);
    EXPECT_EQ(scanner_->SubscriptionCount(), 0u);
}

TEST_F(ScannerLifecycle, SettingsNeedTheHost) {
    // This has to come before Begin, while the scanner has no host to load settings from.
    EXPECT_EQ(scanner_->LoadSettings(), E_UNEXPECTED);
    Begin();
    EXPECT_EQ(scanner_->GetSettings(), &settings_);
    EXPECT_EQ(scanner_->GetGeneralTaskPool(), generalPool_.get());
    EXPECT_EQ(scanner_->GetDATaskPool(), daPool_.get());
    EXPECT_EQ(scanner_->GetAddressSpaceServer().Get(), plant_.Get());
}

// One call as the recorder received it. The strings are copies, because the string_views passed in
// need not outlive the call; actor stays empty for a simple event.
struct RecordedEvent {
    bool tracking;
    std::u16string source, message, actor;
    DWORD severity, category;
};

// Event target that keeps the calls in the order they arrive. The unnamed ULONGLONG argument is
// not recorded, and events has no lock, so calls must come one at a time.
class EventRecorder final : public ComObject<EventRecorder, IEventGeneration> {
public:
    HRESULT GenerateSimpleEvent(std::u16string_view source, ULONGLONG, std::u16string_view message, DWORD severity,
                                DWORD category) override {
        events.push_back({false, std::u16string(source), std::u16string(message), {}, severity, category});
        return S_OK;
    }
    HRESULT GenerateTrackingEvent(std::u16string_view source, ULONGLONG, std::u16string_view message,
                                  DWORD severity, DWORD category, std::u16string_view actorId) override {
        events.push_back({true, std::u16string(source), std::u16string(message), std::u16string(actorId), severity,
                          category});
        return S_OK;
    }
    std::vector<RecordedEvent> events;
};

struct EventCase {
    const char* what;
    DWORD type;
    HRESULT expected;
    int recorded;  // -1 none, 0 simple, 1 tracking
};

class ScannerEvents : public ScannerFixture, public ::testing::WithParamInterface<EventCase> {};

// Begin is not called: an event needs a target, not a started scanner.
TEST_P(ScannerEvents, GoToTheTargetByType) {
    ComPtr<EventRecorder> recorder;
    ASSERT_EQ(MakeComObject(recorder), S_OK);
    scanner_->SetEventTarget(recorder);
    ScannerEvent event;
    event.source = u"PLC1.Item0";
    event.message = u"Write operation succeeded.";
    event.severity = 100;
    event.category = kCategoryAdvancedControl;
    event.actorId = u"";
    EXPECT_EQ(scanner_->GenerateEvent(GetParam().type, event), GetParam().expected);
    // The refused types end here, so the check without a target further down runs for types 1 and
    // 2 only.
    if (GetParam().recorded < 0) {
        EXPECT_TRUE(recorder->events.empty());
        return;
    }
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].tracking, GetParam().recorded == 1);
    EXPECT_EQ(recorder->events[0].source, u"PLC1.Item0");
    EXPECT_EQ(recorder->events[0].message, u"Write operation succeeded.");
    EXPECT_EQ(recorder->events[0].severity, 100u);

    // Without a target the same event is dropped.
    scanner_->SetEventTarget(nullptr);
    EXPECT_EQ(scanner_->GenerateEvent(GetParam().type, event), S_FALSE);
    EXPECT_EQ(recorder->events.size(), 1u);
}

// Types 1, 2 and 4 are single bits. 3 is 1 and 2 together and is refused as a whole instead of
// producing two events, while 4 is known but not implemented. The what strings become test names,
// so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Types, ScannerEvents,
                         ::testing::Values(EventCase{"Simple", 1, S_OK, 0}, EventCase{"Tracking", 2, S_OK, 1},
                                           EventCase{"Condition", 4, E_NOTIMPL, -1},
                                           EventCase{"None", 0, E_INVALIDARG, -1},
                                           EventCase{"SimpleAndTracking", 3, E_INVALIDARG, -1}),
                         [](const auto& info) { return info.param.what; });

}  // namespace
}  // namespace scanner_test

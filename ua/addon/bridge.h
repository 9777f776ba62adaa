// The Bridge: service::ServiceCore as JavaScript sees it (one per process). Every method runs on
// the JavaScript thread; those that may wait for a device or for the server's life cycle (start,
// reload, stop, read, write) answer with a promise and do their work elsewhere: start, read and
// write on the worker pool, reload and stop on the core's control thread. The rest are quick
// calls of the core. The feeds' and alarm feeds' batches reach their callbacks through
// sinks.h, one call per batch.
#pragma once

#include <napi.h>

#include <map>
#include <memory>

#include "service/service_core.h"
#include "ua/addon/sinks.h"

namespace ua {

class LogChannel;

class Bridge final : public Napi::ObjectWrap<Bridge> {
public:
    static Napi::Function Define(Napi::Env env);
    // The Bridge behind a JavaScript value, nullptr when it is none.
    static Bridge* Of(const Napi::Value& value);

    explicit Bridge(const Napi::CallbackInfo& info);
    ~Bridge() override;

    // The core while started (start succeeded and no stop since), else null.
    std::shared_ptr<service::ServiceCore> StartedCore() const { return started_ ? core_ : nullptr; }
    void MarkStarted() { started_ = true; }

private:
    // Life cycle (bridge.cpp)
    Napi::Value Start(const Napi::CallbackInfo& info);
    Napi::Value Reload(const Napi::CallbackInfo& info);
    Napi::Value Stop(const Napi::CallbackInfo& info);
    Napi::Value StopNow(const Napi::CallbackInfo& info);
    Napi::Value State(const Napi::CallbackInfo& info);
    Napi::Value Status(const Napi::CallbackInfo& info);
    Napi::Value LinkStates(const Napi::CallbackInfo& info);
    Napi::Value Counter(const Napi::CallbackInfo& info);
    Napi::Value Browse(const Napi::CallbackInfo& info);
    Napi::Value Describe(const Napi::CallbackInfo& info);
    // Reads and writes (bridge_io.cpp)
    Napi::Value Read(const Napi::CallbackInfo& info);
    Napi::Value Write(const Napi::CallbackInfo& info);
    // Feeds and alarms (bridge_feeds.cpp)
    Napi::Value OpenFeed(const Napi::CallbackInfo& info);
    Napi::Value AddFeedItems(const Napi::CallbackInfo& info);
    Napi::Value RemoveFeedItems(const Napi::CallbackInfo& info);
    Napi::Value CloseFeed(const Napi::CallbackInfo& info);
    Napi::Value FeedStatistics(const Napi::CallbackInfo& info);
    Napi::Value OpenAlarmFeed(const Napi::CallbackInfo& info);
    Napi::Value CloseAlarmFeed(const Napi::CallbackInfo& info);
    Napi::Value RefreshAlarms(const Napi::CallbackInfo& info);
    Napi::Value AlarmStatistics(const Napi::CallbackInfo& info);
    Napi::Value Acknowledge(const Napi::CallbackInfo& info);
    // Conditions and limits (bridge_conditions.cpp)
    Napi::Value Conditions(const Napi::CallbackInfo& info);
    Napi::Value Limits(const Napi::CallbackInfo& info);

    // Lets go of every feed's callback, closes the feeds, stops the server and waits for it.
    void Shutdown();

    std::shared_ptr<LogChannel> log_;
    std::shared_ptr<service::ServiceCore> core_;
    bool started_ = false;
    std::map<service::FeedId, std::shared_ptr<FeedSink>> feeds_;
    std::map<service::AlarmFeedId, std::shared_ptr<AlarmSink>> alarmFeeds_;
};

// A feed or alarm feed number from JavaScript; 0 (no feed) for anything else.
std::uint64_t FeedIdOf(const Napi::Value& value);

}  // namespace ua

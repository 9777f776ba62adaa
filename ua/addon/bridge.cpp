#include "ua/addon/bridge.h"

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "ua/addon/completion.h"
#include "ua/addon/core_binding.h"
#include "ua/addon/js_values.h"

namespace ua {

// The core's log lines on their way to JavaScript: a bounded queue (lines beyond it are
// dropped, the journal is no reason to hold up the core) that outlives the Bridge while the
// core may still log. At the process's end Node may let go of the function before the Bridge
// is finalised: from then on nothing may touch it.
class LogChannel : public std::enable_shared_from_this<LogChannel> {
public:
    static constexpr std::size_t kMostWaitingLines = 1000;

    // JavaScript's thread.
    void Begin(Napi::Env env, Napi::Function callback) {
        function_ = Function::New(env, callback, "quorvel35 log", kMostWaitingLines, 1, this, Finalize);
        if (!Bound()) return;
        keep_ = shared_from_this();
        // A log alone keeps no process alive.
        function_.Unref(env);
    }

    void Line(const service::LogEvent& line) {
        std::lock_guard guard(lock_);
        if (!open_ || !Bound()) return;
        auto* copy = new service::LogEvent(line);
        if (function_.NonBlockingCall(copy) != napi_ok) delete copy;
    }

    // JavaScript's thread. Safe to call twice, and after the environment let go of it.
    void Close() {
        bool release = false;
        {
            std::lock_guard guard(lock_);
            if (!open_) return;
            open_ = false;
            release = !finalized_ && Bound();
        }
        if (release) function_.Release();
    }

private:
    // log(text, kind, subject): kind and subject empty for a line always written.
    static void Call(Napi::Env env, Napi::Function callback, LogChannel*, service::LogEvent* line) {
        std::unique_ptr<service::LogEvent> owned(line);
        if (env == nullptr || callback.IsEmpty() || !owned) return;
        callback.Call({Napi::String::New(env, owned->text), Napi::String::New(env, owned->kind),
                       Napi::String::New(env, owned->subject)});
        if (env.IsExceptionPending()) env.GetAndClearPendingException();
    }
    static void Finalize(Napi::Env, void*, LogChannel* self) {
        {
            std::lock_guard guard(self->lock_);
            self->finalized_ = true;
            self->open_ = false;
        }
        // Last: it may be the last owner of this object.
        std::shared_ptr<LogChannel> keep = std::move(self->keep_);
    }
    using Function = Napi::TypedThreadSafeFunction<LogChannel, service::LogEvent, Call>;
    bool Bound() const { return static_cast<napi_threadsafe_function>(function_) != nullptr; }

    std::mutex lock_;
    bool open_ = true;
    bool finalized_ = false;
    Function function_;
    // Itself, until the environment has let go of the function (its context is this object).
    std::shared_ptr<LogChannel> keep_;
};

namespace {

// Marks the JavaScript objects that are Bridges, so that another binding handed some other
// wrapped object is told it is none (and never reads it as one).
constexpr napi_type_tag kBridgeTag = {0x51756f7276656c33ULL, 0x35427269646765aaULL};

struct Started {
    HRESULT error = E_UNEXPECTED;
    HRESULT alarms = E_UNEXPECTED;
};

class StartWorker final : public Napi::AsyncWorker {
public:
    StartWorker(Napi::Object bridge, std::shared_ptr<service::ServiceCore> core)
        : Napi::AsyncWorker(bridge.Env()), bridge_(Napi::Persistent(bridge)), core_(std::move(core)),
          deferred_(Napi::Promise::Deferred::New(bridge.Env())) {}
    Napi::Promise Promise() const { return deferred_.Promise(); }
    // Waits for the core's control thread: the worker pool's thread, never JavaScript's.
    void Execute() override {
        started_.error = core_->Start();
        started_.alarms = SUCCEEDED(started_.error) ? (core_->AlarmsAvailable() ? S_OK : E_FAIL) : started_.error;
    }
    void OnOK() override {
        Napi::Env env = Env();
        if (SUCCEEDED(started_.error)) {
            if (Bridge* bridge = Bridge::Of(bridge_.Value())) bridge->MarkStarted();
        }
        Napi::Object out = Napi::Object::New(env);
        out.Set("error", HResult(env, started_.error));
        out.Set("alarms", HResult(env, started_.alarms));
        deferred_.Resolve(out);
    }

private:
    Napi::ObjectReference bridge_;  // kept alive until the answer
    std::shared_ptr<service::ServiceCore> core_;
    Started started_;
    Napi::Promise::Deferred deferred_;
};

struct Reloaded {
    service::ReloadOutcome outcome;
    HRESULT alarms = E_UNEXPECTED;
};

Napi::Value ReloadedObject(Napi::Env env, const Reloaded& reloaded) {
    const service::ReloadOutcome& outcome = reloaded.outcome;
    Napi::Object out = Napi::Object::New(env);
    out.Set("result", HResult(env, outcome.result));
    out.Set("file", outcome.file);
    if (outcome.problem.empty()) {
        out.Set("problem", env.Null());
    } else {
        out.Set("problem", outcome.problem);
    }
    out.Set("reattached", Napi::Number::New(env, static_cast<double>(outcome.reattached)));
    out.Set("vanished", Napi::Number::New(env, static_cast<double>(outcome.vanished)));
    out.Set("alarms", HResult(env, reloaded.alarms));
    return out;
}

}  // namespace

Napi::Function Bridge::Define(Napi::Env env) {
    return DefineClass(env, "Bridge",
                       {InstanceMethod("start", &Bridge::Start),
                        InstanceMethod("reload", &Bridge::Reload),
                        InstanceMethod("stop", &Bridge::Stop),
                        InstanceMethod("stopNow", &Bridge::StopNow),
                        InstanceMethod("state", &Bridge::State),
                        InstanceMethod("status", &Bridge::Status),
                        InstanceMethod("linkStates", &Bridge::LinkStates),
                        InstanceMethod("counter", &Bridge::Counter),
                        InstanceMethod("browse", &Bridge::Browse),
                        InstanceMethod("describe", &Bridge::Describe),
                        InstanceMethod("read", &Bridge::Read),
                        InstanceMethod("write", &Bridge::Write),
                        InstanceMethod("openFeed", &Bridge::OpenFeed),
                        InstanceMethod("addFeedItems", &Bridge::AddFeedItems),
                        InstanceMethod("removeFeedItems", &Bridge::RemoveFeedItems),
                        InstanceMethod("closeFeed", &Bridge::CloseFeed),
                        InstanceMethod("feedStatistics", &Bridge::FeedStatistics),
                        InstanceMethod("openAlarmFeed", &Bridge::OpenAlarmFeed),
                        InstanceMethod("closeAlarmFeed", &Bridge::CloseAlarmFeed),
                        InstanceMethod("refreshAlarms", &Bridge::RefreshAlarms),
                        InstanceMethod("alarmStatistics", &Bridge::AlarmStatistics),
                        InstanceMethod("acknowledge", &Bridge::Acknowledge),
                        InstanceMethod("conditions", &Bridge::Conditions),
                        InstanceMethod("limits", &Bridge::Limits)});
}

Bridge* Bridge::Of(const Napi::Value& value) {
    if (value.IsEmpty() || !value.IsObject()) return nullptr;
    bool tagged = false;
    if (napi_check_object_type_tag(value.Env(), value, &kBridgeTag, &tagged) != napi_ok || !tagged) return nullptr;
    return Bridge::Unwrap(value.As<Napi::Object>());
}

// new Bridge({log}?): `log(text, kind, subject)` receives the core's log lines.
Bridge::Bridge(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Bridge>(info) {
    Napi::Env env = info.Env();
    napi_type_tag_object(env, info.This(), &kBridgeTag);
    service::ServiceOptions options;
    if (info.Length() > 0 && info[0].IsObject()) {
        const Napi::Value log = info[0].As<Napi::Object>().Get("log");
        if (log.IsFunction()) {
            log_ = std::make_shared<LogChannel>();
            log_->Begin(env, log.As<Napi::Function>());
            options.logEvent = [channel = log_](const service::LogEvent& line) { channel->Line(line); };
        }
    }
    core_ = std::make_shared<service::ServiceCore>(std::move(options));
}

Bridge::~Bridge() {
    Shutdown();
    // Whoever else holds the core (another binding) keeps it; it logs no more here.
    core_.reset();
    if (log_) log_->Close();
}

void Bridge::Shutdown() {
    started_ = false;
    // The callbacks first: a delivery waiting for this thread must not hold up the closes.
    for (auto& [id, sink] : feeds_) sink->Close();
    for (auto& [id, sink] : alarmFeeds_) sink->Close();
    if (!core_) return;
    for (auto& [id, sink] : feeds_) core_->CloseFeed(id);
    for (auto& [id, sink] : alarmFeeds_) core_->CloseAlarmFeed(id);
    feeds_.clear();
    alarmFeeds_.clear();
    std::promise<void> stopped;
    core_->Stop([&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
}

// start() -> Promise<{error, alarms}>
Napi::Value Bridge::Start(const Napi::CallbackInfo& info) {
    auto* worker = new StartWorker(info.This().As<Napi::Object>(), core_);
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// reload() -> Promise<{result, file, problem, reattached, vanished, alarms}>
Napi::Value Bridge::Reload(const Napi::CallbackInfo& info) {
    Completion<Reloaded> completion(info.Env(), "quorvel35 reload", ReloadedObject);
    auto settle = completion.Settler();
    std::weak_ptr<service::ServiceCore> core = core_;
    core_->Reload([settle, core](const service::ReloadOutcome& outcome) {
        Reloaded reloaded{outcome, E_UNEXPECTED};
        const auto held = core.lock();
        reloaded.alarms = held && held->AlarmsAvailable() ? S_OK : E_FAIL;
        settle(std::move(reloaded));
    });
    return completion.Promise();
}

// stop() -> Promise<undefined>, once the server has ended. The feeds stay open.
Napi::Value Bridge::Stop(const Napi::CallbackInfo& info) {
    started_ = false;
    Completion<bool> completion(info.Env(), "quorvel35 stop",
                                [](Napi::Env env, const bool&) -> Napi::Value { return env.Undefined(); });
    auto settle = completion.Settler();
    core_->Stop([settle] { settle(true); });
    return completion.Promise();
}

// stopNow(): the same, waited for, with every feed closed; for the process's exit only.
Napi::Value Bridge::StopNow(const Napi::CallbackInfo& info) {
    Shutdown();
    return info.Env().Undefined();
}

Napi::Value Bridge::State(const Napi::CallbackInfo& info) {
    return Napi::String::New(info.Env(), service::ServiceStateName(core_->State()));
}

Napi::Value Bridge::Status(const Napi::CallbackInfo& info) { return StatusObject(info.Env(), core_->Status()); }

Napi::Value Bridge::LinkStates(const Napi::CallbackInfo& info) {
    return LinkStatesArray(info.Env(), core_->LinkStates());
}

// counter(id) -> {error, value}
Napi::Value Bridge::Counter(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    LONG value = 0;
    HRESULT hr = E_INVALIDARG;
    if (info.Length() > 0 && info[0].IsNumber()) {
        const double id = info[0].As<Napi::Number>().DoubleValue();
        if (std::isfinite(id) && id >= -2147483648.0 && id <= 2147483647.0 && id == std::floor(id))
            hr = core_->Counter(static_cast<LONG>(id), value);
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("error", HResult(env, hr));
    out.Set("value", Napi::Number::New(env, value));
    return out;
}

Napi::Value Bridge::Browse(const Napi::CallbackInfo& info) {
    std::vector<service::TreeEntry> entries;
    const HRESULT hr = core_->Browse(entries);
    return BrowseObject(info.Env(), hr, entries);
}

Napi::Value Bridge::Describe(const Napi::CallbackInfo& info) {
    const std::vector<std::string> itemIds = StringArray(info.Length() > 0 ? info[0] : info.Env().Undefined());
    std::vector<service::ItemDescription> leaves;
    const HRESULT hr = core_->Describe(itemIds, leaves);
    return DescribeObject(info.Env(), hr, leaves);
}

// ---- what other binding files reach (core_binding.h)

service::ServiceCore* CoreOf(const Napi::Value& bridge) { return SharedCoreOf(bridge).get(); }

std::shared_ptr<service::ServiceCore> SharedCoreOf(const Napi::Value& bridge) {
    const Bridge* found = Bridge::Of(bridge);
    return found != nullptr ? found->StartedCore() : nullptr;
}

}  // namespace ua

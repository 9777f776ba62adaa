// quorvel35_ua.node: the DA server as JavaScript sees it. One Bridge object per process; every
// method but read, write, start, reload and stop runs on the JavaScript thread and is quick (no
// device I/O); read and write run on the worker pool, start, reload and stop on the bridge's
// control thread (a stop waits for the PLC connections to close), and all of them answer with a
// promise.
#include <napi.h>

#include <memory>
#include <string>
#include <vector>

#include "ua/addon/ae_bridge.h"
#include "ua/addon/control_calls.h"
#include "ua/addon/control_thread.h"
#include "ua/addon/da_bridge.h"
#include "ua/addon/limit_definitions.h"
#include "ua/addon/service_notify.h"
#include "ua/addon/users_binding.h"
#include "ua/addon/value_convert.h"

namespace ua {

namespace {

std::vector<std::string> StringArray(const Napi::Value& value) {
    std::vector<std::string> out;
    if (!value.IsArray()) return out;
    const Napi::Array array = value.As<Napi::Array>();
    out.reserve(array.Length());
    for (uint32_t k = 0; k < array.Length(); ++k) {
        const Napi::Value one = array.Get(k);
        out.push_back(one.IsString() ? one.As<Napi::String>().Utf8Value() : std::string());
    }
    return out;
}

Napi::Object ValueObject(Napi::Env env, const ItemValue& value) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("error", Napi::Number::New(env, static_cast<uint32_t>(value.error)));
    out.Set("quality", Napi::Number::New(env, value.quality));
    out.Set("timestamp", Napi::Number::New(env, FileTimeToJsMilliseconds(value.timestamp)));
    out.Set("vt", Napi::Number::New(env, value.value.vt));
    out.Set("value", VariantToJs(env, value.value));
    return out;
}

class ReadWorker final : public Napi::AsyncWorker {
public:
    ReadWorker(Napi::Env env, DaBridge& bridge, std::vector<std::string> itemIds, bool fromDevice)
        : Napi::AsyncWorker(env), bridge_(bridge), itemIds_(std::move(itemIds)), fromDevice_(fromDevice),
          deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise Promise() { return deferred_.Promise(); }
    void Execute() override { bridge_.Read(itemIds_, fromDevice_, values_); }
    void OnOK() override {
        Napi::Env env = Env();
        Napi::Array out = Napi::Array::New(env, values_.size());
        for (std::size_t k = 0; k < values_.size(); ++k) out.Set(static_cast<uint32_t>(k), ValueObject(env, values_[k]));
        deferred_.Resolve(out);
    }

private:
    DaBridge& bridge_;
    std::vector<std::string> itemIds_;
    bool fromDevice_;
    std::vector<ItemValue> values_;
    Napi::Promise::Deferred deferred_;
};

class WriteWorker final : public Napi::AsyncWorker {
public:
    WriteWorker(Napi::Env env, DaBridge& bridge, std::string itemId, Variant value)
        : Napi::AsyncWorker(env), bridge_(bridge), itemId_(std::move(itemId)), value_(std::move(value)),
          deferred_(Napi::Promise::Deferred::New(env)) {}
    Napi::Promise Promise() { return deferred_.Promise(); }
    void Execute() override { result_ = bridge_.Write(itemId_, value_); }
    void OnOK() override { deferred_.Resolve(Napi::Number::New(Env(), static_cast<uint32_t>(result_))); }

private:
    DaBridge& bridge_;
    std::string itemId_;
    Variant value_;
    HRESULT result_ = E_FAIL;
    Napi::Promise::Deferred deferred_;
};

class Bridge final : public Napi::ObjectWrap<Bridge> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Bridge",
                           {InstanceMethod("start", &Bridge::Start), InstanceMethod("reload", &Bridge::Reload),
                            InstanceMethod("stop", &Bridge::Stop), InstanceMethod("stopNow", &Bridge::StopNow),
                            InstanceMethod("configurationProblem", &Bridge::ConfigurationProblem),
                            InstanceMethod("browse", &Bridge::Browse), InstanceMethod("describe", &Bridge::Describe),
                            InstanceMethod("read", &Bridge::Read), InstanceMethod("write", &Bridge::Write),
                            InstanceMethod("canonicalType", &Bridge::CanonicalType),
                            InstanceMethod("monitor", &Bridge::Monitor), InstanceMethod("unmonitor", &Bridge::Unmonitor),
                            InstanceMethod("groups", &Bridge::Groups), InstanceMethod("status", &Bridge::Status),
                            InstanceMethod("refreshAlarms", &Bridge::RefreshAlarms),
                            InstanceMethod("conditions", &Bridge::Conditions),
                            InstanceMethod("acknowledge", &Bridge::Acknowledge),
                            InstanceMethod("limitDefinitions", &Bridge::LimitDefinitions)});
    }

    explicit Bridge(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Bridge>(info) {}
    ~Bridge() override { Shutdown(); }

private:
    // What a start found: the DA side's result and the event side's.
    struct Started {
        HRESULT error = E_UNEXPECTED;
        HRESULT alarms = E_UNEXPECTED;
    };

    static Settlement StartedSettlement(Started started) {
        return [started](Napi::Env env) -> Napi::Value {
            Napi::Object out = Napi::Object::New(env);
            out.Set("error", Napi::Number::New(env, static_cast<uint32_t>(started.error)));
            out.Set("alarms", Napi::Number::New(env, static_cast<uint32_t>(started.alarms)));
            return out;
        };
    }

    // The functions a start hands its changes and events to, made on JavaScript's thread.
    struct Sinks {
        Napi::ThreadSafeFunction changes;
        Napi::ThreadSafeFunction events;
    };

    static bool MakeSinks(const Napi::CallbackInfo& info, const char* usage, Sinks& sinks) {
        Napi::Env env = info.Env();
        if (info.Length() < 2 || !info[0].IsFunction() || !info[1].IsFunction()) {
            Napi::TypeError::New(env, usage).ThrowAsJavaScriptException();
            return false;
        }
        sinks.changes = Napi::ThreadSafeFunction::New(env, info[0].As<Napi::Function>(), "quorvel35 data changes", 0, 1);
        sinks.events = Napi::ThreadSafeFunction::New(env, info[1].As<Napi::Function>(), "quorvel35 events", 0, 1);
        return true;
    }

    static void Let(Napi::ThreadSafeFunction& function) {
        if (function) function.Release();
        function = Napi::ThreadSafeFunction();
    }

    // Control thread: the DA side, then the event side on the same server.
    Started StartAll(Sinks sinks) {
        Started started;
        if (bridge_.Running()) {
            Let(sinks.changes);
            Let(sinks.events);
            started.error = S_FALSE;
            started.alarms = S_FALSE;
            return started;
        }
        changes_ = sinks.changes;
        events_ = sinks.events;
        Napi::ThreadSafeFunction changes = changes_;
        started.error = bridge_.Start([changes](std::vector<Change>&& batch) mutable {
            auto* owned = new std::vector<Change>(std::move(batch));
            if (changes.NonBlockingCall(owned, Deliver) != napi_ok) delete owned;
        });
        if (FAILED(started.error)) {
            Let(changes_);
            Let(events_);
            return started;
        }
        Napi::ThreadSafeFunction events = events_;
        started.alarms = bridge_.Host() == nullptr
                             ? E_UNEXPECTED
                             : alarms_.Start(*bridge_.Host(), [events](EventBatch&& batch) mutable {
                                   auto* owned = new EventBatch(std::move(batch));
                                   if (events.NonBlockingCall(owned, DeliverEvents) != napi_ok) delete owned;
                               });
        if (FAILED(started.alarms)) Let(events_);
        return started;
    }

    // Control thread. The event side first: the DA bridge's stop ends the server. Returns once
    // the server has ended (its PLC connections closed).
    void StopAll() {
        alarms_.Stop();
        Let(events_);
        bridge_.Stop();
        Let(changes_);
    }

    // start(onChanges, onEvents) -> Promise<{error, alarms}>: onChanges(feeds, values, qualities,
    // timestamps, errors) receives a batch of data changes as columns, one entry per change in
    // each; onEvents({refresh, lastRefresh, events}) every OnEvent call of the one event
    // subscription. `alarms` is the event side's result.
    Napi::Value Start(const Napi::CallbackInfo& info) {
        Sinks sinks;
        if (!MakeSinks(info, "start(onChanges, onEvents) needs two functions", sinks)) return info.Env().Undefined();
        return RunOnControlThread(info.Env(), control_,
                                  [this, sinks]() { return StartedSettlement(StartAll(sinks)); });
    }

    // reload(onChanges, onEvents) -> Promise<{error, alarms}>: the stop and a start in one job, so
    // that nothing comes between them; the server loads the configuration the registry names then.
    Napi::Value Reload(const Napi::CallbackInfo& info) {
        Sinks sinks;
        if (!MakeSinks(info, "reload(onChanges, onEvents) needs two functions", sinks)) return info.Env().Undefined();
        return RunOnControlThread(info.Env(), control_, [this, sinks]() {
            StopAll();
            return StartedSettlement(StartAll(sinks));
        });
    }

    // stop() -> Promise<undefined>, once the server has ended.
    Napi::Value Stop(const Napi::CallbackInfo& info) {
        return RunOnControlThread(info.Env(), control_, [this]() -> Settlement {
            StopAll();
            return [](Napi::Env env) -> Napi::Value { return env.Undefined(); };
        });
    }

    // stopNow(): the same, waited for; for the process's exit only, when nothing is left to answer.
    Napi::Value StopNow(const Napi::CallbackInfo& info) {
        Shutdown();
        return info.Env().Undefined();
    }

    // Runs on the JavaScript thread. Nothing may escape from here: an exception pending when
    // Node is shutting down aborts the process, so the callback's own failures are dropped.
    // The batch crosses as columns (typed arrays for the numbers, one array for the values):
    // an array of five per change made about as much garbage as the values themselves, and every
    // element set is a call across the API.
    static void Deliver(Napi::Env env, Napi::Function callback, std::vector<Change>* batch) {
        std::unique_ptr<std::vector<Change>> owned(batch);
        if (env == nullptr || callback.IsEmpty()) return;
        const std::size_t count = owned->size();
        Napi::Uint32Array feeds = Napi::Uint32Array::New(env, count);
        Napi::Array values = Napi::Array::New(env, count);
        Napi::Uint16Array qualities = Napi::Uint16Array::New(env, count);
        Napi::Float64Array timestamps = Napi::Float64Array::New(env, count);
        Napi::Uint32Array errors = Napi::Uint32Array::New(env, count);
        if (env.IsExceptionPending()) {
            env.GetAndClearPendingException();
            return;
        }
        for (std::size_t k = 0; k < count; ++k) {
            const Change& change = (*owned)[k];
            feeds[k] = change.monitor;
            qualities[k] = change.value.quality;
            timestamps[k] = FileTimeToJsMilliseconds(change.value.timestamp);
            errors[k] = static_cast<uint32_t>(change.value.error);
            values.Set(static_cast<uint32_t>(k), VariantToJs(env, change.value.value));
            if (env.IsExceptionPending()) {
                env.GetAndClearPendingException();
                return;
            }
        }
        callback.Call({feeds, values, qualities, timestamps, errors});
        if (env.IsExceptionPending()) env.GetAndClearPendingException();
    }

    void Shutdown() {
        control_.RunAndWait([this] { StopAll(); });
    }

    static Napi::Object AttributesObject(Napi::Env env, const std::vector<std::pair<std::string, Variant>>& attributes) {
        Napi::Object out = Napi::Object::New(env);
        for (const auto& [name, value] : attributes) out.Set(name, VariantToJs(env, value));
        return out;
    }

    static Napi::Object EventObject(Napi::Env env, const client::ClientEvent& event) {
        Napi::Object one = Napi::Object::New(env);
        one.Set("changeMask", Napi::Number::New(env, event.changeMask));
        one.Set("newState", Napi::Number::New(env, event.newState));
        one.Set("source", event.source);
        one.Set("time", Napi::Number::New(env, FileTimeToJsMilliseconds(event.time)));
        one.Set("message", event.message);
        one.Set("eventType", Napi::Number::New(env, event.eventType));
        one.Set("category", Napi::Number::New(env, event.category));
        one.Set("severity", Napi::Number::New(env, event.severity));
        one.Set("condition", event.conditionName);
        one.Set("subCondition", event.subConditionName);
        one.Set("quality", Napi::Number::New(env, event.quality));
        one.Set("ackRequired", event.ackRequired);
        // Exact: the acknowledgement must hand the server back the very time it gave.
        one.Set("activeTime", Napi::BigInt::New(env, static_cast<uint64_t>(event.activeTime)));
        one.Set("cookie", Napi::Number::New(env, event.cookie));
        one.Set("actor", event.actor);
        one.Set("attributes", AttributesObject(env, event.attributes));
        return one;
    }

    // Runs on the JavaScript thread; as Deliver, nothing escapes.
    static void DeliverEvents(Napi::Env env, Napi::Function callback, EventBatch* batch) {
        std::unique_ptr<EventBatch> owned(batch);
        if (env == nullptr || callback.IsEmpty()) return;
        Napi::Object out = Napi::Object::New(env);
        out.Set("refresh", owned->refresh);
        out.Set("lastRefresh", owned->lastRefresh);
        Napi::Array events = Napi::Array::New(env, owned->events.size());
        for (std::size_t k = 0; k < owned->events.size(); ++k) {
            events.Set(static_cast<uint32_t>(k), EventObject(env, owned->events[k]));
            if (env.IsExceptionPending()) {
                env.GetAndClearPendingException();
                return;
            }
        }
        out.Set("events", events);
        callback.Call({out});
        if (env.IsExceptionPending()) env.GetAndClearPendingException();
    }

    Napi::Value RefreshAlarms(const Napi::CallbackInfo& info) {
        return Napi::Number::New(info.Env(), static_cast<uint32_t>(alarms_.Refresh()));
    }

    // conditions(sources) -> {error, conditions: [...]}
    Napi::Value Conditions(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        std::vector<ConditionInfo> conditions;
        const HRESULT hr = alarms_.Conditions(StringArray(info[0]), conditions);
        Napi::Object result = Napi::Object::New(env);
        result.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
        Napi::Array out = Napi::Array::New(env, conditions.size());
        for (std::size_t k = 0; k < conditions.size(); ++k) {
            const ConditionInfo& condition = conditions[k];
            Napi::Object one = Napi::Object::New(env);
            one.Set("source", condition.source);
            one.Set("condition", condition.condition);
            one.Set("state", Napi::Number::New(env, condition.state));
            one.Set("quality", Napi::Number::New(env, condition.quality));
            one.Set("subCondition", condition.activeSubCondition);
            one.Set("severity", Napi::Number::New(env, condition.severity));
            one.Set("message", condition.message);
            one.Set("lastActive", Napi::Number::New(env, FileTimeToJsMilliseconds(condition.lastActive)));
            one.Set("lastInactive", Napi::Number::New(env, FileTimeToJsMilliseconds(condition.lastInactive)));
            Napi::Array subConditions = Napi::Array::New(env, condition.subConditions.size());
            for (std::size_t s = 0; s < condition.subConditions.size(); ++s) {
                Napi::Object sub = Napi::Object::New(env);
                sub.Set("name", condition.subConditions[s]);
                sub.Set("severity", Napi::Number::New(env, condition.subConditionSeverities[s]));
                sub.Set("description", condition.subConditionDescriptions[s]);
                subConditions.Set(static_cast<uint32_t>(s), sub);
            }
            one.Set("subConditions", subConditions);
            one.Set("attributes", AttributesObject(env, condition.attributes));
            out.Set(static_cast<uint32_t>(k), one);
        }
        result.Set("conditions", out);
        return result;
    }

    // limitDefinitions() -> {error, definitions: [{identifier, name, limits: [{enabled, limit,
    // message, severity}] (LO_LO, LO, HI, HI_HI)}]}
    Napi::Value LimitDefinitions(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        std::vector<LimitDefinitionInfo> definitions;
        const HRESULT hr = ReadLimitDefinitions(definitions);
        Napi::Object result = Napi::Object::New(env);
        result.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
        Napi::Array out = Napi::Array::New(env, definitions.size());
        for (std::size_t k = 0; k < definitions.size(); ++k) {
            Napi::Object one = Napi::Object::New(env);
            one.Set("identifier", Napi::Number::New(env, definitions[k].identifier));
            one.Set("name", definitions[k].name);
            Napi::Array limits = Napi::Array::New(env, definitions[k].limits.size());
            for (std::size_t l = 0; l < definitions[k].limits.size(); ++l) {
                const LimitInfo& limit = definitions[k].limits[l];
                Napi::Object entry = Napi::Object::New(env);
                entry.Set("enabled", limit.enabled);
                entry.Set("limit", Napi::Number::New(env, limit.limit));
                entry.Set("message", limit.message);
                entry.Set("severity", Napi::Number::New(env, limit.severity));
                limits.Set(static_cast<uint32_t>(l), entry);
            }
            one.Set("limits", limits);
            out.Set(static_cast<uint32_t>(k), one);
        }
        result.Set("definitions", out);
        return result;
    }

    // acknowledge(source, condition, acknowledger, comment, activeTime (BigInt), cookie) -> HRESULT
    Napi::Value Acknowledge(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        auto text = [&](std::size_t k) {
            return info.Length() > k && info[k].IsString() ? info[k].As<Napi::String>().Utf8Value() : std::string();
        };
        uint64_t activeTime = 0;
        bool lossless = true;
        if (info.Length() > 4 && info[4].IsBigInt()) activeTime = info[4].As<Napi::BigInt>().Uint64Value(&lossless);
        const uint32_t cookie = info.Length() > 5 && info[5].IsNumber() ? info[5].As<Napi::Number>().Uint32Value() : 0;
        const HRESULT hr = lossless ? alarms_.Acknowledge(text(0), text(1), text(2), text(3), activeTime, cookie)
                                    : E_INVALIDARG;
        return Napi::Number::New(env, static_cast<uint32_t>(hr));
    }

    Napi::Value ConfigurationProblem(const Napi::CallbackInfo& info) {
        const std::string problem = bridge_.ConfigurationProblem();
        if (problem.empty()) return info.Env().Null();
        return Napi::String::New(info.Env(), problem);
    }

    Napi::Value Browse(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        std::vector<TreeEntry> entries;
        const HRESULT hr = bridge_.Browse(entries);
        Napi::Object result = Napi::Object::New(env);
        result.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
        Napi::Array out = Napi::Array::New(env, entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            Napi::Object one = Napi::Object::New(env);
            one.Set("itemId", entries[k].itemId);
            one.Set("name", entries[k].name);
            one.Set("parentId", entries[k].parentId);
            one.Set("branch", entries[k].branch);
            out.Set(static_cast<uint32_t>(k), one);
        }
        result.Set("entries", out);
        return result;
    }

    Napi::Value Describe(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        std::vector<LeafInfo> leaves;
        const HRESULT hr = bridge_.Describe(StringArray(info[0]), leaves);
        Napi::Object result = Napi::Object::New(env);
        result.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
        Napi::Array out = Napi::Array::New(env, leaves.size());
        for (std::size_t k = 0; k < leaves.size(); ++k) {
            Napi::Object one = Napi::Object::New(env);
            one.Set("itemId", leaves[k].itemId);
            one.Set("error", Napi::Number::New(env, static_cast<uint32_t>(leaves[k].error)));
            one.Set("canonicalType", Napi::Number::New(env, leaves[k].canonicalType));
            one.Set("accessRights", Napi::Number::New(env, leaves[k].accessRights));
            one.Set("euType", Napi::Number::New(env, leaves[k].euType));
            one.Set("euInfo", VariantToJs(env, leaves[k].euInfo));
            out.Set(static_cast<uint32_t>(k), one);
        }
        result.Set("leaves", out);
        return result;
    }

    // read(itemIds, fromDevice) -> Promise<[{error, quality, timestamp, vt, value}]>
    Napi::Value Read(const Napi::CallbackInfo& info) {
        auto* worker = new ReadWorker(info.Env(), bridge_, StringArray(info[0]), info[1].ToBoolean().Value());
        Napi::Promise promise = worker->Promise();
        worker->Queue();
        return promise;
    }

    // write(itemId, value) -> Promise<HRESULT>; the value is converted to the item's canonical
    // type here, so a conversion failure answers at once. An item without a canonical type
    // (VT_EMPTY) gets the value as it comes.
    Napi::Value Write(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const std::string itemId = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : std::string();
        VARTYPE type = VT_EMPTY;
        // While a reload swaps the server the item is not unknown: there is no server to ask.
        HRESULT hr = !bridge_.Running()                        ? CO_E_SERVER_STOPPING
                     : bridge_.FindCanonicalType(itemId, type) ? S_OK
                                                               : OPC_E_UNKNOWNITEMID;
        Variant value;
        if (SUCCEEDED(hr)) hr = JsToVariant(info[1], type, value);
        if (FAILED(hr)) {
            Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
            deferred.Resolve(Napi::Number::New(env, static_cast<uint32_t>(hr)));
            return deferred.Promise();
        }
        auto* worker = new WriteWorker(env, bridge_, itemId, std::move(value));
        Napi::Promise promise = worker->Promise();
        worker->Queue();
        return promise;
    }

    Napi::Value CanonicalType(const Napi::CallbackInfo& info) {
        const std::string itemId = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : std::string();
        return Napi::Number::New(info.Env(), bridge_.CanonicalType(itemId));
    }

    // monitor(itemId, rateMs, percentDeadband) -> {feed, error}
    Napi::Value Monitor(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const std::string itemId = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : std::string();
        const double rate = info[1].IsNumber() ? info[1].As<Napi::Number>().DoubleValue() : 1000.0;
        const double deadband = info[2].IsNumber() ? info[2].As<Napi::Number>().DoubleValue() : 0.0;
        HRESULT error = E_INVALIDARG;
        uint32_t feed = 0;
        if (rate >= 0.0 && rate <= 4294967295.0 && deadband >= 0.0 && deadband <= 100.0)
            feed = bridge_.Monitor(itemId, static_cast<DWORD>(rate), static_cast<float>(deadband), error);
        Napi::Object result = Napi::Object::New(env);
        result.Set("feed", Napi::Number::New(env, feed));
        result.Set("error", Napi::Number::New(env, static_cast<uint32_t>(error)));
        return result;
    }

    Napi::Value Unmonitor(const Napi::CallbackInfo& info) {
        if (info[0].IsNumber()) bridge_.Unmonitor(info[0].As<Napi::Number>().Uint32Value());
        return info.Env().Undefined();
    }

    Napi::Value Groups(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const std::vector<GroupInfo> groups = bridge_.Groups();
        Napi::Array out = Napi::Array::New(env, groups.size());
        for (std::size_t k = 0; k < groups.size(); ++k) {
            Napi::Object one = Napi::Object::New(env);
            one.Set("rate", Napi::Number::New(env, groups[k].rateMs));
            one.Set("percentDeadband", Napi::Number::New(env, groups[k].percentDeadband));
            one.Set("items", Napi::Number::New(env, static_cast<double>(groups[k].items)));
            out.Set(static_cast<uint32_t>(k), one);
        }
        return out;
    }

    // status() -> every field of the DA server object's GetStatus; times in JavaScript
    // milliseconds (0: none), the version as "major.minor.build".
    Napi::Value Status(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        ServerStatus status;
        const HRESULT hr = bridge_.Status(status);
        Napi::Object out = Napi::Object::New(env);
        out.Set("error", Napi::Number::New(env, static_cast<uint32_t>(hr)));
        out.Set("state", Napi::Number::New(env, status.state));
        out.Set("startTime", Napi::Number::New(env, FileTimeToJsMilliseconds(status.startTime)));
        out.Set("currentTime", Napi::Number::New(env, FileTimeToJsMilliseconds(status.currentTime)));
        out.Set("lastUpdateTime", Napi::Number::New(env, FileTimeToJsMilliseconds(status.lastUpdateTime)));
        out.Set("groupCount", Napi::Number::New(env, status.groupCount));
        out.Set("bandWidth", Napi::Number::New(env, status.bandWidth));
        out.Set("version", std::to_string(status.majorVersion) + "." + std::to_string(status.minorVersion) + "." +
                               std::to_string(status.buildNumber));
        out.Set("vendorInfo", status.vendorInfo);
        return out;
    }

    DaBridge bridge_;
    AeBridge alarms_;
    // The sinks of the running server's changes and events: touched on the control thread only.
    Napi::ThreadSafeFunction changes_;
    Napi::ThreadSafeFunction events_;
    // Last: it ends first, after Shutdown, before what its jobs use.
    ControlThread control_;
};

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("Bridge", Bridge::Define(env));
    RegisterUsersStore(env, exports);
    exports.Set("checkConfiguration", Napi::Function::New(env, CheckConfiguration));
    // notify(state) -> whether the service manager was told (see service_notify.h).
    exports.Set("notify", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
        const std::string state = info.Length() > 0 && info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
        return Napi::Boolean::New(info.Env(), !state.empty() && NotifyServiceManager(state));
    }));
    return exports;
}

}  // namespace ua

namespace {
Napi::Object InitModule(Napi::Env env, Napi::Object exports) { return ua::Init(env, exports); }
}  // namespace

NODE_API_MODULE(quorvel35_ua, InitModule)

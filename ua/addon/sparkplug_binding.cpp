// quorvel35_ua.node's Sparkplug B front end: the edge node run on the core of a Bridge.
//
//   const node = addon.startSparkplug(bridge, { registryFile, stateDir, reloadPollMs }, onLog);
//   node.start()    -> Promise<{ result, error }>   result S_OK running, S_FALSE off (no
//                                                    sparkplug.conf), a failure otherwise
//   node.status()   -> { state, settingsFile, problem, groupId, edgeNodeId, primaryHostId, server,
//                        connected, born, hostOnline, stored, dropped, refusedWrites,
//                        malformedCommands, bdSeq, lastError, restarts }   (sync, quick)
//   node.reloaded() -> Promise<undefined>           after a reload of the service
//   node.stop()     -> Promise<undefined>           NDEATH first; once it resolves, no onLog follows
//   onLog(kind, subject, text) on the JS thread; kind "" is a line of the node's own life, any
//   other the kind of an outside event (the service log bounds those per kind and subject).
//
// start, reloaded and stop run on the worker pool (they wait for the server to take NDEATH, for
// the first values of the plant); the front end serialises them. The node holds a reference to
// the bridge object, so the core it runs on lives at least as long as the node.
#include <napi.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/service_core.h"
#include "sparkplug/edge_front_end.h"
#include "ua/addon/core_binding.h"

namespace ua {
namespace {

// Log lines on their way to the JS thread; beyond it they are counted and told in one line,
// so a JS thread that is behind cannot make the node's threads wait or the queue grow.
constexpr std::size_t kMaxQueuedLines = 1000;

std::string HexOf(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Shared by the node's log sink (any thread) and the JS object: once the lines are closed the
// thread-safe function may be gone, so the sink checks and calls under the lock.
struct LogState {
    std::mutex lock;
    bool closed = false;
    std::uint64_t dropped = 0;
    Napi::ThreadSafeFunction tsfn;
};

struct QueuedLine {
    sparkplug::LogEvent event;  // kind points at one of the constants: valid for the process's life
    std::uint64_t droppedBefore = 0;
};

class SparkplugNode final : public Napi::ObjectWrap<SparkplugNode> {
public:
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "SparkplugNode",
                           {InstanceMethod<&SparkplugNode::Start>("start"), InstanceMethod<&SparkplugNode::Status>("status"),
                            InstanceMethod<&SparkplugNode::Reloaded>("reloaded"),
                            InstanceMethod<&SparkplugNode::Stop>("stop")});
    }

    explicit SparkplugNode(const Napi::CallbackInfo& info) : Napi::ObjectWrap<SparkplugNode>(info) {
        Napi::Env env = info.Env();
        if (info.Length() < 3 || !info[0].IsObject() || !info[2].IsFunction()) {
            Napi::TypeError::New(env, "startSparkplug(bridge, options, onLog)").ThrowAsJavaScriptException();
            return;
        }
        core_ = SharedCoreOf(info[0]);
        if (!core_) {
            Napi::Error::New(env, "startSparkplug: the bridge runs no server").ThrowAsJavaScriptException();
            return;
        }
        bridge_ = Napi::Persistent(info[0].As<Napi::Object>());
        sparkplug::FrontEndOptions options;
        if (info[1].IsObject()) {
            const Napi::Object given = info[1].As<Napi::Object>();
            const auto text = [&](const char* name) {
                const Napi::Value value = given.Get(name);
                return value.IsString() ? value.As<Napi::String>().Utf8Value() : std::string();
            };
            options.registryFile = text("registryFile");
            options.stateDir = text("stateDir");
            const Napi::Value poll = given.Get("reloadPollMs");
            if (poll.IsNumber()) {
                const double ms = poll.As<Napi::Number>().DoubleValue();
                if (ms >= 10 && ms <= 3600000) options.reloadPollMs = static_cast<DWORD>(ms);
            }
        }
        logState_ = std::make_shared<LogState>();
        logState_->tsfn =
            Napi::ThreadSafeFunction::New(env, info[2].As<Napi::Function>(), "sparkplug log", kMaxQueuedLines, 1);
        // The node's lines must not keep the process alive on their own.
        logState_->tsfn.Unref(env);
        frontEnd_ = std::make_shared<sparkplug::EdgeFrontEnd>(
            *core_, options, [state = logState_](const sparkplug::LogEvent& event) {
                std::lock_guard guard(state->lock);
                if (state->closed) return;
                auto line = std::make_unique<QueuedLine>(QueuedLine{event, state->dropped});
                if (state->tsfn.NonBlockingCall(line.get(), Deliver) == napi_ok) {
                    line.release();  // Deliver owns it now
                    state->dropped = 0;
                } else {
                    ++state->dropped;
                }
            });
    }

    ~SparkplugNode() override {
        // Collected without stop(): the node stops here (NDEATH first), then the lines end.
        if (frontEnd_) frontEnd_->Stop();
        frontEnd_.reset();
        ReleaseLog();
    }

private:
    static void Deliver(Napi::Env env, Napi::Function onLog, QueuedLine* line) {
        std::unique_ptr<QueuedLine> owned(line);
        if (env == nullptr || onLog.IsEmpty()) return;
        if (owned->droppedBefore != 0)
            onLog.Call({Napi::String::New(env, ""), Napi::String::New(env, ""),
                        Napi::String::New(env, std::to_string(owned->droppedBefore) +
                                                   " lines dropped: the service's log was behind")});
        onLog.Call({Napi::String::New(env, owned->event.kind ? owned->event.kind : ""),
                    Napi::String::New(env, owned->event.subject), Napi::String::New(env, owned->event.text)});
    }

    void ReleaseLog() {
        if (!logState_) return;
        std::lock_guard guard(logState_->lock);
        if (logState_->closed) return;
        logState_->closed = true;
        logState_->tsfn.Release();
    }

    // One front-end call on the worker pool, answered with a promise.
    class Call final : public Napi::AsyncWorker {
    public:
        enum class What { Start, Reloaded, Stop };
        Call(Napi::Env env, SparkplugNode& owner, What what)
            : Napi::AsyncWorker(env), owner_(owner), frontEnd_(owner.frontEnd_), what_(what),
              deferred_(Napi::Promise::Deferred::New(env)) {
            // The node's JS object stays while the call runs.
            owner_.Ref();
        }
        ~Call() override { owner_.Unref(); }
        Napi::Promise Promise() { return deferred_.Promise(); }

        void Execute() override {
            if (!frontEnd_) return;
            switch (what_) {
                case What::Start: result_ = frontEnd_->Start(error_); break;
                case What::Reloaded: frontEnd_->Reloaded(); break;
                case What::Stop: frontEnd_->Stop(); break;
            }
        }
        void OnOK() override {
            Napi::Env env = Env();
            if (what_ == What::Stop) owner_.ReleaseLog();
            if (what_ != What::Start) return deferred_.Resolve(env.Undefined());
            Napi::Object out = Napi::Object::New(env);
            out.Set("result", Napi::Number::New(env, static_cast<uint32_t>(result_)));
            out.Set("error", Napi::String::New(env, result_ == S_OK ? std::string() : error_.empty() ? HexOf(result_) : error_));
            deferred_.Resolve(out);
        }
        void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

    private:
        SparkplugNode& owner_;
        std::shared_ptr<sparkplug::EdgeFrontEnd> frontEnd_;
        What what_;
        HRESULT result_ = E_FAIL;
        std::string error_;
        Napi::Promise::Deferred deferred_;
    };

    Napi::Value Queue(const Napi::CallbackInfo& info, Call::What what) {
        auto* call = new Call(info.Env(), *this, what);  // deleted by the worker pool once done
        Napi::Promise promise = call->Promise();
        call->Queue();
        return promise;
    }

    Napi::Value Start(const Napi::CallbackInfo& info) { return Queue(info, Call::What::Start); }
    Napi::Value Reloaded(const Napi::CallbackInfo& info) { return Queue(info, Call::What::Reloaded); }
    Napi::Value Stop(const Napi::CallbackInfo& info) { return Queue(info, Call::What::Stop); }

    Napi::Value Status(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        Napi::Object out = Napi::Object::New(env);
        const sparkplug::FrontEndStatus status = frontEnd_ ? frontEnd_->Status() : sparkplug::FrontEndStatus{};
        const auto text = [&](const char* name, const std::string& value) { out.Set(name, Napi::String::New(env, value)); };
        const auto number = [&](const char* name, double value) { out.Set(name, Napi::Number::New(env, value)); };
        const auto flag = [&](const char* name, bool value) { out.Set(name, Napi::Boolean::New(env, value)); };
        text("state", sparkplug::FrontEndStateName(status.state));
        text("settingsFile", status.settingsFile);
        text("problem", status.problem);
        text("groupId", status.groupId);
        text("edgeNodeId", status.edgeNodeId);
        text("primaryHostId", status.primaryHostId);
        text("server", status.edge.server);
        flag("connected", status.edge.connected);
        flag("born", status.edge.born);
        flag("hostOnline", status.edge.hostOnline);
        number("stored", static_cast<double>(status.edge.stored));
        number("dropped", static_cast<double>(status.edge.dropped));
        number("refusedWrites", static_cast<double>(status.edge.refusedWrites));
        number("malformedCommands", static_cast<double>(status.edge.malformedCommands));
        number("bdSeq", status.edge.bdSeq);
        text("lastError", status.edge.lastError);
        number("restarts", static_cast<double>(status.restarts));
        return out;
    }

    Napi::ObjectReference bridge_;
    std::shared_ptr<service::ServiceCore> core_;
    std::shared_ptr<LogState> logState_;
    std::shared_ptr<sparkplug::EdgeFrontEnd> frontEnd_;
};

Napi::FunctionReference& Constructor() {
    static Napi::FunctionReference constructor;
    return constructor;
}

Napi::Value StartSparkplug(const Napi::CallbackInfo& info) {
    std::vector<napi_value> args;
    for (std::size_t k = 0; k < info.Length() && k < 3; ++k) args.push_back(info[k]);
    return Constructor().New(args);
}

void InitSparkplugBinding(Napi::Env env, Napi::Object exports) {
    Constructor() = Napi::Persistent(SparkplugNode::Define(env));
    Constructor().SuppressDestruct();
    exports.Set("startSparkplug", Napi::Function::New(env, StartSparkplug, "startSparkplug"));
}

const BindingRegistration registration{"sparkplug", &InitSparkplugBinding};

}  // namespace
}  // namespace ua

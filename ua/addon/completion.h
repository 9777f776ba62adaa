// A promise settled on JavaScript's thread by work that ends on another thread (the core's
// control thread): the work hands its result to `Settle` once, and the promise resolves with
// what `make` builds of it there. Nothing of JavaScript is touched off its thread; a result
// that comes while the environment is going away is dropped with the promise.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <mutex>

namespace ua {

template <typename Result>
class Completion {
public:
    using Make = std::function<Napi::Value(Napi::Env, const Result&)>;

    // JavaScript's thread.
    Completion(Napi::Env env, const char* name, Make make)
        : pending_(new Pending{Napi::Promise::Deferred::New(env), std::move(make)}),
          promise_(pending_->deferred.Promise()) {
        state_ = std::make_shared<State>();
        state_->function = Function::New(env, name, 0, 1, pending_, Forget);
    }

    Napi::Promise Promise() const { return promise_; }

    // The function that settles it, for any thread, to be called once (later calls do nothing).
    // Dropped without a call, it lets the promise go unsettled and the environment free.
    std::function<void(Result)> Settler() const {
        auto state = state_;
        // The last copy of the function gone without a call still lets go of the environment.
        auto once = std::shared_ptr<int>(new int(0), [state](int* unused) {
            delete unused;
            state->Finish(nullptr);
        });
        return [state, once](Result result) { state->Finish(new Result(std::move(result))); };
    }

private:
    struct Pending {
        Napi::Promise::Deferred deferred;
        Make make;
    };

    static void Settle(Napi::Env env, Napi::Function, Pending* pending, Result* result) {
        std::unique_ptr<Result> owned(result);
        if (env == nullptr || pending == nullptr || !owned) return;
        Napi::Value value = pending->make(env, *owned);
        if (env.IsExceptionPending()) {
            pending->deferred.Reject(env.GetAndClearPendingException().Value());
            return;
        }
        pending->deferred.Resolve(value);
    }

    static void Forget(Napi::Env, void*, Pending* pending) { delete pending; }

    using Function = Napi::TypedThreadSafeFunction<Pending, Result, Settle>;

    struct State {
        std::mutex lock;
        bool done = false;
        Function function;
        void Finish(Result* result) {
            std::lock_guard guard(lock);
            if (done) {
                delete result;
                return;
            }
            done = true;
            if (result != nullptr && function.NonBlockingCall(result) != napi_ok) delete result;
            function.Release();
        }
    };

    Pending* pending_;
    Napi::Promise promise_;
    std::shared_ptr<State> state_;
};

}  // namespace ua

// How a batch of the service core crosses to the JavaScript thread: the core's delivery thread
// hands its batch over and waits while the JavaScript thread turns it into JavaScript values,
// then goes on; the JavaScript callback runs after that, once per batch. Nothing is copied on
// the way (the batch is read where the core keeps it), and nothing queues up here: while
// JavaScript is busy, the core's own queue holds (and for data, merges) what comes meanwhile,
// within the core's bounds.
//
// Close (JavaScript's thread) ends it: a delivery waiting is let go at once, a batch already on
// its way to the JavaScript thread is dropped there, and no call of the callback follows.
#pragma once

#include <napi.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace ua {

template <typename Batch>
class JsHandoff : public std::enable_shared_from_this<JsHandoff<Batch>> {
public:
    virtual ~JsHandoff() = default;

    // JavaScript's thread: binds the callback. False when the environment refuses.
    bool Begin(Napi::Env env, Napi::Function callback, const char* name) {
        function_ = Function::New(env, callback, name, 0, 1, this, Finalize);
        if (static_cast<napi_threadsafe_function>(function_) == nullptr) return false;
        keep_ = this->shared_from_this();
        return true;
    }

    // JavaScript's thread. Safe to call twice, and after the environment let go of it.
    void Close() {
        bool release = false;
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            closed_ = true;
            current_ = nullptr;
            release = !finalized_ && static_cast<napi_threadsafe_function>(function_) != nullptr;
        }
        handed_.notify_all();
        if (release) function_.Release();
    }

    // The core's delivery thread: returns once JavaScript has taken the batch, or at once when
    // closed.
    void Hand(const Batch& batch) {
        std::unique_lock guard(lock_);
        if (closed_) return;
        current_ = &batch;
        if (function_.NonBlockingCall() != napi_ok) {
            current_ = nullptr;
            return;
        }
        handed_.wait(guard, [this] { return current_ == nullptr || closed_; });
        current_ = nullptr;
    }

protected:
    // JavaScript's thread, the delivery waiting: the arguments of the callback's call made of
    // the batch (none: no call).
    virtual std::vector<napi_value> Arguments(Napi::Env env, const Batch& batch) = 0;

private:
    static void CallJs(Napi::Env env, Napi::Function callback, JsHandoff* self, void*) {
        if (self == nullptr) return;
        std::vector<napi_value> arguments;
        {
            std::lock_guard guard(self->lock_);
            const Batch* batch = self->current_;
            if (batch == nullptr) return;  // a batch let go of by Close
            if (env != nullptr && !self->closed_) arguments = self->Arguments(env, *batch);
            self->current_ = nullptr;
        }
        self->handed_.notify_all();
        if (env == nullptr || arguments.empty() || callback.IsEmpty()) return;
        // Nothing may escape: an exception pending when Node is shutting down ends the process.
        if (env.IsExceptionPending()) {
            env.GetAndClearPendingException();
            return;
        }
        callback.Call(arguments);
        if (env.IsExceptionPending()) env.GetAndClearPendingException();
    }

    static void Finalize(Napi::Env, void*, JsHandoff* self) {
        {
            std::lock_guard guard(self->lock_);
            self->finalized_ = true;
            self->closed_ = true;
            self->current_ = nullptr;
        }
        self->handed_.notify_all();
        // Last: it may be the last owner of this object.
        std::shared_ptr<JsHandoff> keep = std::move(self->keep_);
    }

    using Function = Napi::TypedThreadSafeFunction<JsHandoff, void, CallJs>;

    std::mutex lock_;
    std::condition_variable handed_;
    const Batch* current_ = nullptr;
    bool closed_ = false;
    bool finalized_ = false;
    Function function_;
    // Itself, until the environment has let go of the function (its context is this object).
    std::shared_ptr<JsHandoff> keep_;
};

}  // namespace ua

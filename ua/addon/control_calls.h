// Calls of JavaScript that run elsewhere and answer with a promise: the server's start, reload
// and stop on the control thread, and the check of a configuration file on the worker pool.
#pragma once

#include <napi.h>

#include <functional>

#include "ua/addon/control_thread.h"

namespace ua {

// What a job hands to JavaScript's thread: a function that makes the promise's value there
// from what the job found (captured by value).
using Settlement = std::function<Napi::Value(Napi::Env)>;

// Runs `work` on `control`; the promise resolves on JavaScript's thread with what its
// settlement makes. Nothing of JavaScript is touched on the control thread.
Napi::Promise RunOnControlThread(Napi::Env env, ControlThread& control, std::function<Settlement()> work);

// checkConfiguration([file]) -> Promise<{file, whole, result, problem, reports}>: loads the file
// (without it, the one the registry names now) as the server would, without a server or a PLC.
// `problem` is what stopped the load, with its file, table and line (null when it loaded whole);
// `reports` every line the load reported.
Napi::Value CheckConfiguration(const Napi::CallbackInfo& info);

}  // namespace ua

// checkConfiguration([file]) -> Promise<{file, whole, result, problem, reports}>: the file (without
// it, the one the registry names now) loaded as the server would, without a server or a PLC,
// on the worker pool: the check the core's reload makes. `problem` is what stopped the load,
// with its file, table and line (null when it loaded whole); `reports` every line the load
// reported.
#pragma once

#include <napi.h>

namespace ua {

Napi::Value CheckConfiguration(const Napi::CallbackInfo& info);

}  // namespace ua

// quorvel35_ua.node: the service core as JavaScript sees it (bridge.h), the configuration check
// and the service manager's notification. Other binding files add their exports through
// core_binding.h.
#include <napi.h>

#include <string>
#include <vector>

#include "ua/addon/bridge.h"
#include "ua/addon/config_check.h"
#include "ua/addon/core_binding.h"
#include "ua/addon/service_notify.h"

namespace ua {

namespace {

struct Registered {
    const char* name;
    BindingInit init;
};

// A function-local list: registrations run during static initialisation, in any file's order.
std::vector<Registered>& Registrations() {
    static std::vector<Registered> registrations;
    return registrations;
}

}  // namespace

BindingRegistration::BindingRegistration(const char* name, BindingInit init) {
    if (init != nullptr) Registrations().push_back(Registered{name, init});
}

void InitRegisteredBindings(Napi::Env env, Napi::Object exports) {
    for (const Registered& registered : Registrations()) registered.init(env, exports);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("Bridge", Bridge::Define(env));
    exports.Set("MAX_AGE_CACHE", Napi::Number::New(env, service::ServiceCore::kMaxAgeCache));
    exports.Set("checkConfiguration", Napi::Function::New(env, CheckConfiguration));
    // notify(state) -> whether the service manager was told (see service_notify.h).
    exports.Set("notify", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
        const std::string state = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
        return Napi::Boolean::New(info.Env(), !state.empty() && NotifyServiceManager(state));
    }));
    InitRegisteredBindings(env, exports);
    return exports;
}

}  // namespace ua

namespace {
// Sits outside namespace ua because the registration macro below is used at global scope and takes
// a plain function name.
Napi::Object InitModule(Napi::Env env, Napi::Object exports) { return ua::Init(env, exports); }
}  // namespace

// Registers InitModule as the function Node calls when the addon is loaded; its return value
// becomes the module's exports.
NODE_API_MODULE(quorvel35_ua, InitModule)

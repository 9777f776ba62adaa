// What other binding files of the addon need of the Bridge: the service core behind a Bridge
// object, and a place in the module's init. A front end of the service that is written in C++
// (the Sparkplug edge node, the users store) binds itself in a file of its own and runs on the
// very core the OPC UA endpoint runs on.
#pragma once

#include <napi.h>

#include <memory>

#include "service/service_core.h"

namespace ua {

// The core of a Bridge object; nullptr when `bridge` is no Bridge, or its start has not
// succeeded, or it has been stopped. The core lives as long as the Bridge object: whoever keeps
// the pointer keeps a Napi::Reference to the Bridge (or takes the shared one below).
service::ServiceCore* CoreOf(const Napi::Value& bridge);
std::shared_ptr<service::ServiceCore> SharedCoreOf(const Napi::Value& bridge);

// Sets a binding file's exports; runs on the JavaScript thread, once per module load, after
// the Bridge's own exports are set.
using BindingInit = void (*)(Napi::Env env, Napi::Object exports);

// One line at namespace scope in the binding's file registers it:
//   static const ua::BindingRegistration registration{"sparkplug", &InitSparkplugBinding};
struct BindingRegistration {
    BindingRegistration(const char* name, BindingInit init);
};

// Calls every registered init, in the order of registration.
void InitRegisteredBindings(Napi::Env env, Napi::Object exports);

}  // namespace ua

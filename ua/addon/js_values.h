// The service core's results as JavaScript values: plain objects whose fields keep the core's
// names. Called on the JavaScript thread only.
#pragma once

#include <napi.h>

#include <string>
#include <utility>
#include <vector>

#include "comclient/event_copy.h"
#include "service/service_core.h"

namespace ua {

Napi::Number HResult(Napi::Env env, HRESULT hr);

// Strings of a JavaScript array; anything else in it becomes the empty string (which no item
// has), anything but an array no strings. At most kMostArguments are taken.
inline constexpr uint32_t kMostArguments = 1u << 20;
std::vector<std::string> StringArray(const Napi::Value& value);
std::string StringOf(const Napi::Value& value);

// {user, address, frontEnd}: whatever of it is a string.
service::Caller CallerOf(const Napi::Value& value);

Napi::Object ValueObject(Napi::Env env, const service::ItemValue& value);
Napi::Object EventObject(Napi::Env env, const comclient::ClientEvent& event);
Napi::Object AlarmBatchObject(Napi::Env env, const service::AlarmBatch& batch);
Napi::Object StatusObject(Napi::Env env, const service::ServiceStatus& status);
Napi::Array LinkStatesArray(Napi::Env env, const std::vector<service::LinkState>& links);
Napi::Object BrowseObject(Napi::Env env, HRESULT hr, const std::vector<service::TreeEntry>& entries);
Napi::Object DescribeObject(Napi::Env env, HRESULT hr, const std::vector<service::ItemDescription>& leaves);
Napi::Object AttributesObject(Napi::Env env, const std::vector<std::pair<std::string, Variant>>& attributes);

}  // namespace ua

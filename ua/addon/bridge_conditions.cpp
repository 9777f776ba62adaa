// The conditions of the event server and the limits of its limit conditions, as the running
// configuration holds them: asked of the server through the core.
#include <string>
#include <vector>

#include "ua/addon/bridge.h"
#include "ua/addon/js_values.h"
#include "ua/addon/value_convert.h"

namespace ua {

namespace {

// Builds the object for one condition. Napi copies the strings and numbers, so the result stays
// valid after the core's vector is gone. The two times reach JavaScript as milliseconds, not as
// raw FILETIME values.
Napi::Object ConditionObject(Napi::Env env, const service::ConditionInfo& condition) {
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
    // The three lists are one table; a shorter one leaves the rest of its column empty.
    const std::size_t count = condition.subConditions.size();
    // The names decide the length: severities or descriptions past the last name are not reported.
    Napi::Array subConditions = Napi::Array::New(env, count);
    for (std::size_t s = 0; s < count; ++s) {
        Napi::Object sub = Napi::Object::New(env);
        sub.Set("name", condition.subConditions[s]);
        // Each list is checked against its own size. With names {A, B, C} and severities {500,
        // 700}, index 2 fails 2 < 2 and the third entry gets severity 0.
        sub.Set("severity", Napi::Number::New(env, s < condition.subConditionSeverities.size()
                                                       ? condition.subConditionSeverities[s] : 0));
        sub.Set("description", s < condition.subConditionDescriptions.size() ? condition.subConditionDescriptions[s]
                                                                              : std::string());
        subConditions.Set(static_cast<uint32_t>(s), sub);
    }
    one.Set("subConditions", subConditions);
    one.Set("attributes", AttributesObject(env, condition.attributes));
    return one;
}

// Turns the limits of one source into an object. The error belongs to this source alone, and the
// entry is built whatever it says, so a caller has to look at it before using the limits.
Napi::Object LimitsObject(Napi::Env env, const service::ConditionLimits& limits) {
    Napi::Object one = Napi::Object::New(env);
    one.Set("source", limits.source);
    one.Set("error", HResult(env, limits.error));
    one.Set("deadband", Napi::Number::New(env, limits.deadband));
    Napi::Array list = Napi::Array::New(env, limits.limits.size());
    for (std::size_t k = 0; k < limits.limits.size(); ++k) {
        const service::LimitInfo& limit = limits.limits[k];
        Napi::Object entry = Napi::Object::New(env);
        // A limit that is switched off keeps its place in the array with enabled false. The entry
        // carries no name, so its position tells the limits apart and must not shift.
        entry.Set("enabled", limit.enabled);
        entry.Set("limit", Napi::Number::New(env, limit.limit));
        entry.Set("message", limit.message);
        entry.Set("severity", Napi::Number::New(env, static_cast<double>(limit.severity)));
        list.Set(static_cast<uint32_t>(k), entry);
    }
    one.Set("limits", list);
    return one;
}

}  // namespace

// conditions(sources) -> {error, conditions: [...]}
Napi::Value Bridge::Conditions(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<service::ConditionInfo> conditions;
    // The result is not tested here: on failure the object has the same two members, with as many
    // conditions as the core left in the vector.
    const HRESULT hr = core_->Conditions(StringArray(info[0]), conditions);
    Napi::Object result = Napi::Object::New(env);
    result.Set("error", HResult(env, hr));
    Napi::Array out = Napi::Array::New(env, conditions.size());
    for (std::size_t k = 0; k < conditions.size(); ++k) out.Set(static_cast<uint32_t>(k), ConditionObject(env, conditions[k]));
    result.Set("conditions", out);
    return result;
}

// limits(sources) -> {error, limits: [{source, error, deadband, limits: [LO_LO, LO, HI, HI_HI]}]}
Napi::Value Bridge::Limits(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::vector<service::ConditionLimits> limits;
    // One HRESULT covers the whole call and LimitsObject adds another for each source, so success
    // here does not mean that every source has limits.
    const HRESULT hr = core_->Limits(StringArray(info[0]), limits);
    Napi::Object result = Napi::Object::New(env);
    result.Set("error", HResult(env, hr));
    Napi::Array out = Napi::Array::New(env, limits.size());
    for (std::size_t k = 0; k < limits.size(); ++k) out.Set(static_cast<uint32_t>(k), LimitsObject(env, limits[k]));
    result.Set("limits", out);
    return result;
}

}  // namespace ua

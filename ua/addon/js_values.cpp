/*
 * Turns the service's results into plain JavaScript objects and reads JavaScript arguments back
 * into C++ strings. Every builder fills a fresh object from its input and keeps no state, so the
 * functions can be called in any order, but only on the JavaScript thread, where N-API values may
 * be made. Small helpers fix how times, counts and result codes look, and the larger builders nest
 * the smaller ones: an alarm batch holds events, and an event holds its attributes. A failure in
 * the data travels as an error field beside the other fields and is not thrown here.
 */
#include "ua/addon/js_values.h"

#include <algorithm>

#include "ua/addon/value_convert.h"

namespace ua {

namespace {

// Every time field except an event's activeTime passes through here, so JavaScript sees one unit
// for them all.
Napi::Number Milliseconds(Napi::Env env, ULONGLONG fileTime) {
    return Napi::Number::New(env, FileTimeToJsMilliseconds(fileTime));
}

// A JavaScript number is a double, so a count is exact up to 2^53 and rounded to a neighbouring
// value above that.
Napi::Number Count(Napi::Env env, std::uint64_t count) { return Napi::Number::New(env, static_cast<double>(count)); }

}  // namespace

// The cast to unsigned keeps failure codes positive: E_FAIL arrives as 2147500037 (0x80004005),
// not as -2147467259. Script code has to compare with the unsigned form.
Napi::Number HResult(Napi::Env env, HRESULT hr) { return Napi::Number::New(env, static_cast<uint32_t>(hr)); }

// Nothing is coerced: the number 5, null or undefined all give an empty string, the same as a real
// empty string does.
std::string StringOf(const Napi::Value& value) {
    return value.IsString() ? value.As<Napi::String>().Utf8Value() : std::string();
}

std::vector<std::string> StringArray(const Napi::Value& value) {
    std::vector<std::string> out;
    if (!value.IsArray()) return out;
    const Napi::Array array = value.As<Napi::Array>();
    // Caps the work one call can ask for. Elements past kMostArguments are dropped silently, so
    // the result can be shorter than the array passed in.
    const uint32_t length = std::min(array.Length(), kMostArguments);
    out.reserve(length);
    // An element that is not a string still takes its place as an empty string, so result k always
    // belongs to argument k.
    for (uint32_t k = 0; k < length; ++k) out.push_back(StringOf(array.Get(k)));
    return out;
}

// A missing argument or property is no error: whatever is not a string leaves that field empty,
// and a value that is not an object gives a default Caller.
service::Caller CallerOf(const Napi::Value& value) {
    service::Caller caller;
    if (!value.IsObject()) return caller;
    const Napi::Object object = value.As<Napi::Object>();
    caller.user = StringOf(object.Get("user"));
    caller.address = StringOf(object.Get("address"));
    caller.frontEnd = StringOf(object.Get("frontEnd"));
    return caller;
}

Napi::Object ValueObject(Napi::Env env, const service::ItemValue& value) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("error", HResult(env, value.error));
    out.Set("quality", Napi::Number::New(env, value.quality));
    out.Set("timestamp", Milliseconds(env, value.timestamp));
    // The VARIANT's type goes along because the JavaScript value alone does not tell, say, one
    // numeric width from another.
    out.Set("vt", Napi::Number::New(env, value.value.vt));
    out.Set("value", VariantToJs(env, value.value));
    return out;
}

Napi::Object AttributesObject(Napi::Env env, const std::vector<std::pair<std::string, Variant>>& attributes) {
    Napi::Object out = Napi::Object::New(env);
    // Names become property keys, so if two attributes share a name the later one replaces the
    // earlier.
    for (const auto& [name, value] : attributes) out.Set(name, VariantToJs(env, value));
    return out;
}

Napi::Object EventObject(Napi::Env env, const comclient::ClientEvent& event) {
    Napi::Object one = Napi::Object::New(env);
    one.Set("changeMask", Napi::Number::New(env, event.changeMask));
    one.Set("newState", Napi::Number::New(env, event.newState));
    one.Set("source", event.source);
    // Milliseconds suit this field, while activeTime below has to be a BigInt: a present-day
    // FILETIME count is about 1.3e17, beyond 2^53, where neighbouring doubles lie 16 units apart.
    one.Set("time", Milliseconds(env, event.time));
    one.Set("message", event.message);
    one.Set("eventType", Napi::Number::New(env, event.eventType));
    one.Set("category", Napi::Number::New(env, event.category));
    one.Set("severity", Napi::Number::New(env, event.severity));
    one.Set("condition", event.conditionName);
    one.Set("subCondition", event.subConditionName);
    one.Set("quality", Napi::Number::New(env, event.quality));
    one.Set("ackRequired", event.ackRequired);
    // Exact: an acknowledgement hands the server back the very time it gave.
    one.Set("activeTime", Napi::BigInt::New(env, static_cast<uint64_t>(event.activeTime)));
    one.Set("cookie", Napi::Number::New(env, event.cookie));
    one.Set("actor", event.actor);
    one.Set("attributes", AttributesObject(env, event.attributes));
    return one;
}

Napi::Object AlarmBatchObject(Napi::Env env, const service::AlarmBatch& batch) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("refresh", batch.refresh);
    out.Set("lastRefresh", batch.lastRefresh);
    out.Set("restarted", batch.restarted);
    out.Set("lostBefore", Count(env, batch.lostBefore));
    Napi::Array events = Napi::Array::New(env, batch.events.size());
    // Keeps the batch's order. JavaScript array indexes are 32-bit, hence the cast.
    for (std::size_t k = 0; k < batch.events.size(); ++k) events.Set(static_cast<uint32_t>(k), EventObject(env, batch.events[k]));
    out.Set("events", events);
    return out;
}

// Two results sit side by side: error belongs to the DA status query, startError to the service's
// start. The DA fields are copied even when error is a failure, so check it before using them.
Napi::Object StatusObject(Napi::Env env, const service::ServiceStatus& status) {
    Napi::Object out = Napi::Object::New(env);
    const service::ServerStatus& da = status.da;
    // The DA server object's GetStatus, field by field.
    out.Set("error", HResult(env, status.daResult));
    out.Set("state", Napi::Number::New(env, da.state));
    out.Set("startTime", Milliseconds(env, da.startTime));
    out.Set("currentTime", Milliseconds(env, da.currentTime));
    out.Set("lastUpdateTime", Milliseconds(env, da.lastUpdateTime));
    out.Set("groupCount", Napi::Number::New(env, da.groupCount));
    out.Set("bandWidth", Napi::Number::New(env, da.bandWidth));
    // Text rather than a number, so 2, 10 and 7 give "2.10.7" and a minor version 10 stays
    // distinct from 1.
    out.Set("version", std::to_string(da.majorVersion) + "." + std::to_string(da.minorVersion) + "." +
                           std::to_string(da.buildNumber));
    out.Set("vendorInfo", da.vendorInfo);
    // The service's own.
    out.Set("serviceState", service::ServiceStateName(status.state));
    out.Set("startError", HResult(env, status.startError));
    // Null stands for no problem, so a script can tell that case from a message without comparing
    // strings.
    if (status.configurationProblem.empty()) {
        out.Set("configurationProblem", env.Null());
    } else {
        out.Set("configurationProblem", status.configurationProblem);
    }
    Napi::Array groups = Napi::Array::New(env, status.groups.size());
    for (std::size_t k = 0; k < status.groups.size(); ++k) {
        Napi::Object one = Napi::Object::New(env);
        one.Set("rate", Napi::Number::New(env, status.groups[k].rateMs));
        one.Set("percentDeadband", Napi::Number::New(env, status.groups[k].percentDeadband));
        one.Set("items", Count(env, status.groups[k].items));
        one.Set("watchers", Count(env, status.groups[k].watchers));
        groups.Set(static_cast<uint32_t>(k), one);
    }
    out.Set("groups", groups);
    out.Set("feeds", Count(env, status.feeds));
    out.Set("alarmFeeds", Count(env, status.alarmFeeds));
    return out;
}

// One object per link in the order given; no links gives an empty array, not null.
Napi::Array LinkStatesArray(Napi::Env env, const std::vector<service::LinkState>& links) {
    Napi::Array out = Napi::Array::New(env, links.size());
    for (std::size_t k = 0; k < links.size(); ++k) {
        Napi::Object one = Napi::Object::New(env);
        one.Set("device", links[k].device);
        one.Set("good", links[k].good);
        one.Set("reason", links[k].reason);
        one.Set("since", Milliseconds(env, links[k].since));
        one.Set("items", Count(env, links[k].items));
        one.Set("badItems", Count(env, links[k].badItems));
        out.Set(static_cast<uint32_t>(k), one);
    }
    return out;
}

// The tree stays a flat list in the order received, with parentId tying an entry to its branch.
// Entries are copied whatever hr says, so a failed browse still returns what was collected.
Napi::Object BrowseObject(Napi::Env env, HRESULT hr, const std::vector<service::TreeEntry>& entries) {
    Napi::Object result = Napi::Object::New(env);
    result.Set("error", HResult(env, hr));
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

// Errors come at two levels: the outer one is for the whole call, and each leaf has its own, so
// one bad item does not hide the others.
Napi::Object DescribeObject(Napi::Env env, HRESULT hr, const std::vector<service::ItemDescription>& leaves) {
    Napi::Object result = Napi::Object::New(env);
    result.Set("error", HResult(env, hr));
    Napi::Array out = Napi::Array::New(env, leaves.size());
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        Napi::Object one = Napi::Object::New(env);
        one.Set("itemId", leaves[k].itemId);
        one.Set("error", HResult(env, leaves[k].error));
        one.Set("canonicalType", Napi::Number::New(env, leaves[k].canonicalType));
        one.Set("accessRights", Napi::Number::New(env, leaves[k].accessRights));
        one.Set("euType", Napi::Number::New(env, leaves[k].euType));
        one.Set("euInfo", VariantToJs(env, leaves[k].euInfo));
        out.Set(static_cast<uint32_t>(k), one);
    }
    result.Set("leaves", out);
    return result;
}

}  // namespace ua

/*
 * Carries out one parsed client command through HTTP calls to a running service and prints the
 * answers with the client's Printer and formatters. RunServiceRequest builds the printer;
 * RunAgainstService turns the request into connection settings, opens the session and hands the
 * open connection to the function for the command. Those functions turn the JSON answer into the
 * client's own structures (ItemResult, ClientEvent, ConditionView), print them and return an exit
 * status. The session must be open before a command runs. Watching and events add a reader thread,
 * which shares its state with the main thread under one mutex.
 */
#include "tools/client/service_commands.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tools/client/command_support.h"
#include "tools/client/event_format.h"
#include "tools/client/service_connection.h"
#include "tools/client/value_parse.h"

namespace client {

namespace {

using nlohmann::json;

// How long a watch waits for the stream's first words before it gives up on the service.
constexpr auto kHelloLimit = std::chrono::seconds(15);

// "2026-12-16T10:10:57.703Z" as FILETIME units; 0 for anything else.
ULONGLONG ParseIsoTime(const json& value) {
    if (!value.is_string()) return 0;
    const std::string text = value.get<std::string>();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    char end = 0;
    // Eight conversions must succeed: seven numbers and the character behind the milliseconds,
    // which must be Z. A time without milliseconds, such as 2026-12-16T10:10:57Z, stops after six
    // and gives 0.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute, &second, &millis,
                    &end) != 8 || end != 'Z')
        return 0;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the parts as UTC, which is what the Z says; mktime would shift the time by the
    // local zone. The milliseconds join afterwards: 57 s and 703 ms give 57703 ms, then 57703000
    // microseconds.
    const long long seconds = static_cast<long long>(timegm(&parts));
    return FileTimeFromUnixMicroseconds((seconds * 1000 + millis) * 1000LL);
}

// A code is read as an unsigned number, and the cast brings back the sign that FAILED tests:
// 3221487623 is 0xC0040007, negative as an HRESULT. Anything that is not a number, a missing field
// included, becomes E_FAIL, so an entry without a code does not count as a success.
HRESULT ResultOf(const json& value) {
    return value.is_number() ? static_cast<HRESULT>(value.get<std::uint32_t>()) : E_FAIL;
}

// Gives the fallback both when the key is missing and when its value is not a string, where
// value() with a string default would throw on the wrong type.
std::string StringOr(const json& object, const char* key, std::string fallback = {}) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The API's value in the VARIANT type it names, through the same conversion the command line's
// values take (arrays and dates as their text), so the printing is the in-process one.
Variant ValueOf(const json& value, const std::string& typeName) {
    if (value.is_null()) return Variant();
    const std::optional<VARTYPE> type = ParseVarTypeName(typeName);
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    Variant converted;
    // The named type wins when the text converts to it. An unknown type name, VT_EMPTY or a failed
    // conversion falls through to the JSON kind: boolean, then integer, then other number, then
    // text. The integer test must come before is_number, which is true for integers too and would
    // make them doubles.
    if (type && *type != VT_EMPTY && SUCCEEDED(ParseValueText(text, *type, converted))) return converted;
    if (value.is_boolean()) return Variant(value.get<bool>());
    if (value.is_number_integer()) return Variant(value.get<long long>());
    if (value.is_number()) return Variant(value.get<double>());
    return Variant(std::u16string_view(Utf8ToUtf16(text)));
}

// Reads one entry of a read answer or of a stream's values event. Members are fetched with a null
// default and checked afterwards, so a missing or mistyped one falls back instead of throwing.
ItemResult ItemFromJson(const json& one) {
    ItemResult result;
    result.item = StringOr(one, "item");
    result.error = ResultOf(one.value("error", json()));
    const json quality = one.value("quality", json());
    if (quality.is_number_unsigned()) result.quality = static_cast<WORD>(quality.get<unsigned>());
    result.timestamp = ParseIsoTime(one.value("timestamp", json()));
    result.value = ValueOf(one.value("value", json()), StringOr(one, "type", "VT_EMPTY"));
    return result;
}

// A failed call as the in-process commands word one: exit status 3.
int CallFailed(Printer& printer, const std::string& what, const ServiceAnswer& answer) {
    printer.Error(what + " failed: " + DescribeServiceFailure(answer));
    return kExitCallFailed;
}

std::string Escape(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
}

// ---------------------------------------------------------------------------------------

int Browse(const ClientRequest& request, ServiceConnection& service, Printer& printer) {
    const auto list = [&](const json& entries, const char* kind) {
        for (const json& entry : entries) {
            const std::string item = StringOr(entry, "item");
            printer.Line(printer.Json() ? "{\"item\":" + JsonString(item) + ",\"kind\":\"" + kind + "\"}" : item);
        }
    };
    // Serves as a queue: the flat listing appends the branches it finds, so the walk goes level by
    // level. Starting at R with branches A and B, it grows to R, A, B, and A's own branches come
    // after B. Without flat it keeps its single entry and the loop runs once.
    std::vector<std::string> pending{request.branch};
    // The flat listing walks the tree one branch at a time; the tree is finite and each branch
    // is asked once.
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const ServiceAnswer answer = service.Get("/api/browse?branch=" + Escape(pending[k]));
        if (!answer.Ok()) return CallFailed(printer, "moving to branch \"" + pending[k] + "\"", answer);
        const json branches = answer.body.value("branches", json::array());
        const json leaves = answer.body.value("leaves", json::array());
        if (request.flat) {
            list(leaves, "leaf");
            for (const json& branch : branches) pending.push_back(StringOr(branch, "item"));
            continue;
        }
        if (request.browseFilter != BrowseFilter::Leaves) list(branches, "branch");
        if (request.browseFilter != BrowseFilter::Branches) list(leaves, "leaf");
    }
    return kExitSuccess;
}

int Read(const ClientRequest& request, ServiceConnection& service, Printer& printer) {
    if (request.requestedType) {
        printer.Error("--type is not offered over the service: it reads each item in its canonical type");
        return kExitUsage;
    }
    const ServiceAnswer answer =
        service.Post("/api/read", json{{"items", request.items}, {"source", request.readFromCache ? "cache" : "device"}});
    if (!answer.Ok()) return CallFailed(printer, "reading", answer);
    for (const json& one : answer.body.value("values", json::array())) printer.Result(ItemFromJson(one), true);
    return printer.ItemStatus();
}

// Works in three steps over the same item numbers: describe the items, convert each text to its
// item's type, then send the ones that converted in one call. results keeps one entry for each
// requested write, so an item that fails early still has its line, in the order asked.
int Write(const ClientRequest& request, ServiceConnection& service, Printer& printer) {
    std::vector<std::string> names;
    for (const auto& write : request.writes) names.push_back(write.first);
    // The text becomes a value of the item's type here, as in-process, so a value out of range
    // or of the wrong kind is refused with the same words before anything reaches a PLC.
    const ServiceAnswer described = service.Post("/api/describe", json{{"items", names}});
    if (!described.Ok()) return CallFailed(printer, "adding the items", described);
    const json descriptions = described.body.value("items", json::array());
    std::vector<ItemResult> results(names.size());
    json writes = json::array();
    // Maps the shorter list that is sent back to the request. If the second of three items fails
    // to convert, positions holds 0 and 2, and the answer's entry 1 belongs to results[2].
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < names.size(); ++k) {
        results[k].item = names[k];
        const json description = k < descriptions.size() ? descriptions[k] : json::object();
        results[k].error = ResultOf(description.value("error", json()));
        if (FAILED(results[k].error)) continue;
        VARTYPE type = request.requestedType.value_or(ParseVarTypeName(StringOr(description, "type")).value_or(VT_EMPTY));
        if (type == VT_EMPTY) type = VT_BSTR;
        Variant value;
        const HRESULT hr = ParseValueText(request.writes[k].second, type, value);
        if (FAILED(hr)) {
            results[k].error = hr;
            continue;
        }
        json sent = json::parse(FormatValueJson(value), nullptr, false);
        if (sent.is_discarded()) sent = request.writes[k].second;
        writes.push_back(json{{"item", names[k]}, {"value", sent}});
        results[k].value = std::move(value);
        positions.push_back(k);
    }
    if (!positions.empty()) {
        const ServiceAnswer answer = service.Post("/api/write", json{{"writes", writes}});
        if (!answer.Ok()) return CallFailed(printer, "writing", answer);
        // Results are matched by order, not by name. An item the answer does not cover gets
        // E_POINTER rather than keeping the success code from its description.
        const json written = answer.body.value("results", json::array());
        for (std::size_t k = 0; k < positions.size(); ++k)
            results[positions[k]].error = k < written.size() ? ResultOf(written[k].value("error", json())) : E_POINTER;
    }
    for (const ItemResult& result : results) printer.Result(result);
    return printer.ItemStatus();
}

// OPC wildcards as the event server matches sources: * any run, ? one character, # one digit,
// [list] one of the list ([!list] none of it).
bool MatchesPattern(const std::string& text, std::size_t t, const std::string& pattern, std::size_t p) {
    // Walks text and pattern together from t and p, recursing only for * and for an unclosed [.
    // The whole text must be used up: A?1 matches AB1 but not AB12.
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '*') {
            // Tries each possible length for the run, from none to the whole rest, which is why k
            // may equal the text's size: A* matches A itself.
            for (std::size_t k = t; k <= text.size(); ++k)
                if (MatchesPattern(text, k, pattern, p + 1)) return true;
            return false;
        }
        if (t >= text.size()) return false;
        if (c == '?') {
        } else if (c == '#') {
            if (!std::isdigit(static_cast<unsigned char>(text[t]))) return false;
        } else if (c == '[') {
            const std::size_t close = pattern.find(']', p + 1);
            if (close == std::string::npos) return text[t] == '[' && MatchesPattern(text, t + 1, pattern, p + 1);
            const bool negate = close > p + 1 && pattern[p + 1] == '!';
            bool found = false;
            for (std::size_t k = p + 1 + (negate ? 1 : 0); k < close; ++k) {
                // A range needs a character on both sides of the dash inside the brackets;
                // otherwise the dash is literal. In [A-C5], k starts at A, covers A to C, then
                // moves on to 5.
                if (k + 2 < close && pattern[k + 1] == '-') {
                    found = found || (text[t] >= pattern[k] && text[t] <= pattern[k + 2]);
                    k += 2;
                } else {
                    found = found || text[t] == pattern[k];
                }
            }
            // Fails when the character is in a negated list or missing from a plain one. On a
            // match the code below moves p past the whole list itself, so it must skip the common
            // step at the loop's end.
            if (found == negate) return false;
            p = close + 1;
            ++t;
            continue;
        } else if (c != text[t]) {
            return false;
        }
        ++p;
        ++t;
    }
    return t == text.size();
}

// Turns one event message into the client's event. Numbers and flags are checked by kind before
// they are read, so a missing one becomes 0 or false instead of throwing.
ClientEvent EventFromJson(const json& one) {
    ClientEvent event;
    event.source = StringOr(one, "source");
    event.time = ParseIsoTime(one.value("time", json()));
    event.message = StringOr(one, "message");
    const std::string type = StringOr(one, "type");
    event.eventType = type == "condition" ? OPC_CONDITION_EVENT : type == "tracking" ? OPC_TRACKING_EVENT : OPC_SIMPLE_EVENT;
    event.category = one.value("category", json()).is_number() ? one["category"].get<DWORD>() : 0;
    event.severity = one.value("severity", json()).is_number() ? one["severity"].get<DWORD>() : 0;
    event.conditionName = StringOr(one, "condition");
    event.subConditionName = StringOr(one, "subCondition");
    event.changeMask = one.value("changeMask", json()).is_number() ? one["changeMask"].get<WORD>() : 0;
    event.newState = one.value("newState", json()).is_number() ? one["newState"].get<WORD>() : 0;
    event.quality = one.value("quality", json()).is_number() ? one["quality"].get<WORD>() : 0;
    event.ackRequired = one.value("ackRequired", json()).is_boolean() && one["ackRequired"].get<bool>();
    event.actor = StringOr(one, "actor");
    const json attributes = one.value("attributes", json());
    if (attributes.is_object()) {
        for (const auto& [name, value] : attributes.items()) {
            if (event.attributes.size() >= kMostAttributes) break;
            event.attributes.emplace_back(name, ValueOf(value, value.is_boolean() ? "VT_BOOL" : value.is_string() ? "VT_BSTR" : "VT_EMPTY"));
        }
    }
    return event;
}

// Filters on the client's side, since the stream's path carries none of these limits. Severity
// bounds are inclusive, and an empty category or source list lets everything through. With several
// sources one matching pattern is enough.
bool EventPasses(const ClientRequest& request, const ClientEvent& event) {
    if (event.severity < request.lowSeverity || event.severity > request.highSeverity) return false;
    if (!request.categories.empty() &&
        std::find(request.categories.begin(), request.categories.end(), event.category) == request.categories.end())
        return false;
    if (request.sources.empty()) return true;
    for (const std::string& pattern : request.sources)
        if (MatchesPattern(event.source, 0, pattern, 0)) return true;
    return false;
}

// watch and events: one stream; watch sets its items once the stream has said who it is.
int StreamCommand(const ClientRequest& request, ServiceConnection& service, const ClientEnvironment& environment,
                  Printer& printer, bool events) {
    // Guards streamId, ended and outcome, which the reader thread writes and this thread reads.
    // stop is atomic instead, because the transfer asks for it on the reader thread without taking
    // the lock.
    std::mutex lock;
    std::condition_variable changed;
    std::string streamId;
    bool ended = false;
    std::atomic<bool> stop{false};
    ServiceAnswer outcome;
    // Runs on the reader thread, inside the transfer's callback. A hello stores the stream's id
    // and wakes the wait below; values and event messages are taken only by the command they
    // belong to, and other names are ignored.
    const auto onEvent = [&](const std::string& name, const json& data) {
        if (name == "hello") {
            std::lock_guard guard(lock);
            streamId = StringOr(data, "stream");
            changed.notify_all();
        } else if (name == "values" && !events) {
            for (const json& one : data.value("values", json::array())) printer.Result(ItemFromJson(one));
            const json lost = data.value("lost", json());
            if (lost.is_number_unsigned() && lost.get<unsigned long long>() > 0)
                printer.Warning(std::to_string(lost.get<unsigned long long>()) + " changes were merged into later ones (the client read too slowly)");
        } else if (name == "event" && events) {
            const ClientEvent event = EventFromJson(data);
            if (EventPasses(request, event)) printer.Line(printer.Json() ? FormatEventJson(event) : FormatEventText(event));
        }
    };
    std::thread reader([&] {
        // Stream blocks until the service ends it, the transfer fails or stop is set. outcome and
        // ended are set under one lock, so whoever sees ended can also read outcome.
        ServiceAnswer answer = service.Stream(events ? "/api/stream?events=1" : "/api/stream", onEvent, [&] { return stop.load(); });
        std::lock_guard guard(lock);
        outcome = std::move(answer);
        ended = true;
        changed.notify_all();
    });
    // A return after this point has to stop and join the reader: destroying a std::thread that is
    // still joinable calls std::terminate, and the reader uses this function's locals by
    // reference.
    const auto finish = [&](int status) {
        stop = true;
        reader.join();
        return status;
    };
    std::string id;
    {
        std::unique_lock guard(lock);
        // Waits for the hello or for an early end. The connect limit of 10 seconds is shorter than
        // the 15 given here, so a connection attempt that times out ends the stream with its own
        // error before this wait runs out.
        changed.wait_for(guard, kHelloLimit, [&] { return !streamId.empty() || ended; });
        id = streamId;
    }
    if (id.empty()) {
        stop = true;
        reader.join();
        // After the join outcome can be read without the lock. A stream halted by stop carries no
        // transport error, so a silent service falls through to the message below.
        if (!outcome.transportError.empty() || outcome.status >= 300) return CallFailed(printer, events ? "subscribing to events" : "watching", outcome);
        printer.Error("the service's stream said nothing");
        return kExitCallFailed;
    }
    if (!events) {
        // Items can be set only now, because the call names the stream by the id from its hello.
        // It goes over the connection's ordinary handle while the reader keeps the stream open on
        // another.
        const ServiceAnswer set = service.Post("/api/stream/items", json{{"stream", id}, {"items", request.items},
                                                                        {"rate", request.updateRateMs},
                                                                        {"deadband", request.deadbandPercent}});
        if (!set.Ok()) return finish(CallFailed(printer, "adding the items", set));
        const json results = set.body.value("results", json::array());
        bool any = false;
        for (const json& one : results) {
            ItemResult result;
            result.item = StringOr(one, "item");
            result.error = ResultOf(one.value("error", json()));
            if (FAILED(result.error)) printer.Result(result);
            else any = true;
        }
        // With no item accepted there are no values to wait for, so the watch ends at once instead
        // of running out its time.
        if (!any) return finish(printer.ItemStatus());
    }
    if (environment.catchInterrupts) environment.catchInterrupts(true);
    // Waits for the time, the person or the stream's end (the service stopping), whichever first.
    const auto deadline = request.durationSeconds
                              ? std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                      std::chrono::duration<double>(*request.durationSeconds))
                              : std::chrono::steady_clock::time_point::max();
    bool lostService = false;
    for (;;) {
        // The guard lasts one turn of the loop. It must be gone before the reader is joined, since
        // the reader takes the same lock to store its outcome and would otherwise wait for ever.
        std::unique_lock guard(lock);
        // Wakes at once when the stream ends; otherwise after about 50 ms, which bounds how late
        // an interrupt or the deadline is noticed.
        if (changed.wait_for(guard, std::chrono::milliseconds(50), [&] { return ended; })) {
            lostService = true;
            break;
        }
        if (environment.interrupted && environment.interrupted()) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (environment.catchInterrupts) environment.catchInterrupts(false);
    finish(0);
    // An end without any error is still a failure for the watcher, since neither the time nor the
    // person stopped it; it gets a message of its own because outcome has none to offer.
    if (lostService) return CallFailed(printer, "the service's stream", outcome.transportError.empty() && outcome.status < 300
                                                                           ? ServiceAnswer{0, json(), "the service ended the stream"}
                                                                           : outcome);
    return events ? kExitSuccess : printer.ItemStatus();
}

std::string TextOr(const json& value) {
    return value.is_string() ? value.get<std::string>() : "-";
}

int Status(ServiceConnection& service, Printer& printer) {
    const ServiceAnswer answer = service.Get("/api/status");
    if (!answer.Ok()) return CallFailed(printer, "asking for the server status", answer);
    const json& s = answer.body;
    const DWORD state = s.value("state", json()).is_number() ? s["state"].get<DWORD>() : 0;
    const std::string stateName = StringOr(s, "stateName", "unknown");
    const json version = s.value("version", json());
    const std::string versionText = version.is_string() ? version.get<std::string>() : "";
    const std::string vendor = StringOr(s, "vendorInfo");
    const DWORD groups = s.value("groupCount", json()).is_number() ? s["groupCount"].get<DWORD>() : 0;
    const json start = s.value("serverStartTime", json()), now = s.value("currentTime", json()),
               last = s.value("lastUpdateTime", json());
    if (printer.Json()) {
        printer.Line("{\"state\":" + std::to_string(state) + ",\"stateName\":" + JsonString(stateName) + ",\"startTime\":" +
                     (start.is_string() ? JsonString(start.get<std::string>()) : "null") + ",\"currentTime\":" +
                     (now.is_string() ? JsonString(now.get<std::string>()) : "null") + ",\"lastUpdateTime\":" +
                     (last.is_string() ? JsonString(last.get<std::string>()) : "null") + ",\"groupCount\":" +
                     std::to_string(groups) + ",\"bandwidth\":null,\"version\":" + JsonString(versionText) +
                     ",\"vendor\":" + JsonString(vendor) + "}");
    } else {
        printer.Line("state\t" + stateName + " (" + std::to_string(state) + ")");
        printer.Line("start time\t" + TextOr(start));
        printer.Line("current time\t" + TextOr(now));
        printer.Line("last update\t" + TextOr(last));
        printer.Line("groups\t" + std::to_string(groups));
        printer.Line("bandwidth\t-");
        printer.Line("version\t" + versionText);
        printer.Line("vendor\t" + vendor);
    }
    // An incomplete configuration is only a warning here; the exit status stays a success because
    // the status call itself worked. ConfigReload returns a failure status for a reported problem.
    const std::string problem = StringOr(s, "configurationProblem");
    if (!problem.empty()) printer.Warning("the server runs without a complete configuration. " + problem);
    return kExitSuccess;
}

// A condition without flags reads as inactive and acknowledged. Severity, message and quality are
// set only when present and otherwise keep ConditionView's own initial values.
ConditionView ConditionFromJson(const json& one) {
    ConditionView view;
    view.source = StringOr(one, "source");
    view.condition = StringOr(one, "condition");
    view.stateKnown = true;
    view.active = one.value("active", json()).is_boolean() && one["active"].get<bool>();
    view.acknowledged = !one.value("acknowledged", json()).is_boolean() || one["acknowledged"].get<bool>();
    view.subCondition = StringOr(one, "subCondition");
    if (one.value("severity", json()).is_number()) view.severity = one["severity"].get<DWORD>();
    if (one.value("message", json()).is_string()) view.message = one["message"].get<std::string>();
    view.time = ParseIsoTime(one.value("time", json()));
    if (one.value("quality", json()).is_number()) view.quality = one["quality"].get<WORD>();
    return view;
}

// Adds to out under source and condition, so a pair sent twice keeps its later entry and the
// listing comes out sorted by source, then condition.
int FetchConditions(ServiceConnection& service, Printer& printer, std::map<std::pair<std::string, std::string>, ConditionView>& out) {
    const ServiceAnswer answer = service.Get("/api/conditions");
    if (!answer.Ok()) return CallFailed(printer, "asking for the conditions", answer);
    for (const json& one : answer.body.value("conditions", json::array())) {
        ConditionView view = ConditionFromJson(one);
        out[{view.source, view.condition}] = std::move(view);
    }
    return kExitSuccess;
}

int Conditions(ServiceConnection& service, Printer& printer) {
    std::map<std::pair<std::string, std::string>, ConditionView> conditions;
    if (const int status = FetchConditions(service, printer, conditions); status != kExitSuccess) return status;
    for (const auto& entry : conditions)
        printer.Line(printer.Json() ? FormatConditionJson(entry.second) : FormatConditionText(entry.second));
    return kExitSuccess;
}

int Ack(const ClientRequest& request, ServiceConnection& service, Printer& printer) {
    json pairs = json::array();
    for (const auto& [source, condition] : request.acknowledgements) pairs.push_back(json{{"source", source}, {"condition", condition}});
    const ServiceAnswer answer = service.Post("/api/ack", json{{"comment", request.comment}, {"conditions", pairs}});
    if (!answer.Ok()) return CallFailed(printer, "acknowledging", answer);
    const json results = answer.body.value("results", json::array());
    std::map<std::pair<std::string, std::string>, ConditionView> conditions;
    // Asked after the acknowledgement, so that the lines show each condition as it stands
    // afterwards.
    if (const int status = FetchConditions(service, printer, conditions); status != kExitSuccess) return status;
    int exit = kExitSuccess;
    for (std::size_t k = 0; k < request.acknowledgements.size(); ++k) {
        const auto& key = request.acknowledgements[k];
        const HRESULT hr = k < results.size() ? ResultOf(results[k].value("error", json())) : E_POINTER;
        ConditionView view;
        const auto found = conditions.find(key);
        if (found != conditions.end()) view = found->second;
        view.source = key.first;
        view.condition = key.second;
        printer.Line(printer.Json() ? FormatAckJson(view, hr) : FormatAckText(view, hr));
        if (FAILED(hr)) {
            printer.Error(key.first + " " + key.second + ": " + DescribeResult(hr));
            exit = kExitItemFailed;
        }
    }
    return exit;
}

void PrintCheck(const json& check, Printer& printer) {
    for (const json& problem : check.value("problems", json::array()))
        if (problem.is_string()) printer.Line(problem.get<std::string>());
    const bool whole = check.value("ok", json()).is_boolean() && check["ok"].get<bool>();
    printer.Line("Configuration file \"" + StringOr(check, "file") + "\": " + (whole ? "loads whole" : "does not load whole"));
}

int ConfigCheck(const ClientRequest& request, ServiceConnection& service, Printer& printer) {
    if (request.configCheckFile) {
        printer.Error("config check FILE is not offered over the service: it checks the file its registry names");
        return kExitUsage;
    }
    const ServiceAnswer answer = service.Get("/api/config/check");
    if (!answer.Ok()) return CallFailed(printer, "checking the configuration", answer);
    PrintCheck(answer.body, printer);
    return answer.body.value("ok", json()).is_boolean() && answer.body["ok"].get<bool>() ? kExitSuccess : kExitItemFailed;
}

int ConfigReload(ServiceConnection& service, Printer& printer) {
    const ServiceAnswer answer = service.Post("/api/config/reload", json::object());
    // Has to come before the general check below: a 409 carries the check's findings inside its
    // error object, and the general path would drop them and return another status.
    if (answer.status == 409 && answer.body.is_object() && answer.body.contains("error")) {
        PrintCheck(answer.body["error"].value("check", json::object()), printer);
        printer.Error("reloading refused: " + DescribeServiceFailure(answer));
        return kExitItemFailed;
    }
    if (!answer.Ok()) return CallFailed(printer, "reloading", answer);
    PrintCheck(answer.body.value("check", json::object()), printer);
    const json items = answer.body.value("items", json());
    printer.Line("reloaded: " + (items.is_number() ? std::to_string(items.get<long long>()) : std::string("-")) + " items");
    const std::string problem = StringOr(answer.body, "problem");
    if (!problem.empty()) printer.Warning("the server runs without a complete configuration. " + problem);
    // A reload that went through but left a problem ends with the item-failed status, so a script
    // can tell it from a full one.
    return problem.empty() ? kExitSuccess : kExitItemFailed;
}

}  // namespace

namespace {

int RunAgainstService(const ClientRequest& request, const ClientEnvironment& environment, Printer& printer) {
    std::string error;
    const std::optional<ServiceAddress> address = ParseServiceAddress(*request.service, error);
    if (!address) {
        printer.Error(error);
        return kExitUsage;
    }
    ServiceSettings settings;
    settings.address = *address;
    settings.caFile = request.caFile;
    settings.insecure = request.insecure;
    // A local socket takes no login, so a user given with one is left out of the settings and no
    // password is asked for.
    if (!address->local && request.user) {
        settings.user = request.user;
        if (const char* password = std::getenv("QUORVEL35_PASSWORD"); password != nullptr) {
            settings.password = password;
        } else if (!environment.readPassword || !environment.readPassword("Password for " + *request.user + ": ", settings.password)) {
            printer.Error("no password: set QUORVEL35_PASSWORD or run on a terminal");
            return kExitUsage;
        }
    }
    ServiceConnection service(std::move(settings));
    // Has to succeed before any command runs, because it fetches the session and the token that
    // later posts carry.
    const ServiceAnswer opened = service.Open();
    if (!opened.Ok()) return CallFailed(printer, request.user ? "logging in to " + service.Where() : "connecting to the service at " + service.Where(), opened);
    switch (request.command) {
        case Command::Browse: return Browse(request, service, printer);
        case Command::Read: return Read(request, service, printer);
        case Command::Write: return Write(request, service, printer);
        case Command::Watch: return StreamCommand(request, service, environment, printer, false);
        case Command::Events: return StreamCommand(request, service, environment, printer, true);
        case Command::Status: return Status(service, printer);
        case Command::Conditions: return Conditions(service, printer);
        case Command::Ack: return Ack(request, service, printer);
        case Command::Config:
            if (request.configReload) return ConfigReload(service, printer);
            if (request.configCheck) return ConfigCheck(request, service, printer);
            printer.Error("config and config set are the registry's, not the service's: run them without --service");
            return kExitUsage;
        case Command::None: break;
    }
    return kExitUsage;
}

}  // namespace

// The printer lives outside the try block so the handler can still print with it. JSON exceptions
// thrown while a stream event is handled on the reader thread do not arrive here; DispatchEvent
// catches them there.
int RunServiceRequest(const ClientRequest& request, const ClientEnvironment& environment) {
    Printer printer(environment, request.json);
    try {
        return RunAgainstService(request, environment, printer);
    } catch (const nlohmann::json::exception& error) {
        // A service (or something posing as one) that answers JSON of another shape.
        printer.Error(std::string("the service's answer is not as expected: ") + error.what());
        return kExitCallFailed;
    }
}

}  // namespace client

/*
 * Turns events and condition states into single output lines, either tab-separated text or one
 * JSON object. The small helpers settle how a missing or awkward value looks, and the public
 * functions join their results in a fixed order of fields. A ConditionView may be filled from an
 * event by ConditionFromEvent, and the acknowledgement lines extend the condition lines, so a
 * change to those shows in both. Nothing is kept between calls. An absent value still takes its
 * place, as - in text or null in JSON, so readers can rely on positions and keys.
 */
#include "tools/client/event_format.h"

#include <algorithm>
#include <cstdio>

#include "platform/win32/text.h"
#include "comclient/event_catalog.h"
#include "tools/client/result_names.h"
#include "tools/client/value_format.h"

namespace client {

namespace {

// The digits are a minimum width without the 0x: 5 with four digits gives 0x0005, while a larger
// value grows wider instead of being cut. A DWORD needs at most eight digits, so 11 characters
// with the prefix and the final zero fit the buffer.
std::string Hex(DWORD value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// A name from the server as one field of a tab-separated line: a tab or a line break inside
// it would break the line apart.
std::string PlainField(const std::string& text) {
    if (text.empty()) return "-";
    std::string field = text;
    // The cast matters where char is signed: the bytes of UTF-8 letters beyond ASCII would be
    // negative, hence below 0x20, and each would turn into a question mark.
    for (char& c : field)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return field;
}

std::string TimeText(ULONGLONG time) {
    const std::string text = FormatTimestamp(time);
    return text.empty() ? "-" : text;
}

// The null is bare, not quoted, so a reader can tell a missing time from a text.
std::string TimeJson(ULONGLONG time) {
    const std::string text = FormatTimestamp(time);
    return text.empty() ? "null" : JsonString(text);
}

std::string QualityTextField(WORD quality) { return Hex(quality, 2) + " " + QualityText(quality); }

std::string CategoryText(DWORD category) {
    const comclient::CatalogCategory* known = comclient::FindCatalogCategory(category);
    // A category that the catalog does not list keeps its number: 7 without an entry prints as
    // 0x00000007 alone.
    return Hex(category, 8) + (known != nullptr ? " " + std::string(known->name) : std::string());
}

// An equality, not a bit test: a value with further type bits set does not count as a condition
// event.
bool IsCondition(const ClientEvent& event) { return event.eventType == OPC_CONDITION_EVENT; }

}  // namespace

std::string FormatEventText(const ClientEvent& event) {
    const bool condition = IsCondition(event);
    std::string line = PlainField(event.source);
    line += '\t' + TimeText(event.time);
    // The message keeps its wording, since JsonString escapes tabs and line breaks where
    // PlainField would replace them.
    line += '\t' + JsonString(event.message);
    line += '\t' + CategoryText(event.category);
    line += '\t' + std::to_string(event.severity);
    line += '\t' + (condition ? PlainField(event.conditionName) : "-");
    line += '\t' + (condition ? PlainField(event.subConditionName) : "-");
    line += '\t' + (condition ? Hex(event.changeMask, 4) + " " + comclient::ChangeMaskNames(event.changeMask) : "-");
    line += '\t' + (condition ? Hex(event.newState, 4) + " " + comclient::ConditionStateNames(event.newState) : "-");
    // Attributes without a value are left out: a person wants to see what is there.
    std::string attributes;
    for (const auto& [name, value] : event.attributes) {
        if (value.vt == VT_EMPTY) continue;
        // The separator depends on what has been written, not on the position, so skipped
        // attributes at the front leave no stray "; ".
        if (!attributes.empty()) attributes += "; ";
        attributes += PlainField(name) + "=" + FormatValueText(value);
    }
    line += '\t' + (attributes.empty() ? "-" : attributes);
    return line;
}

std::string FormatEventJson(const ClientEvent& event) {
    const bool condition = IsCondition(event);
    const comclient::CatalogCategory* category = comclient::FindCatalogCategory(event.category);
    // Takes finished JSON, not a raw value: texts must be quoted before they come here, while
    // numbers, true and false pass bare.
    auto conditionOnly = [condition](const std::string& json) { return condition ? json : std::string("null"); };
    std::string line = "{\"source\":" + JsonString(event.source);
    line += ",\"time\":" + TimeJson(event.time);
    line += ",\"message\":" + JsonString(event.message);
    line += ",\"type\":" + JsonString(comclient::EventTypeName(event.eventType));
    line += ",\"category\":" + std::to_string(event.category);
    line += ",\"categoryName\":" + (category != nullptr ? JsonString(category->name) : std::string("null"));
    line += ",\"severity\":" + std::to_string(event.severity);
    line += ",\"condition\":" + conditionOnly(JsonString(event.conditionName));
    line += ",\"subCondition\":" + conditionOnly(JsonString(event.subConditionName));
    line += ",\"changeMask\":" + conditionOnly(std::to_string(event.changeMask));
    line += ",\"newState\":" + conditionOnly(std::to_string(event.newState));
    line += ",\"quality\":" + conditionOnly(std::to_string(event.quality));
    line += ",\"ackRequired\":" + conditionOnly(event.ackRequired ? "true" : "false");
    line += ",\"activeTime\":" + conditionOnly(TimeJson(event.activeTime));
    line += ",\"cookie\":" + conditionOnly(std::to_string(event.cookie));
    line += ",\"actor\":" + JsonString(event.actor);
    line += ",\"attributes\":{";
    bool first = true;
    // Unlike the text form, this keeps attributes whose value is VT_EMPTY, so the object has an
    // entry for each attribute the event carries.
    for (const auto& [name, value] : event.attributes) {
        if (!first) line += ',';
        first = false;
        line += JsonString(name) + ":" + FormatValueJson(value);
    }
    return line + "}}";
}

// Does not look at the event's type, so the caller must pass a condition event; another kind would
// yield a view that claims a known state. For a newState of 3, enabled and active, the view is
// active and not acknowledged.
ConditionView ConditionFromEvent(const ClientEvent& event) {
    ConditionView view;
    view.source = event.source;
    view.condition = event.conditionName;
    view.stateKnown = true;
    view.active = (event.newState & OPC_CONDITION_ACTIVE) != 0;
    view.acknowledged = (event.newState & OPC_CONDITION_ACKED) != 0;
    view.subCondition = event.subConditionName;
    view.severity = event.severity;
    view.message = event.message;
    view.time = event.time;
    view.quality = event.quality;
    view.activeTime = event.activeTime;
    view.cookie = event.cookie;
    return view;
}

std::string FormatConditionText(const ConditionView& view) {
    std::string line = PlainField(view.source);
    line += '\t' + PlainField(view.condition);
    // The std::string around the choice is needed: a tab character plus a plain literal would be
    // pointer arithmetic, moving 9 characters on and past the end of "active". The stateKnown test
    // comes first because a fresh view has acknowledged set to true, which must not be printed as
    // a fact.
    line += '\t' + std::string(!view.stateKnown ? "-" : view.active ? "active" : "inactive");
    line += '\t' + std::string(!view.stateKnown ? "-" : view.acknowledged ? "acknowledged" : "unacknowledged");
    line += '\t' + PlainField(view.subCondition);
    line += '\t' + (view.severity ? std::to_string(*view.severity) : "-");
    line += '\t' + (view.message ? JsonString(*view.message) : "-");
    line += '\t' + TimeText(view.time);
    line += '\t' + (view.quality ? QualityTextField(*view.quality) : "-");
    return line;
}

// Carries activeTime and cookie, which the text form leaves out. Quality is the plain decimal
// number here, 192 where the text has 0xC0 and its name.
std::string FormatConditionJson(const ConditionView& view) {
    std::string line = "{\"source\":" + JsonString(view.source);
    line += ",\"condition\":" + JsonString(view.condition);
    line += ",\"active\":" + std::string(!view.stateKnown ? "null" : view.active ? "true" : "false");
    line += ",\"acknowledged\":" + std::string(!view.stateKnown ? "null" : view.acknowledged ? "true" : "false");
    line += ",\"subCondition\":" + (view.subCondition.empty() ? std::string("null") : JsonString(view.subCondition));
    line += ",\"severity\":" + (view.severity ? std::to_string(*view.severity) : std::string("null"));
    line += ",\"message\":" + (view.message ? JsonString(*view.message) : std::string("null"));
    line += ",\"time\":" + TimeJson(view.time);
    line += ",\"quality\":" + (view.quality ? std::to_string(*view.quality) : std::string("null"));
    line += ",\"activeTime\":" + TimeJson(view.activeTime);
    line += ",\"cookie\":" + (view.cookie ? std::to_string(*view.cookie) : std::string("null"));
    return line + "}";
}

std::string FormatAckText(const ConditionView& view, HRESULT result) {
    return FormatConditionText(view) + '\t' + DescribeResult(result);
}

std::string FormatAckJson(const ConditionView& view, HRESULT result) {
    std::string line = FormatConditionJson(view);
    // Drops the closing brace so that the error joins the same object; this relies on
    // FormatConditionJson ending in exactly one brace with nothing after it.
    line.pop_back();
    // HRESULT is signed, and failures have the top bit set. The cast prints 0x80070057 as
    // 2147942487 instead of a negative number.
    return line + ",\"error\":" + std::to_string(static_cast<std::uint32_t>(result)) + "}";
}

}  // namespace client

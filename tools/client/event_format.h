// How the client keeps and prints what the AE side sends: one event per line (events), one
// condition state per line (conditions, and ack with its result), for a person (tab-separated
// fields) or as one JSON object per line.
//
// Everything comes from the server and is bounded on the way in: texts are cut at
// kMostTextCharacters, attribute values at kMostAttributes per event, so a server that sends
// nonsense makes long lines at worst, never a crash or an endless one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opc/opcae.h"
#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

namespace client {

inline constexpr std::size_t kMostTextCharacters = 4096;
inline constexpr DWORD kMostAttributes = 64;

// The client's copy of one ONEVENTSTRUCT, texts in UTF-8.
struct ClientEvent {
    WORD changeMask = 0;
    WORD newState = 0;
    std::string source;
    ULONGLONG time = 0;
    std::string message;
    DWORD eventType = 0;
    DWORD category = 0;
    DWORD severity = 0;
    std::string conditionName;
    std::string subConditionName;
    WORD quality = 0;
    bool ackRequired = false;
    ULONGLONG activeTime = 0;
    DWORD cookie = 0;
    std::string actor;
    // Name and value, in the order the server returned them; the names are those of the
    // attributes the client selected for the event's category.
    std::vector<std::pair<std::string, Variant>> attributes;
};

// A text from the server, cut after kMostTextCharacters (marked with "..."); null is empty.
std::string BoundedText(LPCWSTR text);

ClientEvent CopyEvent(const ONEVENTSTRUCT& event);

// source, time, message, category, severity, condition, sub-condition, change mask, new state,
// attributes; tab-separated. Fields that a simple or tracking event does not have are "-".
std::string FormatEventText(const ClientEvent& event);
std::string FormatEventJson(const ClientEvent& event);

// One condition's state as the client learnt it: from an event (a refresh's or a change's), or
// only that it exists (nothing known of its state yet).
struct ConditionView {
    std::string source;
    std::string condition;
    bool stateKnown = false;
    bool active = false;
    bool acknowledged = true;
    std::string subCondition;
    std::optional<DWORD> severity;
    std::optional<std::string> message;
    ULONGLONG time = 0;
    std::optional<WORD> quality;
    ULONGLONG activeTime = 0;
    std::optional<DWORD> cookie;
};

ConditionView ConditionFromEvent(const ClientEvent& event);

// source, condition, active or inactive, acknowledged or unacknowledged, sub-condition,
// severity, message, time, quality; tab-separated, "-" for what is not known.
std::string FormatConditionText(const ConditionView& view);
std::string FormatConditionJson(const ConditionView& view);
// The same, with the acknowledgement's result as the last field (text) or "error" (JSON).
std::string FormatAckText(const ConditionView& view, HRESULT result);
std::string FormatAckJson(const ConditionView& view, HRESULT result);

}  // namespace client

// How the client prints what the AE side sends (the copies themselves are comclient's): one event per line (events), one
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

#include "comclient/event_copy.h"
#include "opc/opcae.h"
#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

namespace client {

using comclient::BoundedText;
using comclient::ClientEvent;
using comclient::CopyEvent;
using comclient::kMostAttributes;
using comclient::kMostTextCharacters;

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

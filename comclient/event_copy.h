// A client's own copy of the events an AE server hands to its sink. The server's structures
// live only for the OnEvent call, so every client that keeps an event (the command-line
// client, the service's alarm feed) copies it this one way.
//
// Everything comes from the server and is bounded on the way in: texts are cut at
// kMostTextCharacters, attribute values at kMostAttributes per event, so a server that sends
// nonsense makes long texts at worst, never a crash or an endless one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "opc/opcae.h"
#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

namespace comclient {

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

}  // namespace comclient

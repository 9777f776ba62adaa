// What an AE client of this server must know beforehand, since the server answers the query
// methods with E_NOTIMPL: its event categories with their attributes, the attribute names and
// the condition names. The identifiers are the server's published ones and never change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/wintypes.h"

namespace comclient {

struct CatalogCategory {
    DWORD id;
    std::string_view name;
    DWORD eventType;                    // OPC_SIMPLE_EVENT, OPC_TRACKING_EVENT or OPC_CONDITION_EVENT
    std::span<const DWORD> attributes;  // in the order the client selects them
};

// The nine categories.
std::span<const CatalogCategory> EventCategoryCatalog() noexcept;
const CatalogCategory* FindCatalogCategory(DWORD id) noexcept;
// "CV", "ACK COMMENT"; empty for an identifier the catalog does not know.
std::string_view AttributeNameOf(DWORD id) noexcept;
// The condition names the server registers, in its order.
std::span<const std::string_view> ConditionNameCatalog() noexcept;

// "simple", "tracking", "condition", or the number in hex for anything else.
std::string EventTypeName(DWORD eventType);
// The set bits of a condition's change mask as "active|ack|attribute" (the OPC_CHANGE_ names
// without the prefix, in lower case); "none" for 0.
std::string ChangeMaskNames(WORD changeMask);
// The set bits of a condition's state as "enabled|active|acked"; "none" for 0.
std::string ConditionStateNames(WORD state);

}  // namespace comclient

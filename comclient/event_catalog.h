// What an AE client of this server must know beforehand, since the server answers the query
// methods with E_NOTIMPL: its event categories with their attributes, the attribute names and
// the condition names. The identifiers are the server's published ones and never change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win32/wintypes.h"

struct IOPCEventSubscriptionMgt;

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
// The category whose events (and attributes) a condition of that name carries: "Limit" for
// "LIMIT_EXCEEDED", "Digital" for "DIGITAL_EXCEPTION", "Alarm Active" for "ALARM_ACTIVE";
// null for a name the server does not register.
const CatalogCategory* CategoryOfCondition(std::string_view conditionName) noexcept;

// "simple", "tracking", "condition", or the number in hex for anything else.
std::string EventTypeName(DWORD eventType);
// The set bits of a condition's change mask as "active|ack|attribute" (the OPC_CHANGE_ names
// without the prefix, in lower case); "none" for 0.
std::string ChangeMaskNames(WORD changeMask);
// The set bits of a condition's state as "enabled|active|acked"; "none" for 0.
std::string ConditionStateNames(WORD state);

// Selects every attribute of every category on the subscription, so that its events carry
// all the server gives. The first failure is returned, with its category in *failed when
// given; S_OK once all are selected.
HRESULT SelectEveryAttribute(IOPCEventSubscriptionMgt& subscription, const CatalogCategory** failed = nullptr);

}  // namespace comclient

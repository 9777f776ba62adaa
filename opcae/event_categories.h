// The event categories and attributes of the event server, with their identifiers, and the
// condition definitions. Clients must know the identifiers (QueryEventCategories is not
// offered), so they never change.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/win32/wintypes.h"

// Categories.
inline constexpr DWORD kCategoryDeviceFailure = 0xEC000005;
inline constexpr DWORD kCategoryBatchStatus = 0xEC000006;
inline constexpr DWORD kCategorySystemMessageEvents = 0xEC000007;
inline constexpr DWORD kCategoryOperatorProcessChange = 0xEC000008;
inline constexpr DWORD kCategorySystemConfiguration = 0xEC000009;
inline constexpr DWORD kCategoryAdvancedControlEvents = 0xEC00000A;
inline constexpr DWORD kCategoryLimit = 0xEC000100;
inline constexpr DWORD kCategoryDigital = 0xEC000101;
inline constexpr DWORD kCategoryAlarmActive = 0xEC000102;

// Attributes.
inline constexpr DWORD kAttributeAckComment = 0xEA000000;
inline constexpr DWORD kAttributeCurrentValue = 0xEA000002;       // "CV"
inline constexpr DWORD kAttributeLimitExceeded = 0xEA000003;      // "LIMIT VALUE EXCEEDED"
inline constexpr DWORD kAttributeNextLimit = 0xEA000004;          // "NEXT LIM"
inline constexpr DWORD kAttributePreviousLimit = 0xEA000005;      // "PREV LIM"
inline constexpr DWORD kAttributeDeadband = 0xEA000006;           // "DEADBAND"
inline constexpr DWORD kAttributeLoopDescription = 0xEA000007;    // "LOOP DESC"
inline constexpr DWORD kAttributeNormalState = 0xEA000008;        // "NORMAL STATE"
inline constexpr DWORD kAttributeDeviceName = 0xEA00000B;         // "DEVICE NAME"
inline constexpr DWORD kAttributeErrorCode = 0xEA00000C;          // "ERROR CODE/STRING"
inline constexpr DWORD kAttributeBatchId = 0xEA00000D;            // "BATCHID"
inline constexpr DWORD kAttributePreviousValue = 0xEA00000F;      // "PREV VALUE"
inline constexpr DWORD kAttributeNewValue = 0xEA000010;           // "NEW VALUE"
inline constexpr DWORD kAttributeParameterName = 0xEA000011;      // "NAME OF PARAMETER"
inline constexpr DWORD kAttributeComment = 0xEA000012;            // "COMMENT"

struct EventAttribute {
    DWORD id;
    std::u16string_view name;
};

struct EventCategory {
    DWORD id;
    std::u16string_view name;
    DWORD eventType;  // OPC_SIMPLE_EVENT, OPC_TRACKING_EVENT or OPC_CONDITION_EVENT
    std::span<const DWORD> attributes;
};

// The nine categories in the order they are registered.
std::span<const EventCategory> EventCategories() noexcept;
// Null for an identifier that is none of the nine.
const EventCategory* FindEventCategory(DWORD id) noexcept;
bool CategoryListsAttribute(const EventCategory& category, DWORD attributeId) noexcept;
// The attribute's name ("CV"); empty for an unknown identifier.
std::u16string_view EventAttributeName(DWORD id) noexcept;

// Condition definitions.
inline constexpr std::u16string_view kConditionAlarmActive = u"ALARM_ACTIVE";
inline constexpr std::u16string_view kConditionDigitalException = u"DIGITAL_EXCEPTION";
inline constexpr std::u16string_view kConditionLimitExceeded = u"LIMIT_EXCEEDED";

struct ConditionDefinition {
    std::u16string_view name;
    bool multiState;
    std::span<const std::u16string_view> subConditions;
};

// The three definitions in the order they are registered.
std::span<const ConditionDefinition> ConditionDefinitions() noexcept;
// Null for an unknown name (compared exactly).
const ConditionDefinition* FindConditionDefinition(std::u16string_view name) noexcept;

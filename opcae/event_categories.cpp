/*
 * Holds the fixed tables of event categories, their attributes and the condition definitions, and
 * searches them by id or name. The tables are compile-time constants, so the spans and pointers
 * returned stay valid for the whole run, need no lock and must not be freed. The searches are
 * linear and return the first match. The attribute lists also act as a filter: FillState reports
 * only attributes that CategoryListsAttribute finds here.
 */
#include "opcae/event_categories.h"

#include <array>

#include "opc/opcae.h"

namespace {

constexpr DWORD kAlarmActiveAttributes[] = {kAttributeAckComment};
// Holds the five attributes the limit source sets, plus the loop description and the acknowledge
// comment. An attribute newly set by a source must be added here too, or FillState answers
// OPC_E_NOINFO for it.
constexpr DWORD kLimitAttributes[] = {kAttributeCurrentValue, kAttributeLimitExceeded, kAttributeNextLimit,
                                      kAttributePreviousLimit, kAttributeDeadband,   kAttributeLoopDescription,
                                      kAttributeAckComment};
constexpr DWORD kDigitalAttributes[] = {kAttributeNormalState, kAttributeCurrentValue, kAttributeLoopDescription,
                                        kAttributeAckComment};
constexpr DWORD kOperatorChangeAttributes[] = {kAttributePreviousValue, kAttributeNewValue, kAttributeParameterName,
                                               kAttributeComment, kAttributeAckComment};
// Shared by two tracking categories; the operator list above differs only by its additional
// kAttributeComment.
constexpr DWORD kChangeAttributes[] = {kAttributePreviousValue, kAttributeNewValue, kAttributeParameterName,
                                       kAttributeAckComment};
constexpr DWORD kMessageAttributes[] = {kAttributeAckComment};
constexpr DWORD kBatchAttributes[] = {kAttributeBatchId, kAttributeAckComment};
constexpr DWORD kDeviceAttributes[] = {kAttributeDeviceName, kAttributeErrorCode, kAttributeAckComment};

// The size is written out and must follow the rows: a row too many does not compile, while one too
// few leaves a blank category in the span handed out.
constexpr std::array<EventCategory, 9> kCategories = {{
    {kCategoryAlarmActive, u"Alarm Active", OPC_CONDITION_EVENT, kAlarmActiveAttributes},
    {kCategoryLimit, u"Limit", OPC_CONDITION_EVENT, kLimitAttributes},
    {kCategoryDigital, u"Digital", OPC_CONDITION_EVENT, kDigitalAttributes},
    {kCategoryOperatorProcessChange, u"Operator Process Change", OPC_TRACKING_EVENT, kOperatorChangeAttributes},
    {kCategorySystemConfiguration, u"System Configuration", OPC_TRACKING_EVENT, kChangeAttributes},
    {kCategoryAdvancedControlEvents, u"Advanced Control", OPC_TRACKING_EVENT, kChangeAttributes},
    {kCategorySystemMessageEvents, u"System Message", OPC_SIMPLE_EVENT, kMessageAttributes},
    {kCategoryBatchStatus, u"Batch Status", OPC_SIMPLE_EVENT, kBatchAttributes},
    {kCategoryDeviceFailure, u"Device Failure", OPC_SIMPLE_EVENT, kDeviceAttributes},
}};

// Every id used in the lists above has its name here; an id without a row gets an empty name from
// EventAttributeName.
constexpr std::array<EventAttribute, 15> kAttributes = {{
    {kAttributeAckComment, u"ACK COMMENT"},
    {kAttributeCurrentValue, u"CV"},
    {kAttributeLimitExceeded, u"LIMIT VALUE EXCEEDED"},
    {kAttributeNextLimit, u"NEXT LIM"},
    {kAttributePreviousLimit, u"PREV LIM"},
    {kAttributeDeadband, u"DEADBAND"},
    {kAttributeLoopDescription, u"LOOP DESC"},
    {kAttributeNormalState, u"NORMAL STATE"},
    {kAttributeDeviceName, u"DEVICE NAME"},
    {kAttributeErrorCode, u"ERROR CODE/STRING"},
    {kAttributeBatchId, u"BATCHID"},
    {kAttributePreviousValue, u"PREV VALUE"},
    {kAttributeNewValue, u"NEW VALUE"},
    {kAttributeParameterName, u"NAME OF PARAMETER"},
    {kAttributeComment, u"COMMENT"},
}};

constexpr std::u16string_view kDefaultSubCondition[] = {u"Default"};
// The spelling must match CLimitAlarmSource::SubConditionName, which supplies the names the limit
// source defines and activates.
constexpr std::u16string_view kLimitSubConditions[] = {u"LO_LO", u"LO", u"HI", u"HI_HI"};

constexpr std::array<ConditionDefinition, 3> kDefinitions = {{
    {kConditionAlarmActive, false, kDefaultSubCondition},
    {kConditionDigitalException, false, kDefaultSubCondition},
    {kConditionLimitExceeded, true, kLimitSubConditions},
}};

}  // namespace

std::span<const EventCategory> EventCategories() noexcept { return kCategories; }

// Null for an unknown id, which callers must test before passing the category on by reference.
const EventCategory* FindEventCategory(DWORD id) noexcept {
    for (const EventCategory& category : kCategories)
        if (category.id == id) return &category;
    return nullptr;
}

bool CategoryListsAttribute(const EventCategory& category, DWORD attributeId) noexcept {
    for (DWORD listed : category.attributes)
        if (listed == attributeId) return true;
    return false;
}

std::u16string_view EventAttributeName(DWORD id) noexcept {
    for (const EventAttribute& attribute : kAttributes)
        if (attribute.id == id) return attribute.name;
    return {};
}

std::span<const ConditionDefinition> ConditionDefinitions() noexcept { return kDefinitions; }

// The comparison is exact, upper and lower case included; an unknown name gives null.
const ConditionDefinition* FindConditionDefinition(std::u16string_view name) noexcept {
    for (const ConditionDefinition& definition : kDefinitions)
        if (definition.name == name) return &definition;
    return nullptr;
}

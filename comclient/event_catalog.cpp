#include "comclient/event_catalog.h"

#include <array>
#include <cstdio>
#include <new>
#include <vector>

#include "opc/opcae.h"

namespace comclient {

namespace {

constexpr DWORD kAckComment = 0xEA000000;
constexpr DWORD kCurrentValue = 0xEA000002;
constexpr DWORD kLimitExceeded = 0xEA000003;
constexpr DWORD kNextLimit = 0xEA000004;
constexpr DWORD kPreviousLimit = 0xEA000005;
constexpr DWORD kDeadband = 0xEA000006;
constexpr DWORD kLoopDescription = 0xEA000007;
constexpr DWORD kNormalState = 0xEA000008;
constexpr DWORD kDeviceName = 0xEA00000B;
constexpr DWORD kErrorCode = 0xEA00000C;
constexpr DWORD kBatchId = 0xEA00000D;
constexpr DWORD kPreviousValue = 0xEA00000F;
constexpr DWORD kNewValue = 0xEA000010;
constexpr DWORD kParameterName = 0xEA000011;
constexpr DWORD kComment = 0xEA000012;

constexpr DWORD kAlarmActiveAttributes[] = {kAckComment};
constexpr DWORD kLimitAttributes[] = {kCurrentValue, kLimitExceeded, kNextLimit,      kPreviousLimit,
                                      kDeadband,     kLoopDescription, kAckComment};
constexpr DWORD kDigitalAttributes[] = {kNormalState, kCurrentValue, kLoopDescription, kAckComment};
constexpr DWORD kOperatorChangeAttributes[] = {kPreviousValue, kNewValue, kParameterName, kComment, kAckComment};
constexpr DWORD kChangeAttributes[] = {kPreviousValue, kNewValue, kParameterName, kAckComment};
constexpr DWORD kMessageAttributes[] = {kAckComment};
constexpr DWORD kBatchAttributes[] = {kBatchId, kAckComment};
constexpr DWORD kDeviceAttributes[] = {kDeviceName, kErrorCode, kAckComment};

constexpr std::array<CatalogCategory, 9> kCategories = {{
    {0xEC000102, "Alarm Active", OPC_CONDITION_EVENT, kAlarmActiveAttributes},
    {0xEC000100, "Limit", OPC_CONDITION_EVENT, kLimitAttributes},
    {0xEC000101, "Digital", OPC_CONDITION_EVENT, kDigitalAttributes},
    {0xEC000008, "Operator Process Change", OPC_TRACKING_EVENT, kOperatorChangeAttributes},
    {0xEC000009, "System Configuration", OPC_TRACKING_EVENT, kChangeAttributes},
    {0xEC00000A, "Advanced Control", OPC_TRACKING_EVENT, kChangeAttributes},
    {0xEC000007, "System Message", OPC_SIMPLE_EVENT, kMessageAttributes},
    {0xEC000006, "Batch Status", OPC_SIMPLE_EVENT, kBatchAttributes},
    {0xEC000005, "Device Failure", OPC_SIMPLE_EVENT, kDeviceAttributes},
}};

struct AttributeEntry {
    DWORD id;
    std::string_view name;
};

constexpr std::array<AttributeEntry, 15> kAttributes = {{
    {kAckComment, "ACK COMMENT"},
    {kCurrentValue, "CV"},
    {kLimitExceeded, "LIMIT VALUE EXCEEDED"},
    {kNextLimit, "NEXT LIM"},
    {kPreviousLimit, "PREV LIM"},
    {kDeadband, "DEADBAND"},
    {kLoopDescription, "LOOP DESC"},
    {kNormalState, "NORMAL STATE"},
    {kDeviceName, "DEVICE NAME"},
    {kErrorCode, "ERROR CODE/STRING"},
    {kBatchId, "BATCHID"},
    {kPreviousValue, "PREV VALUE"},
    {kNewValue, "NEW VALUE"},
    {kParameterName, "NAME OF PARAMETER"},
    {kComment, "COMMENT"},
}};

constexpr std::array<std::string_view, 3> kConditionNames = {"ALARM_ACTIVE", "DIGITAL_EXCEPTION", "LIMIT_EXCEEDED"};

struct BitName {
    WORD bit;
    const char* name;
};

std::string BitNames(WORD bits, std::span<const BitName> names) {
    std::string text;
    WORD unnamed = bits;
    for (const BitName& entry : names) {
        if ((bits & entry.bit) == 0) continue;
        if (!text.empty()) text += '|';
        text += entry.name;
        unnamed = static_cast<WORD>(unnamed & ~entry.bit);
    }
    if (unnamed != 0) {
        // Bits the standard does not define: shown, not dropped, so nothing is hidden.
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(unnamed));
        if (!text.empty()) text += '|';
        text += hex;
    }
    return text.empty() ? "none" : text;
}

}  // namespace

std::span<const CatalogCategory> EventCategoryCatalog() noexcept { return kCategories; }

const CatalogCategory* FindCatalogCategory(DWORD id) noexcept {
    for (const CatalogCategory& category : kCategories)
        if (category.id == id) return &category;
    return nullptr;
}

std::string_view AttributeNameOf(DWORD id) noexcept {
    for (const AttributeEntry& attribute : kAttributes)
        if (attribute.id == id) return attribute.name;
    return {};
}

std::span<const std::string_view> ConditionNameCatalog() noexcept { return kConditionNames; }

const CatalogCategory* CategoryOfCondition(std::string_view conditionName) noexcept {
    if (conditionName == kConditionNames[0]) return FindCatalogCategory(0xEC000102);
    if (conditionName == kConditionNames[1]) return FindCatalogCategory(0xEC000101);
    if (conditionName == kConditionNames[2]) return FindCatalogCategory(0xEC000100);
    return nullptr;
}

HRESULT SelectEveryAttribute(IOPCEventSubscriptionMgt& subscription, const CatalogCategory** failed) {
    if (failed != nullptr) *failed = nullptr;
    for (const CatalogCategory& category : kCategories) {
        // The interface takes a writable array by its published shape: a copy, not the table.
        std::vector<DWORD> attributes;
        try {
            attributes.assign(category.attributes.begin(), category.attributes.end());
        } catch (const std::bad_alloc&) {
            if (failed != nullptr) *failed = &category;
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = subscription.SelectReturnedAttributes(category.id, static_cast<DWORD>(attributes.size()),
                                                                 attributes.data());
        if (FAILED(hr)) {
            if (failed != nullptr) *failed = &category;
            return hr;
        }
    }
    return S_OK;
}

std::string EventTypeName(DWORD eventType) {
    switch (eventType) {
        case OPC_SIMPLE_EVENT: return "simple";
        case OPC_TRACKING_EVENT: return "tracking";
        case OPC_CONDITION_EVENT: return "condition";
        default: break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(eventType));
    return hex;
}

std::string ChangeMaskNames(WORD changeMask) {
    static constexpr BitName kNames[] = {
        {OPC_CHANGE_ACTIVE_STATE, "active"}, {OPC_CHANGE_ACK_STATE, "ack"},   {OPC_CHANGE_ENABLE_STATE, "enable"},
        {OPC_CHANGE_QUALITY, "quality"},     {OPC_CHANGE_SEVERITY, "severity"}, {OPC_CHANGE_SUBCONDITION, "subcondition"},
        {OPC_CHANGE_MESSAGE, "message"},     {OPC_CHANGE_ATTRIBUTE, "attribute"},
    };
    return BitNames(changeMask, kNames);
}

std::string ConditionStateNames(WORD state) {
    static constexpr BitName kNames[] = {
        {OPC_CONDITION_ENABLED, "enabled"}, {OPC_CONDITION_ACTIVE, "active"}, {OPC_CONDITION_ACKED, "acked"}};
    return BitNames(state, kNames);
}

}  // namespace comclient

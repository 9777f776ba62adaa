// The values the service core hands to its front ends. Plain copies: nothing here points into
// the server, so a front end may keep them as long as it likes, on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/variant.h"
#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace service {

// One value of an item as the server gave it; times in FILETIME units (0: none).
struct ItemValue {
    HRESULT error = E_FAIL;
    WORD quality = 0;
    ULONGLONG timestamp = 0;
    Variant value;
};

// One node of the server's tree.
struct TreeEntry {
    std::string itemId;
    std::string name;
    std::string parentId;  // empty for the root's children
    bool branch = false;
};

// What the server says about a leaf: canonical type, access rights (1 readable, 2 writeable)
// and the engineering units (type 0 none, 1 analog with [low, high] in euInfo, 2 enumerated).
struct ItemDescription {
    std::string itemId;
    HRESULT error = E_FAIL;
    VARTYPE canonicalType = VT_EMPTY;
    DWORD accessRights = 0;
    DWORD euType = 0;
    Variant euInfo;
};

// Every field of the DA server object's GetStatus.
struct ServerStatus {
    DWORD state = 0;
    ULONGLONG startTime = 0;
    ULONGLONG currentTime = 0;
    ULONGLONG lastUpdateTime = 0;
    DWORD groupCount = 0;
    DWORD bandWidth = 0;
    WORD majorVersion = 0;
    WORD minorVersion = 0;
    WORD buildNumber = 0;
    std::string vendorInfo;
};

// The health of one PLC as its items tell it.
struct LinkState {
    std::string device;     // the device's branch in the tree
    bool good = true;
    std::string reason;     // why it is failing; empty while good
    ULONGLONG since = 0;    // when it went into its present state, as far as known (0: not known)
    std::size_t items = 0;  // the device's items the service watches or has read
    std::size_t badItems = 0;
};

// One condition of the event server as GetConditionState tells it, with its sub-conditions
// and the attributes of its category that it holds now (name, value; a value the server could
// not give is left out). Times in FILETIME units (0: never).
struct ConditionInfo {
    std::string source;
    std::string condition;
    WORD state = 0;    // OPC_CONDITION_ENABLED | ACTIVE | ACKED
    WORD quality = 0;
    std::string activeSubCondition;
    DWORD severity = 0;
    std::string message;  // the active sub-condition's description
    ULONGLONG lastActive = 0;
    ULONGLONG lastInactive = 0;
    std::vector<std::string> subConditions;
    std::vector<DWORD> subConditionSeverities;
    std::vector<std::string> subConditionDescriptions;
    std::vector<std::pair<std::string, Variant>> attributes;
};

// One limit of a limit alarm definition: its own message text (before the server puts the
// item text in front) and severity; a limit that is not enabled keeps its configured values.
struct LimitInfo {
    bool enabled = false;
    double limit = 0.0;
    std::string message;
    long severity = 0;
};

// The limits of one source's "LIMIT_EXCEEDED" condition, from the definition the running
// configuration holds. `error` is S_OK, or E_INVALIDARG for a source that has no limit
// condition (then the rest is empty).
struct ConditionLimits {
    std::string source;
    HRESULT error = E_FAIL;
    std::array<LimitInfo, 4> limits;  // LO_LO, LO, HI, HI_HI
    double deadband = 0.0;            // percent
};

// What the service is doing.
enum class ServiceState {
    Stopped,    // not started, or stopped
    Starting,   // the server is starting
    Running,
    Reloading,  // the old configuration has gone and the new one is starting
    Stopping,
    Failed,     // the server did not start; Status().startError says why
};

const char* ServiceStateName(ServiceState state) noexcept;

}  // namespace service

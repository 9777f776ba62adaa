// The values the service core hands to its front ends. Plain copies: nothing here points into
// the server, so a front end may keep them as long as it likes, on any thread.
#pragma once

#include <cstdint>
#include <string>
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

// The UA endpoint's side of the event server: one AE client of the server in this process, with
// one subscription to every event, its sink, the refresh, the acknowledgement and the states
// of the conditions. Runs beside the DA bridge on the same in-process server and must be
// stopped before it, since the DA bridge's stop ends the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opc/opcae.h"
#include "platform/automation/variant.h"
#include "platform/com/comptr.h"
#include "platform/com/connectionpoint.h"
#include "tools/client/event_format.h"
#include "tools/client/in_process_server.h"

namespace ua {

// One OnEvent call as it crosses to the JavaScript thread.
struct EventBatch {
    bool refresh = false;
    bool lastRefresh = false;
    std::vector<client::ClientEvent> events;
};

// A condition of the server as GetConditionState tells it, with its sub-conditions and the
// limit attributes it holds now.
struct ConditionInfo {
    std::string source;
    std::string condition;
    WORD state = 0;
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

class EventSink;

class AeBridge {
public:
    // Called on the server's threads, once per OnEvent call; never with an empty batch.
    using BatchSink = std::function<void(EventBatch&&)>;

    AeBridge();
    ~AeBridge();
    AeBridge(const AeBridge&) = delete;
    AeBridge& operator=(const AeBridge&) = delete;

    // Start and Stop run on the addon's control thread, beside the DA bridge's; the other calls
    // may come from any thread meanwhile and then answer E_UNEXPECTED.
    HRESULT Start(client::InProcessServer& host, BatchSink sink);
    // Takes the sink back and releases the objects. Safe to call twice.
    void Stop();
    bool Running() const;

    // Asks the server to send every active or unacknowledged condition to the sink again, the
    // last call marked.
    HRESULT Refresh();
    // The conditions of these sources, each asked for every condition name the server knows.
    HRESULT Conditions(const std::vector<std::string>& sources, std::vector<ConditionInfo>& conditions);
    // AckCondition of one condition; the result of the condition, or the call's failure.
    HRESULT Acknowledge(const std::string& source, const std::string& condition, const std::string& acknowledger,
                        const std::string& comment, ULONGLONG activeTime, DWORD cookie);

private:
    // Guards the objects: callers copy them and call the server without it.
    mutable std::mutex lock_;
    ComPtr<IOPCEventServer> server_;
    ComPtr<IOPCEventSubscriptionMgt> subscription_;
    ComPtr<EventSink> sink_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

}  // namespace ua

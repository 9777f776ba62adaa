// The service's AE client for one run of the server: the event server object and one
// subscription per alarm feed, each with its sink. Must be closed before the DA session, whose
// close lets the server end.
//
// Threads: any thread may call. The sinks run on the event server's delivery threads; they copy
// each call's events (they are the server's, for the call only) into the feed's queue and take
// no lock of the session.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comclient/in_process_server.h"
#include "opc/opcae.h"
#include "platform/com/comptr.h"
#include "service/alarm_queue.h"
#include "service/service_types.h"

namespace service {

using AlarmFeedId = std::uint64_t;

class AeSession {
public:
    AeSession() = default;
    ~AeSession();
    AeSession(const AeSession&) = delete;
    AeSession& operator=(const AeSession&) = delete;

    HRESULT Open(comclient::InProcessServer& host);
    void Close();

    // A subscription for the feed, delivering into `queue`.
    HRESULT Attach(AlarmFeedId feed, const std::shared_ptr<AlarmQueue>& queue);
    void Detach(AlarmFeedId feed);
    // The server sends the feed every active or unacknowledged condition again, the last call
    // marked.
    HRESULT Refresh(AlarmFeedId feed);
    // AckCondition of one condition: the condition's result, or the call's failure.
    HRESULT Acknowledge(const std::string& source, const std::string& condition, const std::string& acknowledger,
                        const std::string& comment, ULONGLONG activeTime, DWORD cookie);

    // Every condition of these sources, each source asked for every condition name the server
    // registers (the server cannot list its conditions); a pair the server does not know is
    // left out. E_INVALIDARG for more than kMostSources sources.
    HRESULT Conditions(std::span<const std::string> sources, std::vector<ConditionInfo>& conditions);
    // One entry per source, in order, through the event server's IQVConditionLimits: S_OK, or
    // S_FALSE when some source has no limit condition (its entry's error). When the whole call
    // fails every entry carries its failure, which is returned.
    HRESULT Limits(std::span<const std::string> sources, std::vector<ConditionLimits>& limits);

    static constexpr std::size_t kMostSources = 100000;

private:
    struct Subscription;

    std::mutex lock_;
    ComPtr<IOPCEventServer> server_;
    std::map<AlarmFeedId, std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace service

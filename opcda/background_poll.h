// The background poll: keeps every data item of the address space scanned without a client.
//
// When the DA side starts with BackgroundPoll on, a one-shot task on the general pool falls
// due BackgroundPollDelay ms later. It browses the whole tree flat (every visible leaf, depth
// first) and subscribes each leaf's tag to an internal subscription of the leaf's device (the
// first name of its item identifier) in background mode at BackgroundPollRate, so the tags
// stay in their channels and in the cache. Each internal subscription is named
// "$BackgroundPoll_%010d" and counts as a subscription of the scanner (scanning runs while it
// exists). Stopping the side cancels the task if it has not run yet and drops the internal
// subscriptions with their tags.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "opcda/subscription_group.h"
#include "platform/com/comptr.h"
#include "tagcache/opc_tag.h"
#include "platform/win32/sync.h"
#include "platform/win32/winerror.h"

class CDAComponent;
class COPCScanner;
class ComponentTaskPool;

class BackgroundPoll {
public:
    explicit BackgroundPoll(CDAComponent& component) : component_(component) {}
    BackgroundPoll(const BackgroundPoll&) = delete;
    BackgroundPoll& operator=(const BackgroundPoll&) = delete;
    ~BackgroundPoll();

    // Schedules the walk when the settings ask for it (S_FALSE when they do not).
    HRESULT Start();
    // Cancels a walk that has not run (waiting for one that runs) and drops what it built.
    HRESULT Stop();
    // The walk itself: what the task runs. Public so that tests can run it at once.
    HRESULT Walk();

    // The names of the internal subscriptions and the number of tags each holds.
    std::map<std::u16string, std::size_t> Subscriptions() const;

private:
    struct Internal {
        ComPtr<COPCSubscriptionGroup> subscription;
        std::vector<ComPtr<COPCTag>> tags;
    };
    static void Procedure(void* argument);
    void Release(std::map<std::u16string, Internal>& internals, COPCScanner* scanner);

    CDAComponent& component_;
    mutable CriticalSection lock_;
    ComponentTaskPool* pool_ = nullptr;
    DWORD task_ = 0;
    DWORD nameCounter_ = 0;
    // Device key -> internal subscription.
    std::map<std::u16string, Internal> internals_;
};

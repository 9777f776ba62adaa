/*
 * Keeps the leaf items of the address space subscribed without a client, through one background
 * subscription for each item ID prefix before the first dot. Start schedules a delayed walk in the
 * general pool; the walk builds a whole new set without the lock, swaps it in and releases the set
 * before it. Stop ends the task first and then releases what the walk left. The lock covers the
 * pool, the task, the published set and the name counter, while scanner and tag calls run outside
 * it.
 */
#include "opcda/background_poll.h"

#include <cstdio>

#include "addrspace/address_space_server.h"
#include "runtime/component_task_pool.h"
#include "runtime/server_settings.h"
#include "opcda/da_component.h"
#include "opcda/subscription_group.h"
#include "platform/com/taskalloc.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"
#include "tagcache/opc_scanner.h"

namespace {

// The counters are the server's own memory items: polling them would only cost scans.
constexpr std::u16string_view kCounterBranch = u"__Counters";

// "Dev1.Area.Temp" gives "Dev1"; an ID without a dot gives the empty key, so all such items share
// one subscription.
std::u16string DeviceKeyOf(std::u16string_view itemId) {
    const std::size_t separator = itemId.find(u'.');
    return std::u16string(separator == std::u16string_view::npos ? std::u16string_view() : itemId.substr(0, separator));
}

}  // namespace

// Stop has to run first: the scheduled task holds a bare pointer to this object, and only Release
// balances the scanner calls.
BackgroundPoll::~BackgroundPoll() = default;

HRESULT BackgroundPoll::Start() {
    IDAHostServices& host = component_.Host();
    const ServerSettings& settings = host.Settings();
    if (settings.BackgroundPoll() == 0) return S_FALSE;
    ComponentTaskPool* pool = host.GeneralPool();
    if (pool == nullptr) return S_FALSE;
    CriticalSectionLock guard(lock_);
    // The walk leaves task_ set when it ends, so a second Start does nothing until Stop has
    // cleared it.
    if (task_ != 0) return S_FALSE;
    // The due time is absolute, in 100 ns units: a delay of 2000 ms adds 20,000,000.
    const ULONGLONG due =
        GetSystemFileTime() + static_cast<ULONGLONG>(settings.BackgroundPollDelay()) * kFileTimeUnitsPerMillisecond;
    DWORD task = 0;
    if (!pool->ScheduleTask(&Procedure, this, due, 0, &task)) return S_FALSE;
    pool_ = pool;
    task_ = task;
    return S_OK;
}

// The task stays recorded while it runs, so that Stop waits for a walk in progress instead of
// letting it build subscriptions after the side has stopped.
void BackgroundPoll::Procedure(void* argument) { static_cast<BackgroundPoll*>(argument)->Walk(); }

// An early return leaves the published set as it was; Procedure drops the result.
HRESULT BackgroundPoll::Walk() {
    IDAHostServices& host = component_.Host();
    COPCScanner* scanner = host.Scanner();
    ComPtr<COPCAddressSpaceServer> root = component_.Root();
    if (scanner == nullptr || !root) return E_FAIL;
    ComPtr<COPCBranchPos> position;
    HRESULT hr = root->CreateBrowsePosition(position);
    if (FAILED(hr)) return hr;
    ComPtr<IEnumString> leaves;
    hr = position->BrowseItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, leaves.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !leaves) return FAILED(hr) ? hr : S_FALSE;

    const DWORD rate = host.Settings().BackgroundPollRate();
    std::map<std::u16string, Internal> built;
    for (;;) {
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        if (leaves->Next(1, &text, &fetched) != S_OK || fetched == 0) break;
        const std::u16string itemId(text);
        CoTaskMemFree(text);
        const std::u16string key = DeviceKeyOf(itemId);
        if (key == kCounterBranch) continue;
        auto entry = built.find(key);
        if (entry == built.end()) {
            COPCSubscriptionGroup::Settings settings;
            settings.background = true;
            settings.backgroundRate = rate == 0 ? kNoRate : rate;
            Internal internal;
            // A failure here leaves no entry, so the next item with the same key tries again.
            if (FAILED(MakeComObject(internal.subscription, settings))) continue;
            // A subscription of the scanner: scanning runs while it exists.
            if (FAILED(scanner->Start())) continue;
            // Each entry stands for one successful scanner Start, which Release pairs with one
            // Stop, even if no tag gets subscribed.
            entry = built.emplace(key, std::move(internal)).first;
        }
        ComPtr<COPCTag> tag;
        if (FAILED(scanner->RequestTag(itemId, itemId, tag.ReleaseAndGetAddressOf()))) continue;
        if (FAILED(tag->Subscribe(entry->second.subscription.Get(), 0, 0))) {
            scanner->ReleaseTag(tag.Get());
            continue;
        }
        // Only subscribed tags are kept, so Release can unsubscribe every one.
        entry->second.tags.push_back(std::move(tag));
    }

    std::map<std::u16string, Internal> previous;
    {
        CriticalSectionLock guard(lock_);
        previous.swap(internals_);
        for (auto& [key, internal] : built) {
            char name[32];
            std::snprintf(name, sizeof name, "$BackgroundPoll_%010d", static_cast<int>(++nameCounter_));
            internals_.emplace(Utf8ToUtf16(name), std::move(internal));
        }
    }
    // The old set goes only now, so a tag in both sets keeps a subscriber throughout.
    Release(previous, scanner);
    return S_OK;
}

void BackgroundPoll::Release(std::map<std::u16string, Internal>& internals, COPCScanner* scanner) {
    for (auto& [name, internal] : internals) {
        for (const ComPtr<COPCTag>& tag : internal.tags) {
            tag->Unsubscribe(internal.subscription.Get(), 0, 0);
            if (scanner != nullptr) scanner->ReleaseTag(tag.Get());
        }
        if (scanner != nullptr) scanner->Stop();
    }
    internals.clear();
}

HRESULT BackgroundPoll::Stop() {
    ComponentTaskPool* pool = nullptr;
    DWORD task = 0;
    std::map<std::u16string, Internal> internals;
    {
        CriticalSectionLock guard(lock_);
        pool = pool_;
        task = task_;
        pool_ = nullptr;
        task_ = 0;
    }
    // Waits without the lock, because a walk in progress needs it to publish its set.
    if (pool != nullptr && task != 0) pool->CancelTask(task, true);
    {
        CriticalSectionLock guard(lock_);
        // Taken only after the wait, since the walk may have published until then.
        internals.swap(internals_);
    }
    Release(internals, component_.Host().Scanner());
    return S_OK;
}

std::map<std::u16string, std::size_t> BackgroundPoll::Subscriptions() const {
    CriticalSectionLock guard(lock_);
    std::map<std::u16string, std::size_t> result;
    for (const auto& [name, internal] : internals_) result.emplace(name, internal.tags.size());
    return result;
}

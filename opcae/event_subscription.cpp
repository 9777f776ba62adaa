/*
 * Puts the COM face on one event subscription: the calls are counted in the server's counters and
 * then handed to the SubscriptionCore, which holds the settings and does the delivery.
 * Construction runs in three steps: the constructor stores the references, FinalConstruct makes
 * the core, and Setup applies the first settings and registers the core with the server. The
 * advised sinks live here, in sinks_, and the core reads them through a plain pointer. That
 * pointer is why the destructor has to close the core before the members go.
 */
#include "opcae/event_subscription.h"

#include "diagnostics/counter_block.h"
#include "diagnostics/counter_ids.h"
#include "opcae/event_server.h"
#include "runtime/out_of_memory.h"

COPCEventSubscription::COPCEventSubscription(ComPtr<COPCEventServer> server, ComPtr<IUnknown> owner,
                                             std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery)
    : server_(std::move(server)), owner_(std::move(owner)), lastDelivery_(std::move(lastDelivery)) {}

HRESULT COPCEventSubscription::FinalConstruct() {
    // Made here and not in the constructor, because a failure has to reach the creator as an
    // HRESULT.
    const HRESULT hr = MakeComObject(core_, server_, lastDelivery_);
    if (FAILED(hr)) return CountOutOfMemory(hr);
    core_->SetSinks(&sinks_);
    return S_OK;
}

COPCEventSubscription::~COPCEventSubscription() {
    // core_ is empty when FinalConstruct failed; there is nothing to take back then.
    if (!core_) return;
    // Setup may not have run, so the core is taken out of the server only when it was put in.
    if (registered_) server_->UnregisterSubscription(core_.Get());
    // A running task can keep the core alive beyond this object. Close makes it forget the pointer
    // to sinks_, which is destroyed right after this body.
    core_->Close();
}

void COPCEventSubscription::Setup(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                  DWORD* revisedBufferTime, DWORD* revisedMaxSize) {
    // The settings come before the registration, so the first event the server passes on already
    // meets the client's active flag and maximum size.
    core_->SetState(&active, &bufferTime, &maxSize, clientSubscription, revisedBufferTime, revisedMaxSize);
    server_->RegisterSubscription(core_.Get());
    registered_ = true;
}

void COPCEventSubscription::Count(DWORD counter) { server_->Counters().Increment(counter); }

HRESULT COPCEventSubscription::SetFilter(DWORD eventType, DWORD categoryCount, DWORD* eventCategories,
                                         DWORD lowSeverity, DWORD highSeverity, DWORD areaCount, LPWSTR* areas,
                                         DWORD sourceCount, LPWSTR* sources) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_SetFilter);
    return core_->SetFilter(eventType, categoryCount, eventCategories, lowSeverity, highSeverity, areaCount, areas,
                            sourceCount, sources);
}

HRESULT COPCEventSubscription::GetFilter(DWORD*, DWORD*, DWORD**, DWORD*, DWORD*, DWORD*, LPWSTR**, DWORD*,
                                         LPWSTR**) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetFilter);
    return E_NOTIMPL;
}

HRESULT COPCEventSubscription::SelectReturnedAttributes(DWORD eventCategory, DWORD count, DWORD* attributeIds) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_SelectReturnedAttributes);
    return core_->SelectReturnedAttributes(eventCategory, count, attributeIds);
}

HRESULT COPCEventSubscription::GetReturnedAttributes(DWORD, DWORD*, DWORD**) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetReturnedAttributes);
    return E_NOTIMPL;
}

HRESULT COPCEventSubscription::Refresh(DWORD connection) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_Refresh);
    return core_->Refresh(connection);
}

HRESULT COPCEventSubscription::CancelRefresh(DWORD) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_CancelRefresh);
    return E_NOTIMPL;
}

HRESULT COPCEventSubscription::GetState(BOOL*, DWORD*, DWORD*, OPCHANDLE*) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_GetState);
    return E_NOTIMPL;
}

HRESULT COPCEventSubscription::SetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize,
                                        OPCHANDLE clientSubscription, DWORD* revisedBufferTime,
                                        DWORD* revisedMaxSize) {
    Count(kCounter_OPCEventSubscription_IOPCEventSubscriptionMgt_SetState);
    // Checked before the core is touched, so a refused call changes no setting.
    if (revisedBufferTime == nullptr || revisedMaxSize == nullptr) return E_INVALIDARG;
    core_->SetState(active, bufferTime, maxSize, clientSubscription, revisedBufferTime, revisedMaxSize);
    // Both revised values are returned, but only one code can be: the size wins. A requested
    // maxSize of 0 comes back as the largest delivery and gives OPC_S_INVALIDMAXSIZE, even if the
    // buffer time was raised too.
    if (maxSize != nullptr && *revisedMaxSize != *maxSize) return OPC_S_INVALIDMAXSIZE;
    if (bufferTime != nullptr && *revisedBufferTime != *bufferTime) return OPC_S_INVALIDBUFFERTIME;
    return S_OK;
}

HRESULT COPCEventSubscription::EnumConnectionPoints(IEnumConnectionPoints** points) {
    // FindConnectionPoint builds the same list; a new connection point has to be added in both.
    IConnectionPoint* const all[] = {&sinks_};
    return EnumerateConnectionPoints(all, points);
}

HRESULT COPCEventSubscription::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    IConnectionPoint* const all[] = {&sinks_};
    return FindConnectionPointIn(all, iid, point);
}

ULONGLONG COPCEventSubscription::LostEvents() { return core_->LostEvents(); }

bool COPCEventSubscription::WaitDeliveriesIdle(DWORD milliseconds) { return core_->WaitDeliveriesIdle(milliseconds); }

void COPCEventSubscription::DeliverNow() { core_->DeliverNow(); }

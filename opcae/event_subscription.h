// COPCEventSubscription: the event subscription object a client gets from
// CreateEventSubscription.
//
// Interfaces: IOPCEventSubscriptionMgt, IConnectionPointContainer (one point, IOPCEventSink;
// several sinks may be advised) and the private IAESubscriptionPrivate. GetFilter,
// GetReturnedAttributes, CancelRefresh and GetState answer E_NOTIMPL; no keep-alive.
//
// The object holds its client object (a subscription keeps its server, as in COM) and owns its
// SubscriptionCore, which does the work; when the client lets go, the core is taken out of the
// event server and closed.
#pragma once

#include "opc/opcae.h"
#include "opcae/subscription_core.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"

class COPCEventServer;

// The server's own seam for its subscriptions (tests look through it).
struct IAESubscriptionPrivate : IUnknown {
    static constexpr IID kIid = MakeGuid("8B2E6F0C-4D17-4A93-A5C1-7E0F3B96D248");
    using BaseInterface = IUnknown;

    // Events dropped because a sink did not keep up.
    virtual ULONGLONG LostEvents() = 0;
    // Hands what is buffered to the sinks now, as the delivery task would.
    virtual void DeliverNow() = 0;
    // True once every batch handed to the sinks has been called (waits up to `milliseconds`).
    virtual bool WaitDeliveriesIdle(DWORD milliseconds) = 0;
};

class COPCEventSubscription final
    : public ComObject<COPCEventSubscription, IOPCEventSubscriptionMgt, IConnectionPointContainer,
                       IAESubscriptionPrivate> {
public:
    static constexpr const char* kClassName = "COPCEventSubscription";

    COPCEventSubscription(ComPtr<COPCEventServer> server, ComPtr<IUnknown> owner,
                          std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery);
    HRESULT FinalConstruct();

    // Creation: the settings, then the registration with the event server. Returns the revised
    // buffer time and maximum size.
    void Setup(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription, DWORD* revisedBufferTime,
               DWORD* revisedMaxSize);

    // IOPCEventSubscriptionMgt
    HRESULT SetFilter(DWORD eventType, DWORD categoryCount, DWORD* eventCategories, DWORD lowSeverity,
                      DWORD highSeverity, DWORD areaCount, LPWSTR* areas, DWORD sourceCount,
                      LPWSTR* sources) override;
    HRESULT GetFilter(DWORD* eventType, DWORD* categoryCount, DWORD** eventCategories, DWORD* lowSeverity,
                      DWORD* highSeverity, DWORD* areaCount, LPWSTR** areas, DWORD* sourceCount,
                      LPWSTR** sources) override;
    HRESULT SelectReturnedAttributes(DWORD eventCategory, DWORD count, DWORD* attributeIds) override;
    HRESULT GetReturnedAttributes(DWORD eventCategory, DWORD* count, DWORD** attributeIds) override;
    HRESULT Refresh(DWORD connection) override;
    HRESULT CancelRefresh(DWORD connection) override;
    HRESULT GetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE* clientSubscription) override;
    HRESULT SetState(BOOL* active, DWORD* bufferTime, DWORD* maxSize, OPCHANDLE clientSubscription,
                     DWORD* revisedBufferTime, DWORD* revisedMaxSize) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IAESubscriptionPrivate
    ULONGLONG LostEvents() override;
    void DeliverNow() override;
    bool WaitDeliveriesIdle(DWORD milliseconds) override;

private:
    ~COPCEventSubscription() override;
    void Count(DWORD counter);

    const ComPtr<COPCEventServer> server_;
    const ComPtr<IUnknown> owner_;
    const std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery_;
    ComPtr<SubscriptionCore> core_;
    bool registered_ = false;
    ConnectionPoint<IOPCEventSink> sinks_{*this};
};

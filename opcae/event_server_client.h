// COPCEventServerClient: the AE server object of one client connection. It forwards to the
// host's one event server, so conditions and their states are shared by all AE clients.
//
// Interfaces: IOPCEventServer, IConnectionPointContainer with one point for IOPCShutdown (a
// client is told when the host is asked to shut down), the private IAEServerPrivate, and the
// vendor interface IQVConditionLimits (opc/condition_limits.h), which no call of the standard
// interfaces depends on and which counts no call (it has no counter of its own). No
// IOPCCommon, no IOPCEventServer2, no area browser. Every method counts its call first; the
// query, enable and disable methods and CreateAreaBrowser answer E_NOTIMPL.
//
// It connects to the host through its IServerConnection when it is made (kind 2: the AE side
// starts with the first AE connection) and disconnects when it ends, which is after every
// subscription it made has been released (a subscription holds its client object).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "opc/condition_limits.h"
#include "opc/opcae.h"
#include "opcae/event_server.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "runtime/server_side.h"

struct IAEServerPrivate : IUnknown {
    static constexpr IID kIid = MakeGuid("5F3A91C2-7B0E-4D68-9C24-E1A6B8D3F057");
    using BaseInterface = IUnknown;

    // The reason the host handed over with its shutdown request (empty when none).
    virtual HRESULT GetShutdownReason(std::u16string& reason) = 0;
};

// What a shutdown notice calls (defined with the notice).
struct ShutdownTarget;

class COPCEventServerClient final
    : public ComObject<COPCEventServerClient, IOPCEventServer, IConnectionPointContainer, IAEServerPrivate,
                       IQVConditionLimits>,
      public IAEClientObject {
public:
    explicit COPCEventServerClient(ComPtr<IServerConnection> connection);
    // Connects to the host; the connection's failure fails the creation.
    HRESULT FinalConstruct();

    // IOPCEventServer
    HRESULT GetStatus(OPCEVENTSERVERSTATUS** status) override;
    HRESULT CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientSubscription,
                                    REFIID iid, IUnknown** subscription, DWORD* revisedBufferTime,
                                    DWORD* revisedMaxSize) override;
    HRESULT QueryAvailableFilters(DWORD* filterMask) override;
    HRESULT QueryEventCategories(DWORD eventType, DWORD* count, DWORD** eventCategories,
                                 LPWSTR** descriptions) override;
    HRESULT QueryConditionNames(DWORD eventCategory, DWORD* count, LPWSTR** conditionNames) override;
    HRESULT QuerySubConditionNames(LPWSTR conditionName, DWORD* count, LPWSTR** subConditionNames) override;
    HRESULT QuerySourceConditions(LPWSTR source, DWORD* count, LPWSTR** conditionNames) override;
    HRESULT QueryEventAttributes(DWORD eventCategory, DWORD* count, DWORD** attributeIds, LPWSTR** descriptions,
                                 VARTYPE** attributeTypes) override;
    HRESULT TranslateToItemIDs(LPWSTR source, DWORD eventCategory, LPWSTR conditionName, LPWSTR subConditionName,
                               DWORD count, DWORD* associatedAttributeIds, LPWSTR** attributeItemIds,
                               LPWSTR** nodeNames, CLSID** classIds) override;
    HRESULT GetConditionState(LPWSTR source, LPWSTR conditionName, DWORD attributeCount, DWORD* attributeIds,
                              OPCCONDITIONSTATE** conditionState) override;
    HRESULT EnableConditionByArea(DWORD count, LPWSTR* areas) override;
    HRESULT EnableConditionBySource(DWORD count, LPWSTR* sources) override;
    HRESULT DisableConditionByArea(DWORD count, LPWSTR* areas) override;
    HRESULT DisableConditionBySource(DWORD count, LPWSTR* sources) override;
    HRESULT AckCondition(DWORD count, LPWSTR acknowledgerId, LPWSTR comment, LPWSTR* sources,
                         LPWSTR* conditionNames, FILETIME* activeTimes, DWORD* cookies, HRESULT** errors) override;
    HRESULT CreateAreaBrowser(REFIID iid, IUnknown** browser) override;

    // IConnectionPointContainer (the shutdown point)
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    // IAEServerPrivate
    HRESULT GetShutdownReason(std::u16string& reason) override;

    // IQVConditionLimits
    HRESULT GetConditionLimits(DWORD count, LPWSTR* sources, QVCONDITIONLIMITS** limits, HRESULT** errors) override;

    // IAEClientObject: keeps the reason and tells the advised shutdown sinks from a task of the
    // AE pool (never under the host lock that is held here).
    void TakeShutdownReason(LPCOLESTR reason) override;

    // More entries than this in one AckCondition are refused before the arrays are read.
    static constexpr DWORD kMostAcknowledgements = 100000;

private:
    ~COPCEventServerClient() override;
    void Count(DWORD counter);

    ComPtr<IServerConnection> connection_;
    ComPtr<IUnknown> host_;
    ComPtr<IServerSide> side_;
    ComPtr<COPCEventServer> server_;
    bool registered_ = false;
    const std::shared_ptr<std::atomic<ULONGLONG>> lastDelivery_;

    mutable CriticalSection reasonLock_;
    std::u16string shutdownReason_;

    ConnectionPoint<IOPCShutdown> shutdown_{*this};
    // The point as notices on their way see it: cleared before the point goes.
    const std::shared_ptr<ShutdownTarget> shutdownTarget_;
};

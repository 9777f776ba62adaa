// CAlarmBinder: one per alarm definition while the alarm side runs. It is an internal OPC DA
// client: it owns one group on the internal DA server object, rated and deadbanded by its
// definition, with the data items that name the definition as items, and hands each data
// change to the alarm source of that item.
//
// Calling order: the setters; Start (AddGroup, advise of the binder's own IOPCDataCallback);
// AddSource any number of times; FlushPending (one AddItems for all pending sources);
// OnDataChange (from the group's update cycle on a DA worker thread); Stop (RemoveGroup,
// unadvise, sources detached). Once Stop has returned no data change reaches a source: the
// group's removal waits for an update cycle that runs.
//
// Locks: the binder lock guards the source tables and the group interfaces; it is never held
// while calling the group or a source (a source's Update takes its own lock and its
// condition's).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/alarm_definition.h"
#include "opc/opcda.h"
#include "opcae/alarm_condition.h"
#include "opcae/alarm_source.h"
#include "platform/com/comobject.h"
#include "platform/com/connectionpoint.h"
#include "platform/win32/sync.h"

class CAlarmBinder final : public ComObject<CAlarmBinder, IOPCDataCallback> {
public:
    static constexpr const char* kClassName = "CAlarmBinder";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // A binder of the digital or of the limit kind.
    explicit CAlarmBinder(ComPtr<IDigitalAlarmDefinition> definition);
    explicit CAlarmBinder(ComPtr<ILimitAlarmDefinition> definition);

    // Before Start. The condition host must outlive the binder's Stop.
    void SetEventServer(IConditionHost* conditions) noexcept { conditions_ = conditions; }
    void SetServer(ComPtr<IOPCServer> server) { server_ = std::move(server); }
    void SetUpdatePeriod(double seconds) noexcept { updatePeriodSeconds_ = seconds; }
    void SetDeadband(double percent) noexcept { deadbandPercent_ = percent; }
    // A copy of the message format setting, handed to every source.
    void SetMessageFormat(std::u16string format) { messageFormat_ = std::move(format); }

    // The definition's identifier: the group's client handle and the binder table's key.
    LONG Identifier() const noexcept { return identifier_; }
    bool IsDigital() const noexcept { return static_cast<bool>(digital_); }
    // The condition name of the binder's sources.
    std::u16string_view ConditionName() const noexcept;

    // The requested update rate of a period in seconds: milliseconds with the fraction
    // dropped. A period that is negative or not a number asks for 0 (the group's default); one
    // beyond the 32-bit range asks for the largest rate.
    static DWORD RequestedRate(double seconds) noexcept;

    // AddGroup and advise. E_UNEXPECTED without a server, or when started already; the
    // failures of AddGroup and of the advise otherwise (nothing is left behind then).
    HRESULT Start();
    // Makes the source of `sourceName` (the data item's identifier) with its condition, found
    // by (source name, condition name), and keeps it pending. E_UNEXPECTED when not started;
    // the failure of FindCondition or Setup.
    HRESULT AddSource(std::u16string_view sourceName, std::u16string_view itemText);
    // One AddItems for every pending source; each becomes bound (an item the group refuses
    // too: it never delivers). S_OK with nothing pending; the failure of AddItems otherwise,
    // the sources staying pending.
    HRESULT FlushPending();
    // RemoveGroup, unadvise, every source detached and dropped. S_FALSE when not started.
    HRESULT Stop();

    bool IsStarted();
    DWORD RevisedUpdateRate() const noexcept { return revisedRate_; }
    OPCHANDLE ServerGroup() const noexcept { return serverGroup_; }
    std::size_t PendingCount();
    std::size_t BoundCount();
    // The source of an item, bound or pending (null when none), for tests and diagnostics.
    ComPtr<CAlarmSource> FindSource(std::u16string_view sourceName);

    // IOPCDataCallback: OnDataChange drives the sources; the rest is not used by the group.
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality, HRESULT masterError,
                         DWORD count, OPCHANDLE* clientItems, VARIANT* values, WORD* qualities,
                         FILETIME* timeStamps, HRESULT* errors) override;
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

private:
    ~CAlarmBinder() override = default;

    HRESULT MakeSource(ComPtr<CAlarmSource>& source);

    struct Entry {
        ComPtr<CAlarmSource> source;
        OPCHANDLE serverItem = 0;
    };

    const ComPtr<IDigitalAlarmDefinition> digital_;
    const ComPtr<ILimitAlarmDefinition> limit_;
    LONG identifier_ = 0;
    IConditionHost* conditions_ = nullptr;
    double updatePeriodSeconds_ = 0.0;
    double deadbandPercent_ = 0.0;
    std::u16string messageFormat_{kDefaultAlarmMessageFormat};

    CriticalSection lock_;
    ComPtr<IOPCServer> server_;
    OPCHANDLE serverGroup_ = 0;
    DWORD revisedRate_ = 0;
    ComPtr<IOPCItemMgt> itemMgt_;
    ComPtr<IConnectionPoint> connectionPoint_;
    DWORD cookie_ = 0;
    bool started_ = false;
    // Client handles count up from 1, so they are unique within the binder.
    OPCHANDLE nextClientHandle_ = 1;
    std::map<OPCHANDLE, Entry> pending_;
    std::map<OPCHANDLE, Entry> bound_;
};

// CAlarmSide: what raises the alarm conditions of the event server from the values of the data
// items. While the event server runs it keeps one alarm binder per alarm definition (an
// internal DA client with one group) and, through them, one alarm source per pair (data item,
// definition).
//
// Start (the event server's start, under the host lock):
//   1. a new internal DA server object from the factory;
//   2. a walk of the whole address space: for every data item whose alarm switch is on, the
//      condition "DIGITAL_EXCEPTION" when it names a digital definition and "LIMIT_EXCEEDED"
//      when it names a limit definition (source name: the item identifier; areas: the
//      identifiers of the branches above it, nearest first, separated by line feeds);
//   3. a binder for every digital, then every limit definition (one that cannot be looked up or
//      cannot start is skipped: its items get no source and their conditions never change);
//   4. a source for every such item on the binder of each definition it names;
//   5. one AddItems per binder.
// Stop: every binder stops (group removed, no data change after), the binders and the internal
// server object are let go. The conditions stay in the event server's store, so a start that
// follows finds them with their states; a source's first evaluation after a restart changes
// only what differs, and its set-up raises nothing.
#pragma once

#include <map>
#include <vector>

#include "opc/opcda.h"
#include "opcae/alarm_binder.h"
#include "opcae/event_server.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

// How the alarm side gets its internal DA server object: implemented by the host, which knows
// the DA side. The object must count as a DA connection for as long as it lives (so the DA
// side runs while the binders need it) without starting or stopping the host itself; it is
// made and released only between the start and the stop of the event server.
struct IInternalDAServerFactory {
    // A new DA server object, with a reference for the caller. E_UNEXPECTED when the host does
    // not run; the DA side's failures otherwise.
    virtual HRESULT CreateInternalDAServer(ComPtr<IOPCServer>& server) = 0;

protected:
    ~IInternalDAServerFactory() = default;
};

// One data item that takes part in alarms, as the walk finds it.
struct AlarmItem {
    std::u16string itemId;
    std::u16string areaText;
    std::u16string itemText;
    ComPtr<IDigitalAlarmDefinition> digital;
    ComPtr<ILimitAlarmDefinition> limit;
};

// Every data item under `root` whose alarm switch is on and that names at least one existing
// definition, depth first (the leaves of a branch, then its branches, in name order; hidden
// nodes too, since their identifiers resolve). E_OUTOFMEMORY leaves `items` partly filled.
HRESULT CollectAlarmItems(COPCAddressSpaceServer& root, std::vector<AlarmItem>& items);

class CAlarmSide final : public ComObject<CAlarmSide, IAlarmSide> {
public:
    static constexpr const char* kClassName = "CAlarmSide";
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // `factory` must outlive the alarm side (the host owns both).
    explicit CAlarmSide(IInternalDAServerFactory& factory) : factory_(factory) {}

    // S_OK also when nothing could be bound (no root, no configuration, no factory server):
    // the event server serves its clients all the same.
    HRESULT Start(COPCEventServer& server, COPCAddressSpaceServer* root) override;
    HRESULT Stop() override;

    // The binder of a definition; null when there is none (not started, or skipped).
    ComPtr<CAlarmBinder> FindBinder(bool digital, LONG identifier);
    std::size_t BinderCount();

private:
    ~CAlarmSide() override = default;

    IInternalDAServerFactory& factory_;
    CriticalSection lock_;
    ComPtr<IOPCServer> internalServer_;
    std::map<LONG, ComPtr<CAlarmBinder>> digitalBinders_;
    std::map<LONG, ComPtr<CAlarmBinder>> limitBinders_;
};

HRESULT CreateAlarmSide(IInternalDAServerFactory& factory, ComPtr<IAlarmSide>& side);

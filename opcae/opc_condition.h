// COPCCondition: one OPC AE condition of the event server's store, keyed by (source,
// condition name). It keeps the condition state of the AE model (active, acknowledged, enabled
// always on, quality, severity, message, sub-condition, attributes, times, the last
// acknowledgement), collects a change mask while it is changed, and on the outermost Commit
// of a change hands one event record to its publisher.
//
// Initial state: inactive and acknowledged, quality 0 (nothing known yet), severity 1 (the
// lowest OPC severity, so that a client's severity filter can still pass the first event),
// empty message and sub-condition. The cookie is fixed for the condition's life and unique in
// the process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "opc/opcae.h"
#include "opcae/alarm_condition.h"
#include "opcae/event_categories.h"
#include "opcae/event_record.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

// Where a condition sends its events: the event server. Called under the condition's lock.
struct IConditionEventPublisher {
    virtual void PublishEvent(const EventRecord& record) = 0;

protected:
    ~IConditionEventPublisher() = default;
};

class COPCCondition final : public ComObject<COPCCondition, IAlarmCondition> {
public:
    COPCCondition(std::u16string source, std::u16string conditionName, std::u16string areaText,
                  const ConditionDefinition& definition, IConditionEventPublisher* publisher);

    // IAlarmCondition
    HRESULT BeginUpdate() override;
    HRESULT Commit() override;
    HRESULT SetCategory(DWORD category) override;
    HRESULT DefineSubCondition(std::u16string_view name, DWORD severity, std::u16string_view definition,
                               std::u16string_view description) override;
    HRESULT SetNormal(DWORD severity, bool useMessage, std::u16string_view message) override;
    HRESULT SetQuality(WORD quality) override;
    HRESULT SetTime(ULONGLONG time) override;
    HRESULT SetAckRequired(bool required) override;
    HRESULT ActivateSubCondition(std::u16string_view name, ULONGLONG time) override;
    HRESULT ReturnToNormal(ULONGLONG time) override;
    HRESULT SetAttribute(DWORD attributeId, const VARIANT& value) override;

    // AckCondition for one entry: OPC_S_ALREADYACKED, OPC_E_INVALIDTIME (the active time is not
    // the condition's), E_INVALIDARG (the cookie is not the condition's), or S_OK after the
    // acknowledgement's event.
    HRESULT Acknowledge(std::u16string_view acknowledgerId, std::u16string_view comment, ULONGLONG activeTime,
                        DWORD cookie, ULONGLONG now);

    // The condition as a record, as a refresh sends it (change mask 0); false when it is
    // neither active nor unacknowledged (a refresh leaves it out).
    bool SnapshotForRefresh(EventRecord& record);

    // Fills a GetConditionState result (task-allocator memory; on failure everything that was
    // allocated is freed again and E_OUTOFMEMORY is returned).
    HRESULT FillState(DWORD attributeCount, const DWORD* attributeIds, OPCCONDITIONSTATE& state);

    // The event server lets go: no more events are published.
    void DetachPublisher();

    const std::u16string& Source() const noexcept { return source_; }
    const std::u16string& Name() const noexcept { return conditionName_; }
    DWORD Cookie() const noexcept { return cookie_; }
    bool IsActive();
    bool IsAcknowledged();

private:
    struct SubCondition {
        std::u16string name;
        DWORD severity = 1;
        std::u16string definition;
        std::u16string description;
    };

    ~COPCCondition() override = default;

    WORD NewStateLocked() const noexcept;
    void FillRecordLocked(EventRecord& record) const;
    SubCondition* FindSubConditionLocked(std::u16string_view name);
    template <class T>
    void Change(T& field, const T& value, WORD bit) {
        if (field == value) return;
        field = value;
        changeMask_ |= bit;
    }

    const std::u16string source_;
    const std::u16string conditionName_;
    const std::vector<std::u16string> areas_;
    const DWORD cookie_;

    // Held from BeginUpdate to the matching Commit; guards everything below.
    CriticalSection lock_;
    IConditionEventPublisher* publisher_;
    int nesting_ = 0;
    WORD changeMask_ = 0;

    bool active_ = false;
    bool acknowledged_ = true;
    bool ackRequired_ = false;
    WORD quality_ = 0;
    DWORD severity_ = 1;
    std::u16string message_;
    std::u16string subCondition_;
    DWORD category_ = 0;
    ULONGLONG time_ = 0;
    ULONGLONG activeTime_ = 0;
    ULONGLONG subConditionLastActive_ = 0;
    ULONGLONG lastActive_ = 0;
    ULONGLONG lastInactive_ = 0;
    ULONGLONG lastAckTime_ = 0;
    std::u16string acknowledgerId_;
    std::u16string ackComment_;
    // Who caused the event being built: the acknowledger for an acknowledgement, else empty.
    std::u16string actorId_;
    DWORD normalSeverity_ = 0;
    bool useNormalMessage_ = false;
    std::u16string normalMessage_;
    std::vector<SubCondition> subConditions_;
    std::map<DWORD, Variant> attributes_;
};


/*
 * Tracks one alarm condition through activation, return to normal and acknowledgement, and turns
 * each group of changes into at most one event. The setters work inside a ConditionUpdate scope,
 * where Change compares old and new values and collects bits in changeMask_. When the outermost
 * update ends, Commit copies the whole state into an EventRecord and passes it to the publisher
 * while the lock is still held. Refreshes build their records from the same state, but never
 * publish.
 */
#include "opcae/opc_condition.h"

#include <atomic>

#include "platform/win32/winerror.h"

namespace {

// Cookies are unique in the process, never 0: a client that acknowledges with a stale cookie
// of a condition that was made again after a restart is told so.
DWORD NextCookie() noexcept {
    static std::atomic<DWORD> counter{0};
    DWORD cookie = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // When the counter stands at 4294967295 the sum wraps to 0, so a second draw is made, which
    // gives 1.
    if (cookie == 0) cookie = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return cookie;
}

constexpr DWORD kLowestSeverity = 1;
constexpr DWORD kHighestSeverity = 1000;

}  // namespace

// The publisher is kept as a plain pointer without ownership, so it must stay valid until
// DetachPublisher has been called.
COPCCondition::COPCCondition(std::u16string source, std::u16string conditionName, std::u16string areaText,
                             const ConditionDefinition& definition, IConditionEventPublisher* publisher)
    : source_(std::move(source)),
      conditionName_(std::move(conditionName)),
      areas_(SplitAreaText(areaText)),
      cookie_(NextCookie()),
      publisher_(publisher) {
    // The set of sub-conditions is fixed here; DefineSubCondition only fills in entries that
    // exist, and until then each has severity 1 and empty texts.
    for (std::u16string_view name : definition.subConditions) subConditions_.push_back({std::u16string(name), 1, {}, {}});
}

// Returns with the lock held, so the matching Commit must come from the same thread.
HRESULT COPCCondition::BeginUpdate() {
    lock_.Enter();
    ++nesting_;
    return S_OK;
}

HRESULT COPCCondition::Commit() {
    // The lock is tested first because nesting_ may only be read by the thread that holds it.
    if (!lock_.IsHeldByCurrentThread() || nesting_ == 0) return E_UNEXPECTED;
    // Inner commits publish nothing. With SetQuality and ActivateSubCondition inside one outer
    // update, each inner Commit takes nesting_ from 2 to 1, and the last one, from 1 to 0, sends a
    // single record with the bits of both.
    if (--nesting_ == 0 && changeMask_ != 0) {
        if (publisher_ != nullptr) {
            try {
                EventRecord record;
                FillRecordLocked(record);
                // The publisher must not update this condition from inside the call: nesting_ is
                // already 0 and the mask still set, so the inner Commit would publish again.
                publisher_->PublishEvent(record);
            } catch (const std::bad_alloc&) {
                // The change stands; only its event is lost, as a subscription without room
                // loses one.
            }
        }
        // Cleared even when there is no publisher or the record could not be built, so that old
        // bits and the acknowledger's name do not leak into the next event.
        changeMask_ = 0;
        actorId_.clear();
    }
    lock_.Leave();
    return S_OK;
}

HRESULT COPCCondition::SetCategory(DWORD category) {
    ConditionUpdate update(*this);
    category_ = category;  // not part of the condition state a client sees change
    return S_OK;
}

// The caller must hold the lock. The pointer stays valid because subConditions_ is not resized
// after construction.
COPCCondition::SubCondition* COPCCondition::FindSubConditionLocked(std::u16string_view name) {
    for (SubCondition& sub : subConditions_)
        if (sub.name == name) return &sub;
    return nullptr;
}

// Sets no change bit, so it raises no event; an active condition keeps its severity and message
// until the next ActivateSubCondition.
HRESULT COPCCondition::DefineSubCondition(std::u16string_view name, DWORD severity, std::u16string_view definition,
                                          std::u16string_view description) {
    if (severity < kLowestSeverity || severity > kHighestSeverity) return E_INVALIDARG;
    ConditionUpdate update(*this);
    SubCondition* sub = FindSubConditionLocked(name);
    if (sub == nullptr) return E_INVALIDARG;
    try {
        sub->severity = severity;
        sub->definition.assign(definition);
        sub->description.assign(description);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT COPCCondition::SetNormal(DWORD severity, bool useMessage, std::u16string_view message) {
    // Unlike for a sub-condition, 0 is accepted: it makes ReturnToNormal leave the severity as it
    // is.
    if (severity > kHighestSeverity) return E_INVALIDARG;
    ConditionUpdate update(*this);
    try {
        normalSeverity_ = severity;
        useNormalMessage_ = useMessage;
        normalMessage_.assign(message);
        // The message an inactive condition shows follows at once, but quietly: this is the
        // alarm source's set-up, which runs at every start of the alarm side; an event here
        // would reach subscribers as a burst of changes that nothing in the plant made. The
        // first evaluation that follows raises the event that carries it.
        if (!active_ && useNormalMessage_) message_ = normalMessage_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT COPCCondition::SetQuality(WORD quality) {
    ConditionUpdate update(*this);
    if (quality_ == quality) return S_FALSE;
    Change(quality_, quality, OPC_CHANGE_QUALITY);
    return S_OK;
}

// Sets no change bit, so a new time alone raises no event. To stamp a quality change, call this
// within the same outer update.
HRESULT COPCCondition::SetTime(ULONGLONG time) {
    ConditionUpdate update(*this);
    time_ = time;
    return S_OK;
}

// Takes effect at the next entry into a sub-condition, so it must be set before
// ActivateSubCondition. Acknowledge resets it to false, so it has to be set again for a later
// activation that needs acknowledging.
HRESULT COPCCondition::SetAckRequired(bool required) {
    ConditionUpdate update(*this);
    ackRequired_ = required;
    return S_OK;
}

HRESULT COPCCondition::ActivateSubCondition(std::u16string_view name, ULONGLONG time) {
    ConditionUpdate update(*this);
    const SubCondition* sub = FindSubConditionLocked(name);
    if (sub == nullptr) return E_INVALIDARG;
    try {
        const bool wasActive = active_;
        // Must be worked out before the Change calls below overwrite active_ and subCondition_.
        const bool entering = !active_ || subCondition_ != sub->name;
        Change(active_, true, OPC_CHANGE_ACTIVE_STATE);
        Change(subCondition_, sub->name, OPC_CHANGE_SUBCONDITION);
        Change(severity_, sub->severity, OPC_CHANGE_SEVERITY);
        Change(message_, sub->description, OPC_CHANGE_MESSAGE);
        time_ = time;
        // Example: entering the first sub-condition at time 100 sets all three times to 100.
        // Moving to a second one at 200 leaves lastActive_ at 100 and sets the other two to 200,
        // so an acknowledgement naming 100 is now refused. Repeating the second at 300 moves only
        // time_.
        if (entering) {
            // The active time is what an acknowledgement must name: the time of the transition
            // into the condition or, for a multi-state condition, into its current sub-condition.
            if (!wasActive) lastActive_ = time;
            activeTime_ = time;
            subConditionLastActive_ = time;
            if (ackRequired_) Change(acknowledged_, false, OPC_CHANGE_ACK_STATE);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// subCondition_, activeTime_ and acknowledged_ are left alone, so a condition that went inactive
// unacknowledged can still be acknowledged with the same active time.
HRESULT COPCCondition::ReturnToNormal(ULONGLONG time) {
    ConditionUpdate update(*this);
    try {
        if (normalSeverity_ != 0) Change(severity_, normalSeverity_, OPC_CHANGE_SEVERITY);
        if (useNormalMessage_) Change(message_, normalMessage_, OPC_CHANGE_MESSAGE);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    time_ = time;
    // Tested before active_ is cleared, so a repeated call does not move the time of the last real
    // transition.
    if (active_) lastInactive_ = time;
    Change(active_, false, OPC_CHANGE_ACTIVE_STATE);
    return S_OK;
}

HRESULT COPCCondition::SetAttribute(DWORD attributeId, const VARIANT& value) {
    ConditionUpdate update(*this);
    try {
        auto it = attributes_.find(attributeId);
        if (it != attributes_.end() && SameValue(it->second, value)) return S_OK;
        Variant copy(value);
        // A copy that turned into VT_ERROR means the copying failed, unless the value was of that
        // type itself.
        if (copy.vt == VT_ERROR && value.vt != VT_ERROR) return E_OUTOFMEMORY;
        attributes_.insert_or_assign(attributeId, std::move(copy));
        changeMask_ |= OPC_CHANGE_ATTRIBUTE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT COPCCondition::Acknowledge(std::u16string_view acknowledgerId, std::u16string_view comment,
                                   ULONGLONG activeTime, DWORD cookie, ULONGLONG now) {
    ConditionUpdate update(*this);
    // Comes before the time and cookie checks, so a repeated acknowledgement gets this success
    // code even with outdated values. A condition that was never activated answers the same.
    if (acknowledged_) return OPC_S_ALREADYACKED;
    if (activeTime != activeTime_) return OPC_E_INVALIDTIME;
    if (cookie != cookie_) return E_INVALIDARG;
    try {
        std::u16string acknowledger(acknowledgerId);
        std::u16string text(comment);
        Variant commentValue{std::u16string_view(text)};
        acknowledgerId_ = acknowledger;
        actorId_ = std::move(acknowledger);
        ackComment_ = std::move(text);
        auto it = attributes_.find(kAttributeAckComment);
        if (it == attributes_.end() || !SameValue(it->second, commentValue)) {
            attributes_.insert_or_assign(kAttributeAckComment, std::move(commentValue));
            changeMask_ |= OPC_CHANGE_ATTRIBUTE;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Done after everything that can throw, so on E_OUTOFMEMORY the condition is still
    // unacknowledged and the client can try again.
    Change(acknowledged_, true, OPC_CHANGE_ACK_STATE);
    ackRequired_ = false;
    lastAckTime_ = now;
    time_ = now;
    return S_OK;
}

WORD COPCCondition::NewStateLocked() const noexcept {
    WORD state = OPC_CONDITION_ENABLED;
    if (active_) state |= OPC_CONDITION_ACTIVE;
    if (acknowledged_) state |= OPC_CONDITION_ACKED;
    return state;
}

void COPCCondition::FillRecordLocked(EventRecord& record) const {
    record.changeMask = changeMask_;
    record.newState = NewStateLocked();
    record.source = source_;
    record.time = time_;
    record.message = message_;
    record.eventType = OPC_CONDITION_EVENT;
    record.category = category_;
    record.severity = severity_;
    record.conditionName = conditionName_;
    record.subConditionName = subCondition_;
    record.quality = quality_;
    // Both are needed: ackRequired_ may be set ahead of an activation, when nothing is waiting to
    // be acknowledged yet.
    record.ackRequired = !acknowledged_ && ackRequired_;
    record.activeTime = activeTime_;
    record.cookie = cookie_;
    record.actorId = actorId_;
    record.areas = areas_;
    record.attributes = attributes_;
    // "ACK COMMENT" is part of every condition event: the empty text before the first
    // acknowledgement.
    if (record.attributes.find(kAttributeAckComment) == record.attributes.end())
        record.attributes.emplace(kAttributeAckComment, Variant(std::u16string_view(ackComment_)));
}

bool COPCCondition::SnapshotForRefresh(EventRecord& record) {
    CriticalSectionLock lock(lock_);
    // An inactive condition that still awaits acknowledgement is reported; only one that is both
    // inactive and acknowledged is left out, with the record untouched.
    if (!active_ && acknowledged_) return false;
    FillRecordLocked(record);
    record.changeMask = 0;
    record.actorId.clear();
    return true;
}

bool COPCCondition::IsActive() {
    CriticalSectionLock lock(lock_);
    return active_;
}

bool COPCCondition::IsAcknowledged() {
    CriticalSectionLock lock(lock_);
    return acknowledged_;
}

// Waits for an update open on another thread, so once this returns no such thread is still inside
// PublishEvent. Later changes still alter the state, without events.
void COPCCondition::DetachPublisher() {
    CriticalSectionLock lock(lock_);
    publisher_ = nullptr;
}

/*
 * Turns the value records of a data item into state changes of one event server condition. Setup
 * has to come first: it takes over the condition and gives it its sub-conditions and normal
 * message; before that, and again after Detach, Update ignores records. Update applies the
 * quality, converts the value to the type the derived class asks for, lets ComputeState pick a
 * state and calls Transition when that state is the first or a new one. The derived classes read
 * their definition's columns afresh in each of these steps and keep no copy. One lock guards the
 * condition and the last state.
 */
#include "opcae/alarm_source.h"

#include <new>

#include "addrspace/value_conversion.h"
#include "opcae/event_categories.h"
#include "platform/automation/variant.h"
#include "platform/win32/winerror.h"
#include "runtime/out_of_memory.h"

namespace {

Variant Real(double value) noexcept { return Variant(value); }

// The truth value goes out as a four-byte integer, -1 or 0, the same numbers VARIANT_TRUE and
// VARIANT_FALSE have, but not typed as VT_BOOL.
Variant SignedTruth(bool value) noexcept {
    Variant result;
    result.vt = VT_I4;
    result.lVal = value ? -1 : 0;
    return result;
}

}  // namespace

HRESULT FormatAlarmMessage(std::u16string_view format, std::u16string_view itemText,
                           std::u16string_view definitionText, std::u16string& message) noexcept {
    try {
        const std::size_t limit = itemText.size() + definitionText.size() + kAlarmMessageSlack;
        std::u16string result;
        result.reserve(limit);
        const std::u16string_view texts[] = {itemText, definitionText};
        std::size_t used = 0;
        for (std::size_t i = 0; i < format.size() && result.size() < limit; ++i) {
            // There is no escape: in "%%s" the first "%" is copied and the "%s" after it is still
            // replaced. The bound on i + 1 makes a "%" at the very end an ordinary character.
            if (used < 2 && format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
                result.append(texts[used++]);
                ++i;
            } else {
                result.push_back(format[i]);
            }
        }
        // The loop tests the size only before a step, so an appended text can pass the cap. With
        // two texts of 10 characters the cap is 260; 245 literal characters followed by "%s%s"
        // give 255, then 265, cut here to 260.
        if (result.size() > limit) result.resize(limit);
        message = std::move(result);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// ---- common part

HRESULT CAlarmSource::FormatMessage(std::u16string_view itemText, std::u16string_view definitionText,
                                    std::u16string& message) const noexcept {
    return FormatAlarmMessage(format_, itemText, definitionText, message);
}

DWORD CAlarmSource::ClampSeverity(LONG severity) noexcept {
    if (severity < 1) return 1;
    if (severity > 1000) return 1000;
    return static_cast<DWORD>(severity);
}

HRESULT CAlarmSource::Setup(std::u16string_view sourceName, std::u16string_view itemText,
                            std::u16string_view format, ComPtr<IAlarmCondition> condition) {
    if (!condition) return E_INVALIDARG;
    CriticalSectionLock lock(lock_);
    try {
        // Both strings are copied before the condition is taken over, so running out of memory
        // here leaves the source with the condition it had.
        sourceName_.assign(sourceName);
        format_.assign(format);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    condition_ = std::move(condition);
    // One bracket: whatever set-up changes becomes at most one event. The set-up itself
    // changes nothing a client sees (see SetNormal), so a restart of the alarm side raises
    // nothing until the first evaluation.
    ConditionUpdate update(*condition_);
    bool useMessage = false;
    std::u16string normalText;
    NormalMessage(useMessage, normalText);
    std::u16string formatted;
    // Out of memory: the normal message stays as it was.
    if (SUCCEEDED(FormatMessage(itemText, normalText, formatted))) condition_->SetNormal(0, useMessage, formatted);
    SetupKind(*condition_, itemText);
    return S_OK;
}

// Waits for an Update running on another thread; from then on Update finds no condition and
// returns S_FALSE. The last state stays readable through CurrentState.
void CAlarmSource::Detach() {
    CriticalSectionLock lock(lock_);
    condition_.Reset();
}

int CAlarmSource::CurrentState() {
    CriticalSectionLock lock(lock_);
    return evaluated_ ? state_ : -1;
}

HRESULT CAlarmSource::Update(const VARIANT& value, WORD quality, ULONGLONG timestamp, HRESULT error) {
    // A record the item could not produce says nothing about the process.
    if (FAILED(error)) return S_FALSE;
    // Declared before the bracket below and therefore destroyed after it: the bracket closes while
    // the source is still locked, which keeps the lock order, source first and condition second.
    CriticalSectionLock lock(lock_);
    if (!condition_) return S_FALSE;
    IAlarmCondition& condition = *condition_;
    // One bracket around both steps: a record whose quality and state both change is one
    // event (a good first record would otherwise be a quality event followed at once by the
    // transition's event).
    ConditionUpdate update(condition);
    // Against the condition's quality: after a restart of the alarm side the condition may
    // still show good while the first record says bad (0x00 included).
    if (condition.SetQuality(quality) == S_OK) condition.SetTime(timestamp);
    // A record without good quality ends here with state_ untouched, so when good values return in
    // the same state no transition runs.
    if (!IsGoodQuality(quality)) return S_OK;
    Variant converted;
    // A value that does not convert, such as text holding no number for a limit source, is dropped
    // with its quality already applied and the last state kept.
    if (FAILED(ChangeValueType(&converted, &value, 0, ValueType()))) return S_OK;
    const int state = ComputeState(converted);
    if (!evaluated_ || state != state_) {
        // Recorded before Transition runs, and kept when Transition returns early. With a disabled
        // digital alarm the states 0, 1, 0 show nothing for the 1, yet the second 0 still counts
        // as a change and runs ReturnToNormal.
        state_ = state;
        evaluated_ = true;
        Transition(condition, state, converted, timestamp);
    }
    return S_OK;
}

// ---- digital

CDigitalAlarmSource::CDigitalAlarmSource(ComPtr<IDigitalAlarmDefinition> definition)
    : definition_(std::move(definition)) {}

// Without a definition the default-constructed columns are returned, so callers need no null
// check.
DigitalAlarmColumns CDigitalAlarmSource::Columns() {
    DigitalAlarmColumns columns;
    if (definition_) definition_->GetColumns(&columns);
    return columns;
}

void CDigitalAlarmSource::NormalMessage(bool& useMessage, std::u16string& message) {
    DigitalAlarmColumns columns = Columns();
    useMessage = columns.normalMessageOn;
    message = std::move(columns.normalMessage);
}

// The sub-condition name must stay the one Transition activates. The severity is clamped first, so
// a configured 0 becomes 1 and 5000 becomes 1000.
void CDigitalAlarmSource::SetupKind(IAlarmCondition& condition, std::u16string_view itemText) {
    const DigitalAlarmColumns columns = Columns();
    condition.SetCategory(kCategoryDigital);
    std::u16string message;
    if (SUCCEEDED(FormatMessage(itemText, columns.message, message)))
        condition.DefineSubCondition(u"Default", ClampSeverity(columns.severity), u"", message);
}

// Update has already converted the value to VT_BOOL, so boolVal is the member to read. The alarm
// is a match with alarmValue, which may itself be false: then 0 gives kDigitalAlarm and -1 gives
// kDigitalNormal. The enabled switch plays no part here; Transition tests it.
int CDigitalAlarmSource::ComputeState(const VARIANT& converted) {
    const bool value = converted.boolVal != VARIANT_FALSE;
    return value == Columns().alarmValue ? kDigitalAlarm : kDigitalNormal;
}

void CDigitalAlarmSource::Transition(IAlarmCondition& condition, int state, const VARIANT& converted,
                                     ULONGLONG time) {
    const DigitalAlarmColumns columns = Columns();
    // A disabled alarm state is remembered (so the return to normal is seen) but shown nowhere.
    if (state == kDigitalAlarm && !columns.enabled) return;
    // Set on both paths, so a return to normal takes back the requirement an earlier alarm set.
    condition.SetAckRequired(state == kDigitalAlarm && columns.acknowledgeRequired);
    if (state == kDigitalNormal)
        condition.ReturnToNormal(time);
    else
        condition.ActivateSubCondition(u"Default", time);
    condition.SetAttribute(kAttributeNormalState, Variant(!columns.alarmValue));
    condition.SetAttribute(kAttributeCurrentValue, SignedTruth(converted.boolVal != VARIANT_FALSE));
    // "LOOP DESC": data items supply no loop description, so the attribute stays empty.
}

// ---- limit

CLimitAlarmSource::CLimitAlarmSource(ComPtr<ILimitAlarmDefinition> definition)
    : definition_(std::move(definition)) {}

LimitAlarmColumns CLimitAlarmSource::Columns() {
    LimitAlarmColumns columns;
    if (definition_) definition_->GetColumns(&columns);
    return columns;
}

std::u16string_view CLimitAlarmSource::SubConditionName(int state) noexcept {
    switch (state) {
        case kLimitStateLoLo: return u"LO_LO";
        case kLimitStateLo: return u"LO";
        case kLimitStateHi: return u"HI";
        case kLimitStateHiHi: return u"HI_HI";
        default: return {};
    }
}

// The states count normal as 2, between the low and the high pair, so a state cannot be used
// directly as an index into the limits. Callers that may hold the normal state must test for -1
// before indexing.
int CLimitAlarmSource::LimitIndex(int state) noexcept {
    switch (state) {
        case kLimitStateLoLo: return kLimitLoLo;
        case kLimitStateLo: return kLimitLo;
        case kLimitStateHi: return kLimitHi;
        case kLimitStateHiHi: return kLimitHiHi;
        default: return -1;
    }
}

void CLimitAlarmSource::NormalMessage(bool& useMessage, std::u16string& message) {
    LimitAlarmColumns columns = Columns();
    useMessage = columns.normalMessageOn;
    message = std::move(columns.normalMessage);
}

// All four sub-conditions are defined whether or not their limit is enabled, since ComputeState
// tests the switch at each record. A message that cannot be formatted skips its own sub-condition
// and leaves the others in place.
void CLimitAlarmSource::SetupKind(IAlarmCondition& condition, std::u16string_view itemText) {
    const LimitAlarmColumns columns = Columns();
    condition.SetCategory(kCategoryLimit);
    for (int state : {kLimitStateLoLo, kLimitStateLo, kLimitStateHi, kLimitStateHiHi}) {
        const LimitAlarmLimit& limit = columns.limits[LimitIndex(state)];
        std::u16string message;
        if (FAILED(FormatMessage(itemText, limit.message, message))) continue;
        condition.DefineSubCondition(SubConditionName(state), ClampSeverity(limit.severity), kLimitDefinitionText,
                                     message);
    }
}

// Limits are inclusive, and on each side the outer one is tested first, because a value beyond it
// also satisfies the inner one. With all enabled at 10, 20, 80 and 90, a value of 10 gives LO_LO,
// 15 gives LO, 50 normal, 80 HI and 95 HI_HI. A disabled limit is passed over, so without HI_HI
// the 95 gives HI.
int CLimitAlarmSource::ComputeState(const VARIANT& converted) {
    const LimitAlarmColumns columns = Columns();
    const double value = converted.dblVal;
    const auto& limits = columns.limits;
    // The low side first, so overlapping limits resolve to it.
    if (limits[kLimitLoLo].enabled && value <= limits[kLimitLoLo].limit) return kLimitStateLoLo;
    if (limits[kLimitLo].enabled && value <= limits[kLimitLo].limit) return kLimitStateLo;
    if (limits[kLimitHiHi].enabled && value >= limits[kLimitHiHi].limit) return kLimitStateHiHi;
    if (limits[kLimitHi].enabled && value >= limits[kLimitHi].limit) return kLimitStateHi;
    return kLimitStateNormal;
}

void CLimitAlarmSource::Transition(IAlarmCondition& condition, int state, const VARIANT& converted,
                                   ULONGLONG time) {
    const LimitAlarmColumns columns = Columns();
    const int index = LimitIndex(state);
    const LimitAlarmLimit* limit = index >= 0 ? &columns.limits[index] : nullptr;
    // ComputeState picks only limits enabled in its own read of the columns; this catches one that
    // a second read shows disabled.
    if (limit != nullptr && !limit->enabled) return;
    condition.SetAckRequired(limit != nullptr && limit->acknowledgeRequired);
    Variant exceeded, next, previous;
    if (limit == nullptr) {
        condition.ReturnToNormal(time);
    } else {
        // The next limit lies further out, the previous one further in. With HI at 80 and HI_HI at
        // 90, state HI reports exceeded 80, next 90 and no previous; HI_HI reports exceeded 90,
        // previous 80 and no next.
        exceeded = Real(limit->limit);
        if (state == kLimitStateLo) next = Real(columns.limits[kLimitLoLo].limit);
        if (state == kLimitStateHi) next = Real(columns.limits[kLimitHiHi].limit);
        if (state == kLimitStateLoLo) previous = Real(columns.limits[kLimitLo].limit);
        if (state == kLimitStateHiHi) previous = Real(columns.limits[kLimitHi].limit);
        condition.ActivateSubCondition(SubConditionName(state), time);
    }
    condition.SetTime(time);
    condition.SetAttribute(kAttributeCurrentValue, Real(converted.dblVal));
    condition.SetAttribute(kAttributeDeadband, Real(columns.deadbandPercent));
    // Written on a return to normal as well, where the three are still empty and so replace the
    // values of the last alarm.
    condition.SetAttribute(kAttributeLimitExceeded, exceeded);
    condition.SetAttribute(kAttributeNextLimit, next);
    condition.SetAttribute(kAttributePreviousLimit, previous);
    // "LOOP DESC": data items supply no loop description, so the attribute stays empty.
}

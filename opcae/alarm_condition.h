// How alarm sources drive their conditions, and how they get them: the internal seam between
// the event server and whatever decides when an alarm goes active (the alarm binders and their
// sources).
//
// A source brackets every change with BeginUpdate and Commit; the outermost Commit produces one
// condition event when anything changed (the change mask is not empty) and clears the mask.
// Setting a field to the value it already has changes nothing. A setter called outside a
// bracket is a bracket of its own. BeginUpdate holds the condition's lock until the matching
// Commit, so a bracket is atomic for acknowledgements and refreshes too: call nothing that
// waits between the two, and always call Commit (ConditionUpdate does).
//
// Lock order: a condition's lock before the event server's subscription lock (the event is
// handed to the subscriptions inside the outermost Commit; a subscription only buffers it).
#pragma once

#include <string_view>

#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/automation/oletypes.h"
#include "platform/automation/variant.h"
#include "platform/win32/wintypes.h"

struct IAlarmCondition : IUnknown {
    static constexpr IID kIid = MakeGuid("3C0B6A51-2F44-4B8E-9D7A-6E15C0A9B2D4");
    using BaseInterface = IUnknown;

    virtual HRESULT BeginUpdate() = 0;
    // E_UNEXPECTED without a matching BeginUpdate on this thread.
    virtual HRESULT Commit() = 0;

    // The event category of the condition's events (kCategoryDigital, kCategoryLimit).
    virtual HRESULT SetCategory(DWORD category) = 0;
    // Defines (or redefines) one of the sub-conditions of the condition's definition: its
    // severity (1 to 1000), definition text and description (the message of the active
    // sub-condition). E_INVALIDARG for a name the definition does not have or a severity
    // outside 1 to 1000.
    virtual HRESULT DefineSubCondition(std::u16string_view name, DWORD severity, std::u16string_view definition,
                                       std::u16string_view description) = 0;
    // What returning to normal applies: a severity (0 leaves the severity as it is) and, when
    // `useMessage` is on, the message. While the condition is inactive and `useMessage` is on,
    // the message becomes `message` at once, without an event of its own (the next event
    // carries it).
    virtual HRESULT SetNormal(DWORD severity, bool useMessage, std::u16string_view message) = 0;
    // S_FALSE when the condition has that quality already. A source compares with this, not
    // with what it saw last: a source made anew on a kept condition (the alarm side restarted)
    // knows nothing of the quality the condition shows.
    virtual HRESULT SetQuality(WORD quality) = 0;
    // The time of the condition's next event (FILETIME, UTC).
    virtual HRESULT SetTime(ULONGLONG time) = 0;
    // Whether becoming active (or changing sub-condition) needs an acknowledgement.
    virtual HRESULT SetAckRequired(bool required) = 0;
    // The condition becomes active in sub-condition `name` at `time`: sub-condition, severity and
    // message from its definition; the active time becomes `time` when the condition was
    // inactive or changes sub-condition; unacknowledged when acknowledgement is required,
    // otherwise the acknowledged state stays. E_INVALIDARG for an undefined sub-condition.
    virtual HRESULT ActivateSubCondition(std::u16string_view name, ULONGLONG time) = 0;
    // Inactive at `time`, with the normal severity and message where SetNormal asked for them;
    // the acknowledged state stays.
    virtual HRESULT ReturnToNormal(ULONGLONG time) = 0;
    // Stores an attribute value by identifier (VT_EMPTY for none). A value equal to the stored
    // one changes nothing.
    virtual HRESULT SetAttribute(DWORD attributeId, const VARIANT& value) = 0;
};

// Brackets a change: BeginUpdate now, Commit at the end of the scope.
class ConditionUpdate {
public:
    explicit ConditionUpdate(IAlarmCondition& condition) : condition_(condition) { condition_.BeginUpdate(); }
    ~ConditionUpdate() { condition_.Commit(); }
    ConditionUpdate(const ConditionUpdate&) = delete;
    ConditionUpdate& operator=(const ConditionUpdate&) = delete;

private:
    IAlarmCondition& condition_;
};

// The event server's side of the seam: making and finding conditions.
struct IConditionHost {
    // Makes the condition (source, definition name) with its areas (the branch identifiers
    // above the source, nearest first, separated by line feeds; empty for none), or hands out
    // the one that exists already (its areas stay). E_INVALIDARG for an empty source or an
    // unknown definition name.
    virtual HRESULT CreateCondition(std::u16string_view source, std::u16string_view conditionName,
                                    std::u16string_view areaText, ComPtr<IAlarmCondition>& condition) = 0;
    // E_INVALIDARG when there is no such condition.
    virtual HRESULT FindCondition(std::u16string_view source, std::u16string_view conditionName,
                                  ComPtr<IAlarmCondition>& condition) = 0;

protected:
    ~IConditionHost() = default;
};

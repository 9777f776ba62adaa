// Alarm sources: one per pair (data item, alarm definition). A source owns one condition of
// the event server, receives the data item's value records from its binder, evaluates them
// against its definition and drives the condition: state, severity, message, sub-condition and
// attributes. CDigitalAlarmSource and CLimitAlarmSource share the record handling of
// CAlarmSource and differ in the state they compute and the transition they run.
//
// A record first passes the quality step (the condition's quality follows the record's), then,
// when it is good and converts to the kind's type, the value step: the transition runs for the
// first such record and afterwards only when the state changes. A value that moves inside one
// state raises nothing.
//
// Locks: the source's own lock serialises Setup, Update and the transitions; the condition's
// lock is taken inside it (through ConditionUpdate), never the other way round.
#pragma once

#include <string>
#include <string_view>

#include "config/alarm_definition.h"
#include "opcae/alarm_condition.h"
#include "platform/automation/variant.h"
#include "platform/com/comobject.h"
#include "platform/win32/sync.h"

// The default of the message format setting: item text, one blank, definition text.
inline constexpr std::u16string_view kDefaultAlarmMessageFormat = u"%s %s";
// The definition text of every limit sub-condition.
inline constexpr std::u16string_view kLimitDefinitionText = u"Default Definition Text";
// The room a format text may add to the two texts it holds.
inline constexpr std::size_t kAlarmMessageSlack = 240;

// The message `format` makes of item text `itemText` and definition text `definitionText`:
// the first "%s" is replaced by the item text, the second by the definition text; everything
// else, other "%" sequences and further "%s" included, is copied as it stands, since the format
// comes from a setting and is never handed to a printf. The result is cut at the length of the
// two texts plus kAlarmMessageSlack. E_OUTOFMEMORY leaves `message` as it was.
HRESULT FormatAlarmMessage(std::u16string_view format, std::u16string_view itemText,
                           std::u16string_view definitionText, std::u16string& message) noexcept;

// What a binder knows of its sources.
struct IAlarmSource : IUnknown {
    static constexpr IID kIid = MakeGuid("5D2E8B71-0C4A-4E39-A6F1-93B7C2D8E40A");
    using BaseInterface = IUnknown;

    // One value record of the source's data item (the binder's OnDataChange).
    virtual HRESULT Update(const VARIANT& value, WORD quality, ULONGLONG timestamp, HRESULT error) = 0;
    // The binder stops: the source lets go of its condition and evaluates nothing more.
    virtual void Detach() = 0;
};

// The digital states and the limit states, as the definition's sub-condition indexes see them.
inline constexpr int kDigitalNormal = 0;
inline constexpr int kDigitalAlarm = 1;
inline constexpr int kLimitStateLoLo = 0;
inline constexpr int kLimitStateLo = 1;
inline constexpr int kLimitStateNormal = 2;
inline constexpr int kLimitStateHi = 3;
inline constexpr int kLimitStateHiHi = 4;

class CAlarmSource : public ComObject<CAlarmSource, IAlarmSource> {
public:
    // Sources live inside the event server's alarm side, which the host keeps.
    static constexpr ModuleLocking kModuleLocking = ModuleLocking::None;

    // Attaches the condition and gives it the kind's category, sub-conditions and normal
    // message. `itemText` is the data item's alarm text, `format` the message format.
    HRESULT Setup(std::u16string_view sourceName, std::u16string_view itemText, std::u16string_view format,
                  ComPtr<IAlarmCondition> condition);

    HRESULT Update(const VARIANT& value, WORD quality, ULONGLONG timestamp, HRESULT error) override;
    void Detach() override;

    // The message format applied to an item text and a definition text.
    HRESULT FormatMessage(std::u16string_view itemText, std::u16string_view definitionText,
                          std::u16string& message) const noexcept;

    const std::u16string& SourceName() const noexcept { return sourceName_; }
    // The state of the latest transition; -1 before the first.
    int CurrentState();

protected:
    CAlarmSource() = default;
    ~CAlarmSource() override = default;

    // The kind's part of Setup (category, sub-conditions) inside the condition's bracket.
    virtual void SetupKind(IAlarmCondition& condition, std::u16string_view itemText) = 0;
    // The normal-message switch and text of the definition.
    virtual void NormalMessage(bool& useMessage, std::u16string& message) = 0;
    // The type a value must convert to before it is evaluated.
    virtual VARTYPE ValueType() const noexcept = 0;
    virtual int ComputeState(const VARIANT& converted) = 0;
    // Runs with the condition's bracket open.
    virtual void Transition(IAlarmCondition& condition, int state, const VARIANT& converted, ULONGLONG time) = 0;

    // Severities outside the OPC range 1 to 1000 come from the configuration file; the
    // condition would refuse them, so they are brought to the nearest end.
    static DWORD ClampSeverity(LONG severity) noexcept;

private:
    CriticalSection lock_;
    std::u16string sourceName_;
    std::u16string format_{kDefaultAlarmMessageFormat};
    ComPtr<IAlarmCondition> condition_;
    int state_ = -1;
    bool evaluated_ = false;
};

class CDigitalAlarmSource final : public CAlarmSource {
public:
    static constexpr const char* kClassName = "CDigitalAlarmSource";
    explicit CDigitalAlarmSource(ComPtr<IDigitalAlarmDefinition> definition);

private:
    void SetupKind(IAlarmCondition& condition, std::u16string_view itemText) override;
    void NormalMessage(bool& useMessage, std::u16string& message) override;
    VARTYPE ValueType() const noexcept override { return VT_BOOL; }
    int ComputeState(const VARIANT& converted) override;
    void Transition(IAlarmCondition& condition, int state, const VARIANT& converted, ULONGLONG time) override;
    DigitalAlarmColumns Columns();

    const ComPtr<IDigitalAlarmDefinition> definition_;
};

class CLimitAlarmSource final : public CAlarmSource {
public:
    static constexpr const char* kClassName = "CLimitAlarmSource";
    explicit CLimitAlarmSource(ComPtr<ILimitAlarmDefinition> definition);

    // The sub-condition name of a limit state ("LO_LO", "LO", "HI", "HI_HI"); empty for normal.
    static std::u16string_view SubConditionName(int state) noexcept;
    // The limit index (kLimitLoLo...) of an alarm state; -1 for normal.
    static int LimitIndex(int state) noexcept;

private:
    void SetupKind(IAlarmCondition& condition, std::u16string_view itemText) override;
    void NormalMessage(bool& useMessage, std::u16string& message) override;
    VARTYPE ValueType() const noexcept override { return VT_R8; }
    int ComputeState(const VARIANT& converted) override;
    void Transition(IAlarmCondition& condition, int state, const VARIANT& converted, ULONGLONG time) override;
    LimitAlarmColumns Columns();

    const ComPtr<ILimitAlarmDefinition> definition_;
};

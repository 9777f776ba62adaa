// Alarm definitions: one object per row of DigitalAlarmDefinitions and of
// LimitAlarmDefinitions. The build makes them and the data items that name them keep a
// reference; the alarm side gives them their behaviour (binders, condition evaluation). Here
// they only hold every column of their row.
//
// Fields are written by the build on the host's starting thread before any reader exists and
// only read afterwards, so they need no lock.
#pragma once

#include <array>
#include <string>

#include "platform/com/comobject.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// DigitalAlarmDefinitions, columns 0 to 11.
struct DigitalAlarmColumns {
    LONG identifier = 0;          // 0
    LONG column1 = 0;             // 1, read, not used
    std::u16string name;          // 2
    LONG column3 = 0;             // 3, read, not used
    double updatePeriodSeconds = 0.0;  // 4: requested update rate of the binder's group
    bool normalMessageOn = false;      // 5
    std::u16string normalMessage;      // 6
    bool enabled = false;              // 7
    bool alarmValue = false;           // 8: in alarm when the value, as a truth value, equals this
    std::u16string message;            // 9
    LONG severity = 0;                 // 10
    bool acknowledgeRequired = false;  // 11
};

// One limit of a limit alarm definition (LO_LO, LO, HI, HI_HI are indexes 0 to 3).
struct LimitAlarmLimit {
    bool enabled = false;
    double limit = 0.0;
    std::u16string message;
    LONG severity = 0;
    bool acknowledgeRequired = false;
};

// The largest percent deadband a DA group takes; a limit definition's deadband is kept inside
// 0 to this by the configuration build.
inline constexpr double kMostDeadbandPercent = 100.0;

// LimitAlarmDefinitions, columns 0 to 27.
struct LimitAlarmColumns {
    LONG identifier = 0;               // 0
    LONG column1 = 0;                  // 1, read, not used
    std::u16string name;               // 2
    LONG column3 = 0;                  // 3, read, not used
    double updatePeriodSeconds = 0.0;  // 4
    bool normalMessageOn = false;      // 5
    std::u16string normalMessage;      // 6
    double deadbandPercent = 0.0;      // 7, 0 to kMostDeadbandPercent once built
    // 8-12 LO_LO, 13-17 LO, 18-22 HI, 23-27 HI_HI; each: enabled, limit, message, severity,
    // acknowledgement required.
    std::array<LimitAlarmLimit, 4> limits;
};

inline constexpr int kLimitLoLo = 0;
inline constexpr int kLimitLo = 1;
inline constexpr int kLimitHi = 2;
inline constexpr int kLimitHiHi = 3;

struct IDigitalAlarmDefinition : IUnknown {
    static constexpr IID kIid = MakeGuid("1CA09171-EDFE-4563-B794-EF37939372F3");
    using BaseInterface = IUnknown;

    virtual HRESULT GetIdentifier(LONG* identifier) = 0;
    // A copy of the row's columns.
    virtual HRESULT GetColumns(DigitalAlarmColumns* columns) = 0;
};

struct ILimitAlarmDefinition : IUnknown {
    static constexpr IID kIid = MakeGuid("8CFB762A-0F68-40FA-B18E-C77CAD95A0A5");
    using BaseInterface = IUnknown;

    virtual HRESULT GetIdentifier(LONG* identifier) = 0;
    virtual HRESULT GetColumns(LimitAlarmColumns* columns) = 0;
};

class DigitalAlarmDefinition final : public ComObject<DigitalAlarmDefinition, IDigitalAlarmDefinition> {
public:
    static constexpr const char* kClassName = "DigitalAlarmDefinition";

    HRESULT GetIdentifier(LONG* identifier) override;
    HRESULT GetColumns(DigitalAlarmColumns* columns) override;

    const DigitalAlarmColumns& Columns() const noexcept { return columns_; }
    // A repeated row updates the definition in place, so every item that holds it sees the row.
    void SetColumns(DigitalAlarmColumns columns) { columns_ = std::move(columns); }

private:
    DigitalAlarmColumns columns_;
};

class LimitAlarmDefinition final : public ComObject<LimitAlarmDefinition, ILimitAlarmDefinition> {
public:
    static constexpr const char* kClassName = "LimitAlarmDefinition";

    HRESULT GetIdentifier(LONG* identifier) override;
    HRESULT GetColumns(LimitAlarmColumns* columns) override;

    const LimitAlarmColumns& Columns() const noexcept { return columns_; }
    void SetColumns(LimitAlarmColumns columns) { columns_ = std::move(columns); }

private:
    LimitAlarmColumns columns_;
};

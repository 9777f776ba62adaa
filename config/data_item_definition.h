// What the build attaches to a data-item leaf: the columns of its row that the PLC driver and
// the alarm side read, the access rights and types the build worked out, the register count,
// and references to the alarm definitions and the device the row names. The scaling
// conversion and the simulation signal hang on the leaf itself, where the tag looks for them.
//
// Written by the build on the host's starting thread before any reader exists, only read
// afterwards, so no lock.
#pragma once

#include <memory>
#include <string>

#include "config/alarm_definition.h"
#include "config/device_node.h"
#include "platform/automation/oletypes.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/com/unknown.h"
#include "platform/win32/wintypes.h"

// The columns of a data-item row (the six data-item tables share them) that have an effect.
// Columns 4, 14 to 25 are read but not used, and are not kept.
struct DataItemColumns {
    LONG identifier = 0;             // 0
    LONG parentId = 0;               // 1: template root, template folder, device or folder
    LONG nodeFlags = 0;              // 3: node flags word
    bool simulation = false;         // 5: the item's own simulation switch
    LONG simulationSignalId = 0;     // 6: 0 selects the built-in memory signal
    bool isArray = false;            // 7
    LONG arrayColumn8 = 0;           // 8: kept beside the array settings
    WORD arrayElements = 0;          // 9: low 16 bits
    bool fixedValueOn = false;       // 10
    std::u16string fixedValue;       // 11: the fixed value as text
    bool conversionOn = false;       // 12
    LONG conversionId = 0;           // 13: 0 means none
    LONG areaCode = 0;               // 26: 0 to 12
    LONG address = 0;                // 27
    bool bitField = false;           // 28
    BYTE bitOffset = 0;              // 29: low 8 bits
    BYTE bitWidth = 0;               // 30: low 8 bits
    LONG dataTypeCode = 0;           // 31: 1, 3, 4, 7, 8, 10 or 16
    WORD stringLength = 0;           // 32: low 16 bits
    bool alarmOn = false;            // 33
    std::u16string itemText;         // 34: first text of the item's alarm messages
    LONG digitalAlarmId = 0;         // 35: 0 means none
    LONG limitAlarmId = 0;           // 36: 0 means none
    WORD accessMode = 0;             // 37: low 16 bits; 1 makes the item read-only
};

// What the build worked out from the columns.
struct DataItemLayout {
    DWORD accessRights = 0;          // readable 1, writeable 2
    VARTYPE canonicalType = VT_R8;   // what clients see (VT_R8 when the type code is unknown)
    VARTYPE deviceType = VT_R8;      // what the driver delivers and accepts
    // Whether the type code and area passed the driver's check; only then registerCount holds
    // the item's size in 16-bit registers (times the array elements for an array).
    bool typeValid = false;
    LONG registerCount = 0;
};

struct IDataItemDefinition : IUnknown {
    static constexpr IID kIid = MakeGuid("9100B35C-963A-4F12-8FA4-7852DE7A3C13");
    using BaseInterface = IUnknown;

    // Copies of the row's columns and of what the build worked out.
    virtual HRESULT GetColumns(DataItemColumns* columns) = 0;
    virtual HRESULT GetLayout(DataItemLayout* layout) = 0;
    // The definitions the row names, each with a reference for the caller; S_FALSE and null
    // when the row names none or names one that does not exist.
    virtual HRESULT GetDigitalAlarm(IDigitalAlarmDefinition** definition) = 0;
    virtual HRESULT GetLimitAlarm(ILimitAlarmDefinition** definition) = 0;
    // The device whose branch holds the item (directly or through folders); S_FALSE and null
    // for an item of a template, whose device is the one its path passes through.
    virtual HRESULT GetDevice(IDeviceNodeData** device) = 0;
};

// The definition as the data-item leaf of the build carries it (data_item_leaf.h): one object
// with the leaf, whose identity it shares (IUnknown is the leaf's), since a definition per item
// as an object of its own cost a second allocation and a second object header per item.
class DataItemDefinition : public IDataItemDefinition {
public:
    HRESULT GetColumns(DataItemColumns* columns) override;
    HRESULT GetLayout(DataItemLayout* layout) override;
    HRESULT GetDigitalAlarm(IDigitalAlarmDefinition** definition) override;
    HRESULT GetLimitAlarm(ILimitAlarmDefinition** definition) override;
    HRESULT GetDevice(IDeviceNodeData** device) override;

    // A copy of the row's columns (they are kept packed).
    DataItemColumns Columns() const;
    DataItemLayout Layout() const noexcept;
    ComPtr<IDigitalAlarmDefinition> DigitalAlarm() const noexcept;
    ComPtr<ILimitAlarmDefinition> LimitAlarm() const noexcept;
    const ComPtr<IDeviceNodeData>& Device() const noexcept { return device_; }

    // Replaces the columns and lets go of the alarm definitions (a row that names them sets
    // them again after). Throws std::bad_alloc; the definition keeps what it had then.
    void SetColumns(DataItemColumns columns);
    // Throws std::bad_alloc (nothing changed then) only for a rights word beyond a byte.
    void SetLayout(const DataItemLayout& layout);
    // Throw std::bad_alloc (nothing changed then).
    void SetDigitalAlarm(ComPtr<IDigitalAlarmDefinition> definition);
    void SetLimitAlarm(ComPtr<ILimitAlarmDefinition> definition);
    void SetDevice(ComPtr<IDeviceNodeData> device) { device_ = std::move(device); }

protected:
    DataItemDefinition() = default;
    ~DataItemDefinition() = default;

private:
    // What most rows leave at zero or empty, out of line (null when all of it is): the
    // identifiers of what the row names, the texts, the node flags of the row, and the alarm
    // definitions found.
    struct Rare {
        LONG nodeFlags = 0;
        LONG simulationSignalId = 0;
        LONG arrayColumn8 = 0;
        LONG conversionId = 0;
        LONG digitalAlarmId = 0;
        LONG limitAlarmId = 0;
        std::u16string fixedValue;
        std::u16string itemText;
        ComPtr<IDigitalAlarmDefinition> digitalAlarm;
        ComPtr<ILimitAlarmDefinition> limitAlarm;
        // A rights word beyond the readable and writeable bits (the build never makes one).
        bool wideRights = false;
        DWORD accessRights = 0;
        bool Empty() const noexcept;
    };
    enum Switch : BYTE {
        kSimulation = 0x01,
        kArray = 0x02,
        kFixedValue = 0x04,
        kConversion = 0x08,
        kBitField = 0x10,
        kAlarm = 0x20,
        kTypeValid = 0x40,
    };
    Rare& RareForWriting();  // throws std::bad_alloc
    void DropRareIfEmpty() noexcept;

    // The columns every item uses, then the layout, without padding.
    LONG identifier_ = 0;
    LONG parentId_ = 0;
    LONG areaCode_ = 0;
    LONG address_ = 0;
    LONG dataTypeCode_ = 0;
    LONG registerCount_ = 0;
    WORD arrayElements_ = 0;
    WORD stringLength_ = 0;
    WORD accessMode_ = 0;
    VARTYPE canonicalType_ = VT_R8;
    VARTYPE deviceType_ = VT_R8;
    BYTE bitOffset_ = 0;
    BYTE bitWidth_ = 0;
    BYTE switches_ = 0;
    BYTE accessRights_ = 0;  // the rights word when it fits a byte (else in rare_)
    ComPtr<IDeviceNodeData> device_;
    std::unique_ptr<Rare> rare_;
};

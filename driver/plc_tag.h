// PlcTag: the tag of a data item that lives in a Fuji Micrex PLC. Besides a device tag it knows
// its item: the device, the memory area, the start address and the number of registers, the data
// type with its string and array lengths, the bit field and the device's word order. It registers
// that range with the driver's operations, takes its words or bits out of a read's results and
// puts its encoded value into a write's blocks.
//
// The item is read from the node path the tag was made for: the first node on it that carries a
// device row is the device, the leaf's definition gives the columns, and an item reached through
// a template instance adds the instance's base address. It is read at Initialize and again when
// the configuration changed a node of the path (OnNodeChanged).
//
// The item fields are guarded by the tag lock; the operations call the tag under their
// operation lock, and the tag then takes its own lock (operation lock before tag locks).
#pragma once

#include <memory>
#include <string>

#include "driver/plc_device.h"
#include "driver/plc_device_directory.h"
#include "driver/plc_value_codec.h"
#include "platform/com/comptr.h"
#include "tagcache/device_tag.h"
#include "tagcache/tag_factory.h"

// What a PLC tag knows of its item.
struct PlcItem {
    ComPtr<IPlcDevice> device;
    std::u16string deviceName;  // the name of the device node: the first part of the channel key
    plc::ItemEncoding encoding;
    DWORD start = 0;          // bit address in bit areas, word address in word areas
    DWORD registerCount = 0;  // bits in bit areas, words in word areas
};

class PlcTag : public CDeviceTag {
public:
    // `devices` turns the device node into the device object (the scanner's directory).
    explicit PlcTag(ComPtr<IPlcDeviceDirectory> devices);

    // The base initialisation, then the item from the node path. E_FAIL (with a trace line that
    // names the item and the reason) for a path without a device node, a leaf without a
    // data-item definition, an item the driver refuses (area, type, more than 256 registers) or
    // an address range beyond the PLC's 24-bit address space. A tag that never reaches the PLC
    // (simulated, or with a fixed value) is not refused for its area, type or size: those are
    // only read when the PLC is.
    HRESULT Initialize() override;
    // Registers the item's range with the operation's AddRange of its area, when property 0 is
    // asked for and the value comes from the device (no data source, no fixed value).
    HRESULT AddToReadOperation(IReadOperation* operation, DWORD count, const DWORD* properties) override;
    // The same for a write, except for an item whose node answers 1 to the write-exclusion
    // query.
    HRESULT AddToWriteOperation(IWriteOperation* operation, DWORD count, const DWORD* properties) override;
    // The base source rules; then for property 0 the device: the item's words or bits from the
    // read's results, decoded by the item's type. A block on hold or with a transport error
    // gives quality 0x18 with an empty value; a read that failed sets the quality to 0x0C (the
    // PLC refused with an end code) or 0x18 (the PLC was not reached) and returns E_FAIL.
    HRESULT ReadDeviceValue(IReadOperation* operation, DWORD property, ULONGLONG* timestamp, WORD* quality,
                            VARIANT* value) override;
    // Switches the operation's cache update off, runs the base source rules; then for property 0
    // encodes the value (already in the device type) and stores it into the write's blocks.
    HRESULT WriteDeviceValue(IWriteOperation* operation, DWORD property, ULONGLONG timestamp, WORD quality,
                             const VARIANT* value) override;
    // The configuration changed a node of the path: the device's word order and the item are
    // read again (same rules as Initialize); a failure keeps the item as it was.
    HRESULT OnNodeChanged() override;
    // The device name, "@" and the tag rate in decimal.
    HRESULT GetChannelKey(std::u16string* key) override;

    // A copy of the item, for diagnostics and tests.
    PlcItem Item();

protected:
    ~PlcTag() override = default;

private:
    // What the tag keeps of its item: a PlcItem whose device name is the copy shared by every
    // tag of the device (the directory's), with the encoding kept apart (KeptEncoding).
    struct KeptItem {
        ComPtr<IPlcDevice> device;
        std::shared_ptr<const std::u16string> deviceName;
        DWORD start = 0;
        DWORD registerCount = 0;
    };
    // The item's encoding without the array's lower bound (an item read from the configuration
    // always has 0 there), packed by size with the flag of a finished Initialize, so that
    // together they fill the device tag's tail: every byte here is a byte of every subscribed
    // item, and a tag only a few bytes over a heap block size takes the next size up.
    struct KeptEncoding {
        LONG areaCode = 0;
        LONG dataTypeCode = 0;
        WORD stringLength = 0;
        WORD arrayLength = 0;
        bool isArray = false;
        bool bitField = false;
        BYTE bitOffset = 0;
        BYTE bitWidth = 0;
        bool wordSwap = false;
        bool initialized = false;  // Initialize kept an item; not part of the encoding

        plc::ItemEncoding Encoding() const noexcept;
        void Keep(const plc::ItemEncoding& encoding) noexcept;
    };

    // Reads the item from the node path (under the tag lock).
    HRESULT ReadItem(PlcItem& item);
    // Makes `item` the tag's item (under the tag lock); E_OUTOFMEMORY leaves the old one.
    HRESULT KeepItem(PlcItem& item);
    bool ServesTheDevice();

    // First, so that it fills the base's tail instead of padding the end.
    KeptEncoding encoding_;  // under the tag lock
    ComPtr<IPlcDeviceDirectory> devices_;
    KeptItem item_;  // under the tag lock
};

// The tag factory of the program's address-space server: every data item gets a PlcTag.
class PlcTagFactory : public CTagFactory {
public:
    explicit PlcTagFactory(ComPtr<IPlcDeviceDirectory> devices) : devices_(std::move(devices)) {}

protected:
    ~PlcTagFactory() override = default;
    HRESULT MakeTag(const TagCreationRequest& request, ComPtr<COPCTag>& tag) override;

private:
    ComPtr<IPlcDeviceDirectory> devices_;
};

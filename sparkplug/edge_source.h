// What the Sparkplug front end needs of the service: the plant's devices and items, their
// current values, a feed of changes, the PLC links' state and writes with the caller's
// identity. The service core implements it in a small adapter; tests use a double.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/automation/oletypes.h"
#include "platform/win32/wintypes.h"

namespace sparkplug {

// One element of a value. Which alternative the source uses is free: the payload converts each
// element to the metric's datatype (the item's canonical type). Conventions that a VARIANT
// does not carry itself: VT_DATE elements are milliseconds since the Unix epoch (UTC) as
// int64; VT_CY elements are the amount as a double (already divided by 10 000).
using ItemElement = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// A scalar has one element, an array any number (isArray set); an empty value (VT_EMPTY, as
// a bad value is) has none and isArray clear.
struct ItemValue {
    bool isArray = false;
    std::vector<ItemElement> elements;

    bool IsEmpty() const noexcept { return !isArray && elements.empty(); }
    static ItemValue Scalar(ItemElement element) { return ItemValue{false, {std::move(element)}}; }
};

struct ItemState {
    ItemValue value;
    WORD quality = 0;              // the OPC quality word
    std::uint64_t timestampMs = 0;  // the value's source timestamp, ms since the Unix epoch (UTC)
};

struct EdgeItem {
    std::string itemId;       // the item identifier with its dots ("Inputs.Pressure")
    VARTYPE canonicalType = VT_EMPTY;  // VT_EMPTY: any type; the source then gives text
    bool writable = false;    // the item's access rights allow a write
};

// A PLC of the configuration. The device with an empty name holds the items that are on no
// PLC (simulation signals, counters): they become metrics of the edge node itself.
struct EdgeDevice {
    std::string name;
    std::vector<EdgeItem> items;
};

struct ItemChange {
    std::string device;  // as in EdgeDevice::name
    std::string itemId;
    ItemState state;
};

// Called by the source on a thread of its own. Implementations return quickly: they only queue.
class IEdgeSink {
public:
    virtual ~IEdgeSink() = default;
    // By value: a source that hands its batch over (std::move) spares the copy into the queue.
    virtual void OnChanges(std::vector<ItemChange> changes) = 0;
    virtual void OnLinkState(const std::string& device, bool good) = 0;
};

class IEdgeSource {
public:
    virtual ~IEdgeSource() = default;
    // The devices and items, fixed while the front end runs (a reload restarts it).
    virtual std::vector<EdgeDevice> Devices() = 0;
    // The current state of every item of a device, in the order of Devices().
    virtual std::vector<ItemState> Current(const std::string& device) = 0;
    virtual bool LinkGood(const std::string& device) = 0;
    // After Subscribe the sink receives every change and link change until Unsubscribe
    // returns; Unsubscribe waits for a call in progress, so the sink may go away afterwards.
    virtual void Subscribe(IEdgeSink* sink) = 0;
    virtual void Unsubscribe() = 0;
    // A write as a DA client's: the value converted to the device as any client write is.
    // A failure leaves the item unchanged; reason says why in words for the log, or stays empty
    // when the write reached the service, which logs every write it is given (caller and
    // outcome) itself.
    virtual HRESULT Write(const std::string& device, const std::string& itemId, const ItemValue& value,
                          const std::string& identity, std::string& reason) = 0;
};

}  // namespace sparkplug

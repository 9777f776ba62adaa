/*
 * Feeds an edge node from the OPC service core and starts the node anew when the service reloads.
 * ReadPlant takes a snapshot of devices and items. A warm feed keeps the latest value of each item
 * for births, and a live feed, open while a sink is subscribed, passes changes and link states on.
 * A watcher thread compares the service's start time with the snapshot's, swaps in a new plant and
 * calls the reload callback, with which ServiceEdge replaces its node. lock_ guards plant, values
 * and feed ids, and is not held during calls into the core or the sink.
 */
#include "sparkplug/service_edge_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/automation/safearray.h"
#include "platform/win32/text.h"
#include "platform/win32/time.h"

namespace sparkplug {

namespace {

// MsOfDate and DateOfMs must use the same two constants, since a commanded date goes back through
// the second.
constexpr double kUnixEpochDate = 25569.0;  // 1970-01-01 as a DATE
constexpr double kMsPerDay = 86400000.0;

std::string Hex(HRESULT value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Looks at the quality class only, so a good value with a sub-status still counts as good.
bool IsGoodQuality(WORD quality) { return (quality & 0xC0) == 0xC0; }

// A DATE counts its time of day away from zero before 1899-12-30; ms since the Unix epoch.
std::int64_t MsOfDate(DATE date) {
    double days = date;
    if (date < 0) {
        // For -1.25 (1899-12-29 06:00) the whole part is -1 and the time of day 0.25, so the
        // linear day count is -0.75. Without this step the result would be twelve hours early.
        const double whole = std::ceil(date);
        days = whole + (whole - date);
    }
    return static_cast<std::int64_t>(std::llround((days - kUnixEpochDate) * kMsPerDay));
}

// The inverse of MsOfDate: a linear -0.75 has the floor -1 and 0.25 of a day left, which gives the
// DATE -1.25.
DATE DateOfMs(std::int64_t ms) {
    const double days = static_cast<double>(ms) / kMsPerDay + kUnixEpochDate;
    if (days >= 0) return days;
    const double whole = std::floor(days);
    return whole - (days - whole);
}

// One element of `type` at `data` (a VARIANT's value field or an array's element).
bool ElementOf(VARTYPE type, const void* data, ItemElement& element) {
    // Small integers are widened to int64 or uint64 by their signedness, so the variant's
    // alternative tells later code how to read them. False means that the type has no element
    // form, and `element` is then unchanged.
    switch (type) {
        case VT_BOOL: element = *static_cast<const VARIANT_BOOL*>(data) != VARIANT_FALSE; return true;
        case VT_I1: element = std::int64_t{*static_cast<const signed char*>(data)}; return true;
        case VT_I2: element = std::int64_t{*static_cast<const SHORT*>(data)}; return true;
        case VT_I4:
        case VT_INT: element = std::int64_t{*static_cast<const LONG*>(data)}; return true;
        case VT_I8: element = std::int64_t{*static_cast<const LONGLONG*>(data)}; return true;
        case VT_UI1: element = std::uint64_t{*static_cast<const BYTE*>(data)}; return true;
        case VT_UI2: element = std::uint64_t{*static_cast<const USHORT*>(data)}; return true;
        case VT_UI4:
        case VT_UINT: element = std::uint64_t{*static_cast<const ULONG*>(data)}; return true;
        case VT_UI8: element = std::uint64_t{*static_cast<const ULONGLONG*>(data)}; return true;
        case VT_R4: element = double{*static_cast<const float*>(data)}; return true;
        case VT_R8: element = *static_cast<const double*>(data); return true;
        // CY is an integer in units of 1/10000: 123456 becomes 12.3456.
        case VT_CY: element = static_cast<double>(static_cast<const CY*>(data)->int64) / 10000.0; return true;
        // Dates leave here as int64 milliseconds. ScalarOf relies on this when it takes an int64
        // for a VT_DATE item as milliseconds, not as days.
        case VT_DATE: element = MsOfDate(*static_cast<const DATE*>(data)); return true;
        case VT_BSTR: element = Utf16ToUtf8(BstrView(*static_cast<const BSTR*>(data))); return true;
        case VT_VARIANT: {
            const auto* inner = static_cast<const VARIANT*>(data);
            // A nested array has no place in a flat element, and a reference would have to be
            // followed into memory that the VARIANT does not own.
            if ((inner->vt & (VT_ARRAY | VT_BYREF)) != 0) return false;
            // The members of a VARIANT's union share one address, so &llVal serves whichever type
            // vt names.
            return ElementOf(inner->vt, &inner->llVal, element);
        }
        default: return false;
    }
}

ItemValue ValueOf(const VARIANT& variant) {
    ItemValue value;
    // An empty ItemValue means that there is no usable value. References, VT_EMPTY, VT_NULL and
    // arrays of more than one dimension end that way.
    if ((variant.vt & VT_BYREF) != 0) return value;
    if ((variant.vt & VT_ARRAY) == 0) {
        ItemElement element;
        if (ElementOf(variant.vt, &variant.llVal, element)) {
            value.elements.push_back(std::move(element));
            return value;
        }
        // Anything else (a decimal, an error code) as its text, as an item of any type is given.
        Variant text(variant);
        if (variant.vt != VT_EMPTY && variant.vt != VT_NULL && SUCCEEDED(text.ChangeType(VT_BSTR)))
            value.elements.emplace_back(Utf16ToUtf8(text.Text()));
        return value;
    }
    SAFEARRAY* array = variant.parray;
    if (array == nullptr || SafeArrayGetDim(array) != 1) return value;
    // These starting bounds describe an empty array, so a bound that cannot be read gives no
    // elements.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    const VARTYPE type = static_cast<VARTYPE>(variant.vt & ~VT_ARRAY);
    const ULONG size = SafeArrayElementSize(type);
    void* data = nullptr;
    if (size == 0 || FAILED(SafeArrayAccessData(array, &data))) return value;
    value.isArray = true;
    // The lower bound need not be 0: bounds 1 to 10 give 10 elements, and the data pointer already
    // stands at the first one. An empty array has upper = lower - 1 and gives 0.
    const LONG count = upper - lower + 1;
    value.elements.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (LONG k = 0; k < count; ++k) {
        ItemElement element;
        if (!ElementOf(type, static_cast<const BYTE*>(data) + static_cast<std::size_t>(k) * size, element)) {
            // One element that cannot be converted drops the whole array, since leaving it out
            // would shift the ones after it. The break still leads to the unaccess call below.
            value = ItemValue{};
            break;
        }
        value.elements.push_back(std::move(element));
    }
    // Pairs with SafeArrayAccessData, which locks the array. A path that left without it would
    // keep the array locked, and it could not be destroyed.
    SafeArrayUnaccessData(array);
    return value;
}

// A scalar in `type`, converted as a client's write is (VariantChangeType).
HRESULT ScalarOf(const ItemElement& element, VARTYPE type, Variant& result) {
    Variant given;
    // A number for a date item is milliseconds since 1970 and must not reach ChangeType, which
    // would take it for days. Text for a date goes on to the general conversion.
    if (type == VT_DATE) {
        if (const auto* ms = std::get_if<std::int64_t>(&element)) {
            result = Variant::FromDate(DateOfMs(*ms));
            return S_OK;
        }
    }
    if (const auto* flag = std::get_if<bool>(&element)) given = Variant(*flag);
    else if (const auto* signedValue = std::get_if<std::int64_t>(&element)) given = Variant(static_cast<long long>(*signedValue));
    else if (const auto* unsignedValue = std::get_if<std::uint64_t>(&element))
        given = Variant(static_cast<unsigned long long>(*unsignedValue));
    else if (const auto* real = std::get_if<double>(&element)) given = Variant(*real);
    else given = Variant(std::u16string_view(Utf8ToUtf16(std::get<std::string>(element))));
    // An item without a fixed type takes the value as it came. For others a failed conversion
    // returns before `result` is touched.
    if (type != VT_EMPTY && type != VT_VARIANT) {
        const HRESULT hr = given.ChangeType(type);
        if (FAILED(hr)) return hr;
    }
    result = std::move(given);
    return S_OK;
}

}  // namespace

ItemState ServiceEdgeSource::StateOf(const service::ItemValue& value) {
    ItemState state;
    state.quality = value.quality;
    // Earlier times, a zero FILETIME among them, keep the default timestamp. Converted, they would
    // be negative and wrap to a huge unsigned number.
    if (value.timestamp >= kFileTimeOfUnixEpoch)
        state.timestampMs = static_cast<std::uint64_t>(UnixMicrosecondsFromFileTime(value.timestamp) / 1000);
    // Comes after the timestamp, so a failed item still says when it failed. Its value stays
    // empty, which SetMetricState sends as null.
    if (FAILED(value.error)) {
        // No value at all (the item is gone, the server refused it): bad, whatever the word said.
        state.quality = 0;
        return state;
    }
    state.value = ValueOf(value.value);
    return state;
}

HRESULT ServiceEdgeSource::VariantOf(const ItemValue& value, VARTYPE canonicalType, Variant& result) {
    // Cleared first and assigned only at the end, so after a failure the caller never holds a
    // half-built array.
    result.Clear();
    const bool arrayType = (canonicalType & VT_ARRAY) != 0;
    if (value.IsEmpty()) return DISP_E_TYPEMISMATCH;
    if (!arrayType) {
        // Shape must match as well as type: an array of one element is not taken for a scalar
        // item.
        if (value.isArray || value.elements.size() != 1) return DISP_E_TYPEMISMATCH;
        return ScalarOf(value.elements.front(), canonicalType, result);
    }
    if (!value.isArray) return DISP_E_TYPEMISMATCH;
    const VARTYPE type = static_cast<VARTYPE>(canonicalType & ~VT_ARRAY);
    SAFEARRAY* array = SafeArrayCreateVector(type, 0, static_cast<ULONG>(value.elements.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    Variant holder;
    // vt and parray are set together so that each early return below frees the array through the
    // holder's destructor.
    holder.vt = static_cast<VARTYPE>(VT_ARRAY | type);
    holder.parray = array;  // the holder owns the array from here
    for (std::size_t k = 0; k < value.elements.size(); ++k) {
        Variant element;
        const HRESULT hr = ScalarOf(value.elements[k], type, element);
        if (FAILED(hr)) return hr;
        const LONG index = static_cast<LONG>(k);
        // PutElement takes the element's value: a VARIANT by its address, a BSTR itself, else
        // the address of the value.
        void* source = type == VT_VARIANT ? static_cast<void*>(static_cast<VARIANT*>(&element))
                       : type == VT_BSTR  ? static_cast<void*>(element.bstrVal)
                                          : static_cast<void*>(&element.llVal);
        // SafeArrayPutElement stores a copy, strings included, so `element` still frees its own
        // value at the end of each pass.
        if (const HRESULT put = SafeArrayPutElement(array, &index, source); FAILED(put)) return put;
    }
    result = std::move(holder);
    return S_OK;
}

// ---- feeds

class ServiceEdgeSource::WarmConsumer final : public service::IFeedConsumer {
public:
    // The plant pointer serves only as a mark that OnWarm compares with the current plant. It is
    // never followed, so this consumer need not keep the plant alive.
    WarmConsumer(ServiceEdgeSource& owner, const Plant* plant) : owner_(owner), plant_(plant) {}
    void OnChanges(std::span<const service::FeedChange> changes) override { owner_.OnWarm(plant_, changes); }

private:
    ServiceEdgeSource& owner_;
    const Plant* plant_;
};

class ServiceEdgeSource::LiveConsumer final : public service::IFeedConsumer {
public:
    // Shares ownership of the plant, because OnLive reads items and devices through it. The sink
    // is a plain pointer and must live until Unsubscribe has returned.
    LiveConsumer(ServiceEdgeSource& owner, std::shared_ptr<const Plant> plant, IEdgeSink* sink)
        : owner_(owner), plant_(std::move(plant)), sink_(sink) {}
    void OnChanges(std::span<const service::FeedChange> changes) override { owner_.OnLive(plant_.get(), sink_, changes); }

private:
    ServiceEdgeSource& owner_;
    std::shared_ptr<const Plant> plant_;
    IEdgeSink* sink_;
};

ServiceEdgeSource::ServiceEdgeSource(service::ServiceCore& core, ServiceEdgeOptions options, EventLog log)
    : core_(core), options_(options), log_(std::move(log)) {}

// Stop joins the watcher; destroying a std::thread that is still joinable would end the process.
ServiceEdgeSource::~ServiceEdgeSource() { Stop(); }

void ServiceEdgeSource::Note(const char* kind, const std::string& line) const {
    // Item lines come per item of the plant: all of them one subject, so a large plant with a
    // bad file costs a few lines and a count, not one line per item.
    if (log_) log_(LogEvent{kind, std::string(kind) == kLogItem ? "items" : "", line});
}

HRESULT ServiceEdgeSource::ReadPlant(std::shared_ptr<const Plant>& result, std::string& error) {
    const service::ServiceStatus status = core_.Status();
    if (FAILED(status.daResult)) {
        error = "the service is not running: " + Hex(status.daResult);
        return status.daResult;
    }
    std::vector<service::TreeEntry> tree;
    if (const HRESULT hr = core_.Browse(tree); FAILED(hr)) {
        error = "browsing the service failed: " + Hex(hr);
        return hr;
    }
    auto plant = std::make_shared<Plant>();
    // Taken before the tree is browsed. If the service restarts in between, its start time no
    // longer equals this one, and Watch reads the plant again.
    plant->runStart = status.da.startTime;
    std::unordered_map<std::string, const service::TreeEntry*> byId;
    // The map points into `tree`, which must therefore not change while the map is in use.
    for (const auto& entry : tree) byId.emplace(entry.itemId, &entry);
    // The node's own items come first, as device 0 with the empty name.
    plant->devices.push_back(EdgeDevice{});
    plant->deviceIndex.emplace(std::string(), 0);
    for (const auto& entry : tree) {
        // Only top-level branches become devices. A branch whose name starts with two underscores
        // does not, and the leaves below it fall to device 0.
        if (!entry.branch || !entry.parentId.empty() || entry.name.rfind("__", 0) == 0) continue;
        plant->deviceIndex.emplace(entry.itemId, plant->devices.size());
        plant->devices.push_back(EdgeDevice{entry.itemId, {}});
    }
    std::vector<std::string> leaves;
    std::vector<std::size_t> deviceOfLeaf;
    for (const auto& entry : tree) {
        if (entry.branch) continue;
        std::string top = entry.parentId;
        // Climbs to the top-level branch: a leaf whose parent is "P.M", itself under "P", stops at
        // "P". A leaf at the root has an empty parent and skips the loop. The bound ends the climb
        // should the parents form a circle.
        for (int depth = 0; depth < 64 && !top.empty(); ++depth) {
            const auto parent = byId.find(top);
            if (parent == byId.end() || parent->second->parentId.empty()) break;
            top = parent->second->parentId;
        }
        const auto device = plant->deviceIndex.find(top);
        leaves.push_back(entry.itemId);
        deviceOfLeaf.push_back(device == plant->deviceIndex.end() ? 0 : device->second);
    }
    std::vector<service::ItemDescription> descriptions;
    // The descriptions are matched to the leaves by position, so a different count is treated as a
    // failure.
    if (const HRESULT hr = core_.Describe(leaves, descriptions); FAILED(hr) || descriptions.size() != leaves.size()) {
        error = "describing the service's items failed: " + Hex(FAILED(hr) ? hr : E_UNEXPECTED);
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    plant->itemsOfDevice.resize(plant->devices.size());
    for (std::size_t k = 0; k < leaves.size(); ++k) {
        const auto& description = descriptions[k];
        // Items that cannot be described are left out, and a repeated id keeps its first entry.
        // Index k of the leaves and the item's index can therefore differ from here on.
        if (FAILED(description.error) || plant->itemIndex.count(leaves[k]) != 0) continue;
        const std::size_t device = deviceOfLeaf[k];
        plant->itemIndex.emplace(leaves[k], plant->items.size());
        // An item's index in `items` is also its feed handle and its place in latest_. This list
        // and the device's item list grow together, so the states from Current stand in the same
        // order as the items from Devices.
        plant->itemsOfDevice[device].push_back(plant->items.size());
        plant->items.push_back(Plant::Item{leaves[k], device, description.canonicalType});
        plant->devices[device].items.push_back(
            EdgeItem{leaves[k], description.canonicalType, (description.accessRights & 2) != 0});
    }
    result = std::move(plant);
    return S_OK;
}

HRESULT ServiceEdgeSource::OpenFeed(const std::shared_ptr<service::IFeedConsumer>& consumer, const Plant& plant,
                                    service::FeedId& feed) {
    HRESULT hr = core_.OpenFeed({options_.rateMs, options_.percentDeadband}, consumer, feed);
    if (FAILED(hr)) return hr;
    std::vector<service::FeedItem> items;
    items.reserve(plant.items.size());
    // The handle is the item's position in the plant, which lets OnWarm and OnLive find it without
    // a lookup by name.
    for (std::size_t k = 0; k < plant.items.size(); ++k)
        items.push_back(service::FeedItem{plant.items[k].itemId, static_cast<std::uint32_t>(k)});
    std::vector<HRESULT> errors;
    hr = items.empty() ? S_OK : core_.AddFeedItems(feed, items, errors);
    if (FAILED(hr)) {
        // The feed is already open here and its id has not reached the caller, so nobody else
        // could close it.
        core_.CloseFeed(feed);
        feed = 0;
        return hr;
    }
    // A single refused item does not fail the feed; it is only logged.
    for (std::size_t k = 0; k < errors.size(); ++k)
        if (FAILED(errors[k])) Note(kLogItem, "item " + items[k].itemId + " has no value: " + Hex(errors[k]));
    return S_OK;
}

HRESULT ServiceEdgeSource::Start(std::function<void()> onReload, std::string& error) {
    std::shared_ptr<const Plant> plant;
    if (const HRESULT hr = ReadPlant(plant, error); FAILED(hr)) return hr;
    {
        std::lock_guard guard(lock_);
        // Plant and value table must stand before the feed opens. OnWarm drops changes for any
        // plant but the current one, so first values that came earlier would be lost.
        plant_ = plant;
        latest_.assign(plant->items.size(), nullptr);
        valued_ = 0;
    }
    service::FeedId feed = 0;
    if (const HRESULT hr = OpenFeed(std::make_shared<WarmConsumer>(*this, plant.get()), *plant, feed); FAILED(hr)) {
        error = "opening a feed of the service failed: " + Hex(hr);
        return hr;
    }
    {
        std::lock_guard guard(lock_);
        warmFeed_ = feed;
    }
    WaitForFirstValues();
    // Set before the thread starts, as the watcher reads it without a lock.
    onReload_ = std::move(onReload);
    {
        std::lock_guard guard(watchLock_);
        watchEnding_ = false;
    }
    watcher_ = std::thread([this] { Watch(); });
    return S_OK;
}

void ServiceEdgeSource::CheckNow() {
    {
        // The flag is set under the lock that the watcher's wait uses. A request made while it is
        // busy is thus seen at its next wait.
        std::lock_guard guard(watchLock_);
        checkNow_ = true;
    }
    watchSignal_.notify_all();
}

void ServiceEdgeSource::Stop() {
    {
        std::lock_guard guard(watchLock_);
        watchEnding_ = true;
    }
    watchSignal_.notify_all();
    // The watcher goes first, since it could otherwise open a new warm feed after the old one was
    // closed. Because of this join, Stop must not be called on the watcher's own thread, and so
    // not from the reload callback.
    if (watcher_.joinable()) watcher_.join();
    Unsubscribe();
    service::FeedId feed = 0;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but closed outside it: CloseFeed waits for a running delivery,
        // and that delivery needs lock_. The swap also leaves 0 behind, so a second Stop closes
        // nothing.
        std::swap(feed, warmFeed_);
    }
    if (feed != 0) core_.CloseFeed(feed);
}

void ServiceEdgeSource::OnWarm(const Plant* plant, std::span<const service::FeedChange> changes) {
    {
        std::lock_guard guard(lock_);
        if (plant != plant_.get()) return;
        for (const auto& change : changes) {
            if (change.handle >= latest_.size()) continue;
            // Counts items, not changes: only the first value of an item raises valued_, which
            // WaitForFirstValues compares with the table's size.
            if (!latest_[change.handle]) ++valued_;
            latest_[change.handle] = change.value;
        }
    }
    warmSignal_.notify_all();
}

void ServiceEdgeSource::WaitForFirstValues() {
    // A birth carries every metric's value: wait for the first scan (bounded, since a PLC
    // that does not answer gives its items a bad value only after its time-out).
    const auto limit = std::chrono::milliseconds(std::max<DWORD>(3 * options_.rateMs, 5000));
    std::unique_lock guard(lock_);
    // With a rate of 1000 ms the limit is 5000 ms, with 2000 ms it is 6000 ms. A plant without
    // items returns at once, and after the limit the caller goes on with what has arrived.
    warmSignal_.wait_for(guard, limit, [this] { return valued_ >= latest_.size(); });
}

std::unordered_map<std::string, bool> ServiceEdgeSource::CoreLinks() {
    std::unordered_map<std::string, bool> links;
    for (const auto& state : core_.LinkStates()) links[state.device] = state.good;
    return links;
}

void ServiceEdgeSource::OnLive(const Plant* plant, IEdgeSink* sink, std::span<const service::FeedChange> changes) {
    std::vector<ItemChange> batch;
    batch.reserve(changes.size());
    bool askLinks = false;
    {
        std::lock_guard guard(lock_);
        // After a reload the old live feed runs on until the node subscribes again. Its handles
        // belong to the old plant, so its changes are dropped.
        if (plant != plant_.get()) return;
        for (const auto& change : changes) {
            if (change.handle >= plant->items.size() || !change.value) continue;
            const auto& item = plant->items[change.handle];
            const std::string& device = plant->devices[item.device].name;
            batch.push_back(ItemChange{device, item.itemId, StateOf(*change.value)});
            // Device 0 is the node itself and has no link to follow.
            if (item.device == 0) continue;
            const auto link = linkGood_.find(device);
            const bool good = IsGoodQuality(change.value->quality) && SUCCEEDED(change.value->error);
            // A value's quality is just a hint, since one item can be bad on a working link. The
            // core is asked only when the hint contradicts the recorded state, not for each batch.
            if (link != linkGood_.end() && link->second != good) askLinks = true;
        }
    }
    std::vector<std::pair<std::string, bool>> cameBack, wentAway;
    if (askLinks) {
        const auto links = CoreLinks();
        std::lock_guard guard(lock_);
        for (auto& [device, good] : linkGood_) {
            const auto found = links.find(device);
            // A device for which the core lists no link counts as good, here as in LinkGood and
            // Subscribe.
            const bool now = found == links.end() || found->second;
            if (now == good) continue;
            good = now;
            (now ? cameBack : wentAway).emplace_back(device, now);
        }
    }
    // A device that came back is born before its values; one that went away dies after them.
    for (const auto& [device, good] : cameBack) sink->OnLinkState(device, good);
    // The sink is called without lock_, so it may itself ask for Devices or Current from inside
    // the call.
    if (!batch.empty()) sink->OnChanges(std::move(batch));
    for (const auto& [device, good] : wentAway) sink->OnLinkState(device, good);
}

// ---- the source's operations

std::vector<EdgeDevice> ServiceEdgeSource::Devices() {
    std::lock_guard guard(lock_);
    return plant_ ? plant_->devices : std::vector<EdgeDevice>{};
}

std::vector<ItemState> ServiceEdgeSource::Current(const std::string& device) {
    std::lock_guard guard(lock_);
    std::vector<ItemState> states;
    if (!plant_) return states;
    const auto found = plant_->deviceIndex.find(device);
    // An unknown device, like a missing plant, gives an empty list and no error.
    if (found == plant_->deviceIndex.end()) return states;
    const auto& handles = plant_->itemsOfDevice[found->second];
    states.reserve(handles.size());
    for (const std::size_t handle : handles) {
        // No value yet: bad "waiting for initial data" (the OPC word's last-known-value-less bad).
        states.push_back(latest_[handle] ? StateOf(*latest_[handle]) : ItemState{});
    }
    return states;
}

// Asks the core afresh and does not use linkGood_, which holds what the sink was last told.
bool ServiceEdgeSource::LinkGood(const std::string& device) {
    const auto links = CoreLinks();
    const auto found = links.find(device);
    return found == links.end() || found->second;
}

void ServiceEdgeSource::Subscribe(IEdgeSink* sink) {
    if (sink == nullptr) return;
    // There is one live feed at a time, so an earlier one is closed first. A null sink has
    // returned above and leaves the present subscription alone.
    Unsubscribe();
    std::shared_ptr<const Plant> plant;
    {
        std::lock_guard guard(lock_);
        plant = plant_;
    }
    if (!plant) return;
    // The links as they are now: a change between the node's LinkGood and here is not lost
    // (the node ignores a state it has already).
    const auto links = CoreLinks();
    std::unordered_map<std::string, bool> reported;
    // Starts at 1 to leave out device 0, the node itself.
    for (std::size_t k = 1; k < plant->devices.size(); ++k) {
        const auto found = links.find(plant->devices[k].name);
        reported[plant->devices[k].name] = found == links.end() || found->second;
    }
    {
        std::lock_guard guard(lock_);
        // Must be filled before the feed opens, because OnLive compares the first values with it.
        // For the same reason the sink hears the link states below ahead of any value.
        linkGood_ = reported;
    }
    for (const auto& [device, good] : reported) sink->OnLinkState(device, good);
    service::FeedId feed = 0;
    if (const HRESULT hr = OpenFeed(std::make_shared<LiveConsumer>(*this, plant, sink), *plant, feed); FAILED(hr)) {
        Note(kLogInfo, "opening a feed of the service failed: " + Hex(hr));
        return;
    }
    std::lock_guard guard(lock_);
    liveFeed_ = feed;
}

void ServiceEdgeSource::Unsubscribe() {
    service::FeedId feed = 0;
    {
        std::lock_guard guard(lock_);
        std::swap(feed, liveFeed_);
    }
    // CloseFeed returns once a delivery under way has returned: the sink may go afterwards.
    if (feed != 0) core_.CloseFeed(feed);
}

HRESULT ServiceEdgeSource::Write(const std::string& device, const std::string& itemId, const ItemValue& value,
                                 const std::string& identity, std::string& reason) {
    VARTYPE type = VT_EMPTY;
    {
        std::lock_guard guard(lock_);
        const Plant::Item* item = nullptr;
        if (plant_) {
            const auto found = plant_->itemIndex.find(itemId);
            if (found != plant_->itemIndex.end()) item = &plant_->items[found->second];
        }
        // The item must belong to the device that was addressed; a right id under the wrong device
        // is refused like an unknown one.
        if (item == nullptr || plant_->devices[item->device].name != device) {
            reason = "no such item";
            return OPC_E_UNKNOWNITEMID;
        }
        // Only the type is copied out. `item` points into the plant, which a reload may replace
        // once the lock is released.
        type = item->canonicalType;
    }
    Variant converted;
    if (const HRESULT hr = VariantOf(value, type, converted); FAILED(hr)) {
        reason = "the value does not convert to the item's type: " + Hex(hr);
        return hr;
    }
    // The service logs the outcome with the caller; no reason, so the node does not say it again.
    return core_.Write(itemId, converted, service::Caller{identity, "mqtt", "MQTT"});
}

// ---- reloads

void ServiceEdgeSource::Watch() {
    for (;;) {
        {
            std::unique_lock guard(watchLock_);
            // Wakes after the poll interval, on CheckNow or on Stop. An end request is looked at
            // first, so it wins over a pending check.
            watchSignal_.wait_for(guard, std::chrono::milliseconds(options_.reloadPollMs),
                                  [this] { return watchEnding_ || checkNow_; });
            if (watchEnding_) return;
            checkNow_ = false;
        }
        ULONGLONG known = 0;
        {
            std::lock_guard guard(lock_);
            known = plant_ ? plant_->runStart : 0;
        }
        const service::ServiceStatus status = core_.Status();
        // A changed start time is the sign of a reload. While the service is not running nothing
        // is touched, and the old plant stays in use.
        if (status.state != service::ServiceState::Running || FAILED(status.daResult) || status.da.startTime == known)
            continue;
        std::shared_ptr<const Plant> plant;
        std::string error;
        // plant_ still has the old start time, so the next pass finds the difference again and
        // retries.
        if (FAILED(ReadPlant(plant, error))) continue;  // the run is changing again: next time
        service::FeedId oldWarm = 0;
        {
            std::lock_guard guard(lock_);
            // Plant, values and count change under one lock, so Current never pairs new handles
            // with old values. From here on, late deliveries for the old plant are ignored.
            plant_ = plant;
            latest_.assign(plant->items.size(), nullptr);
            valued_ = 0;
            std::swap(oldWarm, warmFeed_);
        }
        if (oldWarm != 0) core_.CloseFeed(oldWarm);
        service::FeedId feed = 0;
        if (const HRESULT hr = OpenFeed(std::make_shared<WarmConsumer>(*this, plant.get()), *plant, feed); FAILED(hr))
            Note(kLogInfo, "opening a feed of the service failed: " + Hex(hr));
        {
            std::lock_guard guard(lock_);
            warmFeed_ = feed;
        }
        WaitForFirstValues();
        Note(kLogInfo, "the service reloaded: " + std::to_string(plant->items.size()) + " items on " +
             std::to_string(plant->devices.size() - 1) + " devices");
        // Runs on this thread with no lock held and after the wait for values, so the new births
        // can carry real ones. The next check waits until it returns.
        if (onReload_) onReload_();
    }
}

// ---- the front end on the core

ServiceEdge::ServiceEdge(service::ServiceCore& core, EdgeSettings settings, EdgeNode::Log log, DWORD reloadPollMs)
    : ServiceEdge(core, std::move(settings),
                  log ? EventLog([log = std::move(log)](const LogEvent& event) { log(event.Line()); }) : EventLog(),
                  reloadPollMs) {}

// source_ is built from settings_ and log_, not from the parameters, which have been moved from.
// Those two members must therefore be declared before it in the class.
ServiceEdge::ServiceEdge(service::ServiceCore& core, EdgeSettings settings, EventLog log, DWORD reloadPollMs)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      source_(core, ServiceEdgeOptions{settings_.rateMs, settings_.percentDeadband, reloadPollMs}, log_) {}

ServiceEdge::~ServiceEdge() { Stop(); }

bool ServiceEdge::Start(std::string& error) {
    // The source comes first because the node reads its devices and values from it. If the node
    // then fails to start, the source is stopped again.
    if (const HRESULT hr = source_.Start([this] { Restart(); }, error); FAILED(hr)) return false;
    auto node = std::make_shared<EdgeNode>(settings_, source_, log_);
    if (!node->Start(error)) {
        source_.Stop();
        return false;
    }
    std::lock_guard guard(lock_);
    node_ = std::move(node);
    return true;
}

void ServiceEdge::Stop() {
    // The watcher first, so that no restart runs while the node goes.
    source_.Stop();
    std::shared_ptr<EdgeNode> node;
    {
        std::lock_guard guard(lock_);
        node.swap(node_);
    }
    // A second Stop finds no node and keeps the status saved by the first.
    if (!node) return;
    node->Stop();
    std::lock_guard guard(lock_);
    lastStatus_ = node->Status();
}

void ServiceEdge::Restart() {
    std::shared_ptr<EdgeNode> old;
    {
        std::lock_guard guard(lock_);
        // Only the pointer is copied under the lock. Stopping the node can take time, and Status
        // must be able to answer meanwhile.
        old = node_;
    }
    // The node's metric set is fixed for its life: NDEATH, then births of the new set. The
    // store is the same file, so nothing taken meanwhile is lost.
    if (old) old->Stop();
    auto node = std::make_shared<EdgeNode>(settings_, source_, log_);
    std::string error;
    if (!node->Start(error)) {
        if (log_) log_(LogEvent{kLogInfo, {}, "the edge node did not restart after the reload: " + error});
        // After a failed start node_ becomes empty, and Status goes on reporting the old node's
        // last state until a later reload succeeds.
        node.reset();
    }
    std::lock_guard guard(lock_);
    if (old) lastStatus_ = old->Status();
    node_ = std::move(node);
    // Counts each attempt, including one whose new node did not start.
    restarts_.fetch_add(1);
}

EdgeStatus ServiceEdge::Status() const {
    std::shared_ptr<EdgeNode> node;
    {
        std::lock_guard guard(lock_);
        if (!node_) return lastStatus_;
        // The shared pointer keeps the node alive for the call below, even if Restart or Stop lets
        // go of it at that moment.
        node = node_;
    }
    return node->Status();
}

}  // namespace sparkplug

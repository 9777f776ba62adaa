/*
 * Turns the source's devices and items into lookup tables: vectors own the entries and hash maps
 * hold indexes into them, which stay right when a vector grows, as pointers would not. Build
 * replaces everything, item states and link flags included. Pointers and references handed out
 * last only until the next Build, or until Node adds a device.
 */
#include "sparkplug/metric_catalog.h"

#include <algorithm>

#include "sparkplug/payload.h"

namespace sparkplug {

std::string MetricNameFor(const std::string& itemId) {
    std::string name = itemId;
    std::replace(name.begin(), name.end(), '.', '/');
    return name;
}

// These characters have a meaning in MQTT topics and filters, so "Line+1/A" becomes "Line_1_A".
std::string DeviceIdFor(const std::string& name) {
    std::string id = name;
    for (char& c : id)
        if (c == '+' || c == '/' || c == '#') c = '_';
    return id.empty() ? "_" : id;
}

CatalogItem* CatalogDevice::FindItem(const std::string& itemId) {
    const auto it = byItemId.find(itemId);
    return it == byItemId.end() ? nullptr : &items[it->second];
}

// An alias decides alone when present: an unknown one gives null even if the name would match.
CatalogItem* CatalogDevice::FindCommanded(bool hasAlias, std::uint64_t alias, const std::string& name) {
    if (hasAlias) {
        const auto it = byAlias.find(alias);
        return it == byAlias.end() ? nullptr : &items[it->second];
    }
    const auto it = byMetricName.find(name);
    return it == byMetricName.end() ? nullptr : &items[it->second];
}

void MetricCatalog::Build(const std::vector<EdgeDevice>& devices, std::uint64_t firstAlias) {
    devices_.clear();
    byName_.clear();
    byDeviceId_.clear();
    // One counter runs through all devices: with firstAlias 10, a device of three items gets 10 to
    // 12 and the next starts at 13. Skipped duplicates use up no alias.
    std::uint64_t alias = firstAlias;
    for (const auto& source : devices) {
        if (byName_.count(source.name)) continue;  // a name given twice is one device
        CatalogDevice device;
        device.name = source.name;
        if (!source.name.empty()) {
            // Two names that differ only in reserved characters must not share a device id.
            std::string id = DeviceIdFor(source.name);
            // "A+B" followed by "A/B" gives "A_B" and "A_B_2"; the number rises until the id is
            // free.
            for (int n = 2; byDeviceId_.count(id); ++n) id = DeviceIdFor(source.name) + "_" + std::to_string(n);
            device.deviceId = id;
        }
        for (const auto& item : source.items) {
            if (device.byItemId.count(item.itemId)) continue;
            CatalogItem entry;
            entry.itemId = item.itemId;
            entry.metricName = MetricNameFor(item.itemId);
            entry.alias = alias++;
            entry.dataType = DataTypeFor(item.canonicalType);
            entry.writable = item.writable;
            // The place the entry takes at push_back. The maps copy their keys before the entry is
            // moved away.
            const std::size_t index = device.items.size();
            device.byItemId.emplace(entry.itemId, index);
            device.byMetricName.emplace(entry.metricName, index);
            device.byAlias.emplace(entry.alias, index);
            device.items.push_back(std::move(entry));
        }
        byName_.emplace(device.name, devices_.size());
        if (!device.deviceId.empty()) byDeviceId_.emplace(device.deviceId, devices_.size());
        devices_.push_back(std::move(device));
    }
}

CatalogDevice* MetricCatalog::FindByName(const std::string& name) {
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &devices_[it->second];
}

CatalogDevice* MetricCatalog::FindByDeviceId(const std::string& deviceId) {
    const auto it = byDeviceId_.find(deviceId);
    return it == byDeviceId_.end() ? nullptr : &devices_[it->second];
}

CatalogDevice& MetricCatalog::Node() {
    if (auto* node = FindByName("")) return *node;
    // The index is taken before the append, so it names the new last element.
    byName_.emplace("", devices_.size());
    devices_.emplace_back();
    return devices_.back();
}

}  // namespace sparkplug

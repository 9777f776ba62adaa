// The edge node's picture of its devices: Sparkplug device ids, metric names and aliases of
// every item, the latest state of each (what a birth carries) and the links' state.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "sparkplug/edge_source.h"

namespace sparkplug {

struct CatalogItem {
    std::string itemId;
    std::string metricName;  // the item identifier with '/' for '.'
    std::uint64_t alias = 0;
    std::uint32_t dataType = 0;
    bool writable = false;
    ItemState state;
};

struct CatalogDevice {
    std::string name;      // as the source names it; empty for the node's own items
    std::string deviceId;  // the Sparkplug device id (the name with '+', '/', '#' replaced)
    std::vector<CatalogItem> items;
    std::unordered_map<std::string, std::size_t> byItemId;
    std::unordered_map<std::string, std::size_t> byMetricName;
    std::unordered_map<std::uint64_t, std::size_t> byAlias;
    bool linkGood = true;
    bool born = false;  // a DBIRTH went out in this session and no DDEATH since

    CatalogItem* FindItem(const std::string& itemId);
    // A command names a metric by alias or, without one, by name.
    CatalogItem* FindCommanded(bool hasAlias, std::uint64_t alias, const std::string& name);
};

class MetricCatalog {
public:
    // Aliases of items start at firstAlias and are unique across the edge node, so a host
    // can key on the alias alone; the node's own metrics take the aliases below it.
    void Build(const std::vector<EdgeDevice>& devices, std::uint64_t firstAlias);

    std::vector<CatalogDevice>& Devices() noexcept { return devices_; }
    CatalogDevice* FindByName(const std::string& name);
    CatalogDevice* FindByDeviceId(const std::string& deviceId);
    // The node's own items (the device with the empty name), created empty when absent.
    CatalogDevice& Node();

private:
    std::vector<CatalogDevice> devices_;
    std::unordered_map<std::string, std::size_t> byName_;
    std::unordered_map<std::string, std::size_t> byDeviceId_;
};

std::string MetricNameFor(const std::string& itemId);
std::string DeviceIdFor(const std::string& name);

}  // namespace sparkplug

// Item values as Sparkplug B metrics and back: datatypes from canonical types, the packed
// array layout, the quality properties and the reading of commanded values.
#pragma once

#include <cstdint>
#include <string>

#include "sparkplug/edge_source.h"
#include "sparkplug/sparkplug_b.pb.h"

namespace sparkplug {

namespace wire = quorvel35::sparkplug::wire;

// The Sparkplug quality values that host applications understand.
inline constexpr std::int32_t kQualityBad = 0;
inline constexpr std::int32_t kQualityGood = 192;
inline constexpr std::int32_t kQualityStale = 500;

// The property names each item metric carries: "Quality" as Sparkplug host applications read
// it, and the OPC quality word itself, for a host that wants the sub-status.
inline constexpr const char* kQualityProperty = "Quality";
inline constexpr const char* kOpcQualityProperty = "OPC Quality";

// The metric datatype for a canonical type, arrays included (VT_EMPTY: String).
std::uint32_t DataTypeFor(VARTYPE canonicalType) noexcept;
bool IsArrayDataType(std::uint32_t dataType) noexcept;

// Good → 192; uncertain → 500 (usable, but not current); bad → 0.
std::int32_t SparkplugQuality(WORD opcQuality) noexcept;

// Sets the metric's value (is_null for an empty value) in the datatype's field; arrays go
// into bytes_value packed little-endian as the payload definition lays them out.
void SetMetricValue(wire::Payload::Metric& metric, std::uint32_t dataType, const ItemValue& value);
// The datatype, value, timestamp and quality properties of one item's state.
void SetMetricState(wire::Payload::Metric& metric, std::uint32_t dataType, const ItemState& state);

// Reads a commanded value for an item of the datatype. False with a reason when the metric
// names another datatype, holds its value in the wrong field, or its bytes do not fit.
bool ReadMetricValue(const wire::Payload::Metric& metric, std::uint32_t dataType, ItemValue& value,
                     std::string& reason);

std::string DataTypeName(std::uint32_t dataType);

}  // namespace sparkplug

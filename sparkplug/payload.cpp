/*
 * Turns item values into Sparkplug metrics for publishing, and commanded metrics back into item
 * values. On the way out, SetMetricState writes the datatype, timestamp and quality properties and
 * lets SetMetricValue choose the value field, with arrays going through PackArray. On the way in,
 * ReadMetricValue checks datatype, null flag and field before it takes a value, and UnpackArray
 * undoes the packing. The outgoing conversions are lenient, so text that is no number becomes 0,
 * while the incoming side refuses a mismatch with a reason. The functions share no state: a result
 * depends on the arguments alone.
 */
#include "sparkplug/payload.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace sparkplug {
namespace {

using wire::DataType;

// Never fails: each alternative of the variant has its own conversion. A uint64 keeps its bit
// pattern, so 2^64 - 1 comes out as -1.
std::int64_t AsInt64(const ItemElement& element) {
    struct Visit {
        std::int64_t operator()(bool b) const { return b ? 1 : 0; }
        std::int64_t operator()(std::int64_t v) const { return v; }
        std::int64_t operator()(std::uint64_t v) const { return static_cast<std::int64_t>(v); }
        std::int64_t operator()(double v) const {
            // NaN is the one double unequal to itself. It must be caught before llround, which has
            // no defined result for it.
            if (!(v == v)) return 0;
            // The limits lie just inside the int64 range of about 9.223e18 either way, so llround
            // gets only what it can represent: 1e19 returns the maximum, 2.5 rounds to 3.
            if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
            if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
            return static_cast<std::int64_t>(std::llround(v));
        }
        std::int64_t operator()(const std::string& s) const {
            std::int64_t v = 0;
            // from_chars leaves v at 0 when no number parses or the number overflows, and stops at
            // the first character that does not belong: "abc" gives 0, "12.7" gives 12.
            std::from_chars(s.data(), s.data() + s.size(), v);
            return v;
        }
    };
    return std::visit(Visit{}, element);
}

// A bool or int64 falls through to AsInt64 and keeps its bits, so -1 becomes 2^64 - 1. Callers
// with a narrower type then cut off the high bits.
std::uint64_t AsUInt64(const ItemElement& element) {
    if (const auto* u = std::get_if<std::uint64_t>(&element)) return *u;
    if (const auto* d = std::get_if<double>(&element)) {
        // Written as a negation so that NaN, for which every comparison is false, also ends here
        // as 0.
        if (!(*d > 0)) return 0;
        if (*d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::llround(*d));
    }
    if (const auto* s = std::get_if<std::string>(&element)) {
        std::uint64_t v = 0;
        // The unsigned form accepts no minus sign, so "-5" gives 0 and does not wrap round.
        std::from_chars(s->data(), s->data() + s->size(), v);
        return v;
    }
    return static_cast<std::uint64_t>(AsInt64(element));
}

// Integers beyond 2^53 can lose their low digits here, which is why the 64-bit integer datatypes
// go through AsInt64 or AsUInt64.
double AsDouble(const ItemElement& element) {
    struct Visit {
        double operator()(bool b) const { return b ? 1.0 : 0.0; }
        double operator()(std::int64_t v) const { return static_cast<double>(v); }
        double operator()(std::uint64_t v) const { return static_cast<double>(v); }
        double operator()(double v) const { return v; }
        double operator()(const std::string& s) const {
            double v = 0;
            std::from_chars(s.data(), s.data() + s.size(), v);
            return v;
        }
    };
    return std::visit(Visit{}, element);
}

bool AsBool(const ItemElement& element) {
    if (const auto* b = std::get_if<bool>(&element)) return *b;
    // Text is compared exactly: "TRUE" and "2" are false, although the number 2 is true by the
    // line below.
    if (const auto* s = std::get_if<std::string>(&element)) return *s == "true" || *s == "1";
    return AsDouble(element) != 0.0;
}

std::string AsString(const ItemElement& element) {
    struct Visit {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const {
            char text[32];
            // to_chars writes the shortest text that reads back as the same double, whatever the
            // locale (0.1 gives "0.1"). It adds no NUL, so the string is cut at result.ptr.
            auto result = std::to_chars(text, text + sizeof text, v);
            return std::string(text, result.ptr);
        }
        std::string operator()(const std::string& s) const { return s; }
    };
    return std::visit(Visit{}, element);
}

// The scalar datatype of an array datatype's elements.
std::uint32_t ElementType(std::uint32_t arrayType) noexcept {
    // IsArrayDataType rests on this table: an array type left out of it would be handled as a
    // scalar.
    switch (arrayType) {
    case DataType::Int8Array: return DataType::Int8;
    case DataType::Int16Array: return DataType::Int16;
    case DataType::Int32Array: return DataType::Int32;
    case DataType::Int64Array: return DataType::Int64;
    case DataType::UInt8Array: return DataType::UInt8;
    case DataType::UInt16Array: return DataType::UInt16;
    case DataType::UInt32Array: return DataType::UInt32;
    case DataType::UInt64Array: return DataType::UInt64;
    case DataType::FloatArray: return DataType::Float;
    case DataType::DoubleArray: return DataType::Double;
    case DataType::BooleanArray: return DataType::Boolean;
    case DataType::StringArray: return DataType::String;
    case DataType::DateTimeArray: return DataType::DateTime;
    default: return DataType::Unknown;
    }
}

// Bytes per element of a packed array. 0 stands for no fixed width: Boolean and String have
// layouts of their own, which PackArray and UnpackArray handle before they ask here.
std::size_t FixedWidth(std::uint32_t elementType) noexcept {
    switch (elementType) {
    case DataType::Int8: case DataType::UInt8: return 1;
    case DataType::Int16: case DataType::UInt16: return 2;
    case DataType::Int32: case DataType::UInt32: case DataType::Float: return 4;
    case DataType::Int64: case DataType::UInt64: case DataType::Double: case DataType::DateTime: return 8;
    default: return 0;
    }
}

// DateTime counts as signed because the item values hold milliseconds since 1970 as int64,
// negative for earlier dates.
bool IsSigned(std::uint32_t t) noexcept {
    return t == DataType::Int8 || t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64 ||
           t == DataType::DateTime;
}

void PutLittleEndian(std::string& out, std::uint64_t bits, std::size_t width) {
    // Only the low `width` bytes are kept. That is what makes negative numbers work: -2 as an
    // Int16 is written as FE FF.
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// The caller must have checked that at + width lies within the string.
std::uint64_t GetLittleEndian(const std::string& in, std::size_t at, std::size_t width) {
    std::uint64_t bits = 0;
    // The step through unsigned char matters: a plain char may be negative, and 0x80 would then
    // set all the higher bits too.
    for (std::size_t i = 0; i < width; ++i)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return bits;
}

// The result holds the element's pattern in its low bytes, ready for PutLittleEndian. A float is
// narrowed first and fills the low four bytes, so 1.0 gives 0x3F800000.
std::uint64_t ElementBits(std::uint32_t elementType, const ItemElement& element) {
    switch (elementType) {
    case DataType::Float: return std::bit_cast<std::uint32_t>(static_cast<float>(AsDouble(element)));
    case DataType::Double: return std::bit_cast<std::uint64_t>(AsDouble(element));
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64:
        return AsUInt64(element);
    default: return static_cast<std::uint64_t>(AsInt64(element));
    }
}

std::string PackArray(std::uint32_t elementType, const std::vector<ItemElement>& elements) {
    std::string bytes;
    if (elementType == DataType::Boolean) {
        // A count of four bytes, then the bits from the most significant of each byte on.
        PutLittleEndian(bytes, elements.size(), 4);
        // Rounded up to whole bytes: 10 elements need (10 + 7) / 8 = 2. The unused bits of the
        // last byte stay 0.
        std::string bits((elements.size() + 7) / 8, '\0');
        // Element 0 sets 0x80 of the first byte. Element 9 lands in byte 9 / 8 = 1 with 0x80 >> 1
        // = 0x40.
        for (std::size_t i = 0; i < elements.size(); ++i)
            if (AsBool(elements[i])) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
        return bytes + bits;
    }
    if (elementType == DataType::String) {
        for (const auto& element : elements) {
            std::string text = AsString(element);
            // A NUL would end the element early on the host's side.
            text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
            bytes += text;
            // Every element ends with a NUL, the last one too, so one empty string packs to a
            // single byte and an empty array to none.
            bytes.push_back('\0');
        }
        return bytes;
    }
    const std::size_t width = FixedWidth(elementType);
    bytes.reserve(width * elements.size());
    for (const auto& element : elements) PutLittleEndian(bytes, ElementBits(elementType, element), width);
    return bytes;
}

// Reverses ElementBits. Floats come back as double, since the variant has no float alternative.
ItemElement ElementFromBits(std::uint32_t elementType, std::uint64_t bits, std::size_t width) {
    switch (elementType) {
    case DataType::Float: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    case DataType::Double: return std::bit_cast<double>(bits);
    default: break;
    }
    if (IsSigned(elementType)) {
        // Moves the element's sign bit to bit 63 and shifts back arithmetically. For one byte 0xFE
        // the shift is 56 and the result is -2.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        return static_cast<std::int64_t>(bits << shift) >> shift;
    }
    return bits;
}

bool UnpackArray(std::uint32_t elementType, const std::string& bytes, std::vector<ItemElement>& out,
                 std::string& reason) {
    // All length checks come before the first append, so a false return leaves `out` as it was
    // given.
    if (elementType == DataType::Boolean) {
        if (bytes.size() < 4) {
            reason = "a boolean array shorter than its count";
            return false;
        }
        const std::uint64_t count = GetLittleEndian(bytes, 0, 4);
        // The arithmetic is in 64 bits, so even the largest four-byte count cannot wrap. A count
        // of 9 needs exactly two bytes after the header.
        if ((count + 7) / 8 != bytes.size() - 4) {
            reason = "a boolean array whose count does not match its bytes";
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i)
            out.emplace_back((static_cast<unsigned char>(bytes[4 + i / 8]) & (0x80 >> (i % 8))) != 0);
        return true;
    }
    if (elementType == DataType::String) {
        // With the last byte known to be a NUL, the find below always succeeds and `end` is never
        // npos. No bytes at all mean an array without elements.
        if (!bytes.empty() && bytes.back() != '\0') {
            reason = "a string array whose last element is not terminated";
            return false;
        }
        std::size_t start = 0;
        while (start < bytes.size()) {
            const std::size_t end = bytes.find('\0', start);
            out.emplace_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        return true;
    }
    const std::size_t width = FixedWidth(elementType);
    // The test for 0 must stand first, since the remainder by a width of 0 is undefined.
    if (width == 0 || bytes.size() % width != 0) {
        reason = "an array whose length is not a whole number of elements";
        return false;
    }
    for (std::size_t at = 0; at < bytes.size(); at += width)
        out.push_back(ElementFromBits(elementType, GetLittleEndian(bytes, at, width), width));
    return true;
}

// Covers just the types narrower than the 32-bit field that carries them. The others pass, so the
// caller checks the upper limit of UInt32 itself.
bool InRange(std::uint32_t dataType, std::int64_t v) {
    switch (dataType) {
    case DataType::Int8: return v >= -128 && v <= 127;
    case DataType::Int16: return v >= -32768 && v <= 32767;
    case DataType::UInt8: return v >= 0 && v <= 255;
    case DataType::UInt16: return v >= 0 && v <= 65535;
    default: return true;
    }
}

}  // namespace

std::uint32_t DataTypeFor(VARTYPE canonicalType) noexcept {
    const bool isArray = (canonicalType & VT_ARRAY) != 0;
    std::uint32_t scalar = DataType::String;
    // The mask drops the array flag, so one table serves scalars and arrays: VT_ARRAY | VT_R4 is
    // looked up as Float and becomes FloatArray below.
    switch (canonicalType & VT_TYPEMASK) {
    case VT_I1: scalar = DataType::Int8; break;
    case VT_I2: scalar = DataType::Int16; break;
    case VT_I4: case VT_INT: scalar = DataType::Int32; break;
    case VT_I8: scalar = DataType::Int64; break;
    case VT_UI1: scalar = DataType::UInt8; break;
    case VT_UI2: scalar = DataType::UInt16; break;
    case VT_UI4: case VT_UINT: scalar = DataType::UInt32; break;
    case VT_UI8: scalar = DataType::UInt64; break;
    case VT_R4: scalar = DataType::Float; break;
    // Currency and decimal have no counterpart among the datatypes and go out as Double, which may
    // round a long decimal.
    case VT_R8: case VT_CY: case VT_DECIMAL: scalar = DataType::Double; break;
    case VT_BOOL: scalar = DataType::Boolean; break;
    case VT_DATE: scalar = DataType::DateTime; break;
    default: scalar = DataType::String; break;
    }
    if (!isArray) return scalar;
    switch (scalar) {
    case DataType::Int8: return DataType::Int8Array;
    case DataType::Int16: return DataType::Int16Array;
    case DataType::Int32: return DataType::Int32Array;
    case DataType::Int64: return DataType::Int64Array;
    case DataType::UInt8: return DataType::UInt8Array;
    case DataType::UInt16: return DataType::UInt16Array;
    case DataType::UInt32: return DataType::UInt32Array;
    case DataType::UInt64: return DataType::UInt64Array;
    case DataType::Float: return DataType::FloatArray;
    case DataType::Double: return DataType::DoubleArray;
    case DataType::Boolean: return DataType::BooleanArray;
    case DataType::DateTime: return DataType::DateTimeArray;
    default: return DataType::StringArray;
    }
}

bool IsArrayDataType(std::uint32_t dataType) noexcept { return ElementType(dataType) != DataType::Unknown; }

std::int32_t SparkplugQuality(WORD opcQuality) noexcept {
    // The top two bits of the low byte hold the OPC quality class, the rest is sub-status: 0xD8
    // masks to 0xC0 and is good. The fourth pattern, 0x80, counts as bad.
    switch (opcQuality & 0xC0) {
    case 0xC0: return kQualityGood;
    case 0x40: return kQualityStale;
    default: return kQualityBad;
    }
}

void SetMetricValue(wire::Payload::Metric& metric, std::uint32_t dataType, const ItemValue& value) {
    // A metric may be used again, so both the old value and an old null flag go first. Otherwise a
    // value set after a null would still be marked as null.
    metric.clear_value();
    metric.clear_is_null();
    if (IsArrayDataType(dataType)) {
        if (value.IsEmpty()) {
            metric.set_is_null(true);
            return;
        }
        metric.set_bytes_value(PackArray(ElementType(dataType), value.elements));
        return;
    }
    // A scalar without an element, as after a failed read, is sent as null and not as a made-up 0
    // or empty string.
    if (value.elements.empty()) {
        metric.set_is_null(true);
        return;
    }
    const ItemElement& element = value.elements.front();
    switch (dataType) {
    case DataType::Int8: case DataType::Int16: case DataType::Int32:
        // Sign-extended to 32 bits: hosts read the uint32 field back as a signed int32.
        metric.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(AsInt64(element))));
        break;
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32:
        metric.set_int_value(static_cast<std::uint32_t>(AsUInt64(element)));
        break;
    case DataType::Int64: case DataType::DateTime:
        // The field is unsigned, so a negative number travels as its two's complement.
        // ReadMetricValue casts it back.
        metric.set_long_value(static_cast<std::uint64_t>(AsInt64(element)));
        break;
    case DataType::UInt64: metric.set_long_value(AsUInt64(element)); break;
    case DataType::Float: metric.set_float_value(static_cast<float>(AsDouble(element))); break;
    case DataType::Double: metric.set_double_value(AsDouble(element)); break;
    case DataType::Boolean: metric.set_boolean_value(AsBool(element)); break;
    default: metric.set_string_value(AsString(element)); break;
    }
}

void SetMetricState(wire::Payload::Metric& metric, std::uint32_t dataType, const ItemState& state) {
    metric.set_datatype(dataType);
    metric.set_timestamp(state.timestampMs);
    SetMetricValue(metric, dataType, state.value);
    auto* properties = metric.mutable_properties();
    // Keys and values are two parallel lists matched by position. Each add_keys needs its
    // add_values in the same order, and leftovers from an earlier use would shift the pairs.
    properties->Clear();
    properties->add_keys(kQualityProperty);
    auto* quality = properties->add_values();
    quality->set_type(DataType::Int32);
    quality->set_int_value(static_cast<std::uint32_t>(SparkplugQuality(state.quality)));
    properties->add_keys(kOpcQualityProperty);
    auto* word = properties->add_values();
    word->set_type(DataType::UInt16);
    word->set_int_value(state.quality);
}

bool ReadMetricValue(const wire::Payload::Metric& metric, std::uint32_t dataType, ItemValue& value,
                     std::string& reason) {
    using M = wire::Payload::Metric;
    // Reset first, so no value of an earlier command shows through. After a false return the
    // content is not to be used.
    value = ItemValue{};
    // A command without a datatype is accepted and judged by its field alone. One that names a
    // type must name exactly the item's: Int32 is refused for an Int16 item.
    if (metric.has_datatype() && metric.datatype() != dataType) {
        reason = "the metric is " + DataTypeName(dataType) + ", the command says " + DataTypeName(metric.datatype());
        return false;
    }
    if (metric.is_null()) {
        reason = "a null value cannot be written";
        return false;
    }
    auto wrongField = [&] {
        reason = "the value is not in the field of a " + DataTypeName(dataType);
        return false;
    };
    if (IsArrayDataType(dataType)) {
        if (metric.value_case() != M::kBytesValue) return wrongField();
        // Set before unpacking, so that a command with no elements still counts as an array and
        // not as a missing scalar.
        value.isArray = true;
        return UnpackArray(ElementType(dataType), metric.bytes_value(), value.elements, reason);
    }
    switch (dataType) {
    case DataType::Int8: case DataType::Int16: case DataType::Int32: {
        if (metric.value_case() != M::kIntValue) return wrongField();
        // Undoes the sign extension: 0xFFFFFFFF is -1. A host that sends an Int8 of -1 as 0xFF is
        // read as 255 and refused by the range check.
        const std::int64_t v = static_cast<std::int32_t>(metric.int_value());
        if (!InRange(dataType, v)) {
            reason = "the value " + std::to_string(v) + " is out of the range of a " + DataTypeName(dataType);
            return false;
        }
        value = ItemValue::Scalar(v);
        return true;
    }
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: {
        // Some host libraries put UInt32 into the 64-bit field: take it when it fits.
        std::uint64_t v = 0;
        if (metric.value_case() == M::kIntValue) v = metric.int_value();
        else if (metric.value_case() == M::kLongValue && dataType == DataType::UInt32) v = metric.long_value();
        else return wrongField();
        // The 32-bit limit is tested first, so the cast to int64 cannot turn a huge number
        // negative. For a UInt8, 256 passes the first test and fails the second.
        if (v > 0xFFFFFFFFu || !InRange(dataType, static_cast<std::int64_t>(v))) {
            reason = "the value " + std::to_string(v) + " is out of the range of a " + DataTypeName(dataType);
            return false;
        }
        value = ItemValue::Scalar(v);
        return true;
    }
    case DataType::Int64: case DataType::DateTime:
        if (metric.value_case() != M::kLongValue) return wrongField();
        value = ItemValue::Scalar(static_cast<std::int64_t>(metric.long_value()));
        return true;
    case DataType::UInt64:
        if (metric.value_case() != M::kLongValue) return wrongField();
        value = ItemValue::Scalar(metric.long_value());
        return true;
    case DataType::Float: case DataType::Double:
        // Either floating-point field serves either type, as a host may use the wider or the
        // narrower one. Widening a float to double loses nothing.
        if (metric.value_case() == M::kFloatValue) value = ItemValue::Scalar(static_cast<double>(metric.float_value()));
        else if (metric.value_case() == M::kDoubleValue) value = ItemValue::Scalar(metric.double_value());
        else return wrongField();
        return true;
    case DataType::Boolean:
        if (metric.value_case() != M::kBooleanValue) return wrongField();
        value = ItemValue::Scalar(metric.boolean_value());
        return true;
    case DataType::String: case DataType::Text:
        if (metric.value_case() != M::kStringValue) return wrongField();
        value = ItemValue::Scalar(metric.string_value());
        return true;
    default:
        reason = "the metric's datatype " + DataTypeName(dataType) + " cannot be written";
        return false;
    }
}

std::string DataTypeName(std::uint32_t dataType) {
    // The number can come straight from a host's command, so it may be outside the enum. Such a
    // number is shown as digits to keep the reason readable.
    if (wire::DataType_IsValid(static_cast<int>(dataType)))
        return wire::DataType_Name(static_cast<wire::DataType>(dataType));
    return "datatype " + std::to_string(dataType);
}

}  // namespace sparkplug

// Item values as metrics, checked through the independent decoder: datatypes from canonical
// types, the array layouts, negative integers, the quality properties.
#include <gtest/gtest.h>

#include "sparkplug/payload.h"
#include "tahu_decoder.h"

namespace sparkplug {
namespace {

// One row of the table: the input, then what the independent decoder has to report. The expected
// texts are written out by hand, so they do not depend on the code under test.
struct ValueCase {
    const char* name;
    VARTYPE canonicalType;
    ItemValue value;
    const char* type;   // as the host decodes it
    const char* text;   // the value as the host decodes it
};

// The leading true marks the value as an array, which keeps an array of no elements apart from the
// empty ItemValue{} that decodes as null.
ItemValue Array(std::vector<ItemElement> elements) { return ItemValue{true, std::move(elements)}; }

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class PayloadValues : public ::testing::TestWithParam<ValueCase> {};

// tck-id-payloads-metric-datatype-value, tck-id-topics-nbirth-metrics: every canonical type gets
// a known datatype and its value in that datatype's field, as another library reads it.
TEST_P(PayloadValues, tck_id_payloads_metric_datatype_value) {
    const ValueCase& c = GetParam();
    wire::Payload payload;
    payload.set_timestamp(1);
    payload.set_seq(0);
    auto* metric = payload.add_metrics();
    metric->set_name("Item");
    // The item's time goes in here, while the payload's own timestamp is 1, so the timestamp check
    // below can only pass with the metric's.
    SetMetricState(*metric, DataTypeFor(c.canonicalType), ItemState{c.value, 0xC0, 1700000000123});
    const auto decoded = test::DecodeWithTahu({{"spBv1.0/G/NDATA/E", payload.SerializeAsString()}});
    // The sizes are asserted, not merely expected, because the lines below index into both
    // vectors.
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].metrics.size(), 1u);
    EXPECT_EQ(decoded[0].metrics[0].type, c.type);
    EXPECT_EQ(decoded[0].metrics[0].value, c.text);
    EXPECT_EQ(decoded[0].metrics[0].timestamp, 1700000000123u);

    // And back, as a command carrying the same value.
    if (c.value.IsEmpty()) return;
    // The empty row has returned by now: a null metric carries no value that could be read back as
    // a command.
    ItemValue back;
    std::string reason;
    ASSERT_TRUE(ReadMetricValue(*metric, DataTypeFor(c.canonicalType), back, reason)) << reason;
    wire::Payload::Metric again;
    SetMetricValue(again, DataTypeFor(c.canonicalType), back);
    // Both sides hold a value without name or timestamp, so equal bytes mean that the value
    // survived reading and writing again. The right side is built from the row's original value.
    EXPECT_EQ(again.SerializeAsString().substr(0), [&] {
        wire::Payload::Metric first;
        SetMetricValue(first, DataTypeFor(c.canonicalType), c.value);
        return first.SerializeAsString();
    }());
}

// Each row sits at an edge of its type: 4294967295 would turn into -1 if UInt32 passed through a
// signed 32-bit integer, nine booleans need a second byte of packed bits, and the empty string
// between "a" and "ccc" must keep its place. The name function makes the row's name part of the
// test name, so names must be unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    CanonicalTypes, PayloadValues,
    ::testing::Values(
        ValueCase{"I1Negative", VT_I1, ItemValue::Scalar(std::int64_t{-5}), "Int8", "-5"},
        ValueCase{"I2Negative", VT_I2, ItemValue::Scalar(std::int64_t{-32768}), "Int16", "-32768"},
        ValueCase{"I4Negative", VT_I4, ItemValue::Scalar(std::int64_t{-123456}), "Int32", "-123456"},
        ValueCase{"UI1", VT_UI1, ItemValue::Scalar(std::uint64_t{255}), "UInt8", "255"},
        ValueCase{"UI2", VT_UI2, ItemValue::Scalar(std::uint64_t{65535}), "UInt16", "65535"},
        ValueCase{"UI4Top", VT_UI4, ItemValue::Scalar(std::uint64_t{4294967295u}), "UInt32", "4294967295"},
        ValueCase{"R4", VT_R4, ItemValue::Scalar(1.5), "Float", "1.5"},
        ValueCase{"R8", VT_R8, ItemValue::Scalar(-2.25), "Double", "-2.25"},
        ValueCase{"Currency", VT_CY, ItemValue::Scalar(12.3456), "Double", "12.3456"},
        ValueCase{"Bool", VT_BOOL, ItemValue::Scalar(true), "Boolean", "true"},
        ValueCase{"String", VT_BSTR, ItemValue::Scalar(std::string("Pump 1 \"on\"")), "String", "Pump 1 \"on\""},
        ValueCase{"Date", VT_DATE, ItemValue::Scalar(std::int64_t{1700000000000}), "DateTime", "1700000000000"},
        ValueCase{"EmptyIsNull", VT_I2, ItemValue{}, "Int16", "null"},
        ValueCase{"I2Array", VT_ARRAY | VT_I2, Array({std::int64_t{-1}, std::int64_t{2}, std::int64_t{-300}}),
                  "Int16Array", "-1,2,-300"},
        ValueCase{"UI4Array", VT_ARRAY | VT_UI4, Array({std::uint64_t{1}, std::uint64_t{4000000000u}}), "UInt32Array",
                  "1,4000000000"},
        ValueCase{"R8Array", VT_ARRAY | VT_R8, Array({0.5, -1.0}), "DoubleArray", "0.5,-1"},
        ValueCase{"BoolArrayOfNine", VT_ARRAY | VT_BOOL,
                  Array({false, false, true, true, false, true, false, false, true}), "BooleanArray",
                  "false,false,true,true,false,true,false,false,true"},
        ValueCase{"StringArray", VT_ARRAY | VT_BSTR, Array({std::string("a"), std::string(""), std::string("ccc")}),
                  "StringArray", "a,,ccc"},
        ValueCase{"EmptyArray", VT_ARRAY | VT_I4, Array({}), "Int32Array", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// tck-id-payloads-propertyset-quality-value-type, tck-id-payloads-propertyset-quality-value-value:
// "Quality" is an Int32 of 0, 192 or 500; the OPC word rides beside it.
TEST(PayloadQuality, tck_id_payloads_propertyset_quality_value_value) {
    // The top two bits of the OPC quality byte decide. 0xD8 is 11011000 in binary, begins with 11
    // and is good, so 192; 0x18 begins with 00 and is bad, so 0; 0x44 begins with 01 and is
    // uncertain, so 500. The remaining bits survive only in the OPC word.
    const struct { WORD opc; long long sparkplug; } cases[] = {{0xC0, 192}, {0xD8, 192}, {0x00, 0}, {0x18, 0},
                                                                {0x14, 0}, {0x40, 500}, {0x44, 500}};
    wire::Payload payload;
    // All cases share one payload, so a metric's position is what ties it to its case in the loop
    // below.
    for (const auto& c : cases)
        SetMetricState(*payload.add_metrics(), DataTypeFor(VT_I2), ItemState{ItemValue::Scalar(std::int64_t{1}), c.opc, 5});
    const auto decoded = test::DecodeWithTahu({{"spBv1.0/G/NDATA/E", payload.SerializeAsString()}});
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].metrics.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(decoded[0].metrics[i].quality, cases[i].sparkplug) << i;
        EXPECT_EQ(decoded[0].metrics[i].opcQuality, cases[i].opc) << i;
    }
}

// Commands with a value that does not fit the metric are refused with a reason, never applied.
TEST(PayloadCommands, tck_id_operational_behavior_data_commands_dcmd_metric_value) {
    struct Case { const char* what; std::uint32_t type; wire::Payload::Metric metric; };
    std::vector<Case> cases;
    // Fills a fresh metric through the callback; a case sets just the fields that make it
    // unacceptable.
    auto add = [&](const char* what, std::uint32_t type, auto fill) {
        Case c{what, type, {}};
        fill(c.metric);
        cases.push_back(c);
    };
    // The text would be a valid number, but the metric declares String where the item is Int16.
    add("declared datatype differs", wire::Int16, [](auto& m) { m.set_datatype(wire::String); m.set_string_value("1"); });
    add("wrong field", wire::Int16, [](auto& m) { m.set_string_value("1"); });
    add("no value", wire::Boolean, [](auto&) {});
    add("null", wire::Double, [](auto& m) { m.set_is_null(true); });
    // 200 fits the 32-bit field that carries small integers but not Int8, which ends at 127;
    // likewise 70000 is beyond UInt16's 65535. The range has to be checked against the item's
    // type, not the field's.
    add("Int8 out of range", wire::Int8, [](auto& m) { m.set_int_value(200); });
    add("UInt16 out of range", wire::UInt16, [](auto& m) { m.set_int_value(70000); });
    // 1 shifted by 33 is 8589934592, twice the range of UInt32; cutting it to 32 bits would give a
    // plausible 0.
    add("UInt32 too wide in long", wire::UInt32, [](auto& m) { m.set_long_value(1ull << 33); });
    // Int32 elements take four bytes each, so five bytes leave one over.
    add("array not whole", wire::Int32Array, [](auto& m) { m.set_bytes_value(std::string(5, '\1')); });
    // The first four bytes are a little-endian count of 2147483647, followed by a single byte of
    // bits, enough for eight. The count must be held against the length before anything is read or
    // reserved by it.
    add("bool array count lies", wire::BooleanArray, [](auto& m) { m.set_bytes_value(std::string("\xFF\xFF\xFF\x7F\x01", 5)); });
    // Each string in the array ends with a zero byte; set_bytes_value stops before the literal's
    // own, so none is sent.
    add("string array unterminated", wire::StringArray, [](auto& m) { m.set_bytes_value("abc"); });
    // One byte is less than the four-byte count itself.
    add("bool array too short", wire::BooleanArray, [](auto& m) { m.set_bytes_value("\1"); });
    for (const auto& c : cases) {
        ItemValue value;
        std::string reason;
        // The description is streamed into the failure because all cases run in one test.
        EXPECT_FALSE(ReadMetricValue(c.metric, c.type, value, reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
    }
}

}  // namespace
}  // namespace sparkplug

/*
 * Checks what happens to a value between device and client: scaling, type conversion, the date
 * form of file times and the reading of a single property. A test sets the public fields of a fake
 * tag, and the conversion functions query that tag through IConversionTag while they run, so the
 * fields must be set before the call. The property reads add a fake device, a lambda over a
 * DeviceAnswer, and keep the returned timestamp, quality and value in the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "addrspace/scaling_conversion.h"
#include "addrspace/value_conversion.h"
#include "platform/automation/datetime.h"
#include "platform/com/comobject.h"
#include "platform/win32/time.h"
#include "tests/addrspace/value_test_support.h"

namespace {

using value_test::ElementsOf;
using value_test::MakeVector;

// A tag as the conversions see it, with every answer set by the test.
class FakeTag final : public ComObject<FakeTag, IConversionTag> {
public:
    HRESULT GetScaling(BOOL* enabled, IScalingConversion** conversion) override {
        *enabled = scalingEnabled;
        return scaling.CopyTo(conversion);
    }
    HRESULT GetDataSourceFlag(BOOL* fed) override {
        *fed = fedByDataSource;
        return S_OK;
    }
    HRESULT GetReadConversionFlags(DWORD* flags) override {
        *flags = readFlags;
        return S_OK;
    }
    // Properties other than the value answer VT_EMPTY, which the conversions take as no type
    // wanted, so such a value keeps the type it came with.
    HRESULT GetCanonicalType(DWORD property, VARTYPE* type) override {
        *type = property == kValuePropertyId ? canonicalType : VARTYPE{VT_EMPTY};
        return S_OK;
    }
    HRESULT GetDeviceType(DWORD property, VARTYPE* type) override {
        *type = property == kValuePropertyId ? deviceType : VARTYPE{VT_EMPTY};
        return S_OK;
    }

    BOOL scalingEnabled = FALSE;
    ComPtr<IScalingConversion> scaling;
    BOOL fedByDataSource = FALSE;
    DWORD readFlags = 0;
    VARTYPE canonicalType = VT_EMPTY;
    VARTYPE deviceType = VT_EMPTY;
};

class TagConversion : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MakeComObject(tag_), S_OK); }

    // Raw 0..4000 is 0..100 engineering, clamped.
    void UseLinearScaling() {
        // clampMode is left at the row's own default; the 4400 case below depends on that default
        // clamping to the engineering range.
        ScalingConversionRow row;
        row.conversionType = kScalingLinear;
        row.engineeringLow = 0;
        row.engineeringHigh = 100;
        row.rawLow = 0;
        row.rawHigh = 4000;
        ComPtr<ScalingConversion> conversion;
        ASSERT_EQ(CreateScalingConversion(row, conversion), S_OK);
        tag_->scaling = conversion;
        tag_->scalingEnabled = TRUE;
    }

    ComPtr<FakeTag> tag_;
};

// 2000 of 4000 counts is half the raw span, hence 50. Scaling yields a double and the canonical
// type is applied after it.
TEST_F(TagConversion, CanonicalScalesThenTakesTheCanonicalType) {
    UseLinearScaling();
    tag_->canonicalType = VT_R4;
    Variant raw(short{2000});
    Variant canonical;
    ASSERT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &raw, &canonical), S_OK);
    ASSERT_EQ(canonical.vt, VT_R4);
    EXPECT_FLOAT_EQ(canonical.fltVal, 50.0f);
    // Clamped at the top.
    raw = Variant(short{4400});
    // Source and destination are the same variant, which the conversion must allow: 4400 would
    // scale to 110 and is held at 100.
    ASSERT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &raw, &raw), S_OK);
    EXPECT_FLOAT_EQ(raw.fltVal, 100.0f);
}

TEST_F(TagConversion, DeviceScalesBackThenTakesTheDeviceType) {
    UseLinearScaling();
    tag_->deviceType = VT_I2;
    Variant engineering(25.0);
    Variant device;
    // 25 is a quarter of the engineering span, and 0.25 * 4000 = 1000.
    ASSERT_EQ(ConvertToDevice(*tag_, kValuePropertyId, &engineering, &device), S_OK);
    ASSERT_EQ(device.vt, VT_I2);
    EXPECT_EQ(device.iVal, 1000);
}

// A tag fed by a data source takes written values in engineering units, so 25 stays 25 instead of
// becoming 1000. The forward direction ignores the flag.
TEST_F(TagConversion, SimulatedValuesAreNotScaledOnTheWayToTheSignal) {
    UseLinearScaling();
    tag_->fedByDataSource = TRUE;
    tag_->deviceType = VT_I2;
    Variant written(25.0);
    Variant device;
    ASSERT_EQ(ConvertToDevice(*tag_, kValuePropertyId, &written, &device), S_OK);
    EXPECT_EQ(device.iVal, 25);
    // Reads from the signal are scaled as any other.
    Variant read(short{2000});
    ASSERT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &read, &read), S_OK);
    EXPECT_DOUBLE_EQ(read.dblVal, 50.0);
}

// Scaling would turn 2000 into 50 forward and 80000 backward; a property other than the value has
// to bypass it in both directions.
TEST_F(TagConversion, OnlyTheValuePropertyIsScaled) {
    UseLinearScaling();
    Variant raw(2000);
    Variant result;
    ASSERT_EQ(ConvertToCanonical(*tag_, 5002, &raw, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 2000);
    ASSERT_EQ(ConvertToDevice(*tag_, 5002, &raw, &result), S_OK);
    EXPECT_EQ(result.lVal, 2000);
}

// Passing the value on unscaled would present device counts as engineering units, so a missing
// conversion object is an error.
TEST_F(TagConversion, EnabledWithoutConversionObjectFails) {
    tag_->scalingEnabled = TRUE;
    Variant value(1);
    Variant result(u"kept");
    EXPECT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &value, &result), E_FAIL);
    EXPECT_EQ(ConvertToDevice(*tag_, kValuePropertyId, &value, &result), E_FAIL);
    EXPECT_EQ(result.Text(), u"kept");
}

// -1 has no VT_UI2 form and "pump" is no number, so each direction fails with its own code.
TEST_F(TagConversion, FailuresLeaveTheDestination) {
    tag_->canonicalType = VT_UI2;
    tag_->deviceType = VT_I4;
    Variant negative(short{-1});
    Variant result(u"kept");
    EXPECT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &negative, &result), DISP_E_OVERFLOW);
    Variant text(u"pump");
    EXPECT_EQ(ConvertToDevice(*tag_, kValuePropertyId, &text, &result), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(result.Text(), u"kept");
}

TEST_F(TagConversion, NoTypeMeansACopy) {
    Variant array = MakeVector<LONG>(VT_I4, 5, {1, 2});
    Variant copy;
    ASSERT_EQ(ConvertToCanonical(*tag_, kValuePropertyId, &array, &copy), S_OK);
    // The arrays must be distinct: a variant owns its SAFEARRAY, and two variants sharing one
    // would both free it.
    ASSERT_NE(copy.parray, array.parray);
    EXPECT_EQ(ElementsOf<LONG>(copy), std::vector<LONG>({1, 2}));
}

// The value is converted in place, so the second half starts from a fresh boolean. VARIANT_TRUE is
// -1 and widens to -1 unless kBoolAsOne is set.
TEST_F(TagConversion, RequestedTypeUsesTheReadFlags) {
    Variant value(true);
    EXPECT_EQ(ConvertToRequested(*tag_, &value, VT_EMPTY), S_OK);
    EXPECT_EQ(value.vt, VT_BOOL);
    ASSERT_EQ(ConvertToRequested(*tag_, &value, VT_I4), S_OK);
    EXPECT_EQ(value.lVal, -1);
    tag_->readFlags = kBoolAsOne;
    value = Variant(true);
    ASSERT_EQ(ConvertToRequested(*tag_, &value, VT_I4), S_OK);
    EXPECT_EQ(value.lVal, 1);
    value = Variant(u"x");
    EXPECT_EQ(ConvertToRequested(*tag_, &value, VT_R8), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ConvertToRequested(*tag_, nullptr, VT_R8), E_INVALIDARG);
}

TEST(FileTimeToDate, IsLocalTimeWithoutMilliseconds) {
    // 2024-03-01 12:34:56.789 UTC.
    const ULONGLONG utc = 133537700967890000ull;
    DATE date = 0;
    ASSERT_TRUE(FileTimeToDate(utc, &date));
    const LONGLONG biasUnits =
        static_cast<LONGLONG>(GetTimeZoneBiasMinutes()) * 60 * static_cast<LONGLONG>(kFileTimeUnitsPerSecond);
    // 7890000 units of 100 ns are the .789 seconds that the date drops. The tolerance of 1e-9 days
    // is about 0.09 ms, fine enough to notice one millisecond left in.
    const ULONGLONG localWholeSeconds = (utc - 7890000 - biasUnits);
    EXPECT_NEAR(date, DateFromFileTime(localWholeSeconds), 1e-9);
}

// The second time lies two days beyond the start of year 10000, because a time zone bias of some
// hours could bring a nearer one back into year 9999.
TEST(FileTimeToDate, RefusesTimesBeyondTheCalendar) {
    DATE date = 0;
    EXPECT_FALSE(FileTimeToDate(0xFFFFFFFFFFFFFFFFull, &date));
    // 10000-01-01 and later is no date.
    EXPECT_FALSE(FileTimeToDate(2650467744000000000ull + 864000000000ull * 2, &date));
    EXPECT_FALSE(FileTimeToDate(kFileTimeOfDateZero, nullptr));
}

// --- Reading one property ----------------------------------------------------------------

struct DeviceAnswer {
    // Result, timestamp, quality and value are what the fake device returns; calls and
    // askedProperty record how it was asked.
    HRESULT result = S_OK;
    ULONGLONG timestamp = 0;
    WORD quality = kQualityGood;
    Variant value;
    int calls = 0;
    DWORD askedProperty = 0xFFFFFFFF;
};

// The lambda holds the answer by reference, so the answer must outlive it. The value is copied out
// even when result is a failure, so a test can show that the caller discards it.
auto Reader(DeviceAnswer& answer) {
    return [&answer](DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) {
        ++answer.calls;
        answer.askedProperty = property;
        *timestamp = answer.timestamp;
        *quality = answer.quality;
        VariantCopy(value, &answer.value);
        return answer.result;
    };
}

constexpr DWORD kReadable = 1;

class PropertyRead : public TagConversion {
protected:
    HRESULT Read(DWORD property, DWORD rights = kReadable) {
        return ReadPropertyValue(*tag_, property, rights, Reader(device_), &timestamp_, &quality_, &value_);
    }

    DeviceAnswer device_;
    ULONGLONG timestamp_ = 0;
    // A start value that no test expects, so a quality found later was written by the read.
    WORD quality_ = 0x55;
    Variant value_;
};

// 2 lacks the kReadable bit, so the read ends before the device is asked, yet it still reports a
// bad quality.
TEST_F(PropertyRead, WithoutReadRightsTheDeviceIsNotAsked) {
    EXPECT_EQ(Read(kValuePropertyId, 2), OPC_E_BADRIGHTS);
    EXPECT_EQ(quality_, kQualityBad);
    EXPECT_EQ(device_.calls, 0);
}

TEST_F(PropertyRead, DeviceFailureGivesAnEmptyValue) {
    device_.result = E_FAIL;
    device_.value = Variant(3);
    EXPECT_EQ(Read(kValuePropertyId), E_FAIL);
    EXPECT_EQ(value_.vt, VT_EMPTY);
}

TEST_F(PropertyRead, GoodValueIsScaledAndConverted) {
    UseLinearScaling();
    tag_->canonicalType = VT_R4;
    device_.value = Variant(short{1000});
    device_.timestamp = 133537700967890000ull;
    ASSERT_EQ(Read(kValuePropertyId), S_OK);
    EXPECT_EQ(value_.vt, VT_R4);
    EXPECT_FLOAT_EQ(value_.fltVal, 25.0f);
    EXPECT_EQ(timestamp_, 133537700967890000ull);
    EXPECT_EQ(quality_, kQualityGood);
}

// The item value property acts as an alias: the device is asked for kValuePropertyId, so scaling
// and the canonical type apply as they do to the value itself.
TEST_F(PropertyRead, ItemValuePropertyReadsWhatTheValueReads) {
    UseLinearScaling();
    tag_->canonicalType = VT_R4;
    device_.value = Variant(short{1000});
    ASSERT_EQ(Read(kItemValuePropertyId), S_OK);
    EXPECT_EQ(device_.askedProperty, kValuePropertyId);
    EXPECT_FLOAT_EQ(value_.fltVal, 25.0f);
}

TEST_F(PropertyRead, ConversionFailureIsReturnedWithAnEmptyValue) {
    tag_->canonicalType = VT_I2;
    device_.value = Variant(u"not a number");
    EXPECT_EQ(Read(kValuePropertyId), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(value_.vt, VT_EMPTY);
}

TEST_F(PropertyRead, ZeroTimestampBecomesNow) {
    ScopedTimeSeam seam;
    TimeSeam::MoveClock(-3600ll * static_cast<LONGLONG>(kFileTimeUnitsPerSecond));
    // The exact moment of the read is unknown, so one clock reading before and one after must
    // enclose the timestamp.
    const ULONGLONG before = GetSystemFileTime();
    device_.value = Variant(1);
    ASSERT_EQ(Read(kValuePropertyId), S_OK);
    EXPECT_GE(timestamp_, before);
    EXPECT_LE(timestamp_, GetSystemFileTime());
}

struct QualityCase {
    WORD quality;
    bool valueKept;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one from PropertyRead.
class BadValues : public PropertyRead, public ::testing::WithParamInterface<QualityCase> {};

TEST_P(BadValues, AreEmptiedUnlessLastKnown) {
    tag_->canonicalType = VT_R8;
    device_.quality = GetParam().quality;
    device_.value = Variant(short{7});
    ASSERT_EQ(Read(kValuePropertyId), S_OK);
    EXPECT_EQ(quality_, GetParam().quality);
    if (GetParam().valueKept) {
        EXPECT_NE(value_.vt, VT_EMPTY);
    } else {
        EXPECT_EQ(value_.vt, VT_EMPTY);
    }
}

// 0x14 shares the bad status bits of 0x00, 0x04 and 0x18 but marks a last known value, so it is
// kept. 0x40 and 0xC0 are not bad.
INSTANTIATE_TEST_SUITE_P(Qualities, BadValues,
                         ::testing::Values(QualityCase{0x00, false}, QualityCase{0x04, false},
                                           QualityCase{0x18, false}, QualityCase{0x14, true},
                                           QualityCase{0x40, true}, QualityCase{0xC0, true}));

TEST_F(PropertyRead, LastKnownValueIsNotConverted) {
    // Bad quality: the value is handed on as the device gave it.
    tag_->canonicalType = VT_R8;
    device_.quality = kQualityLastKnownValue;
    device_.value = Variant(short{7});
    ASSERT_EQ(Read(kValuePropertyId), S_OK);
    EXPECT_EQ(value_.vt, VT_I2);
}

// The quality word becomes the value, so the answer's own quality is good although the device
// reported 0x18. VT_I2 is signed: 0x80C0 comes out as -32576 with the same bits.
TEST_F(PropertyRead, QualityPropertyIsTheWordAsI2WithGoodQuality) {
    device_.quality = 0x18;
    device_.value = Variant(1);
    ASSERT_EQ(Read(kItemQualityPropertyId), S_OK);
    EXPECT_EQ(device_.askedProperty, kValuePropertyId);
    ASSERT_EQ(value_.vt, VT_I2);
    EXPECT_EQ(value_.iVal, 0x18);
    EXPECT_EQ(quality_, kQualityGood);

    device_.quality = 0x80C0;  // the full 16 bits travel, as a signed word
    ASSERT_EQ(Read(kItemQualityPropertyId), S_OK);
    EXPECT_EQ(value_.iVal, static_cast<SHORT>(0x80C0));
}

TEST_F(PropertyRead, TimestampPropertyOfANeverUpdatedValueIsNowInLocalTime) {
    // What the cache answers when nothing was ever written: no time, bad quality, no value.
    device_.timestamp = kNoFileTime;
    device_.quality = kQualityBad;
    const ULONGLONG before = GetSystemFileTime();
    ASSERT_EQ(Read(kItemTimestampPropertyId), S_OK);
    const ULONGLONG after = GetSystemFileTime();
    EXPECT_EQ(quality_, kQualityGood);
    ASSERT_EQ(value_.vt, VT_DATE);
    // The bounds go through FileTimeToDate as well because it drops the fraction of a second; a
    // bound that kept it could lie above the value.
    DATE earliest = 0;
    DATE latest = 0;
    ASSERT_TRUE(FileTimeToDate(before, &earliest));
    ASSERT_TRUE(FileTimeToDate(after, &latest));
    EXPECT_GE(value_.date, earliest);
    EXPECT_LE(value_.date, latest);
}

TEST_F(PropertyRead, TimestampPropertyOutsideTheCalendarFails) {
    device_.timestamp = 0xFFFFFFFFFFFFFFF0ull;
    EXPECT_EQ(Read(kItemTimestampPropertyId), E_FAIL);
    EXPECT_EQ(value_.vt, VT_EMPTY);
}

}  // namespace

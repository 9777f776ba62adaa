/*
 * Drives one COPCReadOperation through its two uses, client reads and channel scans, against tags
 * whose device answers are scripted. A client read attaches an owner, prepares from a request
 * source, runs into the caller's arrays and detaches; a scan is prepared from a tag list and has
 * no output arrays, so its effects show in the tag's cache and at subscribers. The tests separate
 * three outcomes: what the request gets back, what the cache records and what subscribers hear.
 * These can differ, for instance when a request fails in its own type conversion while the cache
 * keeps a good value. Order matters in the tests: subscribing after a first read makes the update
 * list hold just the step under test.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "addrspace/quality.h"
#include "addrspace/scaling_conversion.h"
#include "platform/com/objectcount.h"
#include "tests/tagcache/operation_fixture.h"

namespace {

using operation_test::CacheRecord;
using operation_test::FakeRequestSource;
using operation_test::OperationFixture;
using operation_test::ReadCacheOf;
using operation_test::RecordingEvents;
using operation_test::RecordingSubscriber;
using operation_test::ScriptedTag;

// The caller's output arrays of one client read; values start as a marker so a test sees
// whether the operation wrote them.
struct ReadOutputs {
    // The markers differ from what a read is expected to write. The variants are built empty and
    // then set to VT_I4 in the body, because an empty value is itself a valid answer for a bad
    // quality and could not be told from an untouched slot.
    explicit ReadOutputs(DWORD count)
        : words(count, 0xDEAD), timestamps(count, 1), qualities(count, 0x77), values(count), errors(count, 0x1234) {
        for (Variant& value : values) value = Variant(-77);
    }
    // Index i in each of these arrays belongs to request i of the source, and all five have the
    // same length. A run must therefore be given a count no larger than the one passed to the
    // constructor.
    std::vector<DWORD> words;
    std::vector<ULONGLONG> timestamps;
    std::vector<WORD> qualities;
    std::vector<Variant> values;
    std::vector<HRESULT> errors;
};

// Each test gets a fresh operation, owner, source and subscriber, while the tree and its "Plant"
// branch come from the base fixture. Requests added to source_ stay there, so a second ClientRead
// in one test repeats the same requests.
class ReadOperation : public OperationFixture {
protected:
    // The base runs first because it builds the tree that MakeTag needs.
    void SetUp() override {
        OperationFixture::SetUp();
        ASSERT_EQ(MakeComObject(operation_), S_OK);
        ASSERT_EQ(MakeComObject(owner_), S_OK);
        ASSERT_EQ(MakeComObject(source_), S_OK);
        ASSERT_EQ(MakeComObject(subscriber_), S_OK);
    }

    // A client read in the scanner's calling order; the combined result as the scanner forms it.
    HRESULT ClientRead(ReadOutputs& out) {
        // The owner goes in before the preparation and comes out after the run. Detaching also
        // drops the prepared requests, so nothing may rely on them once ClientRead has returned.
        EXPECT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
        // The two null arguments are the caller's arrays, which the fake source ignores: it
        // resolves by index alone. The result is kept apart from the run's because S_FALSE is a
        // success code and the run still has to take place.
        const HRESULT prepared = operation_->Prepare(source_.Get(), source_->Count(), nullptr, nullptr);
        HRESULT result = prepared;
        if (SUCCEEDED(prepared)) {
            result = operation_->RunWithWord(0, source_->Count(), out.words.data(), out.timestamps.data(),
                                              out.qualities.data(), out.values.data(), out.errors.data());
            // A run that returns S_OK must not hide a preparation that was only partly successful.
            // Prepare S_FALSE and run S_OK give S_FALSE; a failure code from the run passes
            // through unchanged.
            if (result == S_OK && prepared == S_FALSE) result = S_FALSE;
        }
        EXPECT_EQ(operation_->AttachOwner(nullptr), S_OK);
        return result;
    }

    // A channel's preparation with one tag on its value.
    HRESULT PrepareScan(COPCTag& tag) {
        // Property 0 is the tag's value. The arrays are local, so they live only as long as this
        // call.
        COPCTag* const tags[] = {&tag};
        const DWORD properties[] = {0};
        return operation_->SetTagsAndPrepare(1, tags, properties);
    }

    // Subscribing does not deliver the current value by itself: ReadFailureBeforeTheDevice
    // subscribes to a tag with a good cached value and still expects an empty update list.
    void Subscribe(ScriptedTag& tag) { ASSERT_EQ(tag.Subscribe(subscriber_.Get(), 0, 0), S_OK); }

    ComPtr<COPCReadOperation> operation_;
    ComPtr<RecordingEvents> owner_;
    ComPtr<FakeRequestSource> source_;
    ComPtr<RecordingSubscriber> subscriber_;
};

// Two requests name the same tag and property, so they share one device read and one cache update.
// The conversion to the requested type comes per request: 12.5 is handed out as a double to the
// first and as the text "12.5" to the second.
TEST_F(ReadOperation, OnePairReadOnceServesEachRequestInItsOwnType) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Flow");
    tag->readValue = Variant(12.5);
    tag->readTimestamp = 133000000000000000ULL;
    Subscribe(*tag);
    source_->Add(tag.Get(), VT_R8, 0, 11);
    source_->Add(tag.Get(), VT_BSTR, 0, 22);
    // The counters are shared beyond this test and not reset here, so the checks compare
    // differences rather than totals.
    const LONG deviceReadsBefore = TagCounters().deviceReads.load();
    const LONG cacheUpdatesBefore = TagCounters().cacheUpdates.load();

    ReadOutputs out(2);
    ASSERT_EQ(ClientRead(out), S_OK);

    EXPECT_EQ(tag->deviceReads, 1);
    EXPECT_EQ(TagCounters().deviceReads.load() - deviceReadsBefore, 1);
    EXPECT_EQ(TagCounters().cacheUpdates.load() - cacheUpdatesBefore, 1);
    ASSERT_EQ(subscriber_->updates.size(), 1u);
    // Subscribers get the value in the canonical type, whatever types the client's requests asked
    // for.
    EXPECT_EQ(subscriber_->updates[0].value.vt, VT_R8);
    EXPECT_EQ(out.words, (std::vector<DWORD>{11, 22}));
    EXPECT_EQ(out.errors, (std::vector<HRESULT>{S_OK, S_OK}));
    ASSERT_EQ(out.values[0].vt, VT_R8);
    EXPECT_DOUBLE_EQ(out.values[0].dblVal, 12.5);
    ASSERT_EQ(out.values[1].vt, VT_BSTR);
    EXPECT_EQ(out.values[1].Text(), u"12.5");
    for (DWORD i = 0; i < 2; ++i) {
        EXPECT_EQ(out.qualities[i], kQualityGood);
        EXPECT_EQ(out.timestamps[i], tag->readTimestamp);
    }
    // The tag learnt of the operation through its own interface, with the properties it serves.
    EXPECT_EQ(tag->registeredReadOperation, static_cast<IReadOperation*>(operation_.Get()));
    // One entry, although two requests named property 0: equal pairs are merged before the tag is
    // told.
    EXPECT_EQ(tag->registeredProperties, std::vector<DWORD>{0});
}

// A device read that fails: the cache and the subscribers learn of it with a bad quality that
// says why; the client's request gets quality 0, the current time, no value and the error.
struct DeviceFailureCase {
    const char* name;
    // The quality the device step hands over together with E_FAIL.
    WORD reportedQuality;
    // The quality expected in the cache and at the subscriber. The client's request gets
    // kQualityBad in each case, whichever quality is recorded.
    WORD recordedQuality;
};

class ReadDeviceFailure : public ReadOperation, public ::testing::WithParamInterface<DeviceFailureCase> {};

// The cache is first filled with a good 1.0, so an empty cached value at the end proves that the
// failure replaced it. The subscriber joins after that scan and should therefore see the failure
// as its single update.
TEST_P(ReadDeviceFailure, IsRecordedAsBadAndTheRequestFails) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Level");
    tag->readValue = Variant(1.0);
    ASSERT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
    ASSERT_EQ(PrepareScan(*tag), S_OK);
    ASSERT_EQ(operation_->RunScan(), S_OK);  // a good value first: it must not survive the failure
    Subscribe(*tag);

    tag->readResult = E_FAIL;
    tag->readQuality = GetParam().reportedQuality;
    source_->Add(tag.Get(), VT_EMPTY, 0, 5);
    ReadOutputs out(1);
    // The failure is stamped with the time of the read, which the test cannot know exactly, so it
    // is bracketed. The scripted device timestamp is 0 and would fall outside the bracket.
    const ULONGLONG before = GetSystemFileTime();
    EXPECT_EQ(ClientRead(out), S_FALSE);
    const ULONGLONG after = GetSystemFileTime();

    EXPECT_EQ(out.errors[0], E_FAIL);
    EXPECT_EQ(out.qualities[0], kQualityBad);
    EXPECT_GE(out.timestamps[0], before);
    EXPECT_LE(out.timestamps[0], after);
    EXPECT_EQ(out.values[0].vt, VT_I4) << "a failed request's value stays as the caller set it";
    // The request word is delivered even though the request failed, so the caller can still match
    // the error to its item.
    EXPECT_EQ(out.words[0], 5u);

    ASSERT_EQ(subscriber_->updates.size(), 1u);
    const RecordingSubscriber::Update& update = subscriber_->updates[0];
    EXPECT_EQ(update.error, E_FAIL);
    EXPECT_EQ(update.quality, GetParam().recordedQuality);
    EXPECT_EQ(update.value.vt, VT_EMPTY);
    EXPECT_GE(update.timestamp, before);
    EXPECT_LE(update.timestamp, after);

    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, GetParam().recordedQuality);
    EXPECT_EQ(record.error, E_FAIL);
    EXPECT_EQ(record.value.vt, VT_EMPTY);
}

// A quality survives when it is already bad and carries a reason, as 0x0C and 0x18 do. Plain bad
// gives no reason, and good or uncertain (0x54 has the upper bits 01) would contradict the error,
// so those become communication failure.
INSTANTIATE_TEST_SUITE_P(
    Qualities, ReadDeviceFailure,
    ::testing::Values(DeviceFailureCase{"NoQuality", kQualityBad, kQualityCommunicationFailure},
                      DeviceFailureCase{"GoodLeftOver", kQualityGood, kQualityCommunicationFailure},
                      DeviceFailureCase{"UncertainWithSubStatus", 0x54, kQualityCommunicationFailure},
                      DeviceFailureCase{"DeviceFailure", 0x0C, 0x0C},
                      DeviceFailureCase{"CommunicationFailure", 0x18, 0x18}),
    [](const ::testing::TestParamInfo<DeviceFailureCase>& info) { return std::string(info.param.name); });

// A scan has no output arrays and returns S_OK here, so the cache and the subscribers are the
// places where the failure can be seen. The scripted quality is still the default good, which must
// not be recorded beside E_FAIL.
TEST_F(ReadOperation, AScanThatFailsInTheDeviceStepAlsoMarksTheCacheBad) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Level");
    Subscribe(*tag);
    tag->readResult = E_FAIL;
    ASSERT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
    ASSERT_EQ(PrepareScan(*tag), S_OK);
    EXPECT_EQ(operation_->RunScan(), S_OK);  // no request failed: a scan has none
    ASSERT_EQ(subscriber_->updates.size(), 1u);
    EXPECT_EQ(subscriber_->updates[0].quality, kQualityCommunicationFailure);
    EXPECT_EQ(ReadCacheOf(*tag).error, E_FAIL);
}

// Here the device call itself succeeds and only the quality is bad. The error stays S_OK and the
// client sees the exact quality, whereas a failed call would give the client plain kQualityBad and
// leave its value slot untouched.
TEST_F(ReadOperation, DeviceOnHoldIsASuccessWithCommunicationFailureQuality) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Level");
    tag->readQuality = kQualityCommunicationFailure;
    // A real value is supplied so that the empty results below show it was dropped, not that it
    // was missing.
    tag->readValue = Variant(0.0);
    Subscribe(*tag);
    source_->Add(tag.Get());
    ReadOutputs out(1);
    EXPECT_EQ(ClientRead(out), S_OK);
    EXPECT_EQ(out.errors[0], S_OK);
    EXPECT_EQ(out.qualities[0], kQualityCommunicationFailure);
    EXPECT_EQ(out.values[0].vt, VT_EMPTY) << "a bad value is handed out empty";
    ASSERT_EQ(subscriber_->updates.size(), 1u);
    EXPECT_EQ(subscriber_->updates[0].error, S_OK);
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, kQualityCommunicationFailure);
    EXPECT_EQ(record.error, S_OK);
}

// Failures before the device step (the node went away, the rights cannot be had) leave the
// cache as it was: nothing new is known of the value.
struct UntouchedCase {
    const char* name;
    // Returned by the tag's CheckNodeVersion during the second read.
    HRESULT nodeVersion;
    // Returned by GetAccessRights in place of the tag's real rights. This is a failure to find out
    // the rights, unlike an item whose rights are known and lack read access, which is recorded in
    // the cache.
    HRESULT rights;
    HRESULT expected;
};

class ReadFailureBeforeTheDevice : public ReadOperation, public ::testing::WithParamInterface<UntouchedCase> {};

// The first read stores a good 3.0 with no fault scripted. The second must fail for the client yet
// leave that record in place, and the device read count staying at 1 shows that the failure came
// before the device.
TEST_P(ReadFailureBeforeTheDevice, LeavesTheCacheAndSubscribersAlone) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Level");
    tag->readValue = Variant(3.0);
    source_->Add(tag.Get());
    ReadOutputs first(1);
    ASSERT_EQ(ClientRead(first), S_OK);
    Subscribe(*tag);

    tag->nodeVersionResult = GetParam().nodeVersion;
    tag->rightsResult = GetParam().rights;
    ReadOutputs out(1);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    EXPECT_EQ(out.errors[0], GetParam().expected);
    EXPECT_EQ(out.qualities[0], kQualityBad);
    EXPECT_EQ(tag->deviceReads, 1) << "only the first read reached the device";
    EXPECT_TRUE(subscriber_->updates.empty());
    // The scripted refusal is lifted before the cache is inspected, so that it cannot affect the
    // inspection itself.
    tag->rightsResult = S_OK;
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, kQualityGood);
    ASSERT_EQ(record.value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(record.value.dblVal, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReadFailureBeforeTheDevice,
                         ::testing::Values(UntouchedCase{"NodeGone", E_ABORT, S_OK, E_ABORT},
                                           UntouchedCase{"NoRights", S_OK, E_ACCESSDENIED, E_ACCESSDENIED}),
                         [](const ::testing::TestParamInfo<UntouchedCase>& info) {
                             return std::string(info.param.name);
                         });

// A device answer that has no canonical form any more: the last good value must not go on
// showing good. The cache records the failure with a bad quality and no value, the
// subscribers hear of it, and the request fails with the conversion's error.
struct NoCanonicalFormCase {
    const char* name;
    // The type the cache and the subscribers use. MakeTag sets it on the leaf together with the
    // device type.
    VARTYPE canonicalType;
    VARTYPE deviceType;
    double goodAnswer;  // in the device type
    // Already in the type the device would deliver, so it is assigned as it stands, while
    // goodAnswer is converted first.
    Variant badAnswer;
    int scaling;  // 0 none, 1 a linear conversion raw 0..1000 to 0..100000, 2 switched on but missing
    HRESULT expected;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; otherwise
// it would print the bytes of the struct.
void PrintTo(const NoCanonicalFormCase& c, std::ostream* out) { *out << c.name; }

class ReadWithoutCanonicalForm : public ReadOperation, public ::testing::WithParamInterface<NoCanonicalFormCase> {};

// The first read leaves a good record where the case allows one. The subscriber joins next, and
// the second read delivers an answer that cannot become canonical although the device call itself
// succeeds, so the failure arises after the device step.
TEST_P(ReadWithoutCanonicalForm, IsRecordedAsBadAndSubscribersAreTold) {
    const NoCanonicalFormCase& c = GetParam();
    ComPtr<ScriptedTag> tag = MakeTag(u"Level", c.canonicalType, c.deviceType);
    // Cases 1 and 2 both switch scaling on, but only case 1 goes on to supply a conversion. Case 2
    // thus stays enabled without one.
    if (c.scaling != 0) { ASSERT_EQ(tag->SetConversionEnabled(TRUE), S_OK); }
    if (c.scaling == 1) {
        // The range 0..1000 maps to 0..100000, a factor of 100. The good answer 100 becomes 10000,
        // which fits VT_I2, while 500 becomes 50000, beyond its limit of 32767.
        ScalingConversionRow linear;
        linear.conversionType = kScalingLinear;
        linear.engineeringHigh = 100000.0;
        linear.rawHigh = 1000.0;
        linear.clampMode = 0;
        ComPtr<ScalingConversion> conversion;
        ASSERT_EQ(CreateScalingConversion(linear, conversion), S_OK);
        ASSERT_EQ(tag->SetConversion(conversion.Get()), S_OK);
    }
    Variant good(c.goodAnswer);
    // The table holds the good answer as a double. For the text device, 3.0 becomes a string here,
    // and reading it back to VT_R8 must work, or the first read would not be good.
    ASSERT_EQ(good.ChangeType(c.deviceType), S_OK);
    tag->readValue = good;
    source_->Add(tag.Get());
    ReadOutputs first(1);
    const HRESULT firstResult = ClientRead(first);
    // Without its conversion the tag fails from the first read on, so there is no good record to
    // replace and only the later checks apply.
    if (c.scaling == 2) {
        EXPECT_EQ(firstResult, S_FALSE) << "an item without its conversion never reads good";
    } else {
        ASSERT_EQ(firstResult, S_OK);
        ASSERT_EQ(ReadCacheOf(*tag).quality, kQualityGood);
    }
    Subscribe(*tag);

    tag->readValue = c.badAnswer;
    ReadOutputs out(1);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    EXPECT_EQ(out.errors[0], c.expected);
    EXPECT_EQ(out.qualities[0], kQualityBad);
    EXPECT_EQ(out.values[0].vt, VT_I4) << "a failed request's value stays as the caller set it";

    ASSERT_EQ(subscriber_->updates.size(), 1u);
    EXPECT_EQ(subscriber_->updates[0].error, c.expected);
    // Only the class of the quality is checked, since the exact sub-status is not part of what
    // this test fixes.
    EXPECT_TRUE(IsBadQuality(subscriber_->updates[0].quality));
    EXPECT_EQ(subscriber_->updates[0].value.vt, VT_EMPTY);
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_TRUE(IsBadQuality(record.quality));
    EXPECT_EQ(record.error, c.expected);
    EXPECT_EQ(record.value.vt, VT_EMPTY);
    // S_FALSE is the "no" answer and also passes SUCCEEDED, so the exact code has to be compared.
    EXPECT_EQ(tag->IsGood(0), S_FALSE);
}

// Two cases fail on the raw answer: "abc" is no number, and 70000 exceeds 32767. The other two use
// a raw 500 that fits VT_I2 by itself and fail only because of the scaling.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadWithoutCanonicalForm,
    ::testing::Values(
        NoCanonicalFormCase{"TextForANumber", VT_R8, VT_BSTR, 3.0, Variant(u"abc"), 0, DISP_E_TYPEMISMATCH},
        NoCanonicalFormCase{"BeyondTheCanonicalType", VT_I2, VT_I4, 100.0, Variant(70000), 0, DISP_E_OVERFLOW},
        NoCanonicalFormCase{"ScaledBeyondTheCanonicalType", VT_I2, VT_I2, 100.0, Variant(short{500}), 1,
                            DISP_E_OVERFLOW},
        NoCanonicalFormCase{"ConversionMissing", VT_I2, VT_I2, 100.0, Variant(short{500}), 2, E_FAIL}),
    [](const ::testing::TestParamInfo<NoCanonicalFormCase>& info) { return std::string(info.param.name); });

// The item properties 3 and 4 read the value record and answer with its quality, respectively
// its time. The cache keeps the value record itself, never the answer: neither value nor
// quality of the record may change through which facet a client asked for.
struct FacetCase {
    const char* name;
    // The property the client asks for. Cache and subscribers are still expected to deal with
    // property 0.
    DWORD property;
    WORD deviceQuality;
    VARTYPE answerType;
    // The quality of the answer, not of the value. For a device on hold, the quality or time
    // itself is known for certain, so the answer is good while the record stays bad.
    WORD answerQuality;
};
void PrintTo(const FacetCase& c, std::ostream* out) { *out << c.name; }

class ReadOfAFacet : public ReadOperation, public ::testing::WithParamInterface<FacetCase> {};

// The request goes through a facet, and the checks then look at the record behind it. If the
// converted answer were cached by mistake, the record would hold a VT_I2 or VT_DATE in place of
// 12.5.
TEST_P(ReadOfAFacet, LeavesTheValueRecordTheValue) {
    const FacetCase& c = GetParam();
    ComPtr<ScriptedTag> tag = MakeTag(u"Level");
    tag->readValue = Variant(12.5);
    tag->readQuality = c.deviceQuality;
    tag->readTimestamp = 133000000000000000ULL;
    Subscribe(*tag);
    source_->Add(tag.Get(), VT_EMPTY, c.property);
    ReadOutputs out(1);
    EXPECT_EQ(ClientRead(out), S_OK);
    EXPECT_EQ(out.errors[0], S_OK);
    EXPECT_EQ(out.values[0].vt, c.answerType);
    EXPECT_EQ(out.qualities[0], c.answerQuality);
    // A quality is an unsigned WORD but travels in the signed iVal, so it is cast back before
    // comparing.
    if (c.property == 3) { EXPECT_EQ(static_cast<WORD>(out.values[0].iVal), c.deviceQuality); }

    const bool good = IsGoodQuality(c.deviceQuality);
    ASSERT_EQ(subscriber_->updates.size(), 1u);
    const RecordingSubscriber::Update& update = subscriber_->updates[0];
    // A request for property 2, 3 or 4 is announced as an update of property 0, the record that
    // was really read.
    EXPECT_EQ(update.property, 0u);
    EXPECT_EQ(update.quality, c.deviceQuality);
    EXPECT_EQ(update.timestamp, 133000000000000000ULL);
    // A bad record holds no value, so 12.5 is expected only with a good quality, although the
    // device supplied it in both cases.
    ASSERT_EQ(update.value.vt, good ? VT_R8 : VT_EMPTY);
    if (good) { EXPECT_DOUBLE_EQ(update.value.dblVal, 12.5); }

    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, c.deviceQuality);
    EXPECT_EQ(record.timestamp, 133000000000000000ULL);
    ASSERT_EQ(record.value.vt, good ? VT_R8 : VT_EMPTY);
    if (good) { EXPECT_DOUBLE_EQ(record.value.dblVal, 12.5); }
    EXPECT_EQ(tag->IsBad(0), good ? S_FALSE : S_OK);
}

INSTANTIATE_TEST_SUITE_P(Facets, ReadOfAFacet,
                         ::testing::Values(FacetCase{"QualityOfAGoodValue", 3, kQualityGood, VT_I2, kQualityGood},
                                           FacetCase{"QualityOfADeviceOnHold", 3, kQualityCommunicationFailure, VT_I2,
                                                     kQualityGood},
                                           FacetCase{"TimestampOfAGoodValue", 4, kQualityGood, VT_DATE, kQualityGood},
                                           FacetCase{"TimestampOfADeviceOnHold", 4, kQualityCommunicationFailure,
                                                     VT_DATE, kQualityGood},
                                           FacetCase{"ItemValue", 2, kQualityGood, VT_R8, kQualityGood}),
                         [](const ::testing::TestParamInfo<FacetCase>& info) { return std::string(info.param.name); });

// The tag is writeable but not readable. Its rights are known, so the refusal is a lasting fact
// about the item: subscribers are told, yet the device is never asked.
TEST_F(ReadOperation, ItemWithoutReadAccessIsRecordedWithBadRights) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Setpoint", VT_R8, VT_R8, kNodeWriteable);
    Subscribe(*tag);
    source_->Add(tag.Get());
    ReadOutputs out(1);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    EXPECT_EQ(out.errors[0], OPC_E_BADRIGHTS);
    EXPECT_EQ(out.qualities[0], kQualityBad);
    EXPECT_EQ(tag->deviceReads, 0);
    ASSERT_EQ(subscriber_->updates.size(), 1u);
    EXPECT_EQ(subscriber_->updates[0].error, OPC_E_BADRIGHTS);
}

// The parameter is the position of the request that cannot be resolved.
class ReadUnresolvable : public ReadOperation, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ReadUnresolvable, OneOfThreeFailsWithTheResolutionErrorWhereverItIs) {
    const DWORD failing = GetParam();
    std::vector<ComPtr<ScriptedTag>> tags;
    for (DWORD i = 0; i < 3; ++i) {
        // A tag is made for the failing position too, though no request refers to it, so that its
        // device read count can be checked. The digit gives each leaf its own name, Item0 to
        // Item2.
        tags.push_back(MakeTag(std::u16string(u"Item") + static_cast<char16_t>(u'0' + i)));
        tags.back()->readValue = Variant(static_cast<double>(i));
        if (i == failing)
            source_->AddUnresolvable(OPC_E_INVALIDHANDLE);
        else
            source_->Add(tags.back().Get(), VT_EMPTY, 0, 100 + i);
    }
    ReadOutputs out(3);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    for (DWORD i = 0; i < 3; ++i) {
        if (i == failing) {
            EXPECT_EQ(out.errors[i], OPC_E_INVALIDHANDLE);
            EXPECT_EQ(tags[i]->deviceReads, 0);
            EXPECT_EQ(out.values[i].vt, VT_I4);
        } else {
            EXPECT_EQ(out.errors[i], S_OK);
            EXPECT_EQ(out.words[i], 100 + i);
            ASSERT_EQ(out.values[i].vt, VT_R8);
            EXPECT_DOUBLE_EQ(out.values[i].dblVal, static_cast<double>(i));
        }
    }
}

// First, middle and last, so that a shift of the results in either direction shows up.
INSTANTIATE_TEST_SUITE_P(Positions, ReadUnresolvable, ::testing::Values(0u, 1u, 2u));

// The device read succeeds and its text is canonical, so the cache stays good. Only the first
// request's conversion of "abc" to VT_R8 fails, and the second request on the same pair must not
// suffer from it.
TEST_F(ReadOperation, RequestedTypeFailureFailsThatRequestAlone) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Text", VT_BSTR, VT_BSTR);
    tag->readValue = Variant(u"abc");
    source_->Add(tag.Get(), VT_R8);
    source_->Add(tag.Get(), VT_EMPTY);
    ReadOutputs out(2);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    EXPECT_EQ(out.errors[0], DISP_E_TYPEMISMATCH);
    EXPECT_EQ(out.qualities[0], kQualityBad);
    EXPECT_EQ(out.errors[1], S_OK);
    EXPECT_EQ(out.values[1].Text(), u"abc");
    EXPECT_EQ(ReadCacheOf(*tag).value.Text(), u"abc");
}

TEST_F(ReadOperation, FailedRegistrationFailsEveryRequestOfThatTag) {
    ComPtr<ScriptedTag> failing = MakeTag(u"Broken");
    ComPtr<ScriptedTag> healthy = MakeTag(u"Fine");
    failing->registrationResult = E_OUTOFMEMORY;
    source_->Add(failing.Get(), VT_EMPTY, 0);
    source_->Add(healthy.Get());
    // The failing tag is named twice, on both sides of a healthy one, so its error has to reach
    // separate indexes. Property 3 remains a pair of its own beside 0 and is merely reported as 0,
    // which is why the registration lists 0 twice.
    source_->Add(failing.Get(), VT_EMPTY, 3);
    ReadOutputs out(3);
    EXPECT_EQ(ClientRead(out), S_FALSE);
    EXPECT_EQ(out.errors[0], E_OUTOFMEMORY);
    EXPECT_EQ(out.errors[1], S_OK);
    EXPECT_EQ(out.errors[2], E_OUTOFMEMORY);
    // Both properties reached the tag in one registration, 3 as 0.
    EXPECT_EQ(failing->registeredProperties, (std::vector<DWORD>{0, 0}));
}

// One request is prepared but two are asked for. The mismatch has to be caught before the first
// output is written or a device is read, so the markers must still be in place.
TEST_F(ReadOperation, CountOtherThanPreparedFailsAndWritesNothing) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Flow");
    source_->Add(tag.Get());
    ASSERT_EQ(operation_->Prepare(source_.Get(), 1, nullptr, nullptr), S_OK);
    // Sized for the larger count, so that the arrays do match what Run is told.
    ReadOutputs out(2);
    EXPECT_EQ(operation_->Run(2, out.words.data(), out.timestamps.data(), out.qualities.data(), out.values.data(),
                              out.errors.data()),
              E_FAIL);
    EXPECT_EQ(out.words[0], 0xDEADu);
    EXPECT_EQ(out.errors[0], 0x1234);
    EXPECT_EQ(out.values[0].vt, VT_I4);
    EXPECT_EQ(tag->deviceReads, 0);
}

// The tag set is prepared once and scanned twice. Unlike a client read, which prepares anew each
// time, a scan must leave the prepared table intact.
TEST_F(ReadOperation, ChannelScanReadsItsTagSetAndKeepsItAcrossScans) {
    ComPtr<ScriptedTag> first = MakeTag(u"A");
    ComPtr<ScriptedTag> second = MakeTag(u"B");
    first->readValue = Variant(1.0);
    second->readValue = Variant(2.0);
    ASSERT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
    ASSERT_EQ(operation_->SetOperationName(u"1000"), S_OK);
    const std::array<COPCTag*, 2> tags{first.Get(), second.Get()};
    const std::array<DWORD, 2> properties{0, 0};
    ASSERT_EQ(operation_->SetTagsAndPrepare(2, tags.data(), properties.data()), S_OK);
    ASSERT_EQ(operation_->RunScan(), S_OK);
    ASSERT_EQ(operation_->RunScan(), S_OK);
    EXPECT_EQ(first->deviceReads, 2);
    EXPECT_EQ(second->deviceReads, 2);
    EXPECT_DOUBLE_EQ(ReadCacheOf(*second).value.dblVal, 2.0);
    std::u16string name;
    ASSERT_EQ(operation_->GetOperationName(&name), S_OK);
    EXPECT_EQ(name, u"1000");
}

// However the channel lists its pairs (ordered by tag, as it does, or in any other order, with
// a null tag among them), each tag registers once with all its properties ascending and the
// scan reads each pair once.
TEST_F(ReadOperation, ATagSetInAnyOrderRegistersEachTagOnceWithItsProperties) {
    ComPtr<ScriptedTag> first = MakeTag(u"A");
    ComPtr<ScriptedTag> second = MakeTag(u"B");
    first->readValue = Variant(1.0);
    second->readValue = Variant(2.0);
    // Which tag has the lower address depends on the allocator, so the two are sorted here and the
    // listings are written in terms of low and high.
    COPCTag* low = std::min<COPCTag*>(first.Get(), second.Get());
    COPCTag* high = std::max<COPCTag*>(first.Get(), second.Get());
    struct Listing {
        std::vector<COPCTag*> tags;
        std::vector<DWORD> properties;
    };
    // In turn: already grouped by tag, interleaved, a null at the front, and a null in the middle.
    // Both tags have property 0 in each listing, which the device read counts below rely on.
    const std::vector<Listing> listings{
        {{low, low, high}, {0, kTagPropertyRequestCount, 0}},
        {{high, low, high, low}, {kTagPropertyRequestCount, kTagPropertyRequestCount, 0, 0}},
        {{nullptr, low, low, high}, {0, 0, kTagPropertyRequestCount, 0}},
        {{high, nullptr, low, high}, {kTagPropertyRequestCount, 0, 0, 0}},
    };
    ASSERT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
    for (const Listing& listing : listings) {
        SCOPED_TRACE(testing::Message() << "listing of " << listing.tags.size() << " pairs, first "
                                        << (listing.tags[0] == low ? "low" : listing.tags[0] ? "high" : "null"));
        // The same two tags serve each listing, so what they recorded must be cleared or the
        // counts would add up across rounds.
        first->registeredProperties.clear();
        second->registeredProperties.clear();
        first->deviceReads = 0;
        second->deviceReads = 0;
        // A null tag is left out; the tags that remain are prepared.
        EXPECT_EQ(operation_->SetTagsAndPrepare(static_cast<DWORD>(listing.tags.size()), listing.tags.data(),
                                                listing.properties.data()),
                  S_OK);
        ASSERT_EQ(operation_->RunScan(), S_OK);
        // The expectation is derived from the listing itself. A null entry matches neither tag and
        // so drops out, and sorting gives the ascending order without relying on the numeric value
        // of the request count property.
        std::vector<DWORD> lowProperties, highProperties;
        for (std::size_t k = 0; k < listing.tags.size(); ++k) {
            if (listing.tags[k] == low) lowProperties.push_back(listing.properties[k]);
            if (listing.tags[k] == high) highProperties.push_back(listing.properties[k]);
        }
        std::sort(lowProperties.begin(), lowProperties.end());
        std::sort(highProperties.begin(), highProperties.end());
        // low and high are plain COPCTag pointers; this leads back to the scripted objects that
        // hold the recordings.
        ScriptedTag& lowTag = low == first.Get() ? *first : *second;
        ScriptedTag& highTag = low == first.Get() ? *second : *first;
        EXPECT_EQ(lowTag.registeredProperties, lowProperties);
        EXPECT_EQ(highTag.registeredProperties, highProperties);
        // Property 0 is the device's; the request count is the tag's own.
        EXPECT_EQ(lowTag.deviceReads, 1);
        EXPECT_EQ(highTag.deviceReads, 1);
    }
}

// Detaching is what makes an operation reusable: it must forget the owner and the prepared tags. A
// scan afterwards still succeeds, but has nothing to read.
TEST_F(ReadOperation, DetachingTheOwnerResetsForThePool) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Flow");
    source_->requestFlags = 0x5;
    source_->Add(tag.Get());
    ASSERT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
    ASSERT_EQ(operation_->Prepare(source_.Get(), 1, nullptr, nullptr), S_OK);
    DWORD flags = 0;
    ASSERT_EQ(operation_->GetRequestFlags(&flags), S_OK);
    // The flags come from the request source, and the operation hands them on after Prepare.
    EXPECT_EQ(flags, 0x5u);
    ComPtr<IEventGeneration> owner;
    EXPECT_EQ(operation_->GetOperationOwner(owner.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(owner.Get(), static_cast<IEventGeneration*>(owner_.Get()));

    ASSERT_EQ(operation_->AttachOwner(nullptr), S_OK);
    // S_FALSE reports that there is no owner. ReleaseAndGetAddressOf first gives up the reference
    // obtained above, so the pointer can be reused without a leak.
    EXPECT_EQ(operation_->GetOperationOwner(owner.ReleaseAndGetAddressOf()), S_FALSE);
    EXPECT_EQ(operation_->RunScan(), S_OK);
    EXPECT_EQ(tag->deviceReads, 0) << "the tag table went with the request";
}

// Nothing has been prepared, so a count of 0 matches and the null arrays are acceptable. Starting
// word at 1 shows that the getter really writes, as 1 is neither of the expected results.
TEST_F(ReadOperation, RunWithWordKeepsTheWordAndRunClearsIt) {
    DWORD word = 1;
    ASSERT_EQ(operation_->RunWithWord(42, 0, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(operation_->GetExecutionWord(&word), S_OK);
    EXPECT_EQ(word, 42u);
    ASSERT_EQ(operation_->Run(0, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(operation_->GetExecutionWord(&word), S_OK);
    EXPECT_EQ(word, 0u);
}

// The driver's operation: an interface of its own next to the base's, reached from a tag by
// QueryInterface, and counted under the base class's name.
struct IDriverReadOperation : IUnknown {
    // The identifier a tag passes to QueryInterface to reach this interface.
    static constexpr IID kIid = MakeGuid("0B1D6E52-7A41-4C3E-9F20-5D8A3C1E7B01");
    using BaseInterface = IUnknown;
    virtual int Marker() = 0;
};

// Both bases bring their own IUnknown. The three overrides below serve both, so the object has a
// single reference count and a single identity; without them the pure methods inherited through
// IDriverReadOperation would leave the class abstract.
class DriverReadOperation final : public COPCReadOperation, public IDriverReadOperation {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return COPCReadOperation::QueryInterface(iid, object); }
    ULONG AddRef() override { return COPCReadOperation::AddRef(); }
    ULONG Release() override { return COPCReadOperation::Release(); }
    // Called by the base for an interface it does not offer itself. Other identifiers must be
    // passed on, or those the base handles at this point would be lost.
    HRESULT QueryInterfaceFallback(REFIID iid, void** object) override {
        // The cast is required because this interface sits at a different address in the object
        // than the base operation. The reference added next belongs to the caller, who has to
        // release it.
        if (iid != IDriverReadOperation::kIid) return COPCReadOperation::QueryInterfaceFallback(iid, object);
        *object = static_cast<IDriverReadOperation*>(this);
        AddRef();
        return S_OK;
    }
    int Marker() override { return 7; }

    // Counts the call and leaves the work to the base, so a scan still reads its tags.
    HRESULT Execute(DWORD count, DWORD* words, ULONGLONG* timestamps, WORD* qualities, VARIANT* values,
                    HRESULT* errors) override {
        ++executions;
        return COPCReadOperation::Execute(count, words, timestamps, qualities, values, errors);
    }
    int executions = 0;
};

// Follows the path of a driver's tag: it is handed an IReadOperation at registration and asks it
// for the driver's interface. The scan is started through the base interface, so reaching the
// derived Execute depends on virtual dispatch.
TEST_F(ReadOperation, DerivedOperationOffersItsInterfaceAndCountsAsTheBase) {
    ObjectCounter& counter = ObjectCounter::ForClass("COPCReadOperation");
    // Other operations, such as the fixture's own, may be alive, so the live count is compared
    // with its starting value.
    const LONG liveBefore = counter.Live();
    {
        ComPtr<DriverReadOperation> driver;
        ASSERT_EQ(MakeComObject(driver), S_OK);
        // The derived object adds exactly one under the base's name.
        EXPECT_EQ(counter.Live(), liveBefore + 1);

        ComPtr<ScriptedTag> tag = MakeTag(u"Flow");
        const std::array<COPCTag*, 1> tags{tag.Get()};
        const std::array<DWORD, 1> properties{0};
        ASSERT_EQ(driver->SetTagsAndPrepare(1, tags.data(), properties.data()), S_OK);
        ASSERT_NE(tag->registeredReadOperation, nullptr);
        ComPtr<IDriverReadOperation> own;
        ASSERT_EQ(tag->registeredReadOperation->QueryInterface(IDriverReadOperation::kIid, own.ReleaseAndGetVoidAddress()), S_OK);
        EXPECT_EQ(own->Marker(), 7);
        ComPtr<IReadOperation> asBase(static_cast<IReadOperation*>(driver.Get()));
        ASSERT_EQ(asBase->RunScan(), S_OK);
        EXPECT_EQ(driver->executions, 1) << "RunScan reaches the derived Execute";
        EXPECT_EQ(tag->deviceReads, 1);
    }
    // The inner block has released its pointers by now. A count that is still higher would mean a
    // reference was left over, for instance one added by QueryInterface and never released.
    EXPECT_EQ(counter.Live(), liveBefore);
}

}  // namespace

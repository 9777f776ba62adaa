/*
 * Drives a write operation against scripted tags and checks what reaches the device, what is
 * cached, which error each request gets and which events the owner receives. ClientWrite attaches
 * the owner, applies the tracking mode and the cache setting, prepares the requests held by
 * source_, runs them with the arrays of a WriteInputs and detaches again. The request at index i
 * of source_ takes the input at index i, so both have to be filled in the same order. The fixture
 * is a template over the operation class, so a derived operation that adds its own step after the
 * base Execute runs through the same path.
 */
#include <gtest/gtest.h>

#include <vector>

#include "addrspace/quality.h"
#include "addrspace/result_texts.h"
#include "platform/com/objectcount.h"
#include "tests/tagcache/operation_fixture.h"

namespace {

using operation_test::CacheRecord;
using operation_test::FakeRequestSource;
using operation_test::OperationFixture;
using operation_test::ReadCacheOf;
using operation_test::RecordingEvents;
using operation_test::ScriptedTag;

// A fixed time, so that a timestamp taken from the caller can be told from one taken from the
// clock.
constexpr ULONGLONG kGivenTime = 133100000000000000ULL;

// The caller's arrays of one value-quality-timestamp write.
struct WriteInputs {
    std::vector<Variant> values;
    // Decides whether the quality at the same index counts; the array holds a quality either way.
    std::vector<DWORD> qualityGiven;
    std::vector<WORD> qualities;
    // Likewise for the timestamp, so the 0 that Add stores by default is not taken as a time.
    std::vector<DWORD> timestampGiven;
    std::vector<ULONGLONG> timestamps;

    // Appends to the five arrays together, which keeps them equally long. The operation gets a
    // single count, taken from values, and indexes the others with it.
    void Add(Variant value, bool withQuality = false, WORD quality = kQualityGood, bool withTimestamp = false,
             ULONGLONG timestamp = 0) {
        values.push_back(std::move(value));
        qualityGiven.push_back(withQuality ? 1 : 0);
        qualities.push_back(quality);
        timestampGiven.push_back(withTimestamp ? 1 : 0);
        timestamps.push_back(timestamp);
    }
    DWORD Count() const { return static_cast<DWORD>(values.size()); }
};

template <class Operation>
class WriteFixture : public OperationFixture {
protected:
    void SetUp() override {
        OperationFixture::SetUp();
        ASSERT_EQ(MakeComObject(operation_), S_OK);
        ASSERT_EQ(MakeComObject(owner_), S_OK);
        ASSERT_EQ(MakeComObject(source_), S_OK);
    }

    // A client write in the scanner's calling order; the combined result as the scanner forms it.
    HRESULT ClientWrite(const WriteInputs& in, std::vector<HRESULT>& errors, DWORD trackingMode = 0,
                        DWORD autoUpdateCache = 1) {
        // Resizes to the number of inputs and sets a marker that matches no expected result, so an
        // error left unwritten is noticed.
        errors.assign(in.Count(), 0x1234);
        EXPECT_EQ(operation_->AttachOwner(owner_.Get()), S_OK);
        // Both settings are made again for each write, so one test can write twice with different
        // settings.
        EXPECT_EQ(operation_->SetTrackingMode(trackingMode), S_OK);
        EXPECT_EQ(operation_->SetAutoUpdateCache(autoUpdateCache), S_OK);
        const HRESULT prepared = operation_->Prepare(source_.Get(), source_->Count(), nullptr, nullptr);
        HRESULT result = prepared;
        if (SUCCEEDED(prepared)) {
            result = operation_->RunWithWord(0, in.Count(), in.values.data(), in.qualityGiven.data(),
                                             in.qualities.data(), in.timestampGiven.data(), in.timestamps.data(),
                                             errors.data());
            // A preparation that lost some requests turns an otherwise good run into S_FALSE,
            // while a failure code from the run is kept.
            if (result == S_OK && prepared == S_FALSE) result = S_FALSE;
        }
        EXPECT_EQ(operation_->AttachOwner(nullptr), S_OK);
        return result;
    }

    ComPtr<Operation> operation_;
    ComPtr<RecordingEvents> owner_;
    ComPtr<FakeRequestSource> source_;
};

using WriteOperation = WriteFixture<COPCWriteOperation>;

// The device type VT_I2 turns 12.7 into 13. The cache then gets 13.0 as VT_R8, converted back from
// what was sent, because caching the 12.7 the client gave would show a value the device does not
// hold.
TEST_F(WriteOperation, GoodWriteReachesTheDeviceInItsTypeAndTheCacheInCanonicalForm) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Setpoint", VT_R8, VT_I2);
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(12.7));
    std::vector<HRESULT> errors;
    const LONG deviceWritesBefore = TagCounters().deviceWrites.load();

    ASSERT_EQ(ClientWrite(in, errors), S_OK);

    EXPECT_EQ(errors[0], S_OK);
    // Counted as a difference, so earlier writes do not matter.
    EXPECT_EQ(TagCounters().deviceWrites.load() - deviceWritesBefore, 1);
    ASSERT_EQ(tag->deviceWrites.size(), 1u);
    ASSERT_EQ(tag->deviceWrites[0].vt, VT_I2);
    EXPECT_EQ(tag->deviceWrites[0].iVal, 13);
    EXPECT_EQ(tag->registeredWriteOperation, static_cast<IWriteOperation*>(operation_.Get()));
    // What the device holds, in the type a read would have cached.
    const CacheRecord record = ReadCacheOf(*tag);
    ASSERT_EQ(record.value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(record.value.dblVal, 13.0);
    EXPECT_EQ(record.quality, kQualityGood);
    EXPECT_TRUE(owner_->events.empty()) << "tracking mode 0 raises nothing";
}

// Two independent switches: the operation's setting, which is off in the first write, and the tag,
// which switches the update off in the second although the setting is on. In both the device write
// still takes place.
TEST_F(WriteOperation, CacheStaysWhenTheCacheUpdateIsOffOrTheTagSwitchesItOff) {
    ComPtr<ScriptedTag> offBySetting = MakeTag(u"A");
    ComPtr<ScriptedTag> offByTag = MakeTag(u"B");
    offByTag->switchOffCacheUpdate = true;
    source_->Add(offBySetting.Get());
    WriteInputs in;
    in.Add(Variant(1.0));
    std::vector<HRESULT> errors;
    ASSERT_EQ(ClientWrite(in, errors, 0, 0), S_OK);
    // The source keeps its entries after a write; without clearing them the second write would
    // prepare two requests for one input.
    source_->entries.clear();
    source_->Add(offByTag.Get());
    ASSERT_EQ(ClientWrite(in, errors, 0, 1), S_OK);

    EXPECT_EQ(offBySetting->deviceWrites.size(), 1u);
    EXPECT_EQ(offByTag->deviceWrites.size(), 1u);
    // E_FAIL is what the cache of a tag answers before anything was stored; the write itself
    // succeeded.
    EXPECT_EQ(ReadCacheOf(*offBySetting).error, E_FAIL) << "nothing cached";
    EXPECT_EQ(ReadCacheOf(*offByTag).error, E_FAIL) << "nothing cached";
}

// Which events a tracked step raises in each mode.
struct TrackingCase {
    // The mode given to SetTrackingMode.
    DWORD mode;
    std::vector<bool> kinds;  // true: tracking event
};

class WriteTracking : public WriteOperation, public ::testing::WithParamInterface<TrackingCase> {};

TEST_P(WriteTracking, SuccessfulWriteRaisesTheEventsOfTheMode) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Valve");
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(1.0));
    std::vector<HRESULT> errors;
    ASSERT_EQ(ClientWrite(in, errors, GetParam().mode), S_OK);

    // Checked with ASSERT, because the loop indexes kinds with the positions of the events.
    ASSERT_EQ(owner_->events.size(), GetParam().kinds.size());
    for (std::size_t i = 0; i < owner_->events.size(); ++i) {
        const RecordingEvents::Event& event = owner_->events[i];
        EXPECT_EQ(event.tracking, GetParam().kinds[i]);
        EXPECT_EQ(event.source, u"Plant.Valve");
        EXPECT_EQ(event.message, u"Write operation succeeded.");
        EXPECT_EQ(event.severity, 100u);
        // The category follows the kind of the event, while text and severity are the same for
        // both.
        EXPECT_EQ(event.category, event.tracking ? 0xEC00000Au : 0xEC000007u);
        EXPECT_EQ(event.actor, u"");
    }
}

// Mode 1 raises the tracking event, 2 the other kind, and 3 both with the tracking event first.
// Modes 0 and 4 raise none.
INSTANTIATE_TEST_SUITE_P(Modes, WriteTracking,
                         ::testing::Values(TrackingCase{0, {}}, TrackingCase{1, {true}}, TrackingCase{2, {false}},
                                           TrackingCase{3, {true, false}}, TrackingCase{4, {}}));

// An empty value says nothing unless a quality or a timestamp comes with it, so the request is
// refused before the device. EmptyValueWithAQualityMarksTheCache shows the accepted form.
TEST_F(WriteOperation, EmptyValueWithoutQualityOrTimestampIsABadType) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Valve");
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant());
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors, 2), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    EXPECT_TRUE(tag->deviceWrites.empty());
    ASSERT_EQ(owner_->events.size(), 1u);
    EXPECT_EQ(owner_->events[0].message, u"Incorrect empty value specified.");
    EXPECT_EQ(owner_->events[0].severity, 500u);
}

// The refusal is tracked like a write, with severity 500 in place of the 100 of a success, so an
// attempt on a read-only item leaves a trace.
TEST_F(WriteOperation, ReadOnlyItemRefusesWithBadRightsAndTracksIt) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Measured", VT_R8, VT_R8, kNodeReadable);
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(5.0));
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors, 1), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
    EXPECT_TRUE(tag->deviceWrites.empty());
    ASSERT_EQ(owner_->events.size(), 1u);
    EXPECT_TRUE(owner_->events[0].tracking);
    EXPECT_EQ(owner_->events[0].message, u"An attempt was made to write into non-writeable item.");
    EXPECT_EQ(owner_->events[0].severity, 500u);
    EXPECT_EQ(owner_->events[0].category, 0xEC00000Au);
}

// A value given with an uncertain quality is not sent to the device. It is stored with the
// caller's quality and time, and the request counts as successful.
TEST_F(WriteOperation, UncertainValueGoesToTheCacheOnlyWithItsTimestamp) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Manual");
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(4.5), true, kQualityUncertain, true, kGivenTime);
    std::vector<HRESULT> errors;
    const LONG deviceWritesBefore = TagCounters().deviceWrites.load();
    ASSERT_EQ(ClientWrite(in, errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_TRUE(tag->deviceWrites.empty());
    EXPECT_EQ(TagCounters().deviceWrites.load(), deviceWritesBefore);
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, kQualityUncertain);
    EXPECT_EQ(record.timestamp, kGivenTime);
    ASSERT_EQ(record.value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(record.value.dblVal, 4.5);
}

// The cache holds canonical values: a value that only reaches the cache must not arrive there in
// the device's form (for a scaled item that would be the raw PLC number).
TEST_F(WriteOperation, UncertainValueReachesTheCacheInCanonicalFormNotTheDeviceForm) {
    // The types differ on purpose: passing through VT_I2 would lose the fraction of 4.5.
    ComPtr<ScriptedTag> tag = MakeTag(u"Manual", VT_R8, VT_I2);
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(4.5), true, kQualityUncertain, true, kGivenTime);
    std::vector<HRESULT> errors;
    // The automatic cache update is off, yet the value must arrive: the setting concerns caching
    // after a device write, and here the cache is the only target.
    ASSERT_EQ(ClientWrite(in, errors, /*trackingMode=*/0, /*autoUpdateCache=*/0), S_OK);
    EXPECT_TRUE(tag->deviceWrites.empty());
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, kQualityUncertain);
    ASSERT_EQ(record.value.vt, VT_R8);
    EXPECT_DOUBLE_EQ(record.value.dblVal, 4.5);
}

TEST_F(WriteOperation, EmptyValueWithAQualityMarksTheCache) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Manual");
    source_->Add(tag.Get());
    WriteInputs in;
    // With a quality given, the empty value is allowed: the cache takes the bad quality and holds
    // no value.
    in.Add(Variant(), true, kQualityBad);
    std::vector<HRESULT> errors;
    ASSERT_EQ(ClientWrite(in, errors), S_OK);
    EXPECT_TRUE(tag->deviceWrites.empty());
    const CacheRecord record = ReadCacheOf(*tag);
    EXPECT_EQ(record.quality, kQualityBad);
    EXPECT_EQ(record.value.vt, VT_EMPTY);
}

TEST_F(WriteOperation, CountOtherThanPreparedFailsAndWritesNothing) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Valve");
    source_->Add(tag.Get());
    ASSERT_EQ(operation_->Prepare(source_.Get(), 1, nullptr, nullptr), S_OK);
    const Variant values[2] = {Variant(1.0), Variant(2.0)};
    HRESULT errors[2] = {0x1234, 0x1234};
    // Two values meet one prepared request. The call fails as a whole before a request is handled,
    // so the errors keep their markers and the device gets nothing.
    EXPECT_EQ(operation_->Run(2, values, nullptr, nullptr, nullptr, nullptr, errors), E_FAIL);
    EXPECT_EQ(errors[0], 0x1234);
    EXPECT_EQ(errors[1], 0x1234);
    EXPECT_TRUE(tag->deviceWrites.empty());
}

TEST_F(WriteOperation, FixedValueItemTakesTheWrittenValueAsItsFixedValue) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Constant", VT_R8, VT_I4);
    const Variant initial(1.0);
    // With the flag set, a write replaces the stored value instead of going to the device. The
    // start value 1.0 differs from the written 8.0, so a write without effect would show.
    ASSERT_EQ(tag->SetFixedValueFlag(TRUE), S_OK);
    ASSERT_EQ(tag->SetFixedValue(&initial), S_OK);
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(8.0));
    std::vector<HRESULT> errors;
    ASSERT_EQ(ClientWrite(in, errors), S_OK);
    EXPECT_TRUE(tag->deviceWrites.empty());
    Variant fixed;
    ASSERT_EQ(tag->GetFixedValue(&fixed), S_OK);
    ASSERT_EQ(fixed.vt, VT_I4) << "stored as the device takes it";
    EXPECT_EQ(fixed.lVal, 8);
}

// A value that cannot take the item's types fails with the conversion's error and its text.
struct ConversionCase {
    const char* name;
    // The value is converted to this type first and from there to the device type.
    VARTYPE canonicalType;
    VARTYPE deviceType;
    double value;
    const char16_t* text;
    HRESULT error;
};

class WriteConversionFailure : public WriteOperation, public ::testing::WithParamInterface<ConversionCase> {};

// Mode 2 is used because the text that tells the two conversions apart appears only in the event;
// the error code is the same for both.
TEST_P(WriteConversionFailure, NothingIsWrittenAndTheTextIsTracked) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Item", GetParam().canonicalType, GetParam().deviceType);
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(GetParam().value));
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors, 2), S_FALSE);
    EXPECT_EQ(errors[0], GetParam().error);
    EXPECT_TRUE(tag->deviceWrites.empty());
    ASSERT_EQ(owner_->events.size(), 1u);
    EXPECT_EQ(owner_->events[0].message, GetParam().text);
    EXPECT_EQ(owner_->events[0].severity, 500u);
}

// -5 does not fit the unsigned VT_UI2. In the first case the canonical conversion already fails;
// in the second -5 fits the canonical VT_I4 and fails only on the way to the device type.
INSTANTIATE_TEST_SUITE_P(
    Directions, WriteConversionFailure,
    ::testing::Values(ConversionCase{"Canonical", VT_UI2, VT_UI2, -5.0,
                                     u"Unable to convert the value into the canonical data type.", DISP_E_OVERFLOW},
                      ConversionCase{"Device", VT_I4, VT_UI2, -5.0,
                                     u"Unable to convert the value into the device data type.", DISP_E_OVERFLOW}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// The two E_FAIL have different sources: errors holds the scripted device failure, while the cache
// answers E_FAIL because nothing was stored in it.
TEST_F(WriteOperation, FailedDeviceWriteIsTrackedAsFailedAndNotCached) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Valve");
    tag->writeResult = E_FAIL;
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(3.0));
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors, 2), S_FALSE);
    EXPECT_EQ(errors[0], E_FAIL);
    ASSERT_EQ(owner_->events.size(), 1u);
    EXPECT_EQ(owner_->events[0].message, u"Write operation failed.");
    EXPECT_EQ(ReadCacheOf(*tag).error, E_FAIL) << "nothing cached";
}

// Requests 0 and 3 form one pair. The device must get 1.0 and then 4.0, so that the later request
// of the client wins. The unresolvable request 1 must not shift the inputs: request 3 still takes
// the fourth value.
TEST_F(WriteOperation, RequestsOfOnePairAreWrittenInIndexOrder) {
    ComPtr<ScriptedTag> tag = MakeTag(u"Valve");
    ComPtr<ScriptedTag> other = MakeTag(u"Other");
    source_->Add(tag.Get());
    source_->AddUnresolvable(OPC_E_INVALIDHANDLE);
    source_->Add(other.Get());
    source_->Add(tag.Get());
    WriteInputs in;
    in.Add(Variant(1.0));
    in.Add(Variant(2.0));
    in.Add(Variant(3.0));
    in.Add(Variant(4.0));
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK, S_OK}));
    ASSERT_EQ(tag->deviceWrites.size(), 2u);
    EXPECT_DOUBLE_EQ(tag->deviceWrites[0].dblVal, 1.0);
    EXPECT_DOUBLE_EQ(tag->deviceWrites[1].dblVal, 4.0);
}

// The driver's write operation: runs its exchanges after the base Execute and reports the
// requests of a block the PLC refused.
class DriverWriteOperation final : public COPCWriteOperation {
public:
    HRESULT Execute(DWORD count, const VARIANT* values, HRESULT* errors) override {
        // The base goes first, since it fills errors; a mark set before it could be overwritten.
        HRESULT result = COPCWriteOperation::Execute(count, values, errors);
        // When the whole call failed there are no request results to correct.
        if (FAILED(result)) return result;
        for (const TagTableEntry& entry : TagTable()) {
            if (entry.tag.Get() != failingTag) continue;
            // Each property of a tag lists the indexes of the requests that asked for it, so one
            // refused tag can lead to several failed requests.
            for (const auto& [property, requests] : entry.properties) {
                for (const DWORD index : requests) {
                    // S_OK from MarkRequestFailed means the mark was accepted; only then does the
                    // overall result drop to S_FALSE.
                    if (MarkRequestFailed(index, E_FAIL, errors) == S_OK) result = S_FALSE;
                }
            }
        }
        // The index one past the last request has to be refused.
        markOutOfRange = MarkRequestFailed(RequestCount(), E_FAIL, errors);
        // S_OK is not a failure code, so marking with it has to be refused too. Otherwise a
        // request could be turned back into a success.
        markSuccess = MarkRequestFailed(0, S_OK, errors);
        return result;
    }

    // Compared by address only and holds no reference; the test keeps the tag alive. While it is
    // null, no entry with a tag matches.
    COPCTag* failingTag = nullptr;
    // This and the next field start as S_OK, so the expected E_INVALIDARG can only come from the
    // calls in Execute.
    HRESULT markOutOfRange = S_OK;
    HRESULT markSuccess = S_OK;
};

using DriverWrite = WriteFixture<DriverWriteOperation>;

// The scripted device accepts the refused tag's writes, so the E_FAIL at 0 and 2 comes from the
// marks alone. Request 1 stays successful and request 3 keeps the rights error the base gave it.
TEST_F(DriverWrite, RequestsOfAFailedBlockReportTheFailure) {
    ComPtr<ScriptedTag> refused = MakeTag(u"Refused", VT_R8, VT_R8, kNodeReadable | kNodeWriteable);
    ComPtr<ScriptedTag> readOnly = MakeTag(u"ReadOnly", VT_R8, VT_R8, kNodeReadable);
    ComPtr<ScriptedTag> fine = MakeTag(u"Fine");
    operation_->failingTag = refused.Get();
    source_->Add(refused.Get());
    source_->Add(fine.Get());
    source_->Add(refused.Get());
    source_->Add(readOnly.Get());
    WriteInputs in;
    for (int i = 0; i < 4; ++i) in.Add(Variant(1.0));
    std::vector<HRESULT> errors;
    EXPECT_EQ(ClientWrite(in, errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, S_OK, E_FAIL, OPC_E_BADRIGHTS}));
    EXPECT_EQ(operation_->markOutOfRange, E_INVALIDARG);
    EXPECT_EQ(operation_->markSuccess, E_INVALIDARG);
}

TEST_F(DriverWrite, CountsUnderTheBaseClassName) {
    ObjectCounter& counter = ObjectCounter::ForClass("COPCWriteOperation");
    const LONG liveBefore = counter.Live();
    {
        ComPtr<DriverWriteOperation> another;
        ASSERT_EQ(MakeComObject(another), S_OK);
        // Compared with the start value, because the fixture's own operation_ is alive as well.
        EXPECT_EQ(counter.Live(), liveBefore + 1);
    }
    EXPECT_EQ(counter.Live(), liveBefore);
}

}  // namespace

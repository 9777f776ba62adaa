// The source rules of a tag, which every device read and write passes before a driver is
// involved: fixed value, data source (with and without one), the tag's own properties, the
// node's properties, and a closed tag. Also the access rights the tag reports per property.
#include <gtest/gtest.h>

#include "addrspace/memory_signal.h"
#include "tests/tagcache/tag_test_support.h"

namespace {

using namespace tag_test;

// Serves property 0 with a fixed answer and records writes.
class FakeSource final : public ComObject<FakeSource, IDataSource> {
public:
    // The answer is deliberately unlike what the tag produces itself (quality 0xC0 and the current
    // time), so a test can tell who answered. For other properties the outputs stay untouched.
    HRESULT ReadSource(DWORD property, ULONGLONG* timestamp, WORD* quality, VARIANT* value) override {
        if (property != 0) return kDataSourceNotServed;
        *timestamp = 123;
        *quality = 0x40;
        // Releases whatever the caller's variant held; overwriting vt on a variant that owns a
        // string would leak it.
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = 5;
        return S_OK;
    }
    // The write is recorded before the scripted result is returned, so even a write told to fail
    // shows up in the list. Writes to other properties leave no record.
    HRESULT WriteSource(DWORD property, ULONGLONG timestamp, WORD quality, const VARIANT* value) override {
        if (property != 0) return kDataSourceNotServed;
        writes.push_back({timestamp, quality, Variant(*value)});
        return writeResult;
    }

    struct Write {
        ULONGLONG timestamp;
        WORD quality;
        Variant value;
    };
    std::vector<Write> writes;
    HRESULT writeResult = S_OK;
};

// The result and quality start at values no test here expects, so an output the tag fails to fill
// in shows up as a mismatch.
struct DeviceAnswer {
    HRESULT result = E_UNEXPECTED;
    ULONGLONG timestamp = 0;
    WORD quality = 0xFFFF;
    Variant value;
};

DeviceAnswer ReadFromDevice(COPCTag& tag, DWORD property) {
    DeviceAnswer answer;
    answer.result = tag.ReadFromDevice(nullptr, property, &answer.timestamp, &answer.quality, &answer.value);
    return answer;
}

class TagSourceTest : public ::testing::Test {
protected:
    // Declared before the tag because members are initialised in order and the tag is made from
    // the tree. Destruction runs in reverse, so the fixture drops its tag reference before the
    // tree goes.
    TagTree tree_;
    ComPtr<COPCTag> tag_ = tree_.MakeTag();
    // The lambda lets a member initialiser check the creation. It uses EXPECT because ASSERT needs
    // a function returning void.
    ComPtr<FakeSource> source_ = [] {
        ComPtr<FakeSource> source;
        EXPECT_EQ(MakeComObject(source), S_OK);
        return source;
    }();
};

// Both sources are switched on together. The data source would answer 5 with quality 0x40, so
// getting the text back shows that the fixed value is consulted first.
TEST_F(TagSourceTest, AFixedValueServesTheValueBeforeAnySource) {
    const Variant fixed(std::u16string_view(u"on hold"));
    ASSERT_EQ(tag_->SetFixedValue(&fixed), S_OK);
    ASSERT_EQ(tag_->SetFixedValueFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSource(source_.Get()), S_OK);

    // Taken before the read, so the comparison below proves that the timestamp is made at the time
    // of the read; the 123 of the data source would fail it.
    const ULONGLONG before = GetSystemFileTime();
    const DeviceAnswer answer = ReadFromDevice(*tag_, 0);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.quality, 0xC0);
    EXPECT_GE(answer.timestamp, before);
    EXPECT_EQ(answer.value.Text(), u"on hold");
}

TEST_F(TagSourceTest, ADataSourceAnswersWhatItServes) {
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSource(source_.Get()), S_OK);
    const DeviceAnswer answer = ReadFromDevice(*tag_, 0);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.quality, 0x40);
    EXPECT_EQ(answer.timestamp, 123u);
    EXPECT_EQ(answer.value.vt, VT_I4);
    EXPECT_EQ(answer.value.lVal, 5);

    // A property the source does not serve falls through to the tag's own rules.
    ASSERT_EQ(tag_->AddRequest(2, nullptr), S_OK);
    // The fake declines every property but 0, so this 2 is the tag's own count, raised by the
    // single AddRequest call with 2.
    const DeviceAnswer count = ReadFromDevice(*tag_, kTagPropertyRequestCount);
    EXPECT_EQ(count.result, S_OK);
    EXPECT_EQ(count.value.vt, VT_I4);
    EXPECT_EQ(count.value.lVal, 2);
}

TEST_F(TagSourceTest, ASimulatedTagWithoutItsSignalReadsAsConfigurationError) {
    // The flag is set but no source is given. The read still returns S_OK and reports the trouble
    // through quality 0x04 and an empty value, while the write below fails outright.
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    const ULONGLONG before = GetSystemFileTime();
    const DeviceAnswer answer = ReadFromDevice(*tag_, 0);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.quality, 0x04);
    EXPECT_GE(answer.timestamp, before);
    EXPECT_EQ(answer.value.vt, VT_EMPTY);

    const Variant written(1.0);
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 0, 0, 0xC0, &written), E_FAIL);
}

TEST_F(TagSourceTest, TheValueOfAPlainTagIsLeftToTheDevice) {
    // This code is how the source rules say that none of them applies; it is the answer for the
    // value of a tag with neither a fixed value nor a data source.
    EXPECT_EQ(ReadFromDevice(*tag_, 0).result, OPC_E_INVALID_PID);
    const Variant written(1.0);
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 0, 0, 0xC0, &written), OPC_E_INVALID_PID);
}

// The item data identifier follows the item identifier unless it was given a text of its own;
// one that was the item identifier keeps its text when the item identifier changes.
struct DataIdCase {
    // Becomes part of the test's name through the generator below, so it must be unique and made
    // of letters, digits and underscores.
    const char* name;
    std::vector<std::pair<bool, std::u16string>> steps;  // true: SetItemID, false: SetItemDataID
    std::u16string expected;
};

class TagDataIdTest : public ::testing::TestWithParam<DataIdCase> {};

TEST_P(TagDataIdTest, AnswersTheTextItWasLeftWith) {
    ComPtr<COPCTag> tag;
    ASSERT_EQ(MakeComObject(tag), S_OK);
    // The steps run strictly in order, because the outcome depends on it. With item A, data A,
    // item B, the data identifier equals the item identifier when B arrives, and the answer stays
    // A. With item A, data Data, item Data, item C, the two texts meet on the way and the answer
    // is still Data.
    for (const auto& [itemId, text] : GetParam().steps)
        ASSERT_EQ(itemId ? tag->SetItemID(text) : tag->SetItemDataID(text), S_OK);
    // Preset to a text no case expects, so the cases that expect an empty answer prove that the
    // getter really writes one.
    std::u16string answer = u"unset";
    ASSERT_EQ(tag->GetItemDataID(&answer), S_OK);
    EXPECT_EQ(answer, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagDataIdTest,
    ::testing::Values(DataIdCase{"Fresh", {}, u""},
                      DataIdCase{"FirstItemIdKeepsTheEmptyText", {{true, u"PLC1.W0"}}, u""},
                      DataIdCase{"FactoryOrder", {{true, u"PLC1.W0"}, {false, u"PLC1.W0"}}, u"PLC1.W0"},
                      DataIdCase{"OwnText", {{true, u"PLC1.W0"}, {false, u"Data.Zero"}}, u"Data.Zero"},
                      DataIdCase{"OwnTextOutlivesItemIdChange",
                                 {{true, u"A"}, {false, u"Data"}, {true, u"B"}}, u"Data"},
                      DataIdCase{"FollowedTextIsKept", {{true, u"A"}, {false, u"A"}, {true, u"B"}}, u"A"},
                      DataIdCase{"BackToTheItemId", {{true, u"A"}, {false, u"Data"}, {false, u"A"}, {true, u"B"}},
                                 u"A"},
                      DataIdCase{"EmptyOwnText", {{true, u"A"}, {false, u""}, {true, u"B"}}, u""},
                      DataIdCase{"ItemIdMeetsItsDataId", {{true, u"A"}, {false, u"Data"}, {true, u"Data"},
                                                         {true, u"C"}}, u"Data"}),
    [](const ::testing::TestParamInfo<DataIdCase>& info) { return std::string(info.param.name); });

// A leaf that counts how often it is asked for the value's facts and answers as scripted.
class CountingLeaf final : public ComObject<CountingLeaf, ILeafData> {
public:
    // The rights are filled in even when the scripted result is a failure, which lets the test see
    // that the tag does not pass them on in that case.
    HRESULT GetAccessRights(DWORD, DWORD* rights) override {
        ++asked;
        *rights = kNodeReadable | kNodeWriteable;
        return rightsResult;
    }
    // The two selectors get different types, so a tag that mixed up the canonical and the device
    // type would be noticed.
    HRESULT GetDataType(DWORD, DWORD selector, VARTYPE* type) override {
        ++asked;
        *type = selector == kCanonicalTypeSelector ? VT_R8 : VT_I2;
        return typeResult;
    }
    // From here on the questions are not counted, so a tag that asks them does not disturb the
    // expected totals.
    HRESULT GetPropertyType(DWORD, VARTYPE* type) override {
        *type = VT_EMPTY;
        return S_OK;
    }
    HRESULT GetPropertyValue(DWORD, VARIANT*) override { return E_FAIL; }
    // S_FALSE with a null pointer says that the leaf has no such object, without being a failure.
    // The conversion and the data source below answer in the same way.
    HRESULT GetDefinition(IUnknown** definition) override {
        *definition = nullptr;
        return S_FALSE;
    }
    HRESULT GetConversion(IUnknown** conversion) override {
        *conversion = nullptr;
        return S_FALSE;
    }
    HRESULT GetDataSource(IUnknown** source) override {
        *source = nullptr;
        return S_FALSE;
    }
    HRESULT GetWriteExclusion(DWORD* excluded) override {
        *excluded = 0;
        return S_OK;
    }

    int asked = 0;
    HRESULT rightsResult = S_OK;
    HRESULT typeResult = S_OK;
};

// The value's rights and types are asked of the leaf once while the address space is not
// written, and every time when the leaf's answers are not plain successes, which are returned
// as they came.
struct LeafAnswerCase {
    // The results the leaf is scripted to give, and whether the tag may then answer later calls
    // without asking again. S_FALSE is a success code but not a plain S_OK, so it counts as not
    // kept.
    HRESULT rightsResult;
    HRESULT typeResult;
    bool keptAcrossCalls;
};

class TagValueFactsTest : public ::testing::TestWithParam<LeafAnswerCase> {};

TEST_P(TagValueFactsTest, AsksTheLeafOnceUnlessItsAnswersWereNotPlainSuccesses) {
    const LeafAnswerCase& c = GetParam();
    ComPtr<CountingLeaf> leaf;
    ASSERT_EQ(MakeComObject(leaf), S_OK);
    leaf->rightsResult = c.rightsResult;
    leaf->typeResult = c.typeResult;
    ComPtr<COPCTag> tag;
    ASSERT_EQ(MakeComObject(tag), S_OK);
    ASSERT_EQ(tag->SetNode(leaf.Get(), {}, 0), S_OK);
    for (int round = 0; round < 3; ++round) {
        DWORD rights = 0;
        EXPECT_EQ(tag->GetAccessRights(0, &rights), c.rightsResult);
        // A failed question yields rights of 0 although the leaf filled in both bits. The types
        // below differ: they arrive as the leaf gave them, even beside DISP_E_BADVARTYPE.
        EXPECT_EQ(rights, FAILED(c.rightsResult) ? 0u : static_cast<DWORD>(kNodeReadable | kNodeWriteable));
        VARTYPE canonical = VT_EMPTY;
        VARTYPE device = VT_EMPTY;
        EXPECT_EQ(tag->GetCanonicalType(0, &canonical), c.typeResult);
        EXPECT_EQ(tag->GetDeviceType(0, &device), c.typeResult);
        EXPECT_EQ(canonical, VT_R8);
        EXPECT_EQ(device, VT_I2);
    }
    // Three questions per asking: the rights and the two types.
    EXPECT_EQ(leaf->asked, c.keptAcrossCalls ? 3 : 3 * 3 * 3);
}

INSTANTIATE_TEST_SUITE_P(Answers, TagValueFactsTest,
                         ::testing::Values(LeafAnswerCase{S_OK, S_OK, true}, LeafAnswerCase{E_FAIL, S_OK, false},
                                           LeafAnswerCase{S_OK, S_FALSE, false},
                                           LeafAnswerCase{S_OK, DISP_E_BADVARTYPE, false}));

// A source that is given and taken away again leaves the tag as a plain one: the value is the
// device's again and the getters answer the defaults.
enum class SwitchedSource { FixedValue, DataSource, Scaling };

class TagSourceSwitchedOffTest : public ::testing::TestWithParam<SwitchedSource> {
protected:
    TagTree tree_;
    ComPtr<COPCTag> tag_ = tree_.MakeTag();
};

// Each case switches one source on and off again, then all run the same checks, so a leftover of
// one source is also caught in the getters of the others.
TEST_P(TagSourceSwitchedOffTest, LeavesTheValueToTheDeviceAgain) {
    ComPtr<FakeSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    const Variant fixed(7);
    switch (GetParam()) {
        case SwitchedSource::FixedValue:
            ASSERT_EQ(tag_->SetFixedValue(&fixed), S_OK);
            ASSERT_EQ(tag_->SetFixedValueFlag(TRUE), S_OK);
            ASSERT_EQ(ReadFromDevice(*tag_, 0).result, S_OK);
            // The fixed value itself stays set; clearing the flag alone must be enough to stop it
            // from being served.
            ASSERT_EQ(tag_->SetFixedValueFlag(FALSE), S_OK);
            break;
        case SwitchedSource::DataSource:
            ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
            ASSERT_EQ(tag_->SetDataSource(source.Get()), S_OK);
            // The quality of the fake proves that the source was really in use before it is taken
            // away.
            ASSERT_EQ(ReadFromDevice(*tag_, 0).quality, 0x40);
            // The source goes before the flag. Between the two calls the tag is in the state of a
            // simulated tag without its signal, and clearing the flag must lead out of it.
            ASSERT_EQ(tag_->SetDataSource(nullptr), S_OK);
            ASSERT_EQ(tag_->SetDataSourceFlag(FALSE), S_OK);
            break;
        case SwitchedSource::Scaling:
            // No conversion object is given here, so this case covers the flag alone, and
            // GetScaling must report it off with a null conversion.
            ASSERT_EQ(tag_->SetConversionEnabled(TRUE), S_OK);
            ASSERT_EQ(tag_->SetConversionEnabled(FALSE), S_OK);
            break;
    }
    EXPECT_EQ(ReadFromDevice(*tag_, 0).result, OPC_E_INVALID_PID);
    const Variant written(1.0);
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 0, 0, 0xC0, &written), OPC_E_INVALID_PID);

    // The flag is set to TRUE before each getter, so a getter that returned S_OK without writing
    // its output would fail the check.
    BOOL flag = TRUE;
    EXPECT_EQ(tag_->GetFixedValueFlag(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    flag = TRUE;
    EXPECT_EQ(tag_->GetDataSourceFlag(&flag), S_OK);
    EXPECT_EQ(flag, FALSE);
    ComPtr<IDataSource> none;
    // A missing source is reported as S_FALSE with a null pointer, whereas GetScaling below
    // returns S_OK even though its conversion is null.
    EXPECT_EQ(tag_->GetDataSource(none.ReleaseAndGetAddressOf()), S_FALSE);
    EXPECT_FALSE(none);
    ComPtr<IScalingConversion> conversion;
    flag = TRUE;
    EXPECT_EQ(tag_->GetScaling(&flag, conversion.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(flag, FALSE);
    EXPECT_FALSE(conversion);
    // Starts at 1 because the expected default is 0, which an unwritten variable could otherwise
    // imitate.
    DWORD milliseconds = 1;
    EXPECT_EQ(tag_->GetExpiryOverride(0, &milliseconds), S_OK);
    EXPECT_EQ(milliseconds, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, TagSourceSwitchedOffTest,
                         ::testing::Values(SwitchedSource::FixedValue, SwitchedSource::DataSource,
                                           SwitchedSource::Scaling));

TEST_F(TagSourceTest, RequestCountPropertyCountsEveryRequestingItem) {
    // Three separate calls with 1 must add up to 3; a count that was replaced by each call would
    // stay at 1.
    for (int item = 0; item < 3; ++item) ASSERT_EQ(tag_->AddRequest(1, nullptr), S_OK);
    const ULONGLONG before = GetSystemFileTime();
    const DeviceAnswer answer = ReadFromDevice(*tag_, kTagPropertyRequestCount);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.quality, 0xC0);
    EXPECT_GE(answer.timestamp, before);
    EXPECT_EQ(answer.value.vt, VT_I4);
    EXPECT_EQ(answer.value.lVal, 3);
}

TEST_F(TagSourceTest, ExpiredPropertyIsABoolean) {
    // A tag whose cache was never filled counts as expired.
    DeviceAnswer answer = ReadFromDevice(*tag_, kTagPropertyExpired);
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.value.vt, VT_BOOL);
    EXPECT_EQ(answer.value.boolVal, VARIANT_TRUE) << "never updated";

    const ULONGLONG now = GetSystemFileTime();
    const Variant value(1.0);
    // The update carries the current time, so the value is fresh when the property is read again
    // right after it.
    ASSERT_EQ(tag_->UpdateCache(0, now, now, 0xC0, &value, S_OK), S_OK);
    answer = ReadFromDevice(*tag_, kTagPropertyExpired);
    EXPECT_EQ(answer.value.boolVal, VARIANT_FALSE);
}

TEST_F(TagSourceTest, OtherPropertiesComeFromTheNode) {
    // The rights come back as a VT_I4 value with good quality through the same read call as the
    // value, and the item here is both readable and writeable.
    const DeviceAnswer rights = ReadFromDevice(*tag_, kPropertyAccessRights);
    EXPECT_EQ(rights.result, S_OK);
    EXPECT_EQ(rights.quality, 0xC0);
    EXPECT_EQ(rights.value.vt, VT_I4);
    EXPECT_EQ(rights.value.lVal, static_cast<LONG>(kNodeReadable | kNodeWriteable));

    EXPECT_EQ(ReadFromDevice(*tag_, 9999).result, OPC_E_INVALID_PID) << "the node's answer for what it lacks";
}

TEST_F(TagSourceTest, ADataSourceTakesTheWrites) {
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSource(source_.Get()), S_OK);
    // S_FALSE is neither a plain success nor a failure, so seeing it come back shows that the tag
    // returns the source's result unchanged.
    source_->writeResult = S_FALSE;
    const Variant written(static_cast<int>(9));
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 0, 55, 0xC0, &written), S_FALSE);
    ASSERT_EQ(source_->writes.size(), 1u);
    EXPECT_EQ(source_->writes[0].timestamp, 55u);
    EXPECT_EQ(source_->writes[0].value.lVal, 9);
    // A write the source declines ends with the source's own code. Reads differ: there, a declined
    // property falls through to the tag's own rules.
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 5, 55, 0xC0, &written), kDataSourceNotServed);
}

TEST_F(TagSourceTest, AMemorySignalReadsBackWhatWasWritten) {
    ComPtr<MemorySignal> memory;
    ASSERT_EQ(MakeComObject(memory), S_OK);
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSource(memory.Get()), S_OK);
    // The source is present but holds nothing yet, and its quality of 0 differs from the 0x04 of a
    // tag that lacks its source.
    EXPECT_EQ(ReadFromDevice(*tag_, 0).quality, 0) << "bad until written";
    const Variant written(12.0);
    ASSERT_EQ(tag_->WriteToDevice(nullptr, 0, 77, 0xC0, &written), S_OK);
    const DeviceAnswer answer = ReadFromDevice(*tag_, 0);
    EXPECT_EQ(answer.quality, 0xC0);
    // The time given with the write comes back, not the time of the read.
    EXPECT_EQ(answer.timestamp, 77u);
    EXPECT_EQ(answer.value.dblVal, 12.0);
}

// The source stays attached and would answer, so the refusals come from the closed state alone.
// Reads give E_INVALIDARG, even for the tag's own request count, while writes give E_ABORT.
TEST_F(TagSourceTest, AClosedTagRefusesReadsAndWrites) {
    ASSERT_EQ(tag_->SetDataSourceFlag(TRUE), S_OK);
    ASSERT_EQ(tag_->SetDataSource(source_.Get()), S_OK);
    ASSERT_EQ(tag_->Close(), S_OK);
    EXPECT_EQ(ReadFromDevice(*tag_, 0).result, E_INVALIDARG);
    EXPECT_EQ(ReadFromDevice(*tag_, kTagPropertyRequestCount).result, E_INVALIDARG);
    const Variant written(1.0);
    EXPECT_EQ(tag_->WriteToDevice(nullptr, 0, 0, 0xC0, &written), E_ABORT);
    // The write was refused before it reached the source, not merely reported as failed
    // afterwards.
    EXPECT_TRUE(source_->writes.empty());
}

struct RightsCase {
    DWORD itemRights;
    DWORD property;
    DWORD expected;
};

class TagAccessRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(TagAccessRightsTest, ValueFacetsHaveNoMoreRightsThanTheValue) {
    const RightsCase& c = GetParam();
    TagTree tree;
    // Set before the tag is made, so the first question the tag puts to the node already meets
    // these rights.
    tree.Level().SetAccessRights(c.itemRights);
    ComPtr<COPCTag> tag = tree.MakeTag();
    // Preset to a value no case expects, so the rows that expect 0 prove that the output is
    // written.
    DWORD rights = 0xFFFF;
    ASSERT_EQ(tag->GetAccessRights(c.property, &rights), S_OK);
    EXPECT_EQ(rights, c.expected) << "item rights " << c.itemRights << " property " << c.property;
}

// Bit 1 is reading and bit 2 is writing. Properties 0 and 2 carry the item's rights in full.
// Properties 3 and 4 keep only the read bit: item rights 3 give 1, while 2 (write only) gives 0.
// Properties 5, 5002 and 5008 do not depend on the item and are readable even when its rights are
// 0.
INSTANTIATE_TEST_SUITE_P(Cases, TagAccessRightsTest,
                         ::testing::Values(RightsCase{3, 0, 3}, RightsCase{3, 2, 3}, RightsCase{3, 3, 1},
                                           RightsCase{3, 4, 1}, RightsCase{2, 3, 0}, RightsCase{2, 4, 0},
                                           RightsCase{2, 2, 2}, RightsCase{2, 5, 1}, RightsCase{0, 5002, 1},
                                           RightsCase{0, 5008, 1}));

TEST(TagConversionTest, ConversionsUseTheNodesTypesAndTheTagsStrictness) {
    TagTree tree;
    ComPtr<COPCTag> tag = tree.MakeTag(u"PLC1.Tank.Flow");  // VT_I4
    const Variant raw(std::u16string_view(u"42"));
    Variant canonical;
    // The text 42 becomes a VT_I4 because that is the node's type; the call itself names no target
    // type.
    ASSERT_EQ(tag->ConvertToCanonical(0, &raw, &canonical), S_OK);
    EXPECT_EQ(canonical.vt, VT_I4);
    EXPECT_EQ(canonical.lVal, 42);

    EXPECT_EQ(tag->CheckRequestedType(0, VT_R4), S_OK) << "default strictness allows everything";
    ASSERT_EQ(tag->SetConversionStrictness(3), S_OK);
    // A refused type is answered with S_FALSE, not a failure code. At this strictness the VT_I4
    // item may not be requested as VT_R4 but may as VT_R8; a double holds every 32-bit integer
    // exactly, a float does not.
    EXPECT_EQ(tag->CheckRequestedType(0, VT_R4), S_FALSE);
    EXPECT_EQ(tag->CheckRequestedType(0, VT_R8), S_OK);

    Variant requested(static_cast<int>(7));
    // Converts in place: the same variant is input and output, and the integer 7 turns into the
    // text 7.
    ASSERT_EQ(tag->ConvertToRequested(&requested, VT_BSTR), S_OK);
    EXPECT_EQ(requested.Text(), u"7");
    Variant written(std::u16string_view(u"8"));
    // The result has the type named in the call, VT_I2, and not the node's VT_I4, so this step
    // does not bring a written value to the canonical type.
    ASSERT_EQ(tag->ConvertFromRequested(&written, VT_I2), S_OK);
    EXPECT_EQ(written.vt, VT_I2);
    EXPECT_EQ(written.iVal, 8);
}

}  // namespace

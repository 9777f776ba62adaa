// The server's scanning path end to end against simulated PLCs on loopback: a configuration text
// whose devices point at the simulators, the PlcScanner with real task pools, tags subscribed by
// a recording subscriber and client reads and writes through the scanner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/safearray.h"
#include "platform/win32/text.h"
#include "tests/integration/scanning_fixture.h"

namespace {

using namespace binding_test;
using build_test::Row;

// Clock values count in FILETIME units of 100 ns. The tests multiply by this when they move the
// seam's clock, so 6 * 10,000,000 is a step of six seconds.
constexpr ULONGLONG kFileTimeUnitsPerSecond = 10'000'000;

// Waits (polling briefly) for a condition that no event announces; false after 10 s.
template <class Condition>
bool Eventually(Condition condition) {
    // The deadline runs on the steady clock, which TimeSeam::MoveClock does not shift. The
    // condition is tested before the deadline, so one that already holds returns true without a
    // sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The variant's type is checked before iVal is read, because iVal means something only for VT_I2.
// An update with a good quality but another type, or with an empty value, therefore does not
// match.
bool IsGoodValue(const RecordingSubscriber::Update& update, SHORT value) {
    return update.quality == kQualityGood && update.value.vt == VT_I2 && update.value.iVal == value;
}

// A test first sets registry values, deviceParameters_ and healthySecondPlc_, because Begin uses
// them or starts the scanner that runs under them. It then calls Begin, fills the simulators'
// memory and goes through Subscribe, Write or Read. Write and Read request a tag per item and give
// it back before they return, so they leave no request of their own behind.
class PlcScanTest : public ScanningFixture {
protected:
    PlcScanTest() : ScanningFixture(2) {}

    // Devices PLC1 and PLC2 on the two simulators, the items given, and the scanner running.
    void Begin(const std::vector<std::string>& items, DeviceRow first = {}, std::vector<std::string> conversions = {}) {
        // The second row starts as a copy of the first, so limits a test gives for PLC1, such as
        // failureLimit or holdOffMs, hold for PLC2 too.
        first = Plc(0, first);
        DeviceRow second = Plc(1, first);
        if (healthySecondPlc_) second.receiveTimeoutMs = DeviceRow{}.receiveTimeoutMs;
        // A fatal failure while loading returns from Begin before the scanner is started. It
        // leaves Begin alone: the calling test body goes on with its next line.
        ASSERT_NO_FATAL_FAILURE(
            LoadPlant({DeviceLine(first), DeviceLine(second)}, items, conversions, deviceParameters_));
        ASSERT_NO_FATAL_FAILURE(StartScanner());
    }

    // One client write of `values` to the items (quality given per item when `qualities`).
    std::vector<HRESULT> Write(const std::vector<std::u16string>& itemIds, std::vector<Variant> values,
                               HRESULT* result, const std::vector<WORD>& qualities = {}) {
        // Items, values, qualities and the returned errors are matched by position, so values
        // needs one entry per item identifier, and so does qualities unless it is empty. The
        // scanner gets bare pointers with one common count and cannot notice a shorter vector.
        ComPtr<FakeRequestSource> source;
        EXPECT_EQ(MakeComObject(source), S_OK);
        std::vector<ComPtr<COPCTag>> tags;
        // An identifier that occurs twice is requested twice. The vector keeps one entry per
        // request, so the loop after the call releases exactly as often as was requested.
        for (const auto& id : itemIds) {
            tags.push_back(Request(id));
            source->Add(tags.back().Get());
        }
        const DWORD count = source->Count();
        // Every entry starts as a failure, so an item whose result the scanner never fills in
        // cannot pass for a successful write.
        std::vector<HRESULT> errors(count, E_UNEXPECTED);
        if (qualities.empty()) {
            *result = scanner_->Write(source.Get(), count, nullptr, nullptr, values.data(), errors.data());
        } else {
            // The ones mark each quality as supplied and the zeros mark each timestamp as not
            // supplied; the zero times merely fill the array the call expects.
            const std::vector<DWORD> given(count, 1);
            const std::vector<DWORD> noTime(count, 0);
            const std::vector<ULONGLONG> times(count, 0);
            *result = scanner_->WriteVQT(source.Get(), count, nullptr, nullptr, values.data(), given.data(),
                                         qualities.data(), noTime.data(), times.data(), errors.data());
        }
        // The tags are released after the call has returned, since the source's items refer to
        // them while the scanner works.
        for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
        return errors;
    }
    // Each pair names an item and the type wanted for it; VT_EMPTY asks for the item's own type.
    // The scanner's result is passed on unchanged, so a partly failed read shows as S_FALSE with
    // the details in errors.
    ReadOutcome Read(const std::vector<std::pair<std::u16string, VARTYPE>>& requests) {
        ComPtr<FakeRequestSource> source;
        EXPECT_EQ(MakeComObject(source), S_OK);
        std::vector<ComPtr<COPCTag>> tags;
        for (const auto& [id, type] : requests) {
            tags.push_back(Request(id));
            source->Add(tags.back().Get(), type);
        }
        ReadOutcome outcome;
        const DWORD count = source->Count();
        std::vector<DWORD> words(count);
        // The scanner writes through plain pointers by index, so every output vector must have its
        // full size before the call.
        outcome.timestamps.resize(count);
        outcome.qualities.resize(count);
        outcome.values.resize(count);
        outcome.errors.resize(count);
        outcome.result = scanner_->Read(source.Get(), count, nullptr, nullptr, words.data(), outcome.timestamps.data(),
                                        outcome.qualities.data(), outcome.values.data(), outcome.errors.data());
        for (const auto& tag : tags) scanner_->ReleaseTag(tag.Get());
        return outcome;
    }
    DWORD TagCount() {
        DWORD count = 0;
        scanner_->GetTags(&count);
        return count;
    }

    // Begin gives PLC2 the default receive time-out instead of PLC1's.
    bool healthySecondPlc_ = false;
    // The DeviceParameters rows Begin puts into the configuration.
    std::vector<std::string> deviceParameters_;
};

TEST_F(PlcScanTest, EachDeviceAndRateScansInAChannelOfItsOwn) {
    // The ItemLine numbers are item id, device id, name, area, address and type code. ItemLine(3,
    // 2, "A", 5, 0, 3) is thus item PLC2.A at word 0 of area 5, which arrives as VT_I2. Three
    // different words are set below, so a value delivered to the wrong subscriber would not match.
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 1, "B", 5, 1, 3), ItemLine(3, 2, "A", 5, 0, 3)});
    plcs_[0].Memory().Set(kMemoryType2, 0, 11);
    plcs_[0].Memory().Set(kMemoryType2, 1, 12);
    plcs_[1].Memory().Set(kMemoryType2, 0, 21);
    const auto a1 = Subscribe(u"PLC1.A", 20);
    const auto b1 = Subscribe(u"PLC1.B", 40);
    const auto a2 = Subscribe(u"PLC2.A", 20);
    EXPECT_TRUE(a1->WaitFor([](const auto& u) { return IsGoodValue(u, 11); }));
    EXPECT_TRUE(b1->WaitFor([](const auto& u) { return IsGoodValue(u, 12); }));
    EXPECT_TRUE(a2->WaitFor([](const auto& u) { return IsGoodValue(u, 21); }));
    // A channel's key is the device name and the requested rate. Two rates on PLC1 and one on PLC2
    // give three keys with one channel each. They are counted after the first values have come,
    // when the channels are known to exist.
    EXPECT_EQ(scanner_->ChannelsOf(u"PLC1@20").size(), 1u);
    EXPECT_EQ(scanner_->ChannelsOf(u"PLC1@40").size(), 1u);
    EXPECT_EQ(scanner_->ChannelsOf(u"PLC2@20").size(), 1u);
    UnsubscribeAll();
}

TEST_F(PlcScanTest, ATagPastChannelMaxTagsOpensASecondChannelOfTheKey) {
    // The limit is in place before Begin starts the scanner. With two tags to a channel, A and B
    // fill the first one and C needs another under the same key, PLC1@20.
    registry_.SetDword(u"ChannelMaxTags", 2);
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 1, "B", 5, 1, 3), ItemLine(3, 1, "C", 5, 2, 3)});
    plcs_[0].Memory().Set(kMemoryType2, 2, 33);
    Subscribe(u"PLC1.A", 20);
    Subscribe(u"PLC1.B", 20);
    const auto c = Subscribe(u"PLC1.C", 20);
    // The value is awaited on C, the tag past the limit, which shows that the second channel
    // really scans and does not merely exist.
    EXPECT_TRUE(c->WaitFor([](const auto& u) { return IsGoodValue(u, 33); }));
    EXPECT_EQ(scanner_->ChannelsOf(u"PLC1@20").size(), 2u);
    UnsubscribeAll();
}

TEST_F(PlcScanTest, TheFastestRateScansEveryTwoMilliseconds) {
    Begin({ItemLine(1, 1, "A", 5, 0, 3)});
    const auto subscriber = Subscribe(u"PLC1.A", 1);
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return u.quality == kQualityGood; }));
    // The key keeps the rate the subscriber asked for, 1, while the channel itself runs at 2.
    const auto channels = scanner_->ChannelsOf(u"PLC1@1");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]->Rate(), 2u);
    const std::size_t seen = subscriber->Count();
    // The predicate accepts any update, so this waits for the one at index seen + 20, which is the
    // 21st new one. The PLC's word does not change meanwhile, so the updates come from repeated
    // scans and not from new values.
    EXPECT_TRUE(subscriber->WaitFor([](const auto&) { return true; }, seen + 20));
    UnsubscribeAll();
}

TEST_F(PlcScanTest, DormantTagsKeepTheirValueUntilCollected) {
    registry_.SetDword(u"DormantTime", 5000);
    registry_.SetDword(u"DormantCollectionRate", 1000);
    Begin({ItemLine(1, 1, "A", 5, 0, 3)});
    plcs_[0].Memory().Set(kMemoryType2, 0, 5);
    const auto subscriber = Subscribe(u"PLC1.A", 20);
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return IsGoodValue(u, 5); }));
    // This reference keeps the first tag object alive. Without it a newly made tag could land at
    // the same address, and the pointer comparison below would prove nothing.
    const ComPtr<COPCTag> tag = subscriptions_[0].first;
    UnsubscribeAll();
    DWORD dormant = 0;
    scanner_->GetDormantTags(&dormant);
    EXPECT_EQ(dormant, 1u);

    // Requested again within the dormant time: the same tag with its value.
    const ComPtr<COPCTag> again = Request(u"PLC1.A");
    EXPECT_EQ(again.Get(), tag.Get());
    EXPECT_EQ(again->IsGood(kValuePropertyId), S_OK);
    // The request has to be given back before the clock moves, because a tag in use is not dormant
    // and would not be collected.
    scanner_->ReleaseTag(again.Get());

    // Six seconds exceed the dormant time of 5000 ms. The collection runs on its own schedule, so
    // the tag count is polled instead of being checked at once.
    TimeSeam::MoveClock(6 * kFileTimeUnitsPerSecond);
    EXPECT_TRUE(Eventually([this] { return TagCount() == 0; }));
}

TEST_F(PlcScanTest, MaxTagsRefusesATagBeyondTheLimitButNotForDormantTags) {
    registry_.SetDword(u"MaxTags", 2);
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 1, "B", 5, 1, 3), ItemLine(3, 1, "C", 5, 2, 3)});
    const ComPtr<COPCTag> a = Request(u"PLC1.A");
    const ComPtr<COPCTag> b = Request(u"PLC1.B");
    ComPtr<COPCTag> c;
    EXPECT_EQ(scanner_->RequestTag(u"PLC1.C", u"", c.ReleaseAndGetAddressOf()), E_FAIL);
    // A and B use up the limit of two, so C was refused. Once released, B is dormant and no longer
    // counts against the limit, which leaves room for C beside A.
    scanner_->ReleaseTag(b.Get());
    EXPECT_EQ(scanner_->RequestTag(u"PLC1.C", u"", c.ReleaseAndGetAddressOf()), S_OK);
    scanner_->ReleaseTag(a.Get());
    scanner_->ReleaseTag(c.Get());
}

TEST_F(PlcScanTest, OneDeviceReadServesEveryRequestOfTheItemInItsOwnType) {
    Begin({ItemLine(1, 1, "A", 5, 0, 3)});
    plcs_[0].Memory().Set(kMemoryType2, 0, 42);
    // The counter is compared before and after, so requests made earlier do not matter. Three
    // requests for one item must add a single PLC request, with the conversions to VT_R8 and
    // VT_BSTR done from that one answer.
    const auto before = plcs_[0].Stats().requests;
    const ReadOutcome read = Read({{u"PLC1.A", VT_R8}, {u"PLC1.A", VT_BSTR}, {u"PLC1.A", VT_EMPTY}});
    ASSERT_EQ(read.result, S_OK);
    EXPECT_EQ(plcs_[0].Stats().requests - before, 1u);
    EXPECT_EQ(read.values[0].vt, VT_R8);
    EXPECT_EQ(read.values[0].dblVal, 42.0);
    EXPECT_EQ(BstrView(read.values[1].bstrVal), u"42");
    EXPECT_EQ(read.values[2].vt, VT_I2);
}

TEST_F(PlcScanTest, WritesOfEveryKindReachWhereTheyBelong) {
    // The items occupy separate words, so each check below concerns one item: I2 at word 0, I4 at
    // 1 and 2, UI4 at 3 and 4, R4 at 5 and 6, Text from 7, Array at 10 to 12, then words 20 to 23.
    // The bit address 16 * 20 + 3 = 323 is bit 3 of word 20.
    Begin({ItemLine(1, 1, "I2", 5, 0, 3), ItemLine(2, 1, "I4", 5, 1, 4), ItemLine(3, 1, "UI4", 5, 3, 8),
           ItemLine(4, 1, "R4", 5, 5, 10), ItemLine(5, 1, "Text", 5, 7, 16, {{32, "5"}}),
           ItemLine(6, 1, "Array", 5, 10, 3, {{7, "1"}, {9, "3"}}), ItemLine(7, 1, "Bit", 4, 16 * 20 + 3, 1),
           ItemLine(8, 1, "Scaled", 5, 21, 3, {{12, "1"}, {13, "1"}}),
           ItemLine(9, 1, "Simulated", 5, 22, 3, {{5, "1"}}), ItemLine(10, 1, "Fixed", 5, 23, 3, {{10, "1"}, {11, "4"}})},
          {}, {Row(names::kConversions, {{0, "1"}, {4, "1"}, {5, "0"}, {6, "100"}, {7, "0"}, {8, "1000"}, {9, "1"}})});
    plcs_[0].Memory().Set(kMemoryType2, 20, 0x0001);  // bit 0 of the bit item's word must stay

    SAFEARRAYBOUND bound{3, 0};
    SAFEARRAY* array = SafeArrayCreate(VT_I2, 1, &bound);
    for (LONG i = 0; i < 3; ++i) {
        SHORT element = static_cast<SHORT>(100 + i);
        SafeArrayPutElement(array, &i, &element);
    }
    Variant arrayValue;
    arrayValue.vt = VT_ARRAY | VT_I2;
    arrayValue.parray = array;

    // The order here must be that of the identifiers in the Write call below, as value and item
    // are paired by position.
    std::vector<Variant> values;
    values.emplace_back(static_cast<short>(-3));
    values.emplace_back(123456789);
    // 3000000000 lies beyond a signed 32-bit integer, so it is passed as a double and has to be
    // converted to the item's unsigned type.
    values.emplace_back(3000000000.0);
    values.emplace_back(1.5f);
    values.emplace_back(std::u16string_view(u"AB"));
    values.push_back(arrayValue);
    values.emplace_back(true);
    // The conversion row maps 0 to 100 onto 0 to 1000, so 50 becomes 50 * 1000 / 100 = 500 in the
    // PLC's word.
    values.emplace_back(50.0);
    values.emplace_back(static_cast<short>(77));
    values.emplace_back(static_cast<short>(9));
    HRESULT result = E_UNEXPECTED;
    const auto errors = Write({u"PLC1.I2", u"PLC1.I4", u"PLC1.UI4", u"PLC1.R4", u"PLC1.Text", u"PLC1.Array", u"PLC1.Bit",
                               u"PLC1.Scaled", u"PLC1.Simulated", u"PLC1.Fixed"},
                              values, &result);
    EXPECT_EQ(result, S_OK);
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], S_OK) << i;

    plcsim::PlcMemory& memory = plcs_[0].Memory();
    // -3 in 16-bit two's complement is 0xFFFD.
    EXPECT_EQ(memory.Get(kMemoryType2, 0), 0xFFFD);
    // 123456789 is 0x075BCD15, stored low word first: 0xCD15 in word 1 and 0x075B in word 2.
    EXPECT_EQ(memory.Get(kMemoryType2, 1) | (memory.Get(kMemoryType2, 2) << 16), 123456789u);
    // 3000000000 is 0xB2D05E00. Its high word 0xB2D0 has the top bit set, so it is widened to
    // DWORD before the shift; as a promoted int it would not fit.
    EXPECT_EQ(memory.Get(kMemoryType2, 3) | (static_cast<DWORD>(memory.Get(kMemoryType2, 4)) << 16), 3000000000u);
    EXPECT_EQ(memory.Get(kMemoryType2, 5), 0x0000);  // 1.5f is 0x3FC00000, low word first
    EXPECT_EQ(memory.Get(kMemoryType2, 6), 0x3FC0);
    // Two characters share a word, the first in the low byte: 'A' is 0x41 and 'B' is 0x42, which
    // gives 0x4241. The word after the text is zero.
    EXPECT_EQ(memory.Get(kMemoryType2, 7), 0x4241);
    EXPECT_EQ(memory.Get(kMemoryType2, 8), 0x0000);
    EXPECT_EQ(memory.Get(kMemoryType2, 10), 100);
    EXPECT_EQ(memory.Get(kMemoryType2, 12), 102);
    EXPECT_EQ(memory.Get(kMemoryType2, 20), 0x0009);  // bit 3 set by read-modify-write, bit 0 kept
    EXPECT_EQ(memory.Get(kMemoryType2, 21), 500);     // 50 % of the engineering range in raw units
    EXPECT_EQ(memory.Get(kMemoryType2, 22), 0);       // simulated: the PLC never sees it
    EXPECT_EQ(memory.Get(kMemoryType2, 23), 0);       // fixed value: nor this
    // The streamed text is evaluated only when the check fails, and then the list has at least one
    // entry to index.
    EXPECT_TRUE(plcs_[0].Deviations().empty()) << plcs_[0].Deviations()[0].text;

    // Words 22 and 23 of the PLC still hold 0, so 77 and 9 can only come from the server itself.
    // The scaled item makes the way back, from 500 raw to 50.
    const ReadOutcome read = Read({{u"PLC1.Simulated", VT_I2}, {u"PLC1.Fixed", VT_I2}, {u"PLC1.Scaled", VT_R8}});
    EXPECT_EQ(read.values[0].iVal, 77);
    EXPECT_EQ(read.values[1].iVal, 9);
    EXPECT_DOUBLE_EQ(read.values[2].dblVal, 50.0);
}

// A device whose parameter set asks for bit-reversed words: what is written must read back as
// written, and the PLC must hold every word of a word area bit-reversed. Bits of a bit area are
// addressed as the PLC numbers them, on writes as on reads.
struct BitReversalCase {
    const char* name;
    std::string item;            // the item's line, named "X", on PLC1
    // A function instead of a Variant: the table's lambdas capture nothing and convert to this
    // pointer, and the value is made when the test body calls it.
    Variant (*value)();          // what the client writes
    const char* readBack;        // the value read from the PLC, as text
    DWORD rawAddress;            // the first raw word of memory type 2 that the write touches
    // Left empty where the old content does not matter. The text case presets 0xFFFF to show that
    // the words after the characters are cleared, and the bit cases preset neighbouring bits that
    // must survive.
    std::vector<WORD> preset;    // raw words there before the write
    std::vector<WORD> raw;       // raw words there after the write
};

// GoogleTest finds this overload by argument type and prints the name instead of the bytes of the
// structure.
void PrintTo(const BitReversalCase& test, std::ostream* out) { *out << test.name; }

class PlcBitReversalTest : public PlcScanTest, public ::testing::WithParamInterface<BitReversalCase> {};

TEST_P(PlcBitReversalTest, AWrittenValueReadsBackAsWritten) {
    const BitReversalCase& test = GetParam();
    // The 4 in column 0 is the row's key, and plc.parameterSetId below refers to it. Both must be
    // set before Begin builds the configuration from them.
    deviceParameters_ = {Row(names::kDeviceParameters,
                             {{0, "4"}, {4, "1600"}, {6, "100"}, {12, "800"}, {13, "100"}, {38, "1"}})};
    DeviceRow plc;
    plc.parameterSetId = 4;
    Begin({test.item}, plc);
    plcsim::PlcMemory& memory = plcs_[0].Memory();
    for (std::size_t k = 0; k < test.preset.size(); ++k)
        memory.Set(kMemoryType2, test.rawAddress + static_cast<DWORD>(k), test.preset[k]);

    HRESULT result = E_UNEXPECTED;
    const auto errors = Write({u"PLC1.X"}, {test.value()}, &result);
    ASSERT_EQ(result, S_OK);
    ASSERT_EQ(errors[0], S_OK);
    // The raw words are checked as well as the value read back: if the reversal were missing on
    // both the write and the read, the value would still come back right and only this loop would
    // tell.
    for (std::size_t k = 0; k < test.raw.size(); ++k)
        EXPECT_EQ(memory.Get(kMemoryType2, test.rawAddress + static_cast<DWORD>(k)), test.raw[k]) << "word " << k;

    const ReadOutcome read = Read({{u"PLC1.X", VT_EMPTY}});
    ASSERT_EQ(read.errors[0], S_OK);
    EXPECT_EQ(read.qualities[0], kQualityGood);
    EXPECT_EQ(Text(read.values[0]), test.readBack);
    EXPECT_TRUE(plcs_[0].Deviations().empty()) << plcs_[0].Deviations()[0].text;
}

// The bits are reversed within each word, while the words stay low word first. 4660 is 0x1234,
// which reversed is 0x2C48. 123456789 is 0xCD15 then 0x075B, giving 0xA8B3 and 0xDAE0. The real
// 1.25 is 0x3FA00000, so its words become 0x0000 and 0x05FC. A true boolean reads as "-1", the
// text of VARIANT_TRUE. Setting bit 3 turns 0x8001 into 0x8009.
INSTANTIATE_TEST_SUITE_P(
    TypesAndValues, PlcBitReversalTest,
    ::testing::Values(
        BitReversalCase{"Int16", ItemLine(1, 1, "X", 5, 0, 3), [] { return Variant(short{-3}); }, "-3", 0, {}, {0xBFFF}},
        BitReversalCase{"UInt16", ItemLine(1, 1, "X", 5, 0, 7), [] { return Variant(int{4660}); }, "4660", 0, {},
                        {0x2C48}},
        BitReversalCase{"Int32", ItemLine(1, 1, "X", 5, 2, 4), [] { return Variant(int{123456789}); }, "123456789", 2,
                        {}, {0xA8B3, 0xDAE0}},
        BitReversalCase{"UInt32", ItemLine(1, 1, "X", 5, 2, 8), [] { return Variant(3000000000.0); }, "3000000000",
                        2, {}, {0x007A, 0x0B4D}},
        BitReversalCase{"Real", ItemLine(1, 1, "X", 5, 4, 10), [] { return Variant(1.25f); }, "1.25", 4, {},
                        {0x0000, 0x05FC}},
        BitReversalCase{"Text", ItemLine(1, 1, "X", 5, 6, 16, {{32, "5"}}),
                        [] { return Variant(std::u16string_view(u"AB")); }, "AB", 6, {0xFFFF, 0xFFFF, 0xFFFF},
                        {0x8242, 0x0000, 0x0000}},
        BitReversalCase{"Int16Array", ItemLine(1, 1, "X", 5, 10, 3, {{7, "1"}, {9, "3"}}),
                        [] { return ArrayOf(VT_I2, {1, 2, -1}); }, "1,2,-1", 10, {}, {0x8000, 0x4000, 0xFFFF}},
        BitReversalCase{"RealArray", ItemLine(1, 1, "X", 5, 14, 10, {{7, "1"}, {9, "2"}}),
                        [] { return ArrayOf(VT_R4, {1.25, -2.5}); }, "1.25,-2.5", 14, {},
                        {0x0000, 0x05FC, 0x0000, 0x0403}},
        // Bit areas are neither reversed on reads nor on writes: bit 3 of word 20 is raw bit 3,
        // and the read-modify-write keeps the word's other bits.
        BitReversalCase{"BitSet", ItemLine(1, 1, "X", 4, 16 * 20 + 3, 1), [] { return Variant(true); }, "-1", 20,
                        {0x8001}, {0x8009}},
        BitReversalCase{"BitCleared", ItemLine(1, 1, "X", 4, 16 * 20 + 3, 1), [] { return Variant(false); },
                        "0", 20, {0x8009}, {0x8001}}),
    [](const ::testing::TestParamInfo<BitReversalCase>& info) { return std::string(info.param.name); });

TEST_F(PlcScanTest, AWriteWithAQualityThatIsNotGoodOnlyReachesTheCache) {
    Begin({ItemLine(1, 1, "A", 5, 0, 3)});
    // The test holds a request of its own, because Write releases its tag before it returns and
    // the cache is inspected after that.
    const ComPtr<COPCTag> tag = Request(u"PLC1.A");
    const auto before = plcs_[0].Stats().requests;
    std::vector<Variant> values;
    values.emplace_back(static_cast<short>(12));
    HRESULT result = E_UNEXPECTED;
    // Passing a quality makes the helper use WriteVQT instead of Write. The request counter must
    // stand still while the cache takes both the value 12 and the uncertain quality.
    const auto errors = Write({u"PLC1.A"}, values, &result, {kQualityUncertain});
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(plcs_[0].Stats().requests, before);
    ULONGLONG updateTime = 0, timestamp = 0;
    WORD quality = 0;
    Variant value;
    HRESULT error = E_UNEXPECTED;
    tag->ReadCache(kValuePropertyId, &updateTime, &timestamp, &quality, &value, &error);
    EXPECT_EQ(quality, kQualityUncertain);
    EXPECT_EQ(value.iVal, 12);
    scanner_->ReleaseTag(tag.Get());
}

// Shared by the scan and the write fault suites. The label also becomes part of the test's name,
// so it must be unique within its suite and consist of letters, digits or underscores.
struct FaultCase {
    const char* label;
    plcsim::FaultRule fault;
    WORD quality;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.label; }

class PlcScanFaultTest : public PlcScanTest, public ::testing::WithParamInterface<FaultCase> {};

// Subscribers hear what happened to the PLC instead of the last good value going stale.
TEST_P(PlcScanFaultTest, SubscribersAreToldWhyThePlcIsNotRead) {
    DeviceRow device;
    // With the short time-out a silent PLC is noticed after 100 ms instead of the default 3000 ms.
    device.receiveTimeoutMs = 100;
    Begin({ItemLine(1, 1, "A", 5, 0, 3)}, device);
    plcs_[0].Memory().Set(kMemoryType2, 0, 3);
    const auto subscriber = Subscribe(u"PLC1.A", 20);
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return IsGoodValue(u, 3); }));
    // The count is taken before the fault is added, so no update caused by the fault can be
    // missed. The empty value awaited below shows that the last good 3 is not sent along with the
    // bad quality.
    const std::size_t seen = subscriber->Count();
    plcs_[0].AddFault(GetParam().fault);
    EXPECT_TRUE(subscriber->WaitFor(
        [](const auto& u) { return u.quality == GetParam().quality && u.value.vt == VT_EMPTY; }, seen));
    plcs_[0].ClearFaults();
    // The search starts at the current count, because the good updates from before the fault are
    // still recorded and would match at once.
    EXPECT_TRUE(subscriber->WaitFor([](const auto& u) { return IsGoodValue(u, 3); }, subscriber->Count()));
    UnsubscribeAll();
}

// 0x18 is the OPC quality for a communication failure and 0x0C the one for a device failure. A PLC
// that is silent or closes the connection gives the first; one that answers with an error end code
// gives the second.
INSTANTIATE_TEST_SUITE_P(Faults, PlcScanFaultTest,
                         ::testing::Values(FaultCase{"Timeout", {.kind = plcsim::FaultKind::Silence}, 0x18},
                                           FaultCase{"ClosedConnection", {.kind = plcsim::FaultKind::Close}, 0x18},
                                           FaultCase{"EndCode", {.kind = plcsim::FaultKind::EndCode, .endCode = 7},
                                                     0x0C}),
                         [](const auto& info) { return std::string(info.param.label); });

class PlcScanWriteFaultTest : public PlcScanTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PlcScanWriteFaultTest, AWriteThePlcDidNotTakeFailsForItsItemOnly) {
    DeviceRow device;
    device.receiveTimeoutMs = 100;
    // Only the failing PLC needs the short time-out; the healthy one keeps the usual one, so a
    // loaded machine cannot make its write time out too.
    healthySecondPlc_ = true;
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 2, "A", 5, 0, 3)}, device);
    plcs_[0].AddFault(GetParam().fault);
    std::vector<Variant> values;
    values.emplace_back(static_cast<short>(1));
    values.emplace_back(static_cast<short>(2));
    HRESULT result = E_UNEXPECTED;
    const auto errors = Write({u"PLC1.A", u"PLC2.A"}, values, &result);
    // One call covers both PLCs. S_FALSE reports that some item failed, and the errors array tells
    // which: the faulty PLC's item, while the other value still reaches its memory.
    EXPECT_EQ(result, S_FALSE);
    EXPECT_EQ(errors[0], E_FAIL);
    EXPECT_EQ(errors[1], S_OK);
    EXPECT_EQ(plcs_[1].Memory().Get(kMemoryType2, 0), 2);
}

// The quality is 0 in these cases because the write test does not look at it.
INSTANTIATE_TEST_SUITE_P(Faults, PlcScanWriteFaultTest,
                         ::testing::Values(FaultCase{"Silent", {.kind = plcsim::FaultKind::Silence}, 0},
                                           FaultCase{"EndCode", {.kind = plcsim::FaultKind::EndCode, .endCode = 7}, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlcScanTest, AFailingPlcIsHeldOffWithoutTrafficAndContactedAgainAfterTheHoldOff) {
    DeviceRow device;
    device.receiveTimeoutMs = 100;
    device.failureLimit = 3;  // the two warm-up exchanges count as failures: the third resets
    // A minute is longer than the waits of this test are meant to last, so the hold ends when the
    // clock is moved and not by itself.
    device.holdOffMs = 60000;
    Begin({ItemLine(1, 1, "A", 5, 0, 3)}, device);
    plcs_[0].Memory().Set(kMemoryType2, 0, 4);
    const auto subscriber = Subscribe(u"PLC1.A", 20);
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return IsGoodValue(u, 4); }));
    plcs_[0].AddFault({.kind = plcsim::FaultKind::EndCode, .endCode = 7});
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return u.quality == 0x0C; }, subscriber->Count()));
    // Three failures in a row: on hold, told as a communication failure.
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return u.quality == 0x18; }, subscriber->Count()));
    plcs_[0].ClearFaults();
    const auto requests = plcs_[0].Stats().requests;
    const std::size_t seen = subscriber->Count();
    // Waiting for index seen + 5 means six more updates. The subscriber keeps being told 0x18
    // while the request counter stands still, although the fault is already gone: the device is on
    // hold and is not asked.
    ASSERT_TRUE(subscriber->WaitFor([](const auto& u) { return u.quality == 0x18; }, seen + 5));
    EXPECT_EQ(plcs_[0].Stats().requests, requests);

    // 61 seconds pass the hold-off of 60000 ms. The next contact finds the PLC without faults, and
    // the value 4 comes back.
    TimeSeam::MoveClock(61 * kFileTimeUnitsPerSecond);
    EXPECT_TRUE(subscriber->WaitFor([](const auto& u) { return IsGoodValue(u, 4); }, subscriber->Count()));
    UnsubscribeAll();
}

TEST_F(PlcScanTest, TheDelayedStopClosesTheTransportsWithATraceLine) {
    registry_.SetDword(u"ScannerStopDelay", 1000);
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 2, "A", 5, 0, 3)});
    const auto one = Subscribe(u"PLC1.A", 20);
    const auto two = Subscribe(u"PLC2.A", 20);
    ASSERT_TRUE(one->WaitFor([](const auto& u) { return u.quality == kQualityGood; }));
    ASSERT_TRUE(two->WaitFor([](const auto& u) { return u.quality == kQualityGood; }));
    UnsubscribeAll();
    // The channels retire at their next scan; none may open a transport after the stop.
    ASSERT_TRUE(Eventually([this] { return scanner_->ChannelCount() == 0; }));
    ASSERT_EQ(scanner_->Stop(), S_OK);
    EXPECT_EQ(scanner_->Transports().TransportCount(), 2u);  // not before the delay has passed
    // Two seconds pass the stop delay of 1000 ms. Until then both transports, one per device, are
    // still open.
    TimeSeam::MoveClock(2 * kFileTimeUnitsPerSecond);
    ASSERT_TRUE(Eventually([this] { return scanner_->Transports().TransportCount() == 0; }));
    ASSERT_TRUE(Eventually([this] { return !scanner_->IsRunning(); }));
    const std::string trace = trace_.Text();
    const auto first = trace.find("Net Close");
    ASSERT_NE(first, std::string::npos) << trace;
    // The second search starts one character after the first hit, so it needs another line: one
    // for each of the two transports.
    EXPECT_NE(trace.find("Net Close", first + 1), std::string::npos) << trace;
    EXPECT_TRUE(plcs_[0].WaitForClosedConnections(0, 5000));
}

// Every kind of misbehaviour in turn on both PLCs while channels scan and two clients read and
// write through the same scanner: nothing crashes or hangs, every call answers, and once the
// PLCs behave again the values flow good again. Races here are for the sanitizers to find.
TEST_F(PlcScanTest, ScansReadsAndWritesWeatherEveryMisbehaviourAndRecover) {
    DeviceRow device;
    // Shorter than the 60 ms of the Delay fault below, so that a delayed answer also runs into the
    // time-out.
    device.receiveTimeoutMs = 40;
    Begin({ItemLine(1, 1, "A", 5, 0, 3), ItemLine(2, 1, "B", 5, 1, 3), ItemLine(3, 2, "A", 5, 0, 3)}, device);
    const auto a1 = Subscribe(u"PLC1.A", 2);
    const auto b1 = Subscribe(u"PLC1.B", 20);
    const auto a2 = Subscribe(u"PLC2.A", 5);

    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    // The clients write different ranges, 1000 to 1099 and 2000 to 2099 for PLC1.B. Single items
    // may fail while faults are active, so the item errors are ignored and only the result of the
    // whole call is checked; one left at E_UNEXPECTED would be caught.
    const auto client = [&](SHORT base) {
        for (SHORT i = 0; !stop.load(); ++i) {
            HRESULT result = E_UNEXPECTED;
            Write({u"PLC1.B", u"PLC2.A"}, {Variant(static_cast<SHORT>(base + i % 100)), Variant(base)}, &result);
            EXPECT_TRUE(result == S_OK || result == S_FALSE) << std::hex << result;
            const ReadOutcome read = Read({{u"PLC1.A", VT_I4}, {u"PLC2.A", VT_EMPTY}, {u"PLC1.B", VT_BSTR}});
            EXPECT_TRUE(read.result == S_OK || read.result == S_FALSE) << std::hex << read.result;
            calls.fetch_add(1);
        }
    };
    // Both threads use locals by reference and must be joined before the test returns. No ASSERT
    // may stand between here and the joins, since its early return would destroy a running
    // std::thread and end the process.
    std::thread first(client, 1000);
    std::thread second(client, 2000);

    const std::vector<plcsim::FaultRule> faults = {
        {.kind = plcsim::FaultKind::Delay, .milliseconds = 60},
        {.kind = plcsim::FaultKind::Silence},
        {.kind = plcsim::FaultKind::Close},
        {.kind = plcsim::FaultKind::EndCode, .endCode = 0x27},
        {.kind = plcsim::FaultKind::Split, .milliseconds = 5, .splitAt = 3},
        {.kind = plcsim::FaultKind::Split, .milliseconds = 50, .splitAt = 27},
        {.kind = plcsim::FaultKind::Garbage, .garbageBytes = 40, .placement = plcsim::GarbagePlacement::Before},
        {.kind = plcsim::FaultKind::Garbage, .garbageBytes = 3, .placement = plcsim::GarbagePlacement::Instead},
        {.kind = plcsim::FaultKind::Garbage, .garbageBytes = 600, .placement = plcsim::GarbagePlacement::After},
        {.kind = plcsim::FaultKind::Close, .fromExchange = 2, .times = 1},
    };
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < faults.size(); ++i) {
            plcs_[0].ClearFaults();
            plcs_[1].ClearFaults();
            plcs_[0].AddFault(faults[i]);
            // PLC2 is three entries ahead of PLC1, so the two misbehave differently at the same
            // time. With ten faults, index 0 pairs Delay with EndCode, and index 8 wraps round to
            // 1. Two rounds of ten steps at 60 ms take about 1.2 s.
            plcs_[1].AddFault(faults[(i + 3) % faults.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    plcs_[0].ClearFaults();
    plcs_[1].ClearFaults();
    stop = true;
    first.join();
    second.join();
    EXPECT_GT(calls.load(), 0);

    // Behaving again: the scans bring the PLCs' words, good.
    plcs_[0].Memory().Set(kMemoryType2, 0, 71);
    plcs_[0].Memory().Set(kMemoryType2, 1, 72);
    plcs_[1].Memory().Set(kMemoryType2, 0, 73);
    const std::size_t seenA1 = a1->Count(), seenB1 = b1->Count(), seenA2 = a2->Count();
    EXPECT_TRUE(a1->WaitFor([](const auto& u) { return IsGoodValue(u, 71); }, seenA1));
    EXPECT_TRUE(b1->WaitFor([](const auto& u) { return IsGoodValue(u, 72); }, seenB1));
    EXPECT_TRUE(a2->WaitFor([](const auto& u) { return IsGoodValue(u, 73); }, seenA2));
    const ReadOutcome read = Read({{u"PLC1.A", VT_EMPTY}, {u"PLC2.A", VT_EMPTY}});
    EXPECT_EQ(read.result, S_OK);
    EXPECT_EQ(read.qualities, (std::vector<WORD>{kQualityGood, kQualityGood}));
    UnsubscribeAll();
}

}  // namespace

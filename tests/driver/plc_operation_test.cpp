// The driver's read and write operations with real PLC tags of a loaded tree against simulated
// PLCs: how the registered ranges become blocks, how a tag's words come out of the results and go
// into the blocks, what quality a failed exchange leaves, and that a write reports per item what
// the PLC did with it.
#include <gtest/gtest.h>

#include <array>

#include "driver/micrex_frame.h"
#include "driver/plc_operations.h"
#include "platform/automation/bstr.h"
#include "addrspace/opc_memory_branch.h"
#include "addrspace/opc_memory_leaf.h"
#include "driver/plc_tag.h"
#include "tests/integration/binding_fixture.h"

namespace {

using namespace binding_test;
using build_test::ConfigText;

class PlcOperationTest : public ::testing::Test {
protected:
    // The scanner is handed the bare pool pointer, so the pool has to exist first. A failed Create
    // leaves SetUp at the ASSERT, before a scanner is made around a missing pool.
    void SetUp() override {
        ASSERT_EQ(ComponentTaskPool::Create(2, pool_), S_OK);
        ASSERT_EQ(MakeComObject(scanner_, pool_.get()), S_OK);
    }
    // Closes the connections while the simulators and the pool still exist; the fixture's members
    // are destroyed only after this returns.
    void TearDown() override {
        scanner_->Provider().CloseAllTransports();
    }

    // Devices PLC1 (and PLC2) on the simulators, with the items given.
    void Load(const std::vector<std::string>& items, DeviceRow first = {}, bool second = false) {
        // The row is a copy and its port is overwritten with the first simulator's, so a test can
        // set time-outs in the row but not the port. PLC2 joins the device list only when second
        // is true, and then connects to the simulator at index 1.
        first.port = plcs_.Port(0);
        std::vector<std::string> devices{DeviceLine(first)};
        if (second) devices.push_back(DeviceLine({.id = 2, .name = "PLC2", .port = plcs_.Port(1)}));
        ConfigText text;
        text.EmptyDriverSections().Section(names::kDevices, devices).Section(names::kDataItemsRoot, items);
        plant_.Load(text);
    }
    // Builds a read operation tied to the fixture's scanner, through which it finds the
    // transports. A test that wants an operation without transports creates one directly instead.
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    ComPtr<PlcReadOperation> ReadOperation() {
        ComPtr<PlcReadOperation> operation;
        EXPECT_EQ(MakeComObject(operation), S_OK);
        operation->AttachOwner(scanner_.Get());
        return operation;
    }
    // The write counterpart of ReadOperation: the owner is attached here, so a test can go
    // straight on to Prepare and then Run.
    ComPtr<PlcWriteOperation> WriteOperation() {
        ComPtr<PlcWriteOperation> operation;
        EXPECT_EQ(MakeComObject(operation), S_OK);
        operation->AttachOwner(scanner_.Get());
        return operation;
    }
    // Prepares a channel-like read of the tags' values.
    static HRESULT PrepareScan(PlcReadOperation& operation, const std::vector<ComPtr<PlcTag>>& tags) {
        // The operation takes two parallel arrays, one tag pointer and one property per entry. The
        // pointers are borrowed from the caller's ComPtrs, which keep the tags alive, and the
        // property is the value for each tag.
        std::vector<COPCTag*> raw;
        for (const auto& tag : tags) raw.push_back(tag.Get());
        const std::vector<DWORD> properties(tags.size(), kValuePropertyId);
        return operation.SetTagsAndPrepare(static_cast<DWORD>(tags.size()), raw.data(), properties.data());
    }
    // Flattens the plan into (start, count) pairs for one area, in plan order. Blocks of different
    // devices land in the same list with nothing to tell them apart, so use it where one device is
    // planned. For a bit area the numbers count bits, not words.
    static std::vector<std::pair<DWORD, WORD>> BlocksOf(const DeviceBlockTable& plan, BYTE area) {
        std::vector<std::pair<DWORD, WORD>> blocks;
        for (const DeviceBlockList& list : plan.Used())
            for (const Block& block : list.items)
                if (block.areaCode == area) blocks.emplace_back(block.start, block.count);
        return blocks;
    }

    // Members are destroyed from the bottom up: plant_ and scanner_ go before pool_, whose bare
    // pointer the scanner was given, and before plcs_, whose ports the transports connect to. Keep
    // that order when adding a member.
    ScopedTimeSeam seam_{1000};
    TraceDirectory trace_;
    SimulatedPlcs plcs_{2};
    std::unique_ptr<ComponentTaskPool> pool_;
    ComPtr<FakeScanner> scanner_;
    LoadedPlant plant_;
};

TEST_F(PlcOperationTest, NeighbouringItemsMergeIntoOneBlock) {
    // A is one word at 10 and B, of type 4, is two words at 11 and 12. Together they cover 10 to
    // 12 without a gap, hence the single block of start 10 and count 3.
    Load({ItemLine(1, 1, "A", 5, 10, 3), ItemLine(2, 1, "B", 5, 11, 4)});
    const auto operation = ReadOperation();
    ASSERT_EQ(PrepareScan(*operation, {plant_.Tag(u"PLC1.A"), plant_.Tag(u"PLC1.B")}), S_OK);
    EXPECT_EQ(BlocksOf(operation->Plan(), 5), (std::vector<std::pair<DWORD, WORD>>{{10, 3}}));
}

TEST_F(PlcOperationTest, AreasArePlannedWordAreasFirstInTheirOrder) {
    // The items are loaded in the area order 0, 3, 1, 10, 2, which differs from both the numeric
    // order and the expected one, so a plan that kept the order of arrival or simply sorted would
    // fail.
    Load({ItemLine(1, 1, "Bit0", 0, 3, 1), ItemLine(2, 1, "Word3", 3, 1, 3), ItemLine(3, 1, "Word1", 1, 1, 3),
          ItemLine(4, 1, "Word10", 10, 1, 3), ItemLine(5, 1, "Bit2", 2, 1, 1)});
    const auto operation = ReadOperation();
    ASSERT_EQ(PrepareScan(*operation, {plant_.Tag(u"PLC1.Bit0"), plant_.Tag(u"PLC1.Word3"), plant_.Tag(u"PLC1.Word1"),
                                        plant_.Tag(u"PLC1.Word10"), plant_.Tag(u"PLC1.Bit2")}),
              S_OK);
    std::vector<BYTE> areas;
    for (const Block& block : operation->Plan().Used()[0].items) areas.push_back(block.areaCode);
    // Areas 1 and 3 come before the bit areas 0 and 2, but area 10 comes last although its item is
    // a word: the order is a fixed ranking of areas, not a sort by number.
    EXPECT_EQ(areas, (std::vector<BYTE>{1, 3, 0, 2, 10}));
}

TEST_F(PlcOperationTest, EveryDataTypeReadsWhatThePlcHolds) {
    // The items of area 5 lie end to end: I2 at word 0, I4 at 1 and 2, R4 at 3 and 4, the three
    // characters of Text at 5 and 6, and the two array elements at 7 and 8. The bit is addressed
    // as 16 * 9 + 2 = 146, which is bit 2 of word 9, just behind them.
    Load({ItemLine(1, 1, "I2", 5, 0, 3), ItemLine(2, 1, "I4", 5, 1, 4), ItemLine(3, 1, "R4", 5, 3, 10),
          ItemLine(4, 1, "Text", 5, 5, 16, {{32, "3"}}), ItemLine(5, 1, "Bit", 4, 16 * 9 + 2, 1),
          ItemLine(6, 1, "Array", 5, 7, 7, {{7, "1"}, {9, "2"}})});
    // 0xFFFE is -2 as a signed word. The pair 0x0001, 0x0002 gives 0x00020001 because the low word
    // comes first. In the text the low byte comes first: 0x4241 is "AB" and 0x0043 is "C" with a
    // zero byte to fill the word.
    const std::vector<WORD> words{0xFFFE, 0x0001, 0x0002, 0x0000, 0x3F80, 0x4241, 0x0043, 7, 8};
    plcs_[0].Memory().Write(kMemoryType2, 0, words);
    // The bit of area 4 is set in the same simulator memory as the words of area 5. Word 9 lies
    // behind the nine words just written, so neither disturbs the other.
    plcs_[0].Memory().SetBit(kMemoryType2, 16 * 9 + 2, true);

    const auto operation = ReadOperation();
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    // The order of these names fixes the indexes used below: values[0] belongs to I2 and values[5]
    // to Array.
    for (const char16_t* name : {u"PLC1.I2", u"PLC1.I4", u"PLC1.R4", u"PLC1.Text", u"PLC1.Bit", u"PLC1.Array"})
        source->Add(plant_.Tag(name).Get());
    const ReadOutcome read = ReadThrough(*operation, *source);
    ASSERT_EQ(read.result, S_OK);
    EXPECT_EQ(read.values[0].vt, VT_I2);
    EXPECT_EQ(read.values[0].iVal, -2);
    EXPECT_EQ(read.values[1].lVal, 0x00020001);
    // Low word first: 0x0000 then 0x3F80 is 1.0.
    EXPECT_EQ(read.values[2].vt, VT_R4);
    EXPECT_EQ(read.values[2].fltVal, 1.0f);
    EXPECT_EQ(BstrView(read.values[3].bstrVal), u"ABC");
    EXPECT_EQ(read.values[4].vt, VT_BOOL);
    EXPECT_EQ(read.values[4].boolVal, VARIANT_TRUE);
    ASSERT_EQ(read.values[5].vt, VT_ARRAY | VT_UI2);
    for (WORD quality : read.qualities) EXPECT_EQ(quality, kQualityGood);
}

TEST_F(PlcOperationTest, OneDeviceReadServesEveryRequestOfAPairInItsOwnType) {
    Load({ItemLine(1, 1, "A", 5, 20, 3)});
    plcs_[0].Memory().Set(kMemoryType2, 20, 42);
    const auto tag = plant_.Tag(u"PLC1.A");
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    // The same tag is asked for twice with different result types. The register holds one word,
    // 42, and the conversion to a double and to a string happens per request, after the exchange.
    source->Add(tag.Get(), VT_R8);
    source->Add(tag.Get(), VT_BSTR);
    // Taken just before the read, so the difference counts this read's requests alone.
    const auto before = plcs_[0].Stats().requests;
    const ReadOutcome read = ReadThrough(*ReadOperation(), *source);
    ASSERT_EQ(read.result, S_OK);
    EXPECT_EQ(plcs_[0].Stats().requests - before, 1u);
    EXPECT_EQ(read.values[0].vt, VT_R8);
    EXPECT_EQ(read.values[0].dblVal, 42.0);
    EXPECT_EQ(BstrView(read.values[1].bstrVal), u"42");
}

// A read of 3 words that starts in one block and ends in the next takes the lower quality and the
// later time of the two.
TEST_F(PlcOperationTest, AReadAcrossTwoBlocksTakesTheLowerQualityAndTheLaterTime) {
    DeviceRow device;
    // The silent exchange below is waited out in full, so a short time-out keeps the test quick.
    device.receiveTimeoutMs = 200;
    // 32 words fill the first block (model key 8): the item's third word lands in a second one.
    Load({ItemLine(1, 1, "Wide", 5, 0, 7, {{7, "1"}, {9, "32"}}), ItemLine(2, 1, "Across", 5, 30, 7, {{7, "1"}, {9, "3"}})},
         device);
    const auto wide = plant_.Tag(u"PLC1.Wide");
    const auto across = plant_.Tag(u"PLC1.Across");
    const auto operation = ReadOperation();
    ASSERT_EQ(PrepareScan(*operation, {wide, across}), S_OK);
    // Across covers words 30 to 32. Words 30 and 31 come from the first block and word 32 from the
    // second, which holds nothing else. Without this split the test would not exercise the
    // combining of two results.
    ASSERT_EQ(BlocksOf(operation->Plan(), 5), (std::vector<std::pair<DWORD, WORD>>{{0, 32}, {32, 1}}));
    // The connection's first exchange answers, the second times out.
    plcs_[0].AddFault({.kind = plcsim::FaultKind::Silence, .connection = 1, .fromExchange = 2, .times = 1});
    // The scan as a whole succeeds although one exchange fails; the failure is recorded in that
    // block's result.
    ASSERT_EQ(operation->RunScan(), S_OK);

    ULONGLONG timestamp = 0;
    WORD quality = 0;
    std::array<WORD, 3> words{};
    // This also returns S_OK, because both blocks have a result to draw on. The caller has to look
    // at the quality to learn that the third word was not received.
    ASSERT_EQ(operation->ReadWords(across->Item().device.Get(), 5, 30, 3, &timestamp, &quality, words.data()), S_OK);
    const auto& results = operation->Results().Used()[0].items;
    // Guards the two indexes used below.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].state, BlockState::TransportError);
    EXPECT_EQ(quality, kQualityCommFailure);
    EXPECT_EQ(timestamp, std::max(results[0].receptionTime, results[1].receptionTime));
    // Shows that the two times really differ. If they were equal, the maximum checked above would
    // not prove which one was taken.
    EXPECT_GT(results[1].receptionTime, results[0].receptionTime);
}

// One fault and what it should lead to, shared by the read and the write suite. The two results
// are kept apart because the client's return value and the cached quality do not follow each
// other: a time-out gives S_OK to the client and 0x18 in the cache.
struct FailureCase {
    const char* label;
    plcsim::FaultRule fault;
    HRESULT readResult;  // what the client's read of the item gives
    WORD cachedQuality;  // what the tag's cache and its subscribers get
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FailureCase.
// It makes failure messages show the label instead of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class PlcReadFailureTest : public PlcOperationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlcReadFailureTest, TheQualitySaysWhatHappened) {
    DeviceRow device;
    device.receiveTimeoutMs = 200;
    Load({ItemLine(1, 1, "A", 5, 20, 3)}, device);
    const auto tag = plant_.Tag(u"PLC1.A");
    ComPtr<RecordingSubscriber> subscriber;
    // Subscribed before the read, so that the failure reaches the subscriber as an update of its
    // own.
    ASSERT_EQ(MakeComObject(subscriber, 1000u), S_OK);
    ASSERT_EQ(tag->Subscribe(subscriber.Get(), kValuePropertyId, 0), S_OK);
    plcs_[0].AddFault(GetParam().fault);

    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(tag.Get());
    const ReadOutcome read = ReadThrough(*ReadOperation(), *source);
    EXPECT_EQ(read.errors[0], GetParam().readResult);
    // No value is returned in any of the cases, including the one whose result is S_OK.
    EXPECT_EQ(read.values[0].vt, VT_EMPTY);
    // One failed read publishes exactly one update, and the ASSERT keeps Updates()[0] from being
    // read on an empty list.
    ASSERT_EQ(subscriber->Count(), 1u);
    EXPECT_EQ(subscriber->Updates()[0].quality, GetParam().cachedQuality);
    EXPECT_EQ(subscriber->Updates()[0].value.vt, VT_EMPTY);
}

// An end code is an answer, so the PLC was reached, and it gets a different quality (0x0C) from
// the two cases without one (0x18). The time-out is the only case where the client's read gives
// S_OK; there the empty value shows that nothing came.
INSTANTIATE_TEST_SUITE_P(
    Faults, PlcReadFailureTest,
    ::testing::Values(FailureCase{"EndCode", {.kind = plcsim::FaultKind::EndCode, .endCode = 5}, E_FAIL, 0x0C},
                      FailureCase{"ClosedConnection", {.kind = plcsim::FaultKind::Close}, E_FAIL, 0x18},
                      FailureCase{"Timeout", {.kind = plcsim::FaultKind::Silence}, S_OK, 0x18}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PlcOperationTest, APlcThatNobodyListensForReadsAsACommunicationFailure) {
    DeviceRow device;
    Load({ItemLine(1, 1, "A", 5, 20, 3)}, device);
    const auto tag = plant_.Tag(u"PLC1.A");
    // Stopped after Load, which needs the simulator's port for the device row.
    plcs_[0].Stop();  // nobody listens on the port any more
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(tag.Get());
    const ReadOutcome read = ReadThrough(*ReadOperation(), *source);
    EXPECT_EQ(read.values[0].vt, VT_EMPTY);
    WORD quality = 0;
    ULONGLONG updateTime = 0, timestamp = 0;
    Variant value;
    HRESULT error = S_OK;
    // The read has no subscriber, so the quality is taken from the tag's cache, where the failed
    // read has left it.
    tag->ReadCache(kValuePropertyId, &updateTime, &timestamp, &quality, &value, &error);
    EXPECT_EQ(quality, kQualityCommunicationFailure);
}

TEST_F(PlcOperationTest, BitsFifteenAndSixteenGoIntoTwoMaskGroupsAndReachThePlcByReadModifyWrite) {
    // Bit 15 is the last bit of word 0 and bit 16 is bit 0 of word 1, so two neighbouring bits
    // need masks for two different words.
    Load({ItemLine(1, 1, "B15", 0, 15, 1), ItemLine(2, 1, "B16", 0, 16, 1)});
    // Each word starts with a bit that is not written: 0x0001 in word 0 and 0x8000 in word 1. A
    // write that replaced whole words would clear them; setting the new bits gives 0x8001 in both.
    plcs_[0].Memory().Set(kMemoryType0, 0, 0x0001);
    plcs_[0].Memory().Set(kMemoryType0, 1, 0x8000);
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(plant_.Tag(u"PLC1.B15").Get());
    source->Add(plant_.Tag(u"PLC1.B16").Get());
    const auto operation = WriteOperation();
    ASSERT_EQ(operation->Prepare(source.Get(), 2, nullptr, nullptr), S_OK);
    std::vector<Variant> values(2);
    values[0] = Variant(true);
    values[1] = Variant(true);
    // Starting from E_UNEXPECTED shows up an item whose result Run did not fill in.
    std::vector<HRESULT> errors(2, E_UNEXPECTED);
    ASSERT_EQ(operation->Run(2, values.data(), nullptr, nullptr, nullptr, nullptr, errors.data()), S_OK);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK}));

    // One block holds both bits, counted in bits: start 15, count 2. The split into words happens
    // inside its request.
    ASSERT_EQ(BlocksOf(operation->Plan(), 0), (std::vector<std::pair<DWORD, WORD>>{{15, 2}}));
    const Block& block = operation->Plan().Used()[0].items[0];
    // A group takes four bytes, so the second word's set mask lies at group + 4.
    const std::size_t group = block.dataOffset;
    EXPECT_EQ(micrex::ReadWord(block.requestTemplate, group), 0x8000);      // set mask, bit 15
    EXPECT_EQ(micrex::ReadWord(block.requestTemplate, group + 4), 0x0001);  // set mask, bit 0
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType0, 0), 0x8001);
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType0, 1), 0x8001);
    // The message indexes the first deviation, which is valid because gtest evaluates the streamed
    // text only when the check fails.
    EXPECT_TRUE(plcs_[0].Deviations().empty()) << plcs_[0].Deviations()[0].text;
}

// Two items share a write block; the second one's value only goes to the cache (its quality is
// not good). Its register must keep what the PLC holds rather than take the block's zero.
TEST_F(PlcOperationTest, AWriteSendsOnlyTheRegistersThatReceivedAValue) {
    Load({ItemLine(1, 1, "A", 5, 10, 3), ItemLine(2, 1, "B", 5, 11, 3), ItemLine(3, 1, "C", 5, 12, 3)});
    // Only the middle register is preset. 99 differs from the 2 that B is given and from a zero,
    // so the check tells a sent value and a sent filler apart from an untouched register.
    plcs_[0].Memory().Set(kMemoryType2, 11, 99);
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    for (const char16_t* name : {u"PLC1.A", u"PLC1.B", u"PLC1.C"}) source->Add(plant_.Tag(name).Get());
    const auto operation = WriteOperation();
    ASSERT_EQ(operation->Prepare(source.Get(), 3, nullptr, nullptr), S_OK);
    // The three items do share one block, so leaving out B has to happen inside the block when it
    // is sent.
    ASSERT_EQ(BlocksOf(operation->Plan(), 5), (std::vector<std::pair<DWORD, WORD>>{{10, 3}}));
    std::vector<Variant> values(3);
    values[0] = Variant(static_cast<SHORT>(1));
    values[1] = Variant(static_cast<SHORT>(2));
    values[2] = Variant(static_cast<SHORT>(3));
    // The flag is set for B alone, so its uncertain quality is the one that counts. A and C are
    // written like values that came without a quality.
    const std::vector<DWORD> given{0, 1, 0};
    const std::vector<WORD> qualities{kQualityGood, kQualityUncertain, kQualityGood};
    std::vector<HRESULT> errors(3, E_UNEXPECTED);
    ASSERT_EQ(operation->Run(3, values.data(), given.data(), qualities.data(), nullptr, nullptr, errors.data()), S_OK);
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType2, 10), 1);
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType2, 11), 99);
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType2, 12), 3);
}

// A write whose PLC refuses or never answers must not look successful; the item of the healthy
// PLC in the same write keeps its success.
class PlcWriteFailureTest : public PlcOperationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlcWriteFailureTest, IsReportedForItsItemsOnly) {
    DeviceRow device;
    device.receiveTimeoutMs = 200;
    // Both items use address 20, so a value sent to the wrong PLC would show in the registers
    // checked at the end.
    Load({ItemLine(1, 1, "A", 5, 20, 3), ItemLine(2, 2, "B", 5, 20, 3)}, device, true);
    plcs_[0].AddFault(GetParam().fault);
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(plant_.Tag(u"PLC1.A").Get());
    source->Add(plant_.Tag(u"PLC2.B").Get());
    const auto operation = WriteOperation();
    ASSERT_EQ(operation->Prepare(source.Get(), 2, nullptr, nullptr), S_OK);
    std::vector<Variant> values(2);
    values[0] = Variant(static_cast<SHORT>(7));
    values[1] = Variant(static_cast<SHORT>(8));
    std::vector<HRESULT> errors(2, E_UNEXPECTED);
    // S_FALSE says that the write ran but not for each item; the errors array tells which.
    EXPECT_EQ(operation->Run(2, values.data(), nullptr, nullptr, nullptr, nullptr, errors.data()), S_FALSE);
    EXPECT_EQ(errors[0], E_FAIL);
    EXPECT_EQ(errors[1], S_OK);
    EXPECT_EQ(plcs_[1].Memory().Get(kMemoryType2, 20), 8);
    // The refused or unanswered write left the register at zero, so the E_FAIL matches what the
    // PLC holds.
    EXPECT_EQ(plcs_[0].Memory().Get(kMemoryType2, 20), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlcWriteFailureTest,
    ::testing::Values(FailureCase{"EndCode", {.kind = plcsim::FaultKind::EndCode, .endCode = 5}, E_FAIL, 0},
                      FailureCase{"ClosedConnection", {.kind = plcsim::FaultKind::Close}, E_FAIL, 0},
                      FailureCase{"Silence", {.kind = plcsim::FaultKind::Silence}, E_FAIL, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A leaf whose node asks to be left out of device writes.
class WriteExcludedLeaf final : public COPCMemoryLeaf {
public:
    HRESULT GetWriteExclusion(DWORD* excluded) override {
        *excluded = 1;
        return S_OK;
    }
};

TEST_F(PlcOperationTest, AnItemItsNodeExcludesFromWritesIsLeftOutOfTheWritePlan) {
    Load({ItemLine(1, 1, "A", 5, 20, 3)});
    // Shows that the plain item resolves to a tag, so the empty plan further down comes from the
    // exclusion and not from a bad configuration.
    const ComPtr<PlcTag> model = plant_.Tag(u"PLC1.A");
    ASSERT_TRUE(model);
    // The same item on a leaf that answers 1 to the exclusion query, beside it in the device.
    ComPtr<COPCMemoryNode> device;
    ASSERT_EQ(plant_.Server().ResolveItemID(u"PLC1", device), S_OK);
    ComPtr<COPCMemoryLeaf> original;
    ASSERT_EQ(plant_.Server().ResolveLeaf(u"PLC1.A", original), S_OK);
    ComPtr<WriteExcludedLeaf> leaf;
    ASSERT_EQ(MakeComObject(leaf), S_OK);
    ASSERT_EQ(plant_.Server().Adopt(leaf.Get()), S_OK);
    leaf->SetNodeName(u"Excluded");
    // Sharing the original's definition gives the new leaf the same device range, area 5 at
    // address 20. Apart from the exclusion answer it is an ordinary writeable item.
    leaf->SetDefinition(original->Definition());
    leaf->SetDataTypes(VT_I2, VT_I2);
    leaf->SetAccessRights(kNodeReadable | kNodeWriteable);
    ASSERT_EQ(device->AsBranch()->AddLeaf(leaf.Get()), S_OK);
    ComPtr<PlcTag> tag;
    ASSERT_EQ(MakeComObject(tag, plant_.DeviceDirectory()), S_OK);
    // The path runs from the root over the device to the leaf; the tag takes its device from it,
    // so the device node must be in it.
    const std::vector<ComPtr<COPCMemoryNode>> path{ComPtr<COPCMemoryNode>(plant_.Server().Root().Get()), device,
                                                   ComPtr<COPCMemoryNode>(leaf.Get())};
    ASSERT_EQ(tag->SetNode(static_cast<ILeafData*>(leaf.Get()), path, 0), S_OK);
    ASSERT_EQ(tag->SetItemID(u"PLC1.Excluded"), S_OK);
    // Comes last, when the node and the item ID that it works from are set.
    ASSERT_EQ(tag->Initialize(), S_OK);

    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(tag.Get());
    const auto operation = WriteOperation();
    ASSERT_EQ(operation->Prepare(source.Get(), 1, nullptr, nullptr), S_OK);
    EXPECT_TRUE(operation->Plan().Empty());
    std::vector<Variant> values(1);
    values[0] = Variant(static_cast<SHORT>(5));
    // Starts as S_OK, unlike in the other write tests, because the check is for a failure: an
    // initial E_UNEXPECTED would pass even if Run left it alone.
    std::vector<HRESULT> errors(1, S_OK);
    operation->Run(1, values.data(), nullptr, nullptr, nullptr, nullptr, errors.data());
    EXPECT_TRUE(FAILED(errors[0]));
    // Nothing was sent in the whole test, so the exclusion takes effect before the PLC is
    // contacted.
    EXPECT_EQ(plcs_[0].Stats().requests, 0u);
}

TEST_F(PlcOperationTest, AnOperationWithoutTheScannersTransportsFailsItsDeviceItems) {
    Load({ItemLine(1, 1, "A", 5, 20, 3)});
    // Created directly rather than by ReadOperation, which would attach the scanner. The simulator
    // is running, so the failure can only come from the missing owner.
    ComPtr<PlcReadOperation> operation;
    ASSERT_EQ(MakeComObject(operation), S_OK);
    ComPtr<FakeRequestSource> source;
    ASSERT_EQ(MakeComObject(source), S_OK);
    source->Add(plant_.Tag(u"PLC1.A").Get());
    const ReadOutcome read = ReadThrough(*operation, *source);
    EXPECT_EQ(read.errors[0], E_FAIL);
    EXPECT_EQ(plcs_[0].Stats().requests, 0u);
}

}  // namespace

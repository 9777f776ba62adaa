/*
 * Checks what a device serves after a configuration row, with or without a parameter set, has been
 * applied to it. Limits, time-outs and flags are read back through the getters, then the row is
 * applied again to see which state restarts and which survives. The table tests do the same across
 * builds: the row's identifier selects the device, and a new node brings the new row to it. The
 * last accepted settings outlive a reload, so a change stays visible until AcceptSettings is
 * called.
 */
#include "driver/plc_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "kestrace/kestrace.h"
#include "platform/automation/bstr.h"
#include "tests/support/scratch_trace.h"

namespace {

// The two read gaps differ, 20 for bits and 5 for words, so a mix-up between the area kinds shows
// in the results.
DeviceColumns Row(LONG modelKey = 8) {
    DeviceColumns columns;
    columns.identifier = 1;
    columns.name = u"Press1";
    columns.address = u"192.168.10.20";
    columns.port = 502;
    columns.cpuNumber = 3;
    columns.modelKey = modelKey;
    columns.receiveTimeout = 1500;
    columns.sendTimeout = 700;
    columns.failureLimit = 3;
    columns.delay = 20;
    columns.holdOff = 10000;
    columns.readGapBits = 20;
    columns.readGapWords = 5;
    return columns;
}

// Expects S_OK from Apply, so a row whose address is refused has to be applied by hand. The checks
// are EXPECT because gtest's ASSERT macros need a function returning void.
ComPtr<PlcDevice> Device(const DeviceColumns& columns, IDeviceParameterSet* set = nullptr) {
    ComPtr<PlcDevice> device;
    EXPECT_EQ(MakeComObject(device), S_OK);
    EXPECT_EQ(device->Apply(columns, set), S_OK);
    return device;
}

// Area 0 stands for the bit areas and area 1 for the word areas. The gaps are fetched because the
// calls take them, then dropped.
plc::BlockLimits Limits(IPlcDevice& device) {
    plc::BlockLimits limits;
    WORD gap = 0;
    EXPECT_EQ(device.GetReadLimits(0, &limits.readMaxBits, &gap), S_OK);
    EXPECT_EQ(device.GetReadLimits(1, &limits.readMaxWords, &gap), S_OK);
    EXPECT_EQ(device.GetWriteLimits(0, &limits.writeMaxBits, &gap), S_OK);
    EXPECT_EQ(device.GetWriteLimits(1, &limits.writeMaxWords, &gap), S_OK);
    return limits;
}

struct ModelCase {
    LONG modelKey;
    plc::BlockLimits expected;  // read bits, read words, write bits, write words, capped
};

class BuiltInLimits : public testing::TestWithParam<ModelCase> {};

TEST_P(BuiltInLimits, FollowTheModelKeyCapped) {
    const ComPtr<PlcDevice> device = Device(Row(GetParam().modelKey));
    EXPECT_EQ(Limits(*device), GetParam().expected);
}

// Keys 0, -5 and 12 lie outside 1 to 11 and get the same limits as keys 7 and 8, so an unknown
// model still has small, usable blocks.
INSTANTIATE_TEST_SUITE_P(ModelKeys, BuiltInLimits,
                         testing::Values(ModelCase{1, {800, 100, 800, 100}}, ModelCase{2, {800, 100, 800, 100}},
                                         ModelCase{3, {512, 100, 800, 60}}, ModelCase{4, {1600, 100, 800, 100}},
                                         ModelCase{5, {1600, 100, 800, 100}}, ModelCase{6, {1600, 100, 800, 100}},
                                         ModelCase{7, {64, 32, 64, 32}}, ModelCase{8, {64, 32, 64, 32}},
                                         ModelCase{9, {1600, 100, 800, 100}}, ModelCase{10, {1600, 100, 800, 100}},
                                         ModelCase{11, {99, 32, 99, 32}}, ModelCase{0, {64, 32, 64, 32}},
                                         ModelCase{-5, {64, 32, 64, 32}}, ModelCase{12, {64, 32, 64, 32}}));

// The flags are passed on as given, so a test can hand over -1, the way a true value is stored in
// an automation boolean.
ComPtr<DeviceParameterSet> Set(LONG readBits, LONG readWords, LONG writeBits, LONG writeWords, BOOL swap,
                               BOOL reversal) {
    ComPtr<DeviceParameterSet> set;
    EXPECT_EQ(MakeComObject(set), S_OK);
    DeviceLimitsRecord record;
    record.values[plc::kRecordReadMaxBits] = readBits;
    record.values[plc::kRecordReadMaxWords] = readWords;
    record.values[plc::kRecordWriteMaxBits] = writeBits;
    record.values[plc::kRecordWriteMaxWords] = writeWords;
    set->SetRecord(&record);
    set->SetWordSwap(swap);
    set->SetBitReversal(reversal);
    return set;
}

TEST(ParameterSetLimits, ReplaceTheDefaultsCompletelyAndBringTheFlags) {
    const ComPtr<DeviceParameterSet> set = Set(3000, 0, -7, 42, -1, -1);
    const ComPtr<PlcDevice> device = Device(Row(4), set.Get());
    // 3000 is capped; the empty column stays 0 rather than falling back to the default; a
    // negative value is 0, not a huge unsigned block.
    EXPECT_EQ(Limits(*device), (plc::BlockLimits{1600, 0, 0, 42}));
    DWORD swap = 0;
    DWORD reversal = 0;
    device->GetWordSwap(&swap);
    device->GetBitReversal(&reversal);
    // The flags went in as -1 and must come out as exactly 1, not as 0xFFFFFFFF.
    EXPECT_EQ(swap, 1u);
    EXPECT_EQ(reversal, 1u);
}

TEST(ParameterSetLimits, WithoutASetTheFlagsAreCleared) {
    // The first Apply leaves limits of 1 and both flags set. The second, without a set, must drop
    // all of that and return to the limits of model key 3.
    const ComPtr<PlcDevice> device = Device(Row(3), Set(1, 1, 1, 1, -1, -1).Get());
    ASSERT_EQ(device->Apply(Row(3), nullptr), S_OK);
    EXPECT_EQ(Limits(*device), (plc::BlockLimits{512, 100, 800, 60}));
    // Starting at 1 makes a getter that writes nothing fail the check for 0.
    DWORD swap = 1;
    DWORD reversal = 1;
    device->GetWordSwap(&swap);
    device->GetBitReversal(&reversal);
    EXPECT_EQ(swap, 0u);
    EXPECT_EQ(reversal, 0u);
}

TEST(DeviceLimitQueries, GapsPerAreaKindAndWritesNeverBridge) {
    const ComPtr<PlcDevice> device = Device(Row(1));
    for (LONG area = 0; area <= 12; ++area) {
        // Even codes up to 8 are bit areas. Area 10 is even too but lies above 8, so it counts as
        // words and expects 100 and a gap of 5.
        const bool bits = area <= 8 && area % 2 == 0;
        DWORD max = 0;
        WORD gap = 0;
        ASSERT_EQ(device->GetReadLimits(area, &max, &gap), S_OK);
        EXPECT_EQ(max, bits ? 800u : 100u) << area;
        EXPECT_EQ(gap, bits ? 20 : 5) << area;
        ASSERT_EQ(device->GetWriteLimits(area, &max, &gap), S_OK);
        // A read may fetch unwanted cells between two items and ignore them, but a write across a
        // gap would have to send values for cells nobody asked to change.
        EXPECT_EQ(gap, 0) << area;
    }
    DWORD max = 0;
    WORD gap = 0;
    EXPECT_EQ(device->GetReadLimits(13, &max, &gap), E_INVALIDARG);
    EXPECT_EQ(device->GetWriteLimits(-1, &max, &gap), E_INVALIDARG);
    EXPECT_EQ(device->GetReadLimits(1, nullptr, &gap), E_POINTER);
}

TEST(DeviceSettings, TheRowsFieldsAreServed) {
    const ComPtr<PlcDevice> device = Device(Row());
    // The string returned by GetAddress belongs to the caller, who must release it with
    // SysFreeString.
    BSTR address = nullptr;
    ASSERT_EQ(device->GetAddress(&address), S_OK);
    EXPECT_EQ(BstrView(address), u"192.168.10.20");
    SysFreeString(address);
    WORD port = 0;
    BYTE cpu = 0;
    DWORD delay = 0, receive = 0, send = 0, failures = 0, holdOff = 0;
    device->GetPort(&port);
    device->GetCpuNumber(&cpu);
    device->GetDelay(&delay);
    device->GetReceiveTimeout(&receive);
    device->GetSendTimeout(&send);
    device->GetFailureLimit(&failures);
    device->GetHoldOff(&holdOff);
    EXPECT_EQ(port, 502);
    EXPECT_EQ(cpu, 3);
    EXPECT_EQ(delay, 20u);
    EXPECT_EQ(receive, 1500u);
    EXPECT_EQ(send, 700u);
    EXPECT_EQ(failures, 3u);
    EXPECT_EQ(holdOff, 10000u);
}

// Converted directly to DWORD, -1 would become 4294967295, so negative columns are raised to 0
// first.
TEST(DeviceSettings, NegativeTimesFromTheFileAreZeroNotAlmostForever) {
    DeviceColumns row = Row();
    row.delay = -1;
    row.receiveTimeout = -1;
    row.sendTimeout = -20;
    row.holdOff = -5;
    row.failureLimit = -3;
    const ComPtr<PlcDevice> device = Device(row);
    DWORD delay = 1, receive = 1, send = 1, failures = 1, holdOff = 1;
    device->GetDelay(&delay);
    device->GetReceiveTimeout(&receive);
    device->GetSendTimeout(&send);
    device->GetFailureLimit(&failures);
    device->GetHoldOff(&holdOff);
    // One sum covers all five values: unclamped they would add up to -30, which wraps to
    // 4294967266 and not to 0.
    EXPECT_EQ(delay + receive + send + failures + holdOff, 0u);
}

TEST(DeviceReload, KeepsTheLastUsedSettingsSoAChangeReopens) {
    const ComPtr<PlcDevice> device = Device(Row());
    // The first Apply on a new device also sets the settings it is compared with, so nothing
    // counts as changed yet.
    DWORD changed = 1;
    device->IsChanged(&changed);
    EXPECT_EQ(changed, 0u);
    // 9 is above the clamp, so the getter returns kWarmUpClamp instead.
    device->SetWarmUp(9);
    device->SetSequence(17);
    WORD warmUp = 0;
    device->GetWarmUp(&warmUp);
    EXPECT_EQ(warmUp, kWarmUpClamp);

    DeviceColumns moved = Row();
    moved.address = u"192.168.10.21";
    // Apply restarts the warm-up and the sequence, but leaves the last accepted settings alone.
    // The new address therefore differs from them and IsChanged reports 1.
    ASSERT_EQ(device->Apply(moved, nullptr), S_OK);
    WORD sequence = 1;
    device->GetWarmUp(&warmUp);
    device->GetSequence(&sequence);
    EXPECT_EQ(warmUp, 0);
    EXPECT_EQ(sequence, 0);
    device->IsChanged(&changed);
    EXPECT_EQ(changed, 1u);
    // Makes the current settings the ones later rows are compared with.
    device->AcceptSettings();
    device->IsChanged(&changed);
    EXPECT_EQ(changed, 0u);

    // Copied from the row just accepted, so the port is the only difference and must be enough to
    // report a change.
    DeviceColumns newPort = moved;
    newPort.port = 503;
    device->Apply(newPort, nullptr);
    device->IsChanged(&changed);
    EXPECT_EQ(changed, 1u);
}

TEST(DeviceFromNode, TakesTheRowAndTheSetOfTheBuild) {
    ComPtr<DeviceNodeData> node;
    ASSERT_EQ(MakeComObject(node), S_OK);
    node->SetColumns(Row(3));
    node->SetParameterSet(ComPtr<IDeviceParameterSet>(Set(16, 8, 16, 8, -1, 0).Get()));
    ComPtr<PlcDevice> device;
    ASSERT_EQ(CreatePlcDevice(node.Get(), device), S_OK);
    EXPECT_EQ(Limits(*device), (plc::BlockLimits{16, 8, 16, 8}));

    node->SetParameterSet(nullptr);  // the row names no set that exists
    ASSERT_EQ(device->ApplyNode(node.Get()), S_OK);
    EXPECT_EQ(Limits(*device), (plc::BlockLimits{512, 100, 800, 60}));
    // A failed call also clears the output pointer, so the device held there before is let go.
    EXPECT_EQ(CreatePlcDevice(nullptr, device), E_POINTER);
    EXPECT_FALSE(device);
}

// Every call makes a new node object, which the table takes as a new build even when the columns
// are equal. No parameter set is attached.
ComPtr<DeviceNodeData> Node(const DeviceColumns& columns) {
    ComPtr<DeviceNodeData> node;
    EXPECT_EQ(MakeComObject(node), S_OK);
    node->SetColumns(columns);
    return node;
}

TEST(DeviceTable, OneDevicePerRowAcrossBuildsWithTheNewRowApplied) {
    PlcDeviceTable table;
    const ComPtr<DeviceNodeData> firstBuild = Node(Row());
    ComPtr<PlcDevice> device;
    ASSERT_EQ(table.DeviceFor(firstBuild.Get(), device), S_OK);
    // The 2 serves as a marker: it survives as long as the row is not applied again.
    device->SetWarmUp(2);

    ComPtr<PlcDevice> again;
    ASSERT_EQ(table.DeviceFor(firstBuild.Get(), again), S_OK);
    EXPECT_EQ(again.Get(), device.Get());
    WORD warmUp = 0;
    device->GetWarmUp(&warmUp);
    EXPECT_EQ(warmUp, 2);  // the same build's node does not start the device over

    DeviceColumns moved = Row();
    moved.address = u"192.168.10.99";
    const ComPtr<DeviceNodeData> secondBuild = Node(moved);
    // A different node with the same identifier, 1, yields the same device object, now carrying
    // the new row. Callers holding the device across a build keep a valid pointer and learn of the
    // move through IsChanged.
    ASSERT_EQ(table.DeviceFor(secondBuild.Get(), again), S_OK);
    EXPECT_EQ(again.Get(), device.Get());
    DWORD changed = 0;
    device->IsChanged(&changed);
    device->GetWarmUp(&warmUp);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(warmUp, 0);

    DeviceColumns other = Row();
    other.identifier = 2;
    ComPtr<PlcDevice> otherDevice;
    ASSERT_EQ(table.DeviceFor(Node(other).Get(), otherDevice), S_OK);
    EXPECT_NE(otherDevice.Get(), device.Get());
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_EQ(table.DeviceFor(nullptr, otherDevice), E_POINTER);
    EXPECT_FALSE(otherDevice);
    // Empties the table only; the references held by this test keep their devices alive.
    table.Clear();
    EXPECT_EQ(table.Size(), 0u);
}

TEST(DeviceTable, ReloadsAndExchangesOnOtherThreadsSeeWholeRows) {
    PlcDeviceTable table;
    DeviceColumns portA = Row();
    DeviceColumns portB = Row();
    portB.port = 503;
    portB.address = u"10.0.0.2";
    ComPtr<PlcDevice> device;
    ASSERT_EQ(table.DeviceFor(Node(portA).Get(), device), S_OK);

    // Even builds apply port 503 and odd ones port 502, so the settings switch at each step while
    // the main thread reads them.
    std::thread reloads([&table, &portA, &portB] {
        for (int build = 0; build < 200; ++build) {
            ComPtr<PlcDevice> reloaded;
            table.DeviceFor(Node(build % 2 == 0 ? portB : portA).Get(), reloaded);
        }
    });
    // Port and address come from separate calls, and a reload may fall between them. Each value is
    // therefore checked against both rows, not against the other value.
    int torn = 0;
    for (int exchange = 0; exchange < 2000; ++exchange) {
        WORD port = 0;
        BSTR address = nullptr;
        DWORD changed = 0;
        device->GetPort(&port);
        device->GetAddress(&address);
        device->IsChanged(&changed);
        // Writes from this thread too, so the reloads compete with setters and AcceptSettings as
        // well as with getters.
        device->SetSequence(static_cast<WORD>(exchange % 64));
        if (changed != 0) device->AcceptSettings();
        if (address != nullptr) {
            const std::u16string_view text = BstrView(address);
            if (text != u"192.168.10.20" && text != u"10.0.0.2") ++torn;
            SysFreeString(address);
        }
        if (port != 502 && port != 503) ++torn;
    }
    // The lambda uses the table and both rows by reference, so the thread must end before they go
    // out of scope. Destroying a thread that was not joined would also end the process.
    reloads.join();
    EXPECT_EQ(torn, 0);
}

using ScopedTrace = test_support::ScratchTrace;

TEST(DeviceAddress, SixteenCharactersAreRefusedWithATraceLineNotCut) {
    // Opened before Apply so that the refusal line lands in the scratch trace.
    ScopedTrace trace;
    DeviceColumns longAddress = Row();
    longAddress.address = u"192.168.100.2001";  // 16 characters
    ComPtr<PlcDevice> device;
    ASSERT_EQ(MakeComObject(device), S_OK);
    // S_FALSE is a success code, so SUCCEEDED does not reveal the refusal; a caller has to compare
    // with S_OK.
    EXPECT_EQ(device->Apply(longAddress, nullptr), S_FALSE);
    BSTR address = nullptr;
    ASSERT_EQ(device->GetAddress(&address), S_OK);
    EXPECT_EQ(BstrView(address), u"");
    SysFreeString(address);
    EXPECT_NE(trace.Text().find("Device Press1: address refused, 16 characters"), std::string::npos) << trace.Text();

    // Fifteen characters is the longest dotted IPv4 address, four groups of three digits and three
    // dots. The same device accepts it after the refusal, so a bad row does no lasting harm.
    DeviceColumns fifteen = Row();
    fifteen.address = u"192.168.100.200";
    EXPECT_EQ(device->Apply(fifteen, nullptr), S_OK);
    ASSERT_EQ(device->GetAddress(&address), S_OK);
    EXPECT_EQ(BstrView(address), u"192.168.100.200");
    SysFreeString(address);
}

}  // namespace

/*
 * Checks the simulated PLC's side of the protocol: CheckRequest judges a frame, BuildAnswer turns
 * the verdict into an answer, and PlcMemory holds the words. The requests come from the driver's
 * own frame builder, so both ends are held to the same layout. Deviations are made by spoiling a
 * well-formed read frame, and each must be reported in words and lead to a rejection.
 */
#include "tools/plcsim/request_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/micrex_frame.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes ReadRequest(BYTE area, DWORD start, WORD count, BYTE cpu = 0) {
    Bytes request;
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns the frame, so failures are recorded with EXPECT.
    EXPECT_EQ(micrex::BuildReadRequest({area, start, count, cpu}, request), S_OK);
    micrex::StampSequence(request, 5);
    return request;
}

Bytes WriteRequest(BYTE area, DWORD start, std::vector<WORD> words) {
    Bytes request;
    std::size_t dataOffset = 0;
    // The builder lays out a write frame with room for the data; StoreWords then fills in the
    // words. The sequence number is stamped last, on the finished frame.
    EXPECT_EQ(micrex::BuildWriteRequest({area, start, static_cast<WORD>(words.size()), 0}, request, dataOffset), S_OK);
    std::size_t stored = 0;
    EXPECT_EQ(micrex::StoreWords(request, start, static_cast<WORD>(words.size()), start, words, stored), S_OK);
    micrex::StampSequence(request, 6);
    return request;
}

TEST(PlcsimRequest, WellFormedFramesPassWithoutDeviation) {
    EXPECT_TRUE(plcsim::CheckRequest(ReadRequest(5, 0x1234, 10), 0).deviations.empty());
    EXPECT_EQ(plcsim::CheckRequest(ReadRequest(5, 0x1234, 10), 0).kind, plcsim::RequestKind::Read);
    // The second argument is the CPU number the simulator answers for, and the request must name
    // the same one.
    EXPECT_EQ(plcsim::CheckRequest(ReadRequest(0, 33, 15, 3), 3).kind, plcsim::RequestKind::Read);
    EXPECT_EQ(plcsim::CheckRequest(WriteRequest(10, 7, {1, 2, 3}), 0).kind, plcsim::RequestKind::Write);
}

struct DeviationCase {
    const char* name;
    std::function<void(Bytes&)> spoil;
    const char* expectedText;
};

class PlcsimDeviation : public ::testing::TestWithParam<DeviationCase> {};

TEST_P(PlcsimDeviation, IsReportedAndTheFrameRejected) {
    Bytes request = ReadRequest(3, 100, 4);
    GetParam().spoil(request);
    const plcsim::CheckedRequest checked = plcsim::CheckRequest(request, 0);
    EXPECT_EQ(checked.kind, plcsim::RequestKind::Rejected);
    ASSERT_FALSE(checked.deviations.empty());
    // One spoiled byte can break several rules at once, so the expected text may be in any of the
    // reported deviations.
    bool found = false;
    for (const std::string& text : checked.deviations) {
        found = found || text.find(GetParam().expectedText) != std::string::npos;
    }
    EXPECT_TRUE(found) << checked.deviations[0];
}

// The length field counts the bytes after the first 20, so a bare 26-byte header has 6 there and 8
// is wrong. A count of 0xF4 is 244 words, 488 bytes; with the header that makes 514, while 243
// words would fill 512 exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, PlcsimDeviation,
    ::testing::Values(
        DeviationCase{"Marker", [](Bytes& b) { b[1] = 0x00; }, "byte 1 is 0x00, not 0x80"},
        DeviationCase{"Fixed17", [](Bytes& b) { b[17] = 0x00; }, "byte 17"},
        DeviationCase{"Sequence", [](Bytes& b) { b[2] = 0x00; }, "sequence byte"},
        DeviationCase{"Cpu", [](Bytes& b) { b[6] = 0xFD; }, "CPU byte 0xFD"},
        DeviationCase{"Command", [](Bytes& b) { b[14] = 0x02; }, "neither read"},
        DeviationCase{"Length", [](Bytes& b) { b[18] = 0x08; }, "length field 8"},
        DeviationCase{"UnknownType", [](Bytes& b) { b[20] = 0x03; }, "memory type 0x03 is unknown"},
        DeviationCase{"BitWriteReachesPlc",
                      [](Bytes& b) {
                          // The frame becomes a write, and the high bit is added to memory type
                          // 0x01. The message must name the bit write, not just an unknown type.
                          b[14] = 0x01;
                          b[20] = 0x81;
                      },
                      "bit-write frame"},
        DeviationCase{"ZeroCount", [](Bytes& b) { b[24] = 0; }, "count is 0"},
        DeviationCase{"PastTheAddressSpace",
                      [](Bytes& b) {
                          // The start becomes the last address, 0xFFFFFF, so the request's four
                          // words run past the end.
                          b[21] = 0xFF;
                          b[22] = 0xFF;
                          b[23] = 0xFF;
                      },
                      "24-bit address space"},
        DeviationCase{"ReadTooLarge", [](Bytes& b) { b[24] = 0xF4; }, "does not fit a 512-byte answer"},
        DeviationCase{"WriteWithoutData", [](Bytes& b) { b[14] = 0x01; }, "write of 4 words"},
        DeviationCase{"Short", [](Bytes& b) { b.resize(20); }, "shorter than the 26-byte header"}),
    [](const ::testing::TestParamInfo<DeviationCase>& info) { return std::string(info.param.name); });

// Zero means that no frame size can be told. It comes back while the input is too short, as with
// 19 bytes, which cut the two-byte length field in half, and also when the first byte is wrong, so
// the caller cannot tell the two apart by the result.
TEST(PlcsimRequest, FramingNeedsTheMarkerAndTheLengthField) {
    const Bytes request = ReadRequest(1, 0, 1);
    EXPECT_EQ(plcsim::AnnouncedFrameSize(request), 26u);
    EXPECT_EQ(plcsim::AnnouncedFrameSize(std::span<const BYTE>(request).first(19)), 0u);
    Bytes garbage = request;
    garbage[0] = 0x42;
    EXPECT_EQ(plcsim::AnnouncedFrameSize(garbage), 0u);
}

TEST(PlcsimAnswer, ReadAnswerRepeatsTheHeaderAndCarriesTheWordsLowByteFirst) {
    plcsim::PlcMemory memory;
    // Requests name an area, memory is kept by type: area 5 of the driver is type 0x02 here, as
    // area 9 is 0x08 and area 3 is 0x01 below.
    memory.Set(0x02, 0x1234, 0xABCD);
    memory.Set(0x02, 0x1235, 0x0102);
    const Bytes request = ReadRequest(5, 0x1234, 2);
    Bytes answer;
    plcsim::BuildAnswer(request, plcsim::CheckRequest(request, 0), memory, 0, answer);
    // The answer starts as a copy of the request's header, so sequence, CPU and address come back
    // unchanged; just the end code and the length are replaced.
    Bytes expected(request.begin(), request.end());
    expected[micrex::kOffsetEndCode] = 0x00;
    expected[micrex::kOffsetLength] = 10;  // 30 - 20
    expected.insert(expected.end(), {0xCD, 0xAB, 0x02, 0x01});
    EXPECT_EQ(answer, expected);
}

TEST(PlcsimAnswer, WriteStoresTheWordsAndAnswersWithTheBareHeader) {
    plcsim::PlcMemory memory;
    // Two words from 0xFFFFFE end exactly on the last address, so this is the highest write that
    // must still pass.
    const Bytes request = WriteRequest(9, 0xFFFFFE, {0x1111, 0x2222});
    Bytes answer;
    plcsim::BuildAnswer(request, plcsim::CheckRequest(request, 0), memory, 0, answer);
    ASSERT_EQ(answer.size(), 26u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], 0);
    EXPECT_EQ(answer[micrex::kOffsetCommand], micrex::kCommandWrite);
    EXPECT_EQ(micrex::ReadWord(answer, micrex::kOffsetLength), 6);
    EXPECT_EQ(memory.Get(0x08, 0xFFFFFE), 0x1111);
    EXPECT_EQ(memory.Get(0x08, 0xFFFFFF), 0x2222);
}

TEST(PlcsimAnswer, ErrorAnswersLeaveMemoryAloneAndCarryNoData) {
    plcsim::PlcMemory memory;
    const Bytes write = WriteRequest(3, 10, {7});
    Bytes answer;
    // A nonzero fourth argument makes the simulator answer a correct request with that end code.
    // The write must then not take place, so the word stays 0.
    plcsim::BuildAnswer(write, plcsim::CheckRequest(write, 0), memory, 0x05, answer);
    EXPECT_EQ(answer.size(), 26u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], 0x05);
    EXPECT_EQ(memory.Get(0x01, 10), 0);

    Bytes wrongCpu = ReadRequest(3, 10, 1, 2);
    // Here no error is asked for, but the request names CPU 2 and is checked for CPU 0, so the
    // rejection supplies the end code. The answer buffer is used again and must be replaced, not
    // extended.
    plcsim::BuildAnswer(wrongCpu, plcsim::CheckRequest(wrongCpu, 0), memory, 0, answer);
    EXPECT_EQ(answer.size(), 26u);
    EXPECT_EQ(answer[micrex::kOffsetEndCode], plcsim::kFrameErrorEndCode);
}

TEST(PlcsimMemory, IsSparseBoundedAndBitAddressable) {
    plcsim::PlcMemory memory;
    EXPECT_EQ(memory.Get(0xFF, 0xFFFFFF), 0);
    // Bits are numbered through the whole memory type, 16 to a word: bit 53 is bit 5 of word 3, so
    // that word reads 0x0020.
    memory.SetBit(0x04, 16 * 3 + 5, true);
    EXPECT_EQ(memory.Get(0x04, 3), 0x0020);
    EXPECT_TRUE(memory.GetBit(0x04, 53));
    memory.Set(0x03, 1, 9);          // no such memory type
    memory.Set(0x01, 0x1000000, 9);  // beyond 24 bits
    EXPECT_EQ(memory.Get(0x03, 1), 0);
    // The address beyond 24 bits must be dropped, not cut to its low bits, which would put the 9
    // into word 0.
    EXPECT_EQ(memory.Get(0x01, 0), 0);
}

}  // namespace

/*
 * Checks the frame functions on bytes alone, with no device or socket. Requests are built from
 * area, start, count and CPU number, then filled by the store functions and stamped with a
 * sequence number by the sender. A bit write takes a longer way: a read-back request is derived
 * from it, and the answer to that is merged with its masks into a plain word write. On the
 * receiving side the tests follow an answer from counting missing bytes through the end-code check
 * to copying words or bits out.
 */
#include "driver/micrex_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Copies only the used bytes, so that two frames can be compared and printed as vectors.
Bytes ToBytes(const micrex::Frame& frame) { return Bytes(frame.View().begin(), frame.View().end()); }

// An answer the way a PLC gives it: the request's header, end code, and the words.
Bytes Answer(const micrex::Frame& request, BYTE endCode, const std::vector<WORD>& words) {
    // Only the header is taken, so a request that carries data can serve as well. The request must
    // hold at least kDataOffset bytes.
    Bytes answer(request.View().begin(), request.View().begin() + micrex::kDataOffset);
    answer[micrex::kOffsetEndCode] = endCode;
    // Low byte first, as the copy functions expect: 0x8001 is appended as 01 80.
    for (WORD word : words) {
        answer.push_back(static_cast<BYTE>(word & 0xFF));
        answer.push_back(static_cast<BYTE>(word >> 8));
    }
    return answer;
}

TEST(MicrexRequest, ReadOfTenWordsIsTheKnownFrame) {
    micrex::Frame frame;
    ASSERT_EQ(micrex::BuildReadRequest({5, 0x1234, 10, 0}, frame), S_OK);
    // The builder leaves the sequence byte at 0; stamping 3 turns it into 0x83.
    micrex::StampSequence(frame.Span(), 3);
    // Multi-byte values stand low byte first: the start 0x1234 appears as 34 12 00 and the count
    // 10 as 0A 00.
    const Bytes expected = {0xFB, 0x80, 0x83, 0x00, 0xFF, 0x7B, 0xFE, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x02, 0x34, 0x12, 0x00, 0x0A, 0x00};
    EXPECT_EQ(ToBytes(frame), expected);
}

// CPU 0 gives 0xFE and CPU 1 gives 0xFD. For 0xFF the difference is -1, which wraps to 0xFF in a
// byte.
TEST(MicrexRequest, CpuNumberGoesIntoByteSixAsItsDistanceFromFE) {
    micrex::Frame frame;
    ASSERT_EQ(micrex::BuildReadRequest({1, 0, 1, 1}, frame), S_OK);
    EXPECT_EQ(frame.bytes[micrex::kOffsetCpu], 0xFD);
    ASSERT_EQ(micrex::BuildReadRequest({1, 0, 1, 0xFF}, frame), S_OK);
    EXPECT_EQ(frame.bytes[micrex::kOffsetCpu], 0xFF);  // 8-bit arithmetic
}

// `start` and `count` are in the block's own unit, bits or words. `address` and `words` are what
// the frame must carry, which is always in words for a read.
struct ReadCase {
    BYTE area;
    DWORD start;
    WORD count;
    BYTE memoryType;
    DWORD address;
    WORD words;
};

class MicrexReadRequest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MicrexReadRequest, AsksForTheWordsThatHoldTheBlock) {
    const ReadCase& c = GetParam();
    micrex::Frame frame;
    ASSERT_EQ(micrex::BuildReadRequest({c.area, c.start, c.count, 0}, frame), S_OK);
    // A read request is the bare header whatever the block size, so its length field is 6 in all
    // cases.
    ASSERT_EQ(frame.size, 26u);
    EXPECT_EQ(frame.bytes[micrex::kOffsetCommand], micrex::kCommandRead);
    EXPECT_EQ(micrex::ReadWord(frame.View(), micrex::kOffsetLength), 6);
    EXPECT_EQ(frame.bytes[micrex::kOffsetMemoryType], c.memoryType);
    EXPECT_EQ(micrex::ReadAddress(frame.View()), c.address);
    EXPECT_EQ(micrex::ReadWord(frame.View(), micrex::kOffsetCount), c.words);
}

// For a bit area the word count is last / 16 - first / 16 + 1. Bits 15 and 16 give 1 - 0 + 1 = 2,
// and 1600 bits from 16 end at bit 1615 and give words 1 to 100. The area 9 case ends exactly at
// 0xFFFFFF, the last address 24 bits can hold.
INSTANTIATE_TEST_SUITE_P(Table, MicrexReadRequest,
                         ::testing::Values(ReadCase{0, 33, 15, 0x00, 2, 1},     // bits 33..47: word 2
                                           ReadCase{0, 15, 2, 0x00, 0, 2},      // straddles two words
                                           ReadCase{2, 0x25, 1, 0x01, 2, 1},    //
                                           ReadCase{8, 16, 1600, 0x08, 1, 100}, // largest bit block
                                           ReadCase{9, 0xFFFF9C, 100, 0x08, 0xFFFF9C, 100},
                                           ReadCase{10, 7, 3, 0xFF, 7, 3}, ReadCase{12, 0, 243, 0xFF, 0, 243}));

// Read and write have separate results because their frames differ in size for the same block.
struct RefusedCase {
    BYTE area;
    DWORD start;
    WORD count;
    HRESULT read;
    HRESULT write;
};

class MicrexRefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MicrexRefusedRequest, IsNotBuilt) {
    const RefusedCase& c = GetParam();
    micrex::Frame frame;
    EXPECT_EQ(micrex::BuildReadRequest({c.area, c.start, c.count, 0}, frame), c.read);
    // A refused request must leave the frame empty, so that nothing half built can be sent.
    EXPECT_EQ(frame.size, c.read == S_OK ? 26u : 0u);
    EXPECT_EQ(micrex::BuildWriteRequest({c.area, c.start, c.count, 0}, frame), c.write);
}

// An unknown area gives E_FAIL, a bad range E_INVALIDARG. The word limit comes from 26 + 2 * 243 =
// 512 bytes; one more word makes 514. For bits the words behind them count: 1600 bits are 100
// words, 65535 bits would be 4096.
INSTANTIATE_TEST_SUITE_P(
    Table, MicrexRefusedRequest,
    ::testing::Values(RefusedCase{13, 0, 1, E_FAIL, E_FAIL}, RefusedCase{255, 0, 1, E_FAIL, E_FAIL},
                      RefusedCase{1, 0, 0, E_INVALIDARG, E_INVALIDARG},
                      // 24-bit addresses: a start or end beyond them would be cut to another register
                      RefusedCase{1, 0x1000000, 1, E_INVALIDARG, E_INVALIDARG},
                      RefusedCase{1, 0xFFFFFF, 2, E_INVALIDARG, E_INVALIDARG},
                      // Frames (or read answers) beyond 512 bytes would be cut short on the wire
                      RefusedCase{1, 0, 244, E_INVALIDARG, E_INVALIDARG}, RefusedCase{1, 0, 243, S_OK, S_OK},
                      RefusedCase{0, 0, 1600, S_OK, S_OK},
                      RefusedCase{0, 0, 65535, E_INVALIDARG, E_INVALIDARG}));

// Four words make 26 + 8 = 34 bytes and a length field of 14. Words that no store call fills go
// out as 0, so a caller has to fill the whole block. CPU 2 gives 0xFE - 2 = 0xFC.
TEST(MicrexRequest, WordWriteCarriesZeroedDataAfterTheHeader) {
    std::vector<BYTE> request;
    std::size_t dataOffset = 0;
    ASSERT_EQ(micrex::BuildWriteRequest({3, 100, 4, 2}, request, dataOffset), S_OK);
    EXPECT_EQ(dataOffset, 26u);
    ASSERT_EQ(request.size(), 34u);
    EXPECT_EQ(request[micrex::kOffsetCommand], micrex::kCommandWrite);
    EXPECT_EQ(micrex::ReadWord(request, micrex::kOffsetLength), 14);
    EXPECT_EQ(request[micrex::kOffsetMemoryType], 0x01);
    EXPECT_EQ(request[micrex::kOffsetCpu], 0xFC);
    EXPECT_EQ(Bytes(request.begin() + 26, request.end()), Bytes(8, 0));
}

// A reset leaves 0 as the last number, so the first one sent is 1 and 0 comes up only after the
// wrap. Stamped, it is 0x80, which keeps it apart from the 0x00 of a frame not stamped yet.
TEST(MicrexSequence, RunsFromOneAfterResetAndWrapsAfterSixtyThree) {
    EXPECT_EQ(micrex::NextSequence(0), 1);
    EXPECT_EQ(micrex::NextSequence(62), 63);
    EXPECT_EQ(micrex::NextSequence(63), 0);
    micrex::Frame frame;
    ASSERT_EQ(micrex::BuildReadRequest({1, 0, 1, 0}, frame), S_OK);
    EXPECT_EQ(frame.bytes[micrex::kOffsetSequence], 0x00);  // left for the sender
    micrex::StampSequence(frame.Span(), micrex::NextSequence(63));
    EXPECT_EQ(frame.bytes[micrex::kOffsetSequence], 0x80);
}

TEST(MicrexBitWrite, OneBitBecomesAReadBackAndAMergedWordWrite) {
    // Writing 1 to bit address 0x25 of area 2 (word 2, bit 5).
    micrex::Frame bitWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({2, 0x25, 1, 0}, bitWrite), S_OK);
    // The header plus one group of four bytes: a set mask and a clear mask for the one word
    // touched.
    ASSERT_EQ(bitWrite.size, 30u);
    EXPECT_EQ(bitWrite.bytes[micrex::kOffsetMemoryType], 0x81);
    // Here the address is still that of the bit. The read-back and the merged write below carry
    // the word address 2 instead.
    EXPECT_EQ(micrex::ReadAddress(bitWrite.View()), 0x25u);
    const DWORD one = 1;
    std::size_t stored = 0;
    // The arguments after the request are the block's start and count, then the first bit to
    // store. The last two may name a part of the block only.
    ASSERT_EQ(micrex::StoreBits(bitWrite.Span(), 0x25, 1, 0x25, {&one, 1}, stored), S_OK);
    EXPECT_EQ(stored, 1u);
    ASSERT_TRUE(micrex::IsBitWriteRequest(bitWrite.View()));

    micrex::Frame readBack;
    // The caller picks the number. It may be higher than that of the write which follows, as 8 and
    // 7 are here.
    ASSERT_EQ(micrex::BuildReadBackRequest(bitWrite.View(), 8, readBack), S_OK);
    ASSERT_EQ(readBack.size, 26u);
    EXPECT_EQ(readBack.bytes[micrex::kOffsetSequence], 0x88);
    EXPECT_EQ(readBack.bytes[micrex::kOffsetCommand], micrex::kCommandRead);
    EXPECT_EQ(readBack.bytes[micrex::kOffsetMemoryType], 0x01);
    EXPECT_EQ(micrex::ReadWord(readBack.View(), micrex::kOffsetLength), 6);
    EXPECT_EQ(micrex::ReadAddress(readBack.View()), 2u);
    EXPECT_EQ(micrex::ReadWord(readBack.View(), micrex::kOffsetCount), 1);
    // The size expected for a bit write is that of its read-back answer, 26 + 2 bytes for one
    // word, not that of a plain write's answer.
    EXPECT_EQ(micrex::ExpectedAnswerSize(bitWrite.View()), 28u);
    EXPECT_EQ(micrex::ExpectedAnswerSize(readBack.View()), 28u);

    micrex::Frame merged;
    // The set mask 0x0020 is laid over the 0x8001 just read, which gives 0x8021.
    ASSERT_EQ(micrex::BuildMergedWrite(bitWrite.View(), Answer(readBack, 0, {0x8001}), 7, merged), S_OK);
    ASSERT_EQ(merged.size, 28u);
    EXPECT_EQ(merged.bytes[micrex::kOffsetSequence], 0x87);
    EXPECT_EQ(merged.bytes[micrex::kOffsetCommand], micrex::kCommandWrite);
    EXPECT_EQ(merged.bytes[micrex::kOffsetMemoryType], 0x01);
    EXPECT_EQ(micrex::ReadWord(merged.View(), micrex::kOffsetLength), 8);
    EXPECT_EQ(micrex::ReadAddress(merged.View()), 2u);
    EXPECT_EQ(micrex::ReadWord(merged.View(), micrex::kOffsetCount), 1);
    EXPECT_EQ(micrex::ReadWord(merged.View(), 26), 0x8021);  // bit 5 set, the others kept
    // The result is an ordinary word write and needs no second read-back.
    EXPECT_FALSE(micrex::IsBitWriteRequest(merged.View()));
}

TEST(MicrexBitWrite, AdjacentBitsAcrossAWordBoundaryLandInTwoGroups) {
    micrex::Frame bitWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({0, 15, 2, 0}, bitWrite), S_OK);
    // Bits 15 and 16 lie in words 0 and 1, so there are two groups of four bytes although only two
    // bits are written.
    ASSERT_EQ(bitWrite.size, 26u + 8u);
    const DWORD values[] = {1, 0};
    std::size_t stored = 0;
    ASSERT_EQ(micrex::StoreBits(bitWrite.Span(), 15, 2, 15, values, stored), S_OK);
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 26), 0x8000);  // group 0 set mask: bit 15
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 28), 0x0000);
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 30), 0x0000);  // group 1 set mask
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 32), 0x0001);  // group 1 clear mask: bit 0

    micrex::Frame merged;
    micrex::Frame readBack;
    ASSERT_EQ(micrex::BuildReadBackRequest(bitWrite.View(), 1, readBack), S_OK);
    // The masks act on their own words: 0x0000 with bit 15 set gives 0x8000, and 0xFFFF with bit 0
    // cleared gives 0xFFFE.
    ASSERT_EQ(micrex::BuildMergedWrite(bitWrite.View(), Answer(readBack, 0, {0x0000, 0xFFFF}), 0, merged), S_OK);
    EXPECT_EQ(micrex::ReadWord(merged.View(), 26), 0x8000);
    EXPECT_EQ(micrex::ReadWord(merged.View(), 28), 0xFFFE);
}

TEST(MicrexBitWrite, ALaterValueForTheSameBitReplacesTheEarlierOne) {
    micrex::Frame bitWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({4, 0, 16, 0}, bitWrite), S_OK);
    std::size_t stored = 0;
    const DWORD zero = 0;
    const DWORD one = 1;
    // The 0 puts bit 3 into the clear mask. The 1 that follows must also take it out again,
    // because a bit left in both masks would end clear.
    ASSERT_EQ(micrex::StoreBits(bitWrite.Span(), 0, 16, 3, {&zero, 1}, stored), S_OK);
    ASSERT_EQ(micrex::StoreBits(bitWrite.Span(), 0, 16, 3, {&one, 1}, stored), S_OK);
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 26), 0x0008);
    EXPECT_EQ(micrex::ReadWord(bitWrite.View(), 28), 0x0000);
}

TEST(MicrexBitWrite, ABitInBothMasksEndsClear) {
    micrex::Frame bitWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({0, 0, 16, 0}, bitWrite), S_OK);
    // The masks are written by hand, since StoreBits takes a bit out of one mask when it enters it
    // in the other. Setting comes before clearing: (0x0000 | 0x0003) & ~0x0002 = 0x0001.
    micrex::WriteWord(bitWrite.Span(), 26, 0x0003);
    micrex::WriteWord(bitWrite.Span(), 28, 0x0002);
    micrex::Frame readBack;
    micrex::Frame merged;
    ASSERT_EQ(micrex::BuildReadBackRequest(bitWrite.View(), 0, readBack), S_OK);
    ASSERT_EQ(micrex::BuildMergedWrite(bitWrite.View(), Answer(readBack, 0, {0x0000}), 0, merged), S_OK);
    EXPECT_EQ(micrex::ReadWord(merged.View(), 26), 0x0001);
}

TEST(MicrexBitWrite, AShortReadBackAnswerIsNotWrittenBackAsZeros) {
    micrex::Frame bitWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({0, 8, 16, 0}, bitWrite), S_OK);  // touches two words
    micrex::Frame readBack;
    ASSERT_EQ(micrex::BuildReadBackRequest(bitWrite.View(), 0, readBack), S_OK);
    micrex::Frame merged;
    // Bits 8 to 23 need words 0 and 1, but the answer brings only one. Going on would write zeros
    // over the untouched bits of word 1, so the merge fails and leaves no frame.
    EXPECT_EQ(micrex::BuildMergedWrite(bitWrite.View(), Answer(readBack, 0, {0x1234}), 0, merged), E_FAIL);
    EXPECT_EQ(merged.size, 0u);
}

TEST(MicrexBitWrite, MalformedBitWriteFramesAreRefused) {
    micrex::Frame bitWrite;
    // 32 bits need two mask groups, 34 bytes in all. Cut to 30 bytes the frame has a whole first
    // group, so only a check against its count can find the loss.
    ASSERT_EQ(micrex::BuildWriteRequest({0, 0, 32, 0}, bitWrite), S_OK);
    micrex::Frame out;
    // Cut before its second mask group.
    EXPECT_EQ(micrex::BuildReadBackRequest(bitWrite.View().first(30), 0, out), E_INVALIDARG);
    // Not a bit write at all.
    micrex::Frame wordWrite;
    ASSERT_EQ(micrex::BuildWriteRequest({1, 0, 1, 0}, wordWrite), S_OK);
    EXPECT_EQ(micrex::BuildReadBackRequest(wordWrite.View(), 0, out), E_INVALIDARG);
}

// A read's answer is the header plus two bytes per word: 26 + 20 = 46 for ten words, 28 for bits
// 33 to 47, which share one word. A write's answer is the header alone. A request too short to be
// read gives 0.
TEST(MicrexAnswer, ExpectedSizeFollowsFromTheRequest) {
    micrex::Frame frame;
    ASSERT_EQ(micrex::BuildReadRequest({5, 0, 10, 0}, frame), S_OK);
    EXPECT_EQ(micrex::ExpectedAnswerSize(frame.View()), 46u);
    ASSERT_EQ(micrex::BuildReadRequest({0, 33, 15, 0}, frame), S_OK);
    EXPECT_EQ(micrex::ExpectedAnswerSize(frame.View()), 28u);
    ASSERT_EQ(micrex::BuildWriteRequest({5, 0, 10, 0}, frame), S_OK);
    EXPECT_EQ(micrex::ExpectedAnswerSize(frame.View()), 26u);
    EXPECT_EQ(micrex::ExpectedAnswerSize(frame.View().first(25)), 0u);
}

// `missing` is what the receiver still has to wait for; 0 ends the wait.
struct MissingCase {
    std::size_t received;
    BYTE endCode;  // placed at offset 4 when that byte has arrived
    std::size_t missing;
};

class MicrexAnswerCompleteness : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MicrexAnswerCompleteness, WaitsForTheWholeAnswerUnlessItIsAnError) {
    // The answer to a read of 10 words: 46 bytes.
    Bytes received(GetParam().received, 0);
    // With four bytes or fewer the end code has not arrived, so nothing can be said about an error
    // yet.
    if (received.size() > 4) {
        received[4] = GetParam().endCode;
    }
    EXPECT_EQ(micrex::AnswerBytesMissing(received, 46), GetParam().missing);
}

// More bytes than expected give 0 and not a wrapped-around huge number. An end code other than 0
// stops the wait as soon as it is in, even after 5 of 46 bytes; otherwise the receiver would sit
// out its time-out on an answer that is already decided.
INSTANTIATE_TEST_SUITE_P(Table, MicrexAnswerCompleteness,
                         ::testing::Values(MissingCase{0, 0, 46}, MissingCase{4, 0, 42}, MissingCase{5, 0, 41},
                                           MissingCase{26, 0, 20}, MissingCase{45, 0, 1}, MissingCase{46, 0, 0},
                                           MissingCase{50, 0, 0}, MissingCase{5, 0x05, 0}, MissingCase{26, 0x40, 0}));

// One answer is altered step by step, so each check builds on the changes made before it.
TEST(MicrexAnswer, CheckLooksOnlyAtEndCodeAndCommand) {
    micrex::Frame request;
    ASSERT_EQ(micrex::BuildReadRequest({5, 0, 2, 0}, request), S_OK);
    Bytes answer = Answer(request, 0, {0x1234, 0xABCD});
    answer[0] = 0x00;  // markers, sequence and length are not checked
    answer[18] = 0x77;
    micrex::AnswerCheck check = micrex::CheckAnswer(answer);
    ASSERT_EQ(check.status, micrex::AnswerStatus::Ok);
    EXPECT_EQ(Bytes(check.data.begin(), check.data.end()), (Bytes{0x34, 0x12, 0xCD, 0xAB}));

    answer[14] = 0x01;  // a write's answer is delivered whole
    check = micrex::CheckAnswer(answer);
    ASSERT_EQ(check.status, micrex::AnswerStatus::Ok);
    EXPECT_EQ(check.data.size(), answer.size());

    // The end code decides before the command does: the same write answer that was delivered whole
    // now gives no data at all.
    answer[4] = 0x05;
    check = micrex::CheckAnswer(answer);
    EXPECT_EQ(check.status, micrex::AnswerStatus::PlcError);
    EXPECT_EQ(check.endCode, 0x05);
    EXPECT_TRUE(check.data.empty());

    // One byte short of a header. The end code in it is 0, so the size has to be checked as well,
    // or this would pass for a good answer.
    EXPECT_EQ(micrex::CheckAnswer(Bytes(25, 0)).status, micrex::AnswerStatus::Malformed);
    EXPECT_EQ(micrex::CheckAnswer(Bytes(3, 0)).status, micrex::AnswerStatus::Malformed);
    EXPECT_EQ(micrex::CheckAnswer(Bytes{}).status, micrex::AnswerStatus::Malformed);
}

TEST(MicrexCopy, WordsComeOutLowByteFirstAndBitReversedOnRequest) {
    const Bytes data = {0x01, 0x00, 0x34, 0x12, 0xCD, 0xAB};  // block of 3 words from 100
    WORD out[3] = {};
    std::size_t copied = 0;
    // Block start and count come first, then the first word wanted and how many. Five are asked
    // for, but the block ends at 102, so two are copied and `copied` tells how many are valid.
    ASSERT_EQ(micrex::CopyWordsOut(data, 100, 3, 101, 5, false, out, copied), S_OK);
    ASSERT_EQ(copied, 2u);  // what the block holds from 101 on
    EXPECT_EQ(out[0], 0x1234);
    EXPECT_EQ(out[1], 0xABCD);
    ASSERT_EQ(micrex::CopyWordsOut(data, 100, 3, 100, 1, true, out, copied), S_OK);
    // Reversal mirrors the 16 bits of the word: bit 0 of 0x0001 becomes bit 15.
    EXPECT_EQ(out[0], 0x8000);
}

TEST(MicrexCopy, WordsRefuseDataOfTheWrongSizeOrAStartOutsideTheBlock) {
    WORD out[4] = {};
    std::size_t copied = 0;
    const Bytes threeWords(6, 0);
    // Three words must be exactly 6 bytes. Both less and more are refused, since either means the
    // data belongs to another block.
    EXPECT_EQ(micrex::CopyWordsOut(Bytes(5, 0), 100, 3, 100, 1, false, out, copied), E_FAIL);
    EXPECT_EQ(micrex::CopyWordsOut(Bytes(8, 0), 100, 3, 100, 1, false, out, copied), E_FAIL);
    EXPECT_EQ(micrex::CopyWordsOut(Bytes{}, 100, 3, 100, 1, false, out, copied), E_FAIL);
    EXPECT_EQ(micrex::CopyWordsOut(threeWords, 100, 3, 99, 1, false, out, copied), E_FAIL);
    EXPECT_EQ(micrex::CopyWordsOut(threeWords, 100, 3, 103, 1, false, out, copied), E_FAIL);
    // Asking past the end of the block is merely shortened, but an output too small for the words
    // the block does hold is an error.
    EXPECT_EQ(micrex::CopyWordsOut(threeWords, 100, 3, 100, 3, false, std::span<WORD>(out, 2), copied), E_FAIL);
    EXPECT_EQ(copied, 0u);
}

TEST(MicrexCopy, BitsComeFromTheWordsThatHoldThem) {
    // Block of bits 33..47 (word 2, bits 1..15), read as one word.
    const Bytes data = {0x0A, 0x80};  // bits 1, 3 and 15
    // out[i] is bit 33 + i, which is bit i + 1 of the word 0x800A.
    DWORD out[15] = {};
    std::size_t copied = 0;
    ASSERT_EQ(micrex::CopyBitsOut(data, 33, 15, 33, 15, out, copied), S_OK);
    ASSERT_EQ(copied, 15u);
    EXPECT_EQ(out[0], 1u);   // bit 33 = word bit 1
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 1u);   // bit 35
    EXPECT_EQ(out[14], 1u);  // bit 47
    // Only bit 47 is left in the block, so one of the three bits asked for is copied.
    ASSERT_EQ(micrex::CopyBitsOut(data, 33, 15, 47, 3, out, copied), S_OK);
    EXPECT_EQ(copied, 1u);
    // The size must fit the words behind the bits: one word here, so 4 bytes are too many.
    EXPECT_EQ(micrex::CopyBitsOut(Bytes(4, 0), 33, 15, 33, 1, out, copied), E_FAIL);
    EXPECT_EQ(micrex::CopyBitsOut(data, 33, 15, 48, 1, out, copied), E_FAIL);
}

TEST(MicrexStore, WordsGoToTheirPlaceAndNeverPastTheRequest) {
    micrex::Frame request;
    ASSERT_EQ(micrex::BuildWriteRequest({5, 10, 3, 0}, request), S_OK);
    const WORD values[] = {0x1111, 0x2222, 0x3333};
    std::size_t stored = 0;
    // From word 11 on the block has two places left. The third value is dropped, and `stored`
    // tells the caller to place it elsewhere; word 10 keeps its 0.
    ASSERT_EQ(micrex::StoreWords(request.Span(), 10, 3, 11, values, stored), S_OK);
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(micrex::ReadWord(request.View(), 26), 0x0000);
    EXPECT_EQ(micrex::ReadWord(request.View(), 28), 0x1111);
    EXPECT_EQ(micrex::ReadWord(request.View(), 30), 0x2222);
    EXPECT_EQ(micrex::StoreWords(request.Span(), 10, 3, 13, values, stored), E_FAIL);
    // A request cut short is never written past its end.
    EXPECT_EQ(micrex::StoreWords(request.Span().first(29), 10, 3, 11, values, stored), E_FAIL);
    // A one-word block takes the first value whatever the start.
    micrex::Frame single;
    ASSERT_EQ(micrex::BuildWriteRequest({5, 10, 1, 0}, single), S_OK);
    ASSERT_EQ(micrex::StoreWords(single.Span(), 10, 1, 99, values, stored), S_OK);
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(micrex::ReadWord(single.View(), 26), 0x1111);
}

}  // namespace

/*
 * Feeds the status and answer bytes of one exchange to TakeExchangeOutcome and checks the
 * BlockResult it fills. QualityOf then derives the quality from that result, and CopyWordsOut
 * tries to fetch words 100 and 101 from its data. The result starts out with stale bytes, so a
 * case without usable data passes only if they were dropped. Quality and readability are separate:
 * a block can be Done with good quality and still have no words to give.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/block_result.h"
#include "driver/micrex_frame.h"

namespace {

using Bytes = std::vector<BYTE>;

struct OutcomeCase {
    const char* name;
    DWORD status;
    Bytes answer;
    BlockState state;
    WORD quality;
    bool wordsReadable;  // does a read of the block's two words succeed
};

void PrintTo(const OutcomeCase& test, std::ostream* out) { *out << test.name; }

class ExchangeOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ExchangeOutcomeTest, BecomesTheResultTheTagsRead) {
    const OutcomeCase& test = GetParam();
    BlockResult result;
    result.start = 100;
    result.count = 2;
    result.data = {0xEE, 0xEE, 0xEE, 0xEE};  // left from an earlier use: must never be read again
    Bytes answer = test.answer;
    // The report's first field is true only for status 0 with bytes present: the case with four
    // bytes but status 10054 passes false, as does the empty answer with status 0.
    TakeExchangeOutcome(result, test.status, micrex::ExchangeReport{test.status == 0 && !test.answer.empty(), 0}, answer);
    EXPECT_EQ(result.state, test.state);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(QualityOf(result), test.quality);
    EXPECT_TRUE(answer.empty());

    std::vector<WORD> words(2);
    std::size_t copied = 0;
    const HRESULT read = micrex::CopyWordsOut(result.data, result.start, result.count, 100, 2, false, words, copied);
    EXPECT_EQ(SUCCEEDED(read), test.wordsReadable);
    if (test.wordsReadable) {
        // Low byte first: bytes 1, 2 give 0x0201 and bytes 3, 4 give 0x0403.
        EXPECT_EQ(words, (std::vector<WORD>{0x0201, 0x0403}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, ExchangeOutcomeTest,
    ::testing::Values(OutcomeCase{"GoodAnswer", 0, {1, 2, 3, 4}, BlockState::Done, kQualityGood, true},
                      // A PLC end code, a closed connection, an open failure: done, but nothing to read.
                      OutcomeCase{"NoAnswerWithoutSocketError", 0, {}, BlockState::Done, kQualityGood, false},
                      OutcomeCase{"TimeOut", ERROR_COUNTER_TIMEOUT, {}, BlockState::TransportError,
                                  kQualityCommFailure, false},
                      OutcomeCase{"SocketErrorAfterPartOfAnAnswer", 10054, {1, 2, 3, 4}, BlockState::TransportError,
                                  kQualityCommFailure, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExchangeOutcome, ADeviceOnHoldGivesCommunicationFailure) {
    BlockResult result;
    result.state = BlockState::OnHold;
    EXPECT_EQ(QualityOf(result), kQualityCommFailure);
}

}  // namespace

/*
 * Turns what one exchange left behind into a block's result, and that result's state into the
 * quality its tags report.
 */
#include "driver/block_result.h"

#include <utility>

#include "driver/micrex_exchange.h"

void TakeExchangeOutcome(BlockResult& result, DWORD status, const micrex::ExchangeReport& report,
                         std::vector<BYTE>& answer) {
    // Taken before the status check, so an end code that arrived together with a transport error
    // is kept.
    result.endCode = report.endCode;
    result.answered = status == 0 && report.answered;
    if (status != 0) {
        result.state = BlockState::TransportError;
        result.status = status;
        result.data.clear();
        answer.clear();
        return;
    }
    result.state = BlockState::Done;
    result.status = 0;
    result.data = std::move(answer);
    answer.clear();
}

WORD QualityOf(const BlockResult& result) {
    return result.state == BlockState::Done ? kQualityGood : kQualityCommFailure;
}

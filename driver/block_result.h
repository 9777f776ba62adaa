// A planned block and what its exchange left behind. The plan holds one Block per request frame;
// the execution makes one BlockResult per block it ran, and the tags read their values and
// qualities from the results.
#pragma once

#include <cstddef>
#include <vector>

#include "addrspace/quality.h"
#include "driver/micrex_exchange.h"
#include "platform/win32/wintypes.h"

enum class BlockMode : BYTE { Read = 0, Write = 1 };

struct Block {
    BlockMode mode = BlockMode::Read;
    BYTE areaCode = 0;
    DWORD start = 0;  // bit address in bit areas, word address in word areas
    WORD count = 0;   // bits in bit areas, words in word areas
    // Built once when the block is planned. A read sends its working copy as it was made then;
    // a write's template is filled by the tags and copied into the working request just before
    // sending, so that a failed send never leaves half-written values behind for the next one.
    std::vector<BYTE> requestTemplate;
    std::vector<BYTE> workingRequest;
    std::size_t dataOffset = 0;  // first data byte of a write request
};

enum class BlockState : DWORD {
    Done = 0,            // the exchange ran; its data are in `data` (none when it did not complete)
    OnHold = 1,          // not attempted: the device is on hold
    TransportError = 2,  // the transport reported an error, kept in `status`
};

// OPC qualities the tags get from a result (good is the value layer's kQualityGood). A PLC that
// answered with an end code is a device failure, not a communication failure: the link is fine,
// the PLC refused.
inline constexpr WORD kQualityCommFailure = kQualityCommunicationFailure;
inline constexpr WORD kQualityDeviceFailure = 0x0C;

struct BlockResult {
    BlockMode mode = BlockMode::Read;
    BYTE areaCode = 0;
    DWORD start = 0;
    WORD count = 0;
    BYTE cpuNumber = 0;
    // The words after the answer's header for a read, the whole answer for a write.
    std::vector<BYTE> data;
    ULONGLONG receptionTime = 0;  // UTC file time taken just before the exchange
    BlockState state = BlockState::Done;
    DWORD status = 0;  // the transport's error in state TransportError
    // In state Done: whether a good answer came (a write's data are then its answer), and the
    // end code with which the PLC refused the request (0 when it did not). A Done result
    // without a good answer is a failed exchange whose items must not read as good.
    bool answered = false;
    BYTE endCode = 0;
};

// Takes what an exchange left in `answer` (moved out) and its transport status. With status 0
// the answer becomes the data, whatever the exchange returned: an exchange that did not complete
// leaves no answer, so the tags' reads of this block fail on the size check instead of taking
// stale or partial bytes. A non-zero status means the transport failed: state TransportError,
// status kept, no data. `report` is what Transact reported of the same exchange (whether a good
// answer came, the PLC's end code).
void TakeExchangeOutcome(BlockResult& result, DWORD status, const micrex::ExchangeReport& report,
                         std::vector<BYTE>& answer);

// Good for a done exchange (whether its data fit is the reader's check), communication failure
// otherwise.
WORD QualityOf(const BlockResult& result);

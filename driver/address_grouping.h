// Grouping one device's registered addresses of one area into request blocks. Pure: ordered
// addresses in, blocks out; building each block's request is the caller's step, which may stop
// the grouping.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "platform/win32/winerror.h"
#include "platform/win32/wintypes.h"

namespace plc {

struct AddressBlock {
    DWORD start = 0;  // bit address in bit areas, word address in word areas
    WORD count = 0;   // bits or words

    friend bool operator==(const AddressBlock&, const AddressBlock&) = default;
};

// Called as each block closes; a failure stops the grouping and is returned (the addresses
// after that block are not planned).
using BlockSink = std::function<HRESULT(const AddressBlock&)>;

// A block starts at an address s and takes each following address a while a - s < max and the
// hole before a is at most `gap` addresses. A max of 0 acts as 1. A max above 65535 acts as
// 65535, since a block's count travels in 16 bits and a wrapped count would ask for the wrong
// registers. The addresses must ascend; duplicates are taken once. Addresses that descend give
// E_INVALIDARG before any block is handed out.
HRESULT GroupAddresses(std::span<const DWORD> orderedAddresses, DWORD max, WORD gap, const BlockSink& sink);
HRESULT GroupAddresses(std::span<const DWORD> orderedAddresses, DWORD max, WORD gap,
                       std::vector<AddressBlock>& blocks);

}  // namespace plc

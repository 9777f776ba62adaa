/*
 * Words are kept in pages of 1024, found in a map by memory type and page number. The public calls
 * take the mutex and leave the work to GetLocked and SetLocked, which expect it to be held. Bit
 * access is built on Get and Update.
 */
#include "tools/plcsim/plc_memory.h"

namespace plcsim {

bool PlcMemory::IsKnownType(BYTE memoryType) {
    switch (memoryType) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x08:
    case 0xFF: return true;
    default: return false;
    }
}

WORD PlcMemory::GetLocked(BYTE memoryType, DWORD address) const {
    if (!IsKnownType(memoryType) || address >= kMemoryAddressLimit) {
        return 0;
    }
    // Address 0x1234 (4660) is word 564 of page 4. find is used because operator[] would add an
    // entry on a mere read.
    const auto found = pages_.find(PageKey{memoryType, address / kPageWords});
    return found == pages_.end() ? WORD{0} : (*found->second)[address % kPageWords];
}

void PlcMemory::SetLocked(BYTE memoryType, DWORD address, WORD value) {
    // Checked before the map is touched, so a refused write creates no page.
    if (!IsKnownType(memoryType) || address >= kMemoryAddressLimit) {
        return;
    }
    std::unique_ptr<Page>& page = pages_[PageKey{memoryType, address / kPageWords}];
    if (!page) {
        page = std::make_unique<Page>();
        page->fill(0);
    }
    (*page)[address % kPageWords] = value;
}

WORD PlcMemory::Get(BYTE memoryType, DWORD address) const {
    std::lock_guard<std::mutex> guard(lock_);
    return GetLocked(memoryType, address);
}

void PlcMemory::Set(BYTE memoryType, DWORD address, WORD value) {
    std::lock_guard<std::mutex> guard(lock_);
    SetLocked(memoryType, address, value);
}

void PlcMemory::Read(BYTE memoryType, DWORD address, std::span<WORD> out) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = GetLocked(memoryType, static_cast<DWORD>(address + i));
    }
}

void PlcMemory::Write(BYTE memoryType, DWORD address, std::span<const WORD> values) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < values.size(); ++i) {
        SetLocked(memoryType, static_cast<DWORD>(address + i), values[i]);
    }
}

bool PlcMemory::GetBit(BYTE memoryType, DWORD bitAddress) const {
    // Bit address 35 is bit 3 of word 2.
    return ((Get(memoryType, bitAddress / 16) >> (bitAddress % 16)) & 1) != 0;
}

void PlcMemory::SetBit(BYTE memoryType, DWORD bitAddress, bool value) {
    const WORD mask = static_cast<WORD>(1u << (bitAddress % 16));
    Update(memoryType, bitAddress / 16,
           [&](WORD old) { return value ? static_cast<WORD>(old | mask) : static_cast<WORD>(old & ~mask); });
}

// change runs with the non-recursive lock held, so it must not call back into this PlcMemory.
void PlcMemory::Update(BYTE memoryType, DWORD address, const std::function<WORD(WORD)>& change) {
    std::lock_guard<std::mutex> guard(lock_);
    SetLocked(memoryType, address, change(GetLocked(memoryType, address)));
}

}  // namespace plcsim

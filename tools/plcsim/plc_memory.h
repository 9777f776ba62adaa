// The simulated PLC's memory: 16-bit words addressed in 24 bits, one space per memory type that
// the driver uses (0x00, 0x01, 0x02, 0x04, 0x08, 0xFF). Sparse: pages are made on first write,
// unwritten words read as 0. Safe from any thread; each call is atomic on its own.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "platform/win32/wintypes.h"

namespace plcsim {

inline constexpr DWORD kMemoryAddressLimit = 0x1000000;  // 24-bit word addresses

class PlcMemory {
public:
    static bool IsKnownType(BYTE memoryType);

    // Words outside the 24-bit space or of an unknown type read as 0 and are not stored.
    WORD Get(BYTE memoryType, DWORD address) const;
    void Set(BYTE memoryType, DWORD address, WORD value);
    void Read(BYTE memoryType, DWORD address, std::span<WORD> out) const;
    void Write(BYTE memoryType, DWORD address, std::span<const WORD> values);
    // Bit address = 16 x word address + bit number, bit 0 the least significant.
    bool GetBit(BYTE memoryType, DWORD bitAddress) const;
    void SetBit(BYTE memoryType, DWORD bitAddress, bool value);
    // Replaces a word with change(old word) in one step, so that animations and writes that
    // meet on the same word never lose one another's update.
    void Update(BYTE memoryType, DWORD address, const std::function<WORD(WORD)>& change);

private:
    static constexpr DWORD kPageWords = 1024;
    using Page = std::array<WORD, kPageWords>;
    using PageKey = std::pair<BYTE, DWORD>;

    WORD GetLocked(BYTE memoryType, DWORD address) const;
    void SetLocked(BYTE memoryType, DWORD address, WORD value);

    mutable std::mutex lock_;
    std::map<PageKey, std::unique_ptr<Page>> pages_;
};

}  // namespace plcsim

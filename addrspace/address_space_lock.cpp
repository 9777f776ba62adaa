#include "addrspace/address_space_lock.h"

CriticalSection& AddressSpaceLock() noexcept {
    static CriticalSection section;
    return section;
}

std::atomic<ULONGLONG>& AddressSpaceWriteGeneration() noexcept {
    static std::atomic<ULONGLONG> generation{0};
    return generation;
}

/*
 * Builds the section on the first call, thread-safely, and returns the same one afterwards.
 */
#include "addrspace/address_space_lock.h"

CriticalSection& AddressSpaceLock() noexcept {
    static CriticalSection section;
    return section;
}

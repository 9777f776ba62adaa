/*
 * Counts initialisations per thread in a thread_local record, so no lock is needed and one
 * thread's calls never affect another's.
 */
#include "platform/com/apartment.h"

#include "platform/win32/winerror.h"

namespace {
struct ThreadApartment {
    int count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadApartment apartment;
}  // namespace

HRESULT CoInitializeEx(void*, DWORD coinit) noexcept {
    const DWORD model = (coinit & COINIT_APARTMENTTHREADED) != 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    if (apartment.count > 0) {
        // A refused call leaves the count alone, so it must not be paired with CoUninitialize.
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        ++apartment.count;
        return S_FALSE;
    }
    apartment.model = model;
    apartment.count = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) noexcept { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() noexcept {
    if (apartment.count > 0) --apartment.count;
}

bool IsComInitializedOnThisThread() noexcept { return apartment.count > 0; }

// Apartment initialisation per thread. The server runs in the multithreaded apartment; the
// bookkeeping exists so that mixing models on one thread reports RPC_E_CHANGED_MODE and a
// create request from a thread that never initialised fails as it would on the platform.
#pragma once

#include "platform/win32/wintypes.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK for the first initialisation of the thread, S_FALSE when it is already initialised in
// the same model (the count goes up either way), RPC_E_CHANGED_MODE for the other model.
HRESULT CoInitializeEx(void* reserved, DWORD coinit) noexcept;
HRESULT CoInitialize(void* reserved) noexcept;
// Undoes one successful CoInitializeEx (S_OK or S_FALSE) of the calling thread.
void CoUninitialize() noexcept;

bool IsComInitializedOnThisThread() noexcept;

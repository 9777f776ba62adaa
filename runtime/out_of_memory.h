// The common result hook for out-of-memory: every layer passes the results of its operations
// through CountOutOfMemory where memory can run out, and the process counts each
// E_OUTOFMEMORY it sees. From the first one on, the server reports the failed server state for
// the rest of the process, because an allocation that failed once may have left some object
// short of what it should hold, and a client should know.
//
// Low on purpose (runtime/): the tag cache and the DA objects call it without reaching up to
// the host.
#pragma once

#include "platform/win32/winerror.h"

// Returns `result` unchanged; counts it when it is E_OUTOFMEMORY. Safe from any thread.
HRESULT CountOutOfMemory(HRESULT result) noexcept;

// How many E_OUTOFMEMORY results the hook has seen since the process started; never reset.
// Only whether it is 0 matters to the server state.
ULONG OutOfMemoryCount() noexcept;

// Memory a server hands to its client through an out parameter comes from the task allocator
// and is the client's to free: held in these from the moment the call returns, it is freed on
// every path, also when the client stops reading the answer half-way.
#pragma once

#include <memory>

#include "platform/com/taskalloc.h"

namespace comclient {

struct TaskMemoryFree {
    void operator()(void* block) const noexcept { CoTaskMemFree(block); }
};
template <class T>
using TaskMemory = std::unique_ptr<T, TaskMemoryFree>;

}  // namespace comclient

/*
 * Keeps one process-wide atomic count and runs an installed callback when an unlock brings it to
 * zero. The mutex guards only the callback pointer.
 */
#include "platform/com/module.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace {
std::atomic<LONG> lockCount{0};
std::mutex handlerMutex;
std::shared_ptr<const std::function<void()>> lastUnlockHandler;
}  // namespace

LONG ComModule::Lock() noexcept { return lockCount.fetch_add(1) + 1; }

LONG ComModule::Unlock() noexcept {
    const LONG count = lockCount.fetch_sub(1) - 1;
    if (count == 0) {
        // Copied under the mutex and called after its release, so the handler may call
        // SetLastUnlockHandler itself, and a concurrent replacement cannot destroy it mid-call.
        std::shared_ptr<const std::function<void()>> handler;
        {
            std::lock_guard lock(handlerMutex);
            handler = lastUnlockHandler;
        }
        if (handler && *handler) (*handler)();
    }
    return count;
}

LONG ComModule::LockCount() noexcept { return lockCount.load(); }

void ComModule::SetLastUnlockHandler(std::function<void()> handler) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(handlerMutex);
    lastUnlockHandler = std::move(shared);
}

// The module lock count: live COM objects of the server plus server locks held by clients.
// The process host decides what happens when it falls to zero (the shutdown monitor); this
// layer only counts and calls that one hook.
#pragma once

#include <functional>

#include "platform/win32/wintypes.h"

class ComModule {
public:
    static LONG Lock() noexcept;
    static LONG Unlock() noexcept;
    static LONG LockCount() noexcept;

    // Called (outside any lock of this layer) each time the count falls to zero. Set once at
    // start-up, before objects exist; an empty function removes it.
    static void SetLastUnlockHandler(std::function<void()> handler);
};

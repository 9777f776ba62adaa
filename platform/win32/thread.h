// Threads, thread identifiers and per-thread message queues.
//
// Ownership of a Thread: the object is a handle, not the thread's life. Destroying it never
// waits: a thread that has ended is joined (at once, its end is already signalled), one still
// running is detached and finishes on its own. Whoever needs the thread gone waits on the object
// first (WaitForSingleObject(thread, ...)); a body that can outlive its handle must not use
// anything that the handle's owner frees.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/win32/sync.h"
#include "platform/win32/wintypes.h"

enum class ThreadPriority { Normal, Highest };

// What ExitCode() reports while the thread runs.
inline constexpr DWORD STILL_ACTIVE = 259;

class Thread final : public WaitableObject {
    struct Passkey {
        explicit Passkey() = default;
    };
    struct SharedState;

public:
    using Body = std::function<DWORD()>;

    // Runs `body` on a new thread; the object becomes signalled when the body has returned. The
    // new thread's id (GetCurrentThreadId() inside the body) is known before Start returns.
    // S_OK; E_INVALIDARG for an empty body; E_OUTOFMEMORY; E_FAIL when the system gives no thread.
    // An exception escaping the body ends it with the exit code E_UNEXPECTED.
    static HRESULT Start(Body body, std::unique_ptr<Thread>& out);

    Thread(Passkey, std::shared_ptr<SharedState> state);
    ~Thread() override;

    DWORD Id() const;
    // Best effort: Highest raises the thread above its siblings where the system allows it,
    // Normal puts it back. Never fails the caller; false only says the system said no.
    bool SetPriority(ThreadPriority priority);
    // The body's return value, STILL_ACTIVE while it runs.
    DWORD ExitCode() const;
    bool HasEnded() const;

private:
    bool IsSignalledLocked() override;

    std::shared_ptr<SharedState> state_;
    std::thread thread_;
};

// A small non-zero number, unique to the calling thread for the life of the process.
DWORD GetCurrentThreadId();

// ---- thread message queues ----

struct MSG {
    UINT message;
    ULONGLONG wParam;
    LONGLONG lParam;
};

inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

// How many messages a queue holds before posts to it fail, as on the target platform.
inline constexpr std::size_t kMessageQueueLimit = 10000;

// A thread's queue exists from its first GetMessage/PeekMessage/EnsureMessageQueue until the
// thread ends. Create it before announcing the thread's id, or early posts fail.
void EnsureMessageQueue();
// False when that thread has no queue (never made one, or has ended) or its queue is full.
bool PostThreadMessage(DWORD threadId, UINT message, ULONGLONG wParam, LONGLONG lParam);
// Blocks until a message arrives on the calling thread's queue and removes it. 0 for WM_QUIT,
// non-zero for any other message.
BOOL GetMessage(MSG& msg);
// Looks at the calling thread's queue without blocking; true when a message was there.
bool PeekMessage(MSG& msg, bool remove);
// Posts WM_QUIT (wParam = exitCode) to the calling thread's own queue, after what is already
// there.
void PostQuitMessage(int exitCode);

#include "platform/win32/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>

#include "platform/win32/winerror.h"

namespace {

std::atomic<DWORD> g_lastThreadId{0};
thread_local DWORD t_threadId = 0;

DWORD AllocateThreadId() {
    DWORD id;
    do id = g_lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0);  // after 2^32 threads the counter wraps; 0 means "none"
    return id;
}

// Nice values: Linux has per-thread nice values, addressed by kernel thread id.
constexpr int kHighestNiceStep = 10;
constexpr int kMostUrgentNice = -20;

void DropMessageQueueOfCurrentThread();

}  // namespace

// ---- threads ----

struct Thread::SharedState {
    Body body;
    DWORD id = 0;
    int baseNice = 0;  // the creator's nice value: what Normal means
    Event started{true, false};
    pid_t kernelThreadId = 0;  // written before `started` is set, read after
    // Guarded by the kernel lock:
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    Thread* handle = nullptr;  // cleared when the handle goes, so a detached thread never touches it
};

HRESULT Thread::Start(Body body, std::unique_ptr<Thread>& out) {
    out.reset();
    if (!body) return E_INVALIDARG;
    try {
        auto state = std::make_shared<SharedState>();
        state->body = std::move(body);
        state->id = AllocateThreadId();
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);  // 0: the calling thread on Linux
        state->baseNice = errno == 0 ? nice : 0;
        auto thread = std::make_unique<Thread>(Passkey{}, state);
        {
            KernelLock lock;
            state->handle = thread.get();
        }
        thread->thread_ = std::thread([state] {
            t_threadId = state->id;
            state->kernelThreadId = gettid();
            state->started.Set();
            DWORD exitCode;
            try {
                exitCode = state->body();
            } catch (...) {
                exitCode = static_cast<DWORD>(E_UNEXPECTED);
            }
            state->body = nullptr;  // what the body captured goes while the thread still runs
            // Posts to an ended thread must fail, so its queue goes before the end is signalled.
            DropMessageQueueOfCurrentThread();
            KernelLock lock;
            state->exitCode = exitCode;
            state->ended = true;
            if (state->handle != nullptr) state->handle->SatisfyWaitersLocked();
        });
        WaitForSingleObject(state->started, INFINITE);
        out = std::move(thread);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return E_FAIL;
    }
}

Thread::Thread(Passkey, std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

Thread::~Thread() {
    bool ended;
    {
        KernelLock lock;
        state_->handle = nullptr;
        ended = state_->ended;
    }
    if (!thread_.joinable()) return;
    if (ended)
        thread_.join();
    else
        thread_.detach();
}

DWORD Thread::Id() const { return state_->id; }

bool Thread::SetPriority(ThreadPriority priority) {
    const int nice = priority == ThreadPriority::Highest
                         ? std::max(state_->baseNice - kHighestNiceStep, kMostUrgentNice)
                         : state_->baseNice;
    if (HasEnded()) return false;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(state_->kernelThreadId), nice) == 0;
}

DWORD Thread::ExitCode() const {
    KernelLock lock;
    return state_->exitCode;
}

bool Thread::HasEnded() const {
    KernelLock lock;
    return state_->ended;
}

bool Thread::IsSignalledLocked() { return state_->ended; }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = AllocateThreadId();
    return t_threadId;
}

// ---- message queues ----

namespace {

struct MessageQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<MSG> messages;
};

struct QueueDirectory {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};

QueueDirectory& Directory() {
    static QueueDirectory directory;
    return directory;
}

// Removes the thread's queue from the directory when the thread ends, for threads that were not
// started through Thread (those drop it earlier, before their end is signalled).
struct QueueOfThisThread {
    std::shared_ptr<MessageQueue> queue;
    ~QueueOfThisThread() { DropMessageQueueOfCurrentThread(); }
};
thread_local QueueOfThisThread t_queue;

MessageQueue& QueueOfCurrentThread() {
    if (!t_queue.queue) {
        auto queue = std::make_shared<MessageQueue>();
        QueueDirectory& directory = Directory();
        std::lock_guard lock(directory.mutex);
        directory.queues[GetCurrentThreadId()] = queue;
        t_queue.queue = std::move(queue);
    }
    return *t_queue.queue;
}

void DropMessageQueueOfCurrentThread() {
    if (!t_queue.queue) return;
    QueueDirectory& directory = Directory();
    {
        std::lock_guard lock(directory.mutex);
        directory.queues.erase(GetCurrentThreadId());
    }
    t_queue.queue.reset();
}

bool Enqueue(MessageQueue& queue, const MSG& msg) {
    {
        std::lock_guard lock(queue.mutex);
        if (queue.messages.size() >= kMessageQueueLimit) return false;
        queue.messages.push_back(msg);
    }
    queue.arrived.notify_one();
    return true;
}

}  // namespace

void EnsureMessageQueue() { QueueOfCurrentThread(); }

bool PostThreadMessage(DWORD threadId, UINT message, ULONGLONG wParam, LONGLONG lParam) {
    std::shared_ptr<MessageQueue> queue;
    {
        QueueDirectory& directory = Directory();
        std::lock_guard lock(directory.mutex);
        const auto found = directory.queues.find(threadId);
        if (found == directory.queues.end()) return false;
        queue = found->second;
    }
    try {
        return Enqueue(*queue, MSG{message, wParam, lParam});
    } catch (const std::bad_alloc&) {
        return false;
    }
}

BOOL GetMessage(MSG& msg) {
    MessageQueue& queue = QueueOfCurrentThread();
    std::unique_lock lock(queue.mutex);
    queue.arrived.wait(lock, [&] { return !queue.messages.empty(); });
    msg = queue.messages.front();
    queue.messages.pop_front();
    return msg.message == WM_QUIT ? 0 : 1;
}

bool PeekMessage(MSG& msg, bool remove) {
    MessageQueue& queue = QueueOfCurrentThread();
    std::lock_guard lock(queue.mutex);
    if (queue.messages.empty()) return false;
    msg = queue.messages.front();
    if (remove) queue.messages.pop_front();
    return true;
}

void PostQuitMessage(int exitCode) {
    // The quit message is not subject to the queue limit: a thread must always be able to end.
    MessageQueue& queue = QueueOfCurrentThread();
    {
        std::lock_guard lock(queue.mutex);
        queue.messages.push_back(MSG{WM_QUIT, static_cast<ULONGLONG>(static_cast<LONGLONG>(exitCode)), 0});
    }
    queue.arrived.notify_one();
}

// Running a procedure on the host's main thread from a worker thread.
//
// The host's message loop knows nothing of the plug-in's hand-overs, so TSyncHelper owns a
// hidden window on the main thread and every hand-over posts kSyncMessage to it; the host's
// own loop then drains the queue. The library keeps one SyncQueue (made at load) and one
// TSyncHelper (made by BKC_OnStart, destroyed at the end of BKC_OnExit, never under the
// loader lock); tests make their own. Debug builds assert the threads stated below.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/MessageLoop.h"

namespace kondral::runtime {

constexpr unsigned kSyncMessage = platform::kUserMessage;  // 0x0400, both parameters 0

// The pending-call queue of one main thread.
class SyncQueue {
  public:
    using WakeHook = std::function<void(platform::ThreadId submitter)>;

    // Any thread; `mainThread` is the thread whose drain runs the procedures.
    explicit SyncQueue(platform::ThreadId mainThread);
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    // Any thread.
    platform::ThreadId mainThread() const { return mainThread_; }

    // Any thread. Runs `proc` on the main thread and returns once it has run; an exception
    // that `proc` raises is raised again here. On the main thread itself `proc` runs at once
    // (waiting for our own drain would never end).
    void synchronize(const std::function<void()>& proc);

    // Any thread: the bounded form, for the exit. As synchronize(), but if the main thread has
    // not begun `proc` within `limit`, it is withdrawn (it never runs) and the result is false.
    // A procedure the main thread has begun is waited for to its end.
    bool synchronize(const std::function<void()>& proc, std::chrono::milliseconds limit);

    // Main thread only (raises kondral::Exception elsewhere). Runs every queued procedure in
    // submission order; true if there were any.
    bool checkSynchronize();

    // Any thread. Called, with the queue's lock held, after each new entry; it must only
    // post, never wait. An empty function removes it; once set returns, the old hook is no
    // longer running and will not run again.
    void setWakeHook(WakeHook hook);

  private:
    struct Entry;
    std::shared_ptr<Entry> takeFirst();
    bool run(const std::function<void()>& proc, const std::chrono::milliseconds* limit);

    const platform::ThreadId mainThread_;
    std::mutex lock_;
    std::deque<std::shared_ptr<Entry>> queue_;
    std::atomic<bool> callsPosted_{false};
    WakeHook wakeHook_;
};

// Owns the hidden window that turns the wake-up message into a drain of `queue`.
class TSyncHelper {
  public:
    // Main thread of `queue`: creates the window on the calling thread, then sets the hook.
    explicit TSyncHelper(SyncQueue& queue);
    // Same thread: clears the hook, then destroys the window; nothing is posted afterwards.
    ~TSyncHelper();
    TSyncHelper(const TSyncHelper&) = delete;
    TSyncHelper& operator=(const TSyncHelper&) = delete;

    // Any thread.
    void* windowHandle() const { return window_->nativeHandle(); }

  private:
    SyncQueue& queue_;
    std::unique_ptr<platform::MessageWindow> window_;
};

}  // namespace kondral::runtime

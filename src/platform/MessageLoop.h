// Per-thread message loop: hidden windows that receive posted messages on their owner thread,
// pumping, waiting with a time limit, waking another thread, and window timers.
// Win32: message-only windows, PeekMessage/MsgWaitForMultipleObjects, SetTimer.
// POSIX: a queue per thread inside libkplatform, shared by the host and the plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kondral::platform {

using ThreadId = std::uint32_t;

// Any thread.
ThreadId currentThreadId();

// The first message number free for private use (WM_USER).
constexpr unsigned kUserMessage = 0x0400;

// A hidden window owned by the thread that constructs it. Its handler runs only on that
// thread, only while it pumps, and never after the window is destroyed.
class MessageWindow {
  public:
    using Handler =
        std::function<std::intptr_t(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam)>;

    explicit MessageWindow(Handler handler);  // any thread; the caller becomes the owner
    ~MessageWindow();                         // owner thread; undelivered messages are dropped
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Any thread. `msg` must be kUserMessage or above (lower numbers are the system's own).
    // False if the message could not be queued (the owner's queue is full: Windows' default
    // quota of posted messages, 10,000, which the POSIX queue keeps too).
    bool post(unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
    ThreadId ownerThread() const;  // any thread
    // The native handle (HWND on Win32), for code that hands it to the system or posts to the
    // window from another thread through postMessage().
    void* nativeHandle() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;  // shared with queued messages and a running handler
};

// Any thread: posts to the window whose nativeHandle() is `window`. A window that is already
// destroyed gets nothing and the result is false; this is the safe way for a thread that does
// not own the window to reach it while the owner may be destroying it.
bool postMessage(void* window, unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

// Calling thread: dispatches every message and timer that is due for it, then returns. An
// exception thrown by a handler comes out of here (after that one message).
void processMessages();

// Calling thread: blocks until a message or timer for this thread is due, `ms` milliseconds
// pass, or another thread calls wakeThread(). Does not dispatch. True unless it timed out.
// A wake-up that arrives before the wait is not lost: the next wait returns at once.
constexpr unsigned kInfinite = 0xFFFFFFFFu;
bool waitMessage(unsigned ms);

// Any thread: ends a waitMessage() of thread `id` (or its next one). `id` is what that thread's
// currentThreadId() returned.
void wakeThread(ThreadId id);

// An interval timer with its own hidden window; fires on the owner thread while it pumps.
// Enabling an enabled timer does not restart it; changing the interval of an enabled timer
// restarts it.
class WindowTimer {
  public:
    explicit WindowTimer(std::function<void()> onTimer);  // the caller becomes the owner
    ~WindowTimer();                                       // owner thread
    WindowTimer(const WindowTimer&) = delete;
    WindowTimer& operator=(const WindowTimer&) = delete;

    void setInterval(unsigned ms);  // owner thread; 0 keeps the timer from firing (default 1000)
    unsigned interval() const;      // owner thread
    void setEnabled(bool enabled);  // owner thread
    bool enabled() const;           // owner thread

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kondral::platform

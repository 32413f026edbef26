// Per-thread message loop: hidden windows that receive posted messages on their owner thread,
// pumping, waiting with a time limit, waking another thread, and window timers.
// Win32: message-only windows, PeekMessage/MsgWaitForMultipleObjectsEx, SetTimer.
// POSIX: a queue per thread inside libkplatform, shared by the host and the plug-in, with an
// eventfd as the thread's wake-up.
//
// The same rules hold on both backends:
// - A handler runs only on its window's owner thread, only while that thread pumps, and never
//   after the window is destroyed.
// - No event after close: every object that receives posted messages owns its MessageWindow
//   and destroys it when it closes; whatever was still queued for it is dropped then, and a
//   later object can never receive it, even one that gets the same handle or descriptor.
//   Results a message would carry stay in the object, keyed by a request number.
// - A handler's exception never leaves the dispatch: it is caught there and handed to the
//   exception handler of the thread and module that own the window (setExceptionHandler),
//   so processMessages() never throws and nothing crosses between the host and a plug-in.
// - processMessages() is bounded: it dispatches what was queued when it began, then the
//   timers then due, and returns, whatever the handlers post meanwhile.
// - Wake-ups are coalesced: any number of wakeThread() calls before a wait end that one wait
//   and take no room in the queue.
// Debug builds assert the thread rules stated below.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace kondral::platform {

using ThreadId = std::uint32_t;

// Any thread.
ThreadId currentThreadId();

// The first message number free for private use (WM_USER).
constexpr unsigned kUserMessage = 0x0400;

// A hidden window owned by the thread that constructs it.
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
    // Any thread. The native handle (HWND on Win32), for code that hands it to the system or
    // posts to the window from another thread through postMessage().
    void* nativeHandle() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;  // shared with queued messages and a running handler
};

// Any thread: posts to the window whose nativeHandle() is `window`. A window that is already
// destroyed gets nothing and the result is false; this is the safe way for a thread that does
// not own the window to reach it while the owner may be destroying it.
bool postMessage(void* window, unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

// What a thread does with an exception that one of its window or timer handlers let out.
using ExceptionHandler = std::function<void(std::exception_ptr error)>;

// Calling thread: installs `handler` for the windows and timers that the calling module (the
// executable or library whose code makes this call) owns on this thread, replacing the one
// before; an empty function removes it. Without one, the error is written to stderr and
// dropped. The host's handler prints; the plug-in's shows the unexpected-error box. An
// exception out of the handler itself is dropped.
void setExceptionHandler(ExceptionHandler handler);

// Calling thread: dispatches the messages that were queued for it when the call began, then
// the timers due by then, and returns; what handlers post meanwhile waits for the next call.
// Never throws (see setExceptionHandler). A quit message is taken out of the queue and held
// (see ModalLoop) so that the waits after it do not return at once.
void processMessages();

// Calling thread: blocks until a message or timer for this thread is due, `ms` milliseconds
// pass, or another thread calls wakeThread(). Does not dispatch. True unless it timed out.
// A wake-up that arrives before the wait is not lost: the next wait returns at once.
// The same as waitAny({}, ms, WaitFor::ObjectsOrMessages) (Event.h).
constexpr unsigned kInfinite = 0xFFFFFFFFu;
bool waitMessage(unsigned ms);

// Any thread: ends a wait of thread `id` (or its next one). `id` is what that thread's
// currentThreadId() returned. Calls before the wait ends coalesce into one wake-up.
void wakeThread(ThreadId id);

// Calling thread: asks the thread's own outermost loop to end with `exitCode` (WM_QUIT), as
// the client does when it closes.
void postQuitMessage(int exitCode);

// Calling thread: the loop that owns the thread takes a quit message with this; true and
// the code if one was waiting.
bool takeQuitMessage(int& exitCode);

// Calling thread. Marks a loop that serves the thread's messages inside a call from someone
// else's loop (the exit's wait for the plug-in's threads, a synchronous call on the main
// thread). While one is open, a quit message that processMessages() takes is held back, so
// that waits do not return at once for it and timers keep firing; the outermost ModalLoop
// posts it again as it ends, for the loop that owns the thread. Outside any ModalLoop,
// processMessages() posts a quit it took again as it returns. Per module on Win32, as the
// window procedures are.
class ModalLoop {
  public:
    ModalLoop();
    ~ModalLoop();
    ModalLoop(const ModalLoop&) = delete;
    ModalLoop& operator=(const ModalLoop&) = delete;
};

// An interval timer with its own hidden window; fires on the owner thread while it pumps.
// Enabling an enabled timer does not restart it; changing the interval of an enabled timer
// restarts it. Its handler's exceptions go to the owner's exception handler, as a window's.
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

// Windows that receive the system's own messages, for the control toolkit: a top-level window
// or dialog frame and the controls in it, each with a window procedure of its own that sees
// every message the system sends or posts to it (WM_COMMAND from its buttons, WM_NOTIFY from
// its page control, WM_CLOSE, WM_PAINT...), not only the private range MessageWindow takes.
//
// Win32: a real window. With an empty class name it is of this layer's own registered class
// (DefWindowProc is the default); with a system class ("BUTTON", "EDIT", "STATIC",
// "SysTabControl32"...) the control is created and subclassed, so the procedure sees its
// messages first and the class's own procedure is the default.
// POSIX: there is no window system; a Window is an entry of the platform library's registry
// whose procedure runs for send() and for messages posted to its handle, and the default
// does nothing. The headless controls of the toolkit sit beside it.
//
// The rules of MessageLoop.h hold here too: the procedure runs on the owner thread only; its
// exceptions go to the exception handler of the owner thread and module (the message then
// returns 0); and once the destructor has begun (or the system destroyed the window with its
// parent) the procedure is never called again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/MessageLoop.h"

namespace kondral::platform {

class Window {
  public:
    // The procedure's result goes back to the system. For what it does not handle it returns
    // window.callDefault(msg, wParam, lParam).
    using Procedure = std::function<std::intptr_t(Window& window, unsigned msg,
                                                  std::uintptr_t wParam, std::intptr_t lParam)>;

    struct Params {
        std::string className;      // empty: this layer's own class; else a system class
        std::string text;           // UTF-8: the caption, or the control's text
        std::uint32_t style = 0;    // WS_*, and the class's own style bits
        std::uint32_t exStyle = 0;  // WS_EX_*
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        void* parent = nullptr;  // a native handle: the parent (WS_CHILD) or owner window
        std::uintptr_t id = 0;   // a child's control identifier (the low word of WM_COMMAND)
    };

    // Calling thread, which becomes the owner. The procedure already sees the messages of the
    // creation (WM_CREATE for this layer's class). Raises std::system_error if the system
    // refuses the window.
    Window(const Params& params, Procedure procedure);
    // Owner thread. The procedure is detached first, then the window destroyed: no message
    // reaches the procedure afterwards, and whatever was queued for the window is dropped.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Any thread. The native handle (HWND on Win32); null once the system destroyed the
    // window (with its parent).
    void* nativeHandle() const;
    ThreadId ownerThread() const;  // any thread

    // Owner thread: the class's default handling of a message (DefWindowProc, or the system
    // control's own procedure).
    std::intptr_t callDefault(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

    // Owner thread: delivers a message now (SendMessage), system numbers included, and
    // returns the procedure's result. 0 once the window is gone.
    std::intptr_t send(unsigned msg, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // Owner thread. For a modeless dialog: while on, keyboard messages for this window and
    // its children pass through the system's dialog manager first (IsDialogMessage: Tab and
    // the arrow keys move the focus, Enter presses the default button, Esc sends IDCANCEL),
    // whichever loop pumps the thread, the host's own included (a message hook of the
    // thread). Off by default, and off once the window is destroyed. Nothing on POSIX.
    void setDialogKeys(bool on);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Owner thread of the target: delivers a message now to the window (or message window) whose
// native handle is `window`, system numbers included, and returns its procedure's result;
// 0 if there is no such window. (Posting stays with postMessage(), private numbers only.)
std::intptr_t sendMessage(void* window, unsigned msg, std::uintptr_t wParam = 0,
                          std::intptr_t lParam = 0);

}  // namespace kondral::platform

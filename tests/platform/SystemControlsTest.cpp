// Windows only: real system controls through Window, and a modeless dialog's keys, in the
// layer's own pump and in a loop that knows nothing of it (as the host's).
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/MessageLoop.h"
#include "platform/Window.h"

using namespace kondral::platform;

namespace {

// Records WM_COMMAND; everything else goes to the default.
struct Frame {
    // WM_COMMAND wParam values in arrival order; the low word is the control id, the high word the
    // notification code.
    std::vector<WPARAM> commands;
    Window window;

    // Members start in declaration order, so commands exists before window is built and its
    // procedure can push into it.
    explicit Frame(DWORD style = WS_OVERLAPPEDWINDOW)
        : window(Window::Params{"", "frame", style, 0, 10, 10, 300, 200},
                 [this](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
                     if (msg == WM_COMMAND) {
                         commands.push_back(w);
                         return std::intptr_t{0};
                     }
                     return self.callDefault(msg, w, l);
                 }) {}
    HWND hwnd() const { return static_cast<HWND>(window.nativeHandle()); }
};

// Params for a visible push button, a child of the frame at (10, y) and 80 by 24; id becomes the
// low word of its WM_COMMAND to the frame.
Window::Params button(const Frame& frame, std::uintptr_t id, int y) {
    Window::Params p;
    p.className = "BUTTON";
    p.text = "OK";
    p.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
    p.x = 10;
    p.y = y;
    p.width = 80;
    p.height = 24;
    p.parent = frame.window.nativeHandle();
    p.id = id;
    return p;
}

std::intptr_t passOn(Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
    return self.callDefault(msg, w, l);
}

TEST(SystemControls, AButtonsClickReachesItsParentAsACommandAndItsOwnProcedureSeesItFirst) {
    Frame frame;
    int clicksSeen = 0;
    Window ok(button(frame, 101, 10),
              [&](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
                  if (msg == BM_CLICK) {
                      ++clicksSeen;
                  }
                  return self.callDefault(msg, w, l);
              });
    // send hands BM_CLICK straight to the button's procedure, which counts it before the default
    // handling notifies the parent; processMessages then drains whatever that handling queued.
    ok.send(BM_CLICK);
    processMessages();
    EXPECT_EQ(clicksSeen, 1);
    ASSERT_EQ(frame.commands.size(), 1u);
    EXPECT_EQ(LOWORD(frame.commands[0]), 101);
    EXPECT_EQ(HIWORD(frame.commands[0]), BN_CLICKED);
}

TEST(SystemControls, ControlsDestroyedWithTheirParentAreLetGo) {
    auto frame = std::make_unique<Frame>();
    Window ok(button(*frame, 101, 10), passOn);
    ASSERT_NE(ok.nativeHandle(), nullptr);
    // Destroying the frame's native window takes its child button with it, and the button's Window
    // must see that and drop its handle.
    frame.reset();
    EXPECT_EQ(ok.nativeHandle(), nullptr);  // and its destructor destroys nothing
}

TEST(SystemControls, ADialogsKeysGoThroughTheDialogManagerInAnyLoop) {
    Frame frame(WS_OVERLAPPEDWINDOW | WS_VISIBLE);
    Window first(button(frame, 101, 10), passOn);
    Window second(button(frame, 102, 40), passOn);
    const HWND firstButton = static_cast<HWND>(first.nativeHandle());
    const HWND secondButton = static_cast<HWND>(second.nativeHandle());

    // Without the dialog keys, Esc is only a key.
    PostMessageW(firstButton, WM_KEYDOWN, VK_ESCAPE, 0);
    processMessages();
    EXPECT_TRUE(frame.commands.empty());

    // With dialog keys on, Esc goes through the dialog manager, which turns it into a WM_COMMAND
    // with IDCANCEL for the frame.
    frame.window.setDialogKeys(true);
    PostMessageW(firstButton, WM_KEYDOWN, VK_ESCAPE, 0);
    processMessages();
    ASSERT_EQ(frame.commands.size(), 1u);
    EXPECT_EQ(LOWORD(frame.commands[0]), IDCANCEL);

    // A loop of the host's kind, which calls no IsDialogMessage of its own.
    SetFocus(firstButton);
    PostMessageW(firstButton, WM_KEYDOWN, VK_TAB, 0);
    PostMessageW(firstButton, WM_KEYDOWN, VK_ESCAPE, 0);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Tab only moves focus, so Esc alone raises the count from 1 to 2.
    EXPECT_EQ(frame.commands.size(), 2u);
    EXPECT_EQ(GetFocus(), secondButton);

    // Switched off again, Esc yields no command and the count stays 2.
    frame.window.setDialogKeys(false);
    PostMessageW(firstButton, WM_KEYDOWN, VK_ESCAPE, 0);
    processMessages();
    EXPECT_EQ(frame.commands.size(), 2u);
}

}  // namespace

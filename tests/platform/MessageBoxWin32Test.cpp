// Real message boxes on Windows: a box disables what it is modal to while it is up.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/HostSupport.h"
#include "platform/MessageBox.h"

using namespace kondral::platform;

namespace {

// What the timer saw while the box was up.
struct WhileUp {
    HWND window = nullptr;
    bool seen = false;
    bool windowEnabled = true;
};
WhileUp whileUp;

BOOL CALLBACK closeBox(HWND window, LPARAM found) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<bool*>(found) = true;
        PostMessageW(window, WM_COMMAND, IDOK, 0);
        return FALSE;
    }
    return TRUE;
}

// Runs inside the box's own message loop.
void CALLBACK onTimer(HWND, UINT, UINT_PTR id, DWORD) {
    bool found = false;
    EnumThreadWindows(GetCurrentThreadId(), closeBox, reinterpret_cast<LPARAM>(&found));
    if (found) {
        KillTimer(nullptr, id);
        whileUp.seen = true;
        whileUp.windowEnabled = IsWindowEnabled(whileUp.window) != FALSE;
    }
}

TEST(MessageBoxWin32, AnOwnedBoxDisablesItsOwnerAndAnUnownedOneTheThreadsWindows) {
    HWND main = static_cast<HWND>(createHostMainWindow());
    ASSERT_NE(main, nullptr);
    for (bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned" : "task-modal");
        whileUp = WhileUp{main};
        const UINT_PTR timer = SetTimer(nullptr, 0, 50, onTimer);
        ASSERT_NE(timer, 0u);
        const int result = messageBox("text", "caption", kMbOk, owned ? main : nullptr);
        KillTimer(nullptr, timer);
        EXPECT_EQ(result, kIdOk);
        EXPECT_TRUE(whileUp.seen);
        EXPECT_FALSE(whileUp.windowEnabled);
        EXPECT_TRUE(IsWindowEnabled(main));  // enabled again once the box is gone
    }
    destroyHostMainWindow(main);
}

}  // namespace

// Modal message boxes. Win32: MessageBoxW. POSIX (headless): the box is printed to stderr and
// recorded; it blocks its caller, pumping the caller's messages, until it is dismissed through
// the automation interface, or at once when the host chose immediate dismissal.
#pragma once

#include <functional>
#include <string>

namespace kondral::platform {

constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbYesNo = 0x4;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconQuestion = 0x20;
constexpr unsigned kMbIconWarning = 0x30;
constexpr unsigned kMbIconInformation = 0x40;
constexpr unsigned kMbDefButton2 = 0x100;
constexpr unsigned kMbTaskModal = 0x2000;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Any thread. Texts are UTF-8. Returns the button pressed (kIdOk for an OK box).
// The box is modal to `owner` (a window handle, HWND on Win32): the owner is disabled while
// the box is up, so the user cannot act on it (close it, say) behind the box. Without an owner
// the box is task-modal: kMbTaskModal is added, and every window of the calling thread is
// disabled instead.
int messageBox(const std::string& text, const std::string& caption, unsigned flags = kMbOk,
               void* owner = nullptr);

// Tests on both backends: while set, every box goes to the interceptor instead of the screen
// (the interceptor's result is the box's result). It sees the flags as the box would get them
// and the owner. Pass an empty function to remove it. Any thread.
using MessageBoxInterceptor = std::function<int(const std::string& text, const std::string& caption,
                                                unsigned flags, void* owner)>;
void setMessageBoxInterceptor(MessageBoxInterceptor interceptor);

}  // namespace kondral::platform

// Modal message boxes. Win32: MessageBoxW. POSIX (headless): the box is printed to stderr and
// recorded; it blocks its caller, pumping the caller's messages, until it is dismissed through
// the automation interface, or at once when the host chose immediate dismissal.
#pragma once

#include <functional>
#include <string>

namespace kondral::platform {

constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbIconError = 0x10;
constexpr int kIdOk = 1;

// Any thread. Texts are UTF-8. Returns the button pressed (kIdOk for an OK box).
int messageBox(const std::string& text, const std::string& caption, unsigned flags = kMbOk);

// Tests on both backends: while set, every box goes to the interceptor instead of the screen
// (the interceptor's result is the box's result). Pass an empty function to remove it.
using MessageBoxInterceptor =
    std::function<int(const std::string& text, const std::string& caption, unsigned flags)>;
void setMessageBoxInterceptor(MessageBoxInterceptor interceptor);

}  // namespace kondral::platform

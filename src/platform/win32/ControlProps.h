// What a toolkit window tells the automation of any module in the process: its control's
// name and kind as window properties, and the message a form answers with its idle state.
#pragma once

#include <windows.h>

#include <string>

namespace kondral::platform {

// `kind` is ControlKind + 1 for a control, 0 for a form.
void setControlProps(HWND hwnd, const std::string& name, int kind);
void clearControlProps(HWND hwnd);
// The control's name; empty for a window without one.
std::string controlName(HWND hwnd);
int controlKind(HWND hwnd);
// Sent to a form: 2 idle, 1 busy (0: no toolkit form).
UINT formIdleMessage();
// Posted to a page: selects it, as a click on its tab does.
UINT pageSelectMessage();
// Sent to a form by its keys (Ctrl+Tab, Ctrl+PageDown: wParam 1; Ctrl+Shift+Tab,
// Ctrl+PageUp: 0): the next or the previous page of its page control.
UINT pageSwitchMessage();

}  // namespace kondral::platform

// The host's main window, and the plug-in's message boxes that are modal to it, so that the
// user cannot close the host (and re-enter BKC_OnExit) while a box of the plug-in is up.
#pragma once

#include <string>

namespace kondral::runtime {

// Any thread. The host's main window, taken from BKA_GetWindowHandles at BKC_OnStart; null
// before, after unload, or when the host has none.
void* hostWindow();
// Main thread: BKC_OnStart sets it, the plug-in's unload clears it.
void setHostWindow(void* window);

// Any thread. A modal message box of the plug-in: modal to the host's main window when there
// is one, otherwise task-modal. Texts are UTF-8; the result is the button pressed.
int messageBox(const std::string& text, const std::string& caption, unsigned flags);

}  // namespace kondral::runtime

#include "runtime/HostWindow.h"

#include <atomic>

#include "platform/MessageBox.h"

namespace kondral::runtime {
namespace {

// Read by boxes on any thread, so it is kept apart from the plug-in object, which only the
// main thread may touch.
std::atomic<void*> theHostWindow{nullptr};

}  // namespace

void* hostWindow() {
    return theHostWindow.load();
}

void setHostWindow(void* window) {
    theHostWindow = window;
}

int messageBox(const std::string& text, const std::string& caption, unsigned flags) {
    return platform::messageBox(text, caption, flags, hostWindow());
}

}  // namespace kondral::runtime

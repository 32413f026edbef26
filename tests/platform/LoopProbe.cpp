// A module of its own (a library, as the plug-in is) with windows and timers whose handlers
// throw, to show that their errors stay with the module that owns them.
#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/MessageLoop.h"

namespace {

std::atomic<int> failures{0};
std::unique_ptr<kondral::platform::MessageWindow> window;
std::unique_ptr<kondral::platform::WindowTimer> timer;

}  // namespace

// Calling thread: installs the module's handler, then makes a window with a message queued
// for it and a timer, both of whose handlers throw.
extern "C" KONDRAL_PROBE_EXPORT void probeStart() {
    using namespace kondral::platform;
    failures = 0;
    setExceptionHandler([](std::exception_ptr) { ++failures; });
    window = std::make_unique<MessageWindow>(
        [](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
            throw std::runtime_error("probe window");
        });
    window->post(kUserMessage);
    timer = std::make_unique<WindowTimer>([] {
        timer->setEnabled(false);
        throw std::runtime_error("probe timer");
    });
    timer->setInterval(1);
    timer->setEnabled(true);
}

extern "C" KONDRAL_PROBE_EXPORT int probeFailures() {
    return failures;
}

extern "C" KONDRAL_PROBE_EXPORT void probeStop() {
    timer.reset();
    window.reset();
    kondral::platform::setExceptionHandler(nullptr);
}

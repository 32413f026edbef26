// Events over CreateEvent; the waits themselves are in MessageLoop.cpp, beside the thread's
// message queue.
#include <windows.h>

#include <system_error>

#include "platform/Event.h"

namespace kondral::platform {

Event::Event(Reset reset, bool initiallySet)
    : handle_(reinterpret_cast<std::intptr_t>(
          CreateEventW(nullptr, reset == Reset::Manual, initiallySet, nullptr))),
      reset_(reset) {
    if (handle_ == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateEvent");
    }
}

Event::~Event() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void Event::set() {
    SetEvent(reinterpret_cast<HANDLE>(handle_));
}

void Event::reset() {
    ResetEvent(reinterpret_cast<HANDLE>(handle_));
}

bool Event::wait(unsigned ms) {
    return waitAny({this}, ms) == 0;
}

std::intptr_t Event::waitHandle() const {
    return handle_;
}

bool Event::claimSignal() {
    return true;  // the system's wait has taken it already
}

}  // namespace kondral::platform

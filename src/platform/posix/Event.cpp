// Events over eventfd: the counter is non-zero while the event is set, so poll() sees a set
// event as readable; an auto-reset event's waiter takes the signal by reading the counter.
#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kondral::platform {

Event::Event(Reset reset, bool initiallySet)
    : handle_(::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), reset_(reset) {
    if (handle_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Event::~Event() {
    ::close(static_cast<int>(handle_));
}

void Event::set() {
    // A count that is already there stays: the event is set however often it is set.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

void Event::reset() {
    std::uint64_t count;
    [[maybe_unused]] const auto n = ::read(static_cast<int>(handle_), &count, sizeof count);
}

bool Event::wait(unsigned ms) {
    return waitAny({this}, ms) == 0;
}

std::intptr_t Event::waitHandle() const {
    return handle_;
}

bool Event::claimSignal() {
    if (reset_ == Reset::Manual) {
        return true;
    }
    // Only one of several waiters reads the count; the others find it gone and wait on.
    std::uint64_t count;
    return ::read(static_cast<int>(handle_), &count, sizeof count) == sizeof count;
}

}  // namespace kondral::platform

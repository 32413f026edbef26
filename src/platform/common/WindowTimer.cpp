// WindowTimer's settings on top of the backend's timer.
#include <cassert>

#include "platform/MessageLoop.h"
#include "platform/common/SystemTimer.h"

namespace kondral::platform {

// The settings as last set, and the backend timer they are applied to; owner is the thread that
// built the WindowTimer, and every method asserts it is the caller.
struct WindowTimer::Impl {
    std::unique_ptr<detail::SystemTimer> timer;
    ThreadId owner = currentThreadId();
    unsigned interval = 1000;
    bool enabled = false;

    // Enabled with a non-zero interval (re)starts the backend timer, so the next tick is a full
    // interval away; an interval of 0 stops it, but the stored interval and enabled flag stay as
    // set.
    void apply() {
        if (enabled && interval > 0) {
            timer->start(interval);
        } else {
            timer->stop();
        }
    }
};

WindowTimer::WindowTimer(std::function<void()> onTimer) : impl_(std::make_unique<Impl>()) {
    // __builtin_return_address(0) is an address in the code that called this constructor, which
    // the backend takes as the creator.
    impl_->timer = detail::makeSystemTimer(std::move(onTimer), __builtin_return_address(0));
}

WindowTimer::~WindowTimer() {
    assert(currentThreadId() == impl_->owner);
}

void WindowTimer::setInterval(unsigned ms) {
    assert(currentThreadId() == impl_->owner);
    // An unchanged value returns early, so a running timer is not restarted and keeps its phase.
    if (ms == impl_->interval) {
        return;
    }
    impl_->interval = ms;
    impl_->apply();
}

unsigned WindowTimer::interval() const {
    assert(currentThreadId() == impl_->owner);
    return impl_->interval;
}

void WindowTimer::setEnabled(bool enabled) {
    assert(currentThreadId() == impl_->owner);
    if (enabled == impl_->enabled) {
        return;
    }
    impl_->enabled = enabled;
    impl_->apply();
}

bool WindowTimer::enabled() const {
    assert(currentThreadId() == impl_->owner);
    return impl_->enabled;
}

}  // namespace kondral::platform

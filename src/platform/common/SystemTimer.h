// The system's side of WindowTimer, one per backend; what the settings mean (interval,
// enabled, no restart on a repeated enable) is decided once, in common/WindowTimer.cpp.
#pragma once

#include <functional>
#include <memory>

namespace kondral::platform::detail {

class SystemTimer {
  public:
    virtual ~SystemTimer() = default;     // stops the timer
    virtual void start(unsigned ms) = 0;  // owner thread; (re)starts: first tick `ms` from now
    virtual void stop() = 0;              // owner thread; no tick comes after this
};

// Calling thread, which becomes the owner: `onTimer` runs there, while it pumps. `creator` is
// an address in the code that made the timer: its module's exception handler gets what
// `onTimer` throws.
std::unique_ptr<SystemTimer> makeSystemTimer(std::function<void()> onTimer, const void* creator);

}  // namespace kondral::platform::detail

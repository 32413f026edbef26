// Every thread the plug-in starts, so that none still runs the library's code after the
// host unloads it: at host exit each is asked to stop, woken, and joined while the main
// thread keeps serving its messages (a worker may be waiting for a hand-over to it).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/MessageLoop.h"

namespace kondral::runtime {

// The stop request a plug-in thread sees. Long waits of a plug-in thread go through
// waitFor(), or wait on event() together with what they wait for (platform::waitAny), so
// that a stop request ends them at once.
class StopSignal {
  public:
    // Any thread.
    bool stopRequested() const { return stopped_; }
    // Any thread: waits up to `limit`; true if stop was requested (now or earlier).
    bool waitFor(std::chrono::milliseconds limit);
    // Any thread: requests the stop and ends every wait on it.
    void requestStop();
    // Any thread: a manual-reset event, set by the stop request.
    platform::Event& event() { return event_; }

  private:
    std::atomic<bool> stopped_{false};
    platform::Event event_{platform::Event::Reset::Manual};
};

class PluginThreads {
  public:
    using Body = std::function<void(StopSignal& stop)>;

    // Any thread; `mainThread` is the thread that stopAll() wakes when a thread ends.
    explicit PluginThreads(platform::ThreadId mainThread);
    // Any thread. Requests the stop of what is left and lets it go (detached): callers
    // stop and join with stopAll() first.
    ~PluginThreads();
    PluginThreads(const PluginThreads&) = delete;
    PluginThreads& operator=(const PluginThreads&) = delete;

    // Any thread. Starts `body` on a new thread. `wake`, optional, is called on the stopping
    // thread after the stop request, for a thread blocked somewhere a StopSignal cannot
    // reach. Raises kondral::Exception once stopAll() has begun, or if no thread can be made.
    void start(std::string name, Body body, std::function<void()> wake = nullptr);

    // Main thread. Asks every thread to stop, wakes it, and waits up to `limit` for all of
    // them to end while dispatching the main thread's messages; joins those that ended.
    // True if none is left running. After this no thread can be started.
    bool stopAll(std::chrono::milliseconds limit);

    // Any thread: threads started and not yet joined (finished or not).
    std::size_t count() const;

  private:
    struct Slot {
        std::string name;
        std::function<void()> wake;
        StopSignal stop;
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    std::size_t joinFinished();  // caller holds lock_

    const platform::ThreadId mainThread_;
    mutable std::mutex lock_;
    std::list<std::shared_ptr<Slot>> slots_;
    bool closed_ = false;
};

}  // namespace kondral::runtime

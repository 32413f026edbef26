// Events and the one wait of the platform: a thread waits until any of several objects is
// signalled, a message for it arrives, or a time limit passes. Stop requests, the change
// watcher and a worker's synchronous calls all wait through waitAny().
// Win32: CreateEvent and MsgWaitForMultipleObjectsEx. POSIX: eventfd and poll, with the
// thread's own wake descriptor standing for "a message arrived".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kondral::platform {

// Something a thread can wait for with waitAny(): an Event, a change notification.
class Waitable {
  public:
    virtual ~Waitable() = default;

    // Any thread. Win32: a HANDLE the system waits on. POSIX: a descriptor that is readable
    // while the object is signalled.
    virtual std::intptr_t waitHandle() const = 0;

    // POSIX only; the waiting thread, once the descriptor turned readable. Takes the signal
    // for this waiter (an auto-reset event resets itself here) and says whether it was still
    // there: another waiter may have taken it first. On Win32 the system does this itself.
    virtual bool claimSignal() { return true; }
};

// A manual-reset event stays signalled until reset() and releases every waiter; an
// auto-reset event releases one waiter and resets itself. Setting a set event does nothing
// more (signals do not count up). Every member may be called from any thread; the object
// must outlive every wait on it.
class Event final : public Waitable {
  public:
    enum class Reset { Manual, Auto };

    // Any thread. Raises std::system_error if the system has no event left to give.
    explicit Event(Reset reset, bool initiallySet = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();    // any thread
    void reset();  // any thread
    // Any thread: waits up to `ms` (kInfinite: no limit) for the event alone; true if it was
    // signalled (an auto-reset event is then reset again).
    bool wait(unsigned ms);

    std::intptr_t waitHandle() const override;
    bool claimSignal() override;

  private:
    std::intptr_t handle_;
    Reset reset_;
};

// What waitAny() also returns on, besides its objects.
enum class WaitFor {
    Objects,            // only the objects and the time limit
    ObjectsOrMessages,  // also a message or due timer for the calling thread, or wakeThread()
};

constexpr unsigned kWaitForever = 0xFFFFFFFFu;  // the same value as kInfinite
constexpr int kWaitTimedOut = -1;
constexpr int kWaitMessage = -2;

// Calling thread. Blocks until one of `objects` is signalled (returns its index: the lowest
// of those signalled at once), or, with WaitFor::ObjectsOrMessages, until a message or timer
// is due for the calling thread or another thread calls wakeThread() for it (returns
// kWaitMessage; nothing is dispatched: call processMessages()), or until `ms` milliseconds
// pass (returns kWaitTimedOut). Objects are looked at before messages. A message already
// queued, or a wake-up that came before the wait, ends it at once. At most 60 objects.
int waitAny(Waitable* const* objects, std::size_t count, unsigned ms,
            WaitFor what = WaitFor::Objects);

inline int waitAny(std::initializer_list<Waitable*> objects, unsigned ms,
                   WaitFor what = WaitFor::Objects) {
    return waitAny(objects.begin(), objects.size(), ms, what);
}

inline int waitAny(const std::vector<Waitable*>& objects, unsigned ms,
                   WaitFor what = WaitFor::Objects) {
    return waitAny(objects.data(), objects.size(), ms, what);
}

}  // namespace kondral::platform

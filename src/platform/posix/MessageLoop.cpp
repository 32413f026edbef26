// The POSIX message loop: one queue per thread with a condition variable, a timer heap, and a
// registry of live windows. It lives in libkplatform so that the host's loop drives the
// plug-in's windows, as user32 does on Windows.
#include "platform/MessageLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/common/NoDestructor.h"
#include "platform/common/SystemTimer.h"

namespace kondral::platform {

using Clock = std::chrono::steady_clock;

namespace {

struct ThreadState;

}  // namespace

// Shared by the window, the registry and the queued messages, so a handler that destroys its
// own window keeps running on a live function object.
struct MessageWindow::Impl {
    std::uintptr_t handle = 0;
    std::shared_ptr<ThreadState> owner;
    ThreadId ownerId = 0;
    Handler handler;
    bool alive = true;  // owner thread only
};

namespace {

struct Posted {
    std::shared_ptr<MessageWindow::Impl> window;
    unsigned msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

struct TimerSlot {
    std::shared_ptr<std::function<void()>> onTimer;
    unsigned interval = 0;
    std::uint64_t generation = 0;
};

struct TimerDue {
    Clock::time_point deadline;
    std::uint64_t sequence;  // equal deadlines fire in the order they were set
    std::uint64_t timer;
    std::uint64_t generation;
    bool operator>(const TimerDue& other) const {
        return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
};

struct ThreadState {
    explicit ThreadState(ThreadId id) : id(id) {}

    const ThreadId id;

    // Shared with posting and waking threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Posted> queue;
    bool woken = false;
    bool ended = false;  // the thread is gone: nothing posted to it can be delivered

    // Owner thread only.
    std::unordered_map<std::uint64_t, TimerSlot> timers;
    std::vector<TimerDue> heap;  // min-heap through std::greater
    std::uint64_t nextSequence = 0;

    void schedule(std::uint64_t timer, const TimerSlot& slot) {
        heap.push_back({Clock::now() + std::chrono::milliseconds(slot.interval), nextSequence++,
                        timer, slot.generation});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }

    bool isCurrent(const TimerDue& due) const {
        const auto it = timers.find(due.timer);
        return it != timers.end() && it->second.generation == due.generation;
    }

    // The earliest live deadline; stale entries (stopped or restarted timers) are dropped.
    std::optional<Clock::time_point> nextDeadline() {
        while (!heap.empty() && !isCurrent(heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>());
            heap.pop_back();
        }
        if (heap.empty()) {
            return std::nullopt;
        }
        return heap.front().deadline;
    }

    // Timers switched on and off often leave stale entries far in the future; keep the heap
    // from growing with them.
    void compactIfNeeded() {
        if (heap.size() <= 2 * timers.size() + 64) {
            return;
        }
        heap.erase(std::remove_if(heap.begin(), heap.end(),
                                  [this](const TimerDue& due) { return !isCurrent(due); }),
                   heap.end());
        std::make_heap(heap.begin(), heap.end(), std::greater<>());
    }
};

ThreadId systemThreadId() {
    return static_cast<ThreadId>(::syscall(SYS_gettid));
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<ThreadId, std::weak_ptr<ThreadState>> threads;
    std::unordered_map<std::uintptr_t, std::shared_ptr<MessageWindow::Impl>> windows;
    std::uintptr_t nextHandle = 0x10000;  // never reused, so a stale handle finds nothing
};

Registry& registry() {
    static detail::NoDestructor<Registry> instance;
    return instance.get();
}

// Registers the calling thread's state on first use and removes it when the thread ends.
class ThreadSlot {
  public:
    ThreadSlot() : state_(std::make_shared<ThreadState>(systemThreadId())) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.threads[state_->id] = state_;
    }
    ~ThreadSlot() {
        {
            auto& r = registry();
            std::lock_guard lock(r.mutex);
            const auto it = r.threads.find(state_->id);
            if (it != r.threads.end() && it->second.lock() == state_) {
                r.threads.erase(it);
            }
        }
        // Queued messages hold their windows, and a window holds this state: drop them, or
        // the cycle keeps the handlers alive for good. They are released outside the lock.
        std::deque<Posted> undelivered;
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        undelivered.swap(state_->queue);
    }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    const std::shared_ptr<ThreadState>& state() const { return state_; }

  private:
    std::shared_ptr<ThreadState> state_;
};

const std::shared_ptr<ThreadState>& currentState() {
    thread_local ThreadSlot slot;
    return slot.state();
}

constexpr std::size_t kPostedMessageLimit = 10000;

bool enqueue(const std::shared_ptr<MessageWindow::Impl>& window, unsigned msg,
             std::uintptr_t wParam, std::intptr_t lParam) {
    ThreadState& target = *window->owner;
    {
        std::lock_guard lock(target.mutex);
        // As on Windows, a thread's queue holds a bounded number of posted messages: a
        // sender that outruns the owner gets a refusal instead of growing it without end.
        if (target.ended || target.queue.size() >= kPostedMessageLimit) {
            return false;
        }
        target.queue.push_back({window, msg, wParam, lParam});
    }
    target.changed.notify_all();
    return true;
}

void fireDueTimers(ThreadState& state) {
    const auto now = Clock::now();
    // Only what is due now: a timer that comes due again while its handler runs waits for
    // the next round, as WM_TIMER does. Every due timer is rescheduled before any handler
    // runs, so one that throws does not stop the others of its round for good.
    std::vector<TimerDue> due;
    while (true) {
        const auto next = state.nextDeadline();
        if (!next || *next > now) {
            break;
        }
        std::pop_heap(state.heap.begin(), state.heap.end(), std::greater<>());
        due.push_back(state.heap.back());
        state.heap.pop_back();
        state.schedule(due.back().timer, state.timers.at(due.back().timer));
    }
    for (const auto& entry : due) {
        const auto it = state.timers.find(entry.timer);
        if (it == state.timers.end() || it->second.generation != entry.generation) {
            continue;  // stopped or restarted by an earlier handler of this round
        }
        const auto onTimer = it->second.onTimer;
        (*onTimer)();
    }
}

}  // namespace

ThreadId currentThreadId() {
    return currentState()->id;
}

MessageWindow::MessageWindow(Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->owner = currentState();
    impl_->ownerId = impl_->owner->id;
    impl_->handler = std::move(handler);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    impl_->handle = r.nextHandle++;
    r.windows[impl_->handle] = impl_;
}

MessageWindow::~MessageWindow() {
    assert(systemThreadId() == impl_->ownerId);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.windows.erase(impl_->handle);
    }
    impl_->alive = false;
    // Messages still queued for the window are skipped when they come up; the handler itself
    // is released with the last of them, or here if there are none.
}

bool MessageWindow::post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    return postMessage(nativeHandle(), msg, wParam, lParam);
}

ThreadId MessageWindow::ownerThread() const {
    return impl_->ownerId;
}

void* MessageWindow::nativeHandle() const {
    return reinterpret_cast<void*>(impl_->handle);
}

bool postMessage(void* window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (msg < kUserMessage) {
        return false;
    }
    std::shared_ptr<MessageWindow::Impl> target;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.windows.find(reinterpret_cast<std::uintptr_t>(window));
        if (it == r.windows.end()) {
            return false;
        }
        target = it->second;
    }
    return enqueue(target, msg, wParam, lParam);
}

void processMessages() {
    const auto& state = currentState();
    // Only as many as were queued on entry: a thread that keeps posting (or a handler that
    // posts again) must not keep this call, and the timers after it, from ever finishing.
    std::size_t budget;
    {
        std::lock_guard lock(state->mutex);
        budget = state->queue.size();
    }
    for (; budget > 0; --budget) {
        Posted next;
        {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty()) {
                break;
            }
            next = std::move(state->queue.front());
            state->queue.pop_front();
        }
        if (next.window->alive) {
            next.window->handler(next.msg, next.wParam, next.lParam);
        }
    }
    fireDueTimers(*state);
}

bool waitMessage(unsigned ms) {
    ThreadState& state = *currentState();
    std::optional<Clock::time_point> limit;
    if (ms != kInfinite) {
        limit = Clock::now() + std::chrono::milliseconds(ms);
    }
    std::unique_lock lock(state.mutex);
    while (true) {
        if (!state.queue.empty() || state.woken) {
            state.woken = false;
            return true;
        }
        // The timers belong to this thread, so reading them under the lock is only for the
        // wait's sake.
        const auto timer = state.nextDeadline();
        const auto now = Clock::now();
        if (timer && *timer <= now) {
            return true;
        }
        if (limit && *limit <= now) {
            return false;
        }
        std::optional<Clock::time_point> until = limit;
        if (timer && (!until || *timer < *until)) {
            until = timer;
        }
        if (until) {
            state.changed.wait_until(lock, *until);
        } else {
            state.changed.wait(lock);
        }
    }
}

void wakeThread(ThreadId id) {
    std::shared_ptr<ThreadState> target;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.threads.find(id);
        if (it == r.threads.end()) {
            return;  // no such thread (any more): nothing waits
        }
        target = it->second.lock();
    }
    if (!target) {
        return;
    }
    {
        std::lock_guard lock(target->mutex);
        target->woken = true;
    }
    target->changed.notify_all();
}

namespace detail {
namespace {

class HeapTimer final : public SystemTimer {
  public:
    explicit HeapTimer(std::function<void()> onTimer)
        : owner_(currentState()),
          onTimer_(std::make_shared<std::function<void()>>(std::move(onTimer))) {}
    ~HeapTimer() override { stop(); }

    void start(unsigned ms) override {
        auto& slot = owner_->timers[id_];
        slot.onTimer = onTimer_;
        slot.interval = ms;
        // Kept here rather than in the slot, which a stop erases: a count that started over
        // would make the entries of an earlier round current again.
        slot.generation = ++generation_;
        owner_->schedule(id_, slot);
        owner_->compactIfNeeded();
    }
    void stop() override { owner_->timers.erase(id_); }

  private:
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> next{1};
        return next++;
    }

    const std::shared_ptr<ThreadState> owner_;
    const std::uint64_t id_ = nextId();
    const std::shared_ptr<std::function<void()>> onTimer_;
    std::uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<SystemTimer> makeSystemTimer(std::function<void()> onTimer) {
    return std::make_unique<HeapTimer>(std::move(onTimer));
}

}  // namespace detail
}  // namespace kondral::platform

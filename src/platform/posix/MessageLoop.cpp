// The POSIX message loop: one queue per thread with an eventfd as its wake-up, a timer heap,
// and a registry of live windows. It lives in libkplatform so that the host's loop drives the
// plug-in's windows, as user32 does on Windows.
#include "platform/MessageLoop.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/Event.h"
#include "platform/Window.h"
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
    std::uintptr_t module = 0;  // the module that made the window: whose exception handler
    bool alive = true;          // owner thread only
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
    std::uintptr_t module = 0;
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
    explicit ThreadState(ThreadId id) : id(id), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    ~ThreadState() { ::close(wakeFd); }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    const ThreadId id;
    const int wakeFd;  // readable while a wake-up is pending

    // Shared with posting and waking threads.
    std::mutex mutex;
    std::deque<Posted> queue;
    bool woken = false;        // wakeThread() since the last wait that returned
    bool wakePending = false;  // wakeFd holds a count: no further write is needed
    bool ended = false;        // the thread is gone: nothing posted to it can be delivered

    // Caller holds `mutex`. One write however many posts and wake-ups come before the wait.
    void signalLocked() {
        if (!wakePending) {
            wakePending = true;
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
        }
    }
    // Owner thread.
    void drainWake() {
        std::lock_guard lock(mutex);
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wakeFd, &count, sizeof count);
        wakePending = false;
    }

    // Owner thread only.
    struct ModuleHandler {
        std::uintptr_t module;
        ExceptionHandler handler;
    };
    std::vector<ModuleHandler> exceptionHandlers;
    bool quitPosted = false;  // a quit message waits for the thread's loop
    bool quitHeld = false;    // taken by processMessages inside a ModalLoop
    int quitCode = 0;
    int modalDepth = 0;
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
        target.signalLocked();
    }
    return true;
}

// The module (its load address) that holds `address`: whose exception handler applies.
std::uintptr_t moduleOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

void reportFailure(ThreadState& state, std::uintptr_t module, std::exception_ptr error) {
    ExceptionHandler handler;
    for (const auto& entry : state.exceptionHandlers) {
        if (entry.module == module) {
            handler = entry.handler;
        }
    }
    try {
        if (handler) {
            handler(error);
            return;
        }
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled error in a message handler: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled error in a message handler\n");
    }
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
        const auto module = it->second.module;
        try {
            (*onTimer)();
        } catch (...) {
            reportFailure(state, module, std::current_exception());
        }
    }
}

}  // namespace

ThreadId currentThreadId() {
    return currentState()->id;
}

namespace {

// A registered window of the calling thread; `creator` is an address in the code that made it.
std::shared_ptr<MessageWindow::Impl> registerWindow(MessageWindow::Handler handler,
                                                    const void* creator) {
    auto impl = std::make_shared<MessageWindow::Impl>();
    impl->module = moduleOf(creator);
    impl->owner = currentState();
    impl->ownerId = impl->owner->id;
    impl->handler = std::move(handler);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    impl->handle = r.nextHandle++;
    r.windows[impl->handle] = impl;
    return impl;
}

void unregisterWindow(MessageWindow::Impl& impl) {
    assert(systemThreadId() == impl.ownerId);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.windows.erase(impl.handle);
    }
    impl.alive = false;
    // Messages still queued for the window are skipped when they come up; the handler itself
    // is released with the last of them, or here if there are none.
}

}  // namespace

MessageWindow::MessageWindow(Handler handler)
    : impl_(registerWindow(std::move(handler), __builtin_return_address(0))) {}

MessageWindow::~MessageWindow() {
    unregisterWindow(*impl_);
}

// No window system: a Window is a registered window whose procedure also runs for send().
struct Window::Impl {
    std::shared_ptr<MessageWindow::Impl> entry;
};

Window::Window(const Params&, Procedure procedure) : impl_(std::make_shared<Impl>()) {
    impl_->entry =
        registerWindow([this, procedure = std::move(procedure)](
                           unsigned msg, std::uintptr_t wParam,
                           std::intptr_t lParam) { return procedure(*this, msg, wParam, lParam); },
                       __builtin_return_address(0));
}

Window::~Window() {
    unregisterWindow(*impl_->entry);
}

void* Window::nativeHandle() const {
    return reinterpret_cast<void*>(impl_->entry->handle);  // no parent here takes it down
}

ThreadId Window::ownerThread() const {
    return impl_->entry->ownerId;
}

std::intptr_t Window::callDefault(unsigned, std::uintptr_t, std::intptr_t) {
    assert(systemThreadId() == impl_->entry->ownerId);
    return 0;
}

std::intptr_t Window::send(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    return sendMessage(nativeHandle(), msg, wParam, lParam);
}

std::intptr_t sendMessage(void* window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<MessageWindow::Impl> entry;  // held: the procedure may destroy the window
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.windows.find(reinterpret_cast<std::uintptr_t>(window));
        if (it == r.windows.end()) {
            return 0;
        }
        entry = it->second;
    }
    assert(systemThreadId() == entry->ownerId);
    if (systemThreadId() != entry->ownerId) {
        return 0;
    }
    try {
        return entry->handler(msg, wParam, lParam);
    } catch (...) {
        reportFailure(*entry->owner, entry->module, std::current_exception());
        return 0;
    }
}

void Window::setDialogKeys(bool) {
    assert(systemThreadId() == impl_->entry->ownerId);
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

void setExceptionHandler(ExceptionHandler handler) {
    auto& handlers = currentState()->exceptionHandlers;
    const std::uintptr_t module = moduleOf(__builtin_return_address(0));
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [&](const auto& entry) { return entry.module == module; }),
                   handlers.end());
    if (handler) {
        handlers.push_back({module, std::move(handler)});
    }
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
            try {
                next.window->handler(next.msg, next.wParam, next.lParam);
            } catch (...) {
                reportFailure(*state, next.window->module, std::current_exception());
            }
        }
    }
    if (state->quitPosted) {
        state->quitPosted = false;
        state->quitHeld = true;
    }
    fireDueTimers(*state);
    if (state->quitHeld && state->modalDepth == 0) {
        state->quitHeld = false;
        state->quitPosted = true;
    }
}

void postQuitMessage(int exitCode) {
    ThreadState& state = *currentState();
    state.quitPosted = true;
    state.quitCode = exitCode;
}

bool takeQuitMessage(int& exitCode) {
    ThreadState& state = *currentState();
    if (!state.quitPosted) {
        return false;
    }
    state.quitPosted = false;
    exitCode = state.quitCode;
    return true;
}

ModalLoop::ModalLoop() {
    ++currentState()->modalDepth;
}

ModalLoop::~ModalLoop() {
    ThreadState& state = *currentState();
    if (--state.modalDepth == 0 && state.quitHeld) {
        state.quitHeld = false;
        state.quitPosted = true;
    }
}

int waitAny(Waitable* const* objects, std::size_t count, unsigned ms, WaitFor what) {
    constexpr std::size_t kMaxObjects = 60;
    if (count > kMaxObjects) {
        throw std::invalid_argument("waitAny: more than 60 objects");
    }
    const bool messages = what == WaitFor::ObjectsOrMessages;
    ThreadState* state = messages ? currentState().get() : nullptr;
    std::optional<Clock::time_point> limit;
    if (ms != kInfinite) {
        limit = Clock::now() + std::chrono::milliseconds(ms);
    }
    pollfd fds[kMaxObjects + 1];
    for (std::size_t i = 0; i < count; ++i) {
        fds[i] = {static_cast<int>(objects[i]->waitHandle()), POLLIN, 0};
    }
    const std::size_t nfds = count + (messages ? 1 : 0);
    if (messages) {
        fds[count] = {state->wakeFd, POLLIN, 0};
    }
    while (true) {
        bool messageReady = false;
        std::optional<Clock::time_point> timer;
        if (messages) {
            {
                std::lock_guard lock(state->mutex);
                messageReady = !state->queue.empty() || state->woken;
            }
            // The timers and the quit flag belong to this thread.
            messageReady = messageReady || state->quitPosted;
            timer = state->nextDeadline();
            messageReady = messageReady || (timer && *timer <= Clock::now());
        }
        int timeout = -1;
        const auto now = Clock::now();
        std::optional<Clock::time_point> until = limit;
        if (timer && (!until || *timer < *until)) {
            until = timer;
        }
        if (messageReady) {
            timeout = 0;
        } else if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        for (std::size_t i = 0; i < nfds; ++i) {
            fds[i].revents = 0;
        }
        const int ready = ::poll(fds, nfds, timeout);
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        for (std::size_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents != 0 && objects[i]->claimSignal()) {
                return static_cast<int>(i);
            }
        }
        if (messageReady) {
            std::lock_guard lock(state->mutex);
            state->woken = false;
            return kWaitMessage;
        }
        if (messages && ready > 0 && fds[count].revents != 0) {
            state->drainWake();
            continue;  // looks at the queue again
        }
        if (!timer || Clock::now() < *timer) {
            if (limit && Clock::now() >= *limit) {
                return kWaitTimedOut;
            }
        }
    }
}

bool waitMessage(unsigned ms) {
    return waitAny(nullptr, 0, ms, WaitFor::ObjectsOrMessages) != kWaitTimedOut;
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
    std::lock_guard lock(target->mutex);
    target->woken = true;
    target->signalLocked();
}

namespace detail {
namespace {

class HeapTimer final : public SystemTimer {
  public:
    HeapTimer(std::function<void()> onTimer, const void* creator)
        : owner_(currentState()),
          module_(moduleOf(creator)),
          onTimer_(std::make_shared<std::function<void()>>(std::move(onTimer))) {}
    ~HeapTimer() override { stop(); }

    void start(unsigned ms) override {
        auto& slot = owner_->timers[id_];
        slot.onTimer = onTimer_;
        slot.module = module_;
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
    const std::uintptr_t module_;
    const std::uint64_t id_ = nextId();
    const std::shared_ptr<std::function<void()>> onTimer_;
    std::uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<SystemTimer> makeSystemTimer(std::function<void()> onTimer, const void* creator) {
    return std::make_unique<HeapTimer>(std::move(onTimer), creator);
}

}  // namespace detail
}  // namespace kondral::platform

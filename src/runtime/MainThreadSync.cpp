#include "runtime/MainThreadSync.h"

#include <cassert>
#include <condition_variable>
#include <cstdio>

#include "base/Exception.h"

namespace kondral::runtime {

struct SyncQueue::Entry {
    std::function<void()> proc;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr error;
};

SyncQueue::SyncQueue(platform::ThreadId mainThread) : mainThread_(mainThread) {}

void SyncQueue::synchronize(const std::function<void()>& proc) {
    run(proc, nullptr);
}

bool SyncQueue::synchronize(const std::function<void()>& proc, std::chrono::milliseconds limit) {
    return run(proc, &limit);
}

bool SyncQueue::run(const std::function<void()>& proc, const std::chrono::milliseconds* limit) {
    if (platform::currentThreadId() == mainThread_) {
        proc();
        return true;
    }
    auto entry = std::make_shared<Entry>();
    entry->proc = proc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(entry);
        callsPosted_ = true;
        if (wakeHook_) {
            wakeHook_(platform::currentThreadId());
        }
    }
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> wait(entry->doneLock);
        if (limit && !entry->doneSignal.wait_for(wait, *limit, [&] { return entry->done; })) {
            // Withdrawn if the main thread has not taken it yet; if it has, it is running and
            // its end is waited for below.
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                if (*it == entry) {
                    queue_.erase(it);
                    return false;
                }
            }
        }
        entry->doneSignal.wait(wait, [&] { return entry->done; });
        // The error changes hands under the lock, so the main thread never holds the last
        // reference to an exception this thread is still looking at.
        error = std::move(entry->error);
    }
    if (error) {
        std::rethrow_exception(error);
    }
    return true;
}

std::shared_ptr<SyncQueue::Entry> SyncQueue::takeFirst() {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) {
        callsPosted_ = false;
        return nullptr;
    }
    auto entry = queue_.front();
    queue_.pop_front();
    return entry;
}

bool SyncQueue::checkSynchronize() {
    const platform::ThreadId caller = platform::currentThreadId();
    if (caller != mainThread_) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "CheckSynchronize called from thread $%x, which is NOT the main thread",
                      static_cast<unsigned>(caller));
        throw Exception(text);
    }
    if (!callsPosted_) {
        return false;
    }
    // Entries are taken one at a time and run without the lock held: a procedure that pumps
    // messages (a modal box) may drain again from inside, and workers may keep submitting.
    bool ranAny = false;
    while (auto entry = takeFirst()) {
        ranAny = true;
        try {
            entry->proc();
        } catch (...) {
            entry->error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(entry->doneLock);
        entry->done = true;
        entry->doneSignal.notify_one();
    }
    return ranAny;
}

void SyncQueue::setWakeHook(WakeHook hook) {
    std::lock_guard<std::mutex> guard(lock_);
    wakeHook_ = std::move(hook);
}

TSyncHelper::TSyncHelper(SyncQueue& queue) : queue_(queue) {
    assert(platform::currentThreadId() == queue.mainThread());
    window_ = std::make_unique<platform::MessageWindow>(
        [this](unsigned msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
            if (msg == kSyncMessage) {
                queue_.checkSynchronize();
            }
            return 0;
        });
    platform::MessageWindow* window = window_.get();
    queue_.setWakeHook([window](platform::ThreadId) { window->post(kSyncMessage, 0, 0); });
}

TSyncHelper::~TSyncHelper() {
    assert(platform::currentThreadId() == queue_.mainThread());
    queue_.setWakeHook(nullptr);
    window_.reset();
}

}  // namespace kondral::runtime

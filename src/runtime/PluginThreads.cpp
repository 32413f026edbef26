#include "runtime/PluginThreads.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/Exception.h"

namespace kondral::runtime {

bool StopSignal::waitFor(std::chrono::milliseconds limit) {
    if (stopped_) {
        return true;
    }
    // Below the value that means "no limit": a longer wait is only ever cut short.
    const auto ms =
        std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, platform::kInfinite - 1);
    return event_.wait(static_cast<unsigned>(ms)) || stopped_;
}

void StopSignal::requestStop() {
    stopped_ = true;
    event_.set();
}

PluginThreads::PluginThreads(platform::ThreadId mainThread) : mainThread_(mainThread) {}

PluginThreads::~PluginThreads() {
    // Never a join here: this may run at library unload under the system's loader lock,
    // where waiting for a thread's exit can deadlock. stopAll() has joined them already.
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& slot : slots_) {
        slot->stop.requestStop();
        slot->thread.detach();
    }
}

void PluginThreads::start(std::string name, Body body, std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) {
        throw Exception("The plug-in is shutting down; no thread is started: " + name);
    }
    joinFinished();
    auto slot = std::make_shared<Slot>();
    slot->name = std::move(name);
    slot->wake = std::move(wake);
    const platform::ThreadId mainThread = mainThread_;
    try {
        // The thread holds its own slot, so a slot left behind by a detach stays valid.
        slot->thread = std::thread([slot, body = std::move(body), mainThread] {
            try {
                body(slot->stop);
            } catch (...) {
                // A plug-in thread's errors are its own to report; nothing is left to tell.
            }
            slot->finished = true;
            platform::wakeThread(mainThread);
        });
    } catch (const std::system_error& e) {
        throw Exception("Cannot start thread " + slot->name + ": " + e.what());
    }
    slots_.push_back(std::move(slot));
}

std::size_t PluginThreads::joinFinished() {
    for (auto it = slots_.begin(); it != slots_.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
    return slots_.size();
}

bool PluginThreads::stopAll(std::chrono::milliseconds limit) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        for (auto& slot : slots_) {
            slot->stop.requestStop();
            if (slot->wake) {
                wakes.push_back(slot->wake);
            }
        }
    }
    for (auto& wake : wakes) {
        // One wake that fails must not keep the others from being woken.
        try {
            wake();
        } catch (...) {
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Inside the host's call: a quit the host posted stays for its own loop and keeps this
    // wait from returning at once.
    platform::ModalLoop modal;
    for (;;) {
        // A thread may be waiting for a hand-over to this thread: keep serving messages.
        platform::processMessages();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (joinFinished() == 0) {
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        platform::waitMessage(static_cast<unsigned>(left));
    }
}

std::size_t PluginThreads::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return slots_.size();
}

}  // namespace kondral::runtime

// Message windows, pumping, waking and timers; the same tests run on both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"

using namespace kondral::platform;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kMsg = kUserMessage + 7;
constexpr auto kGenerous = 20s;

// Pumps the calling thread until `done` holds or the generous limit passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kGenerous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        waitMessage(static_cast<unsigned>(left.count()) + 1);
        processMessages();
    }
    return true;
}

// A thread that owns a message loop and runs jobs on it, pumping in between.
class LoopThread {
  public:
    LoopThread() {
        thread_ = std::thread([this] {
            id_ = currentThreadId();
            ready_ = true;
            while (!stop_) {
                waitMessage(kInfinite);
                processMessages();
            }
        });
        while (!ready_) {
            std::this_thread::yield();
        }
    }
    ~LoopThread() {
        stop_ = true;
        wakeThread(id_);
        thread_.join();
    }
    ThreadId id() const { return id_; }

  private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    ThreadId id_ = 0;
    std::thread thread_;
};

TEST(MessageWindow, PostsFromSeveralThreadsArriveInOrderOnTheOwner) {
    constexpr int kSenders = 4;
    constexpr int kEach = 500;
    const ThreadId owner = currentThreadId();
    std::vector<std::vector<std::intptr_t>> received(kSenders);
    std::atomic<int> wrongThread{0};
    int total = 0;
    MessageWindow window([&](unsigned msg, std::uintptr_t sender, std::intptr_t n) {
        if (currentThreadId() != owner) {
            ++wrongThread;
        }
        EXPECT_EQ(msg, kMsg);
        received.at(sender).push_back(n);
        ++total;
        return std::intptr_t{0};
    });
    EXPECT_EQ(window.ownerThread(), owner);

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&window, s] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(window.post(kMsg, static_cast<std::uintptr_t>(s), i));
            }
        });
    }
    EXPECT_TRUE(pumpUntil([&] { return total == kSenders * kEach; }));
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(wrongThread, 0);
    for (int s = 0; s < kSenders; ++s) {
        ASSERT_EQ(received[s].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(received[s][i], i) << "sender " << s;
        }
    }
}

TEST(MessageWindow, HandlerRunsOnlyWhenTheOwnerPumps) {
    int calls = 0;
    MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++calls;
        return std::intptr_t{0};
    });
    std::thread([&] { EXPECT_TRUE(window.post(kMsg)); }).join();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(waitMessage(0));  // a message is due
    EXPECT_EQ(calls, 0);          // waiting does not dispatch
    processMessages();
    EXPECT_EQ(calls, 1);
}

TEST(MessageWindow, SystemMessageNumbersAreRefused) {
    MessageWindow window([](unsigned, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
    EXPECT_FALSE(window.post(kUserMessage - 1));
    EXPECT_TRUE(window.post(kUserMessage));
    processMessages();
}

TEST(MessageWindow, NoHandlerAfterDestroyAndPostsToItAreDropped) {
    std::atomic<int> calls{0};
    auto window = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++calls;
        return std::intptr_t{0};
    });
    void* handle = window->nativeHandle();
    ASSERT_TRUE(window->post(kMsg));
    ASSERT_TRUE(postMessage(handle, kMsg));
    window.reset();
    EXPECT_FALSE(postMessage(handle, kMsg));
    std::thread([&] { EXPECT_FALSE(postMessage(handle, kMsg)); }).join();
    processMessages();
    EXPECT_EQ(calls, 0);

    // The queue still works for the windows that live.
    int later = 0;
    MessageWindow other([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++later;
        return std::intptr_t{0};
    });
    ASSERT_TRUE(other.post(kMsg));
    EXPECT_TRUE(pumpUntil([&] { return later == 1; }));
    EXPECT_EQ(calls, 0);
}

TEST(MessageWindow, AWindowMadeAfterAnotherIsClosedNeverGetsItsMessages) {
    // The system may hand the next window the handle of the one just destroyed; what was
    // queued for the old one must not reach the new one.
    for (int round = 0; round < 50; ++round) {
        int oldCalls = 0;
        auto old = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
            ++oldCalls;
            return std::intptr_t{0};
        });
        void* handle = old->nativeHandle();
        ASSERT_TRUE(old->post(kMsg, 1));
        ASSERT_TRUE(postMessage(handle, kMsg, 2));
        old.reset();
        int newCalls = 0;
        MessageWindow next([&](unsigned, std::uintptr_t, std::intptr_t) {
            ++newCalls;
            return std::intptr_t{0};
        });
        processMessages();
        EXPECT_EQ(oldCalls, 0);
        EXPECT_EQ(newCalls, 0);
    }
}

TEST(MessageWindow, PostingWhileTheOwnerDestroysIsSafe) {
    // A poller thread keeps posting by handle while the owner creates and destroys windows.
    std::atomic<void*> current{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::thread poster([&] {
        while (!stop) {
            if (void* h = current.load(); h != nullptr && postMessage(h, kMsg)) {
                ++posted;
            }
        }
    });
    int handled = 0;
    for (int round = 0; round < 200; ++round) {
        MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
            ++handled;
            return std::intptr_t{0};
        });
        current = window.nativeHandle();
        processMessages();
        current = nullptr;
    }
    stop = true;
    poster.join();
    processMessages();  // leftovers for dead windows are dropped without a crash
    EXPECT_LE(handled, posted.load());
}

TEST(MessageWindow, MessagesLeftForAThreadThatEndsAreReleased) {
    // The handler owns `token`; once the window and its thread are gone, nothing may keep
    // the handler alive, delivered or not.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::thread([token = std::move(token)]() mutable {
        MessageWindow window([token = std::move(token)](unsigned, std::uintptr_t, std::intptr_t) {
            return std::intptr_t{0};
        });
        EXPECT_TRUE(window.post(kMsg));
    }).join();
    EXPECT_TRUE(watch.expired());
}

TEST(MessageWindow, DestroyingTheWindowInsideItsHandlerIsSafe) {
    std::unique_ptr<MessageWindow> window;
    int calls = 0;
    window = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t lParam) {
        ++calls;
        window.reset();  // the handler's own captures must survive the rest of this call
        return lParam;
    });
    ASSERT_TRUE(window->post(kMsg, 0, 1));
    ASSERT_TRUE(window->post(kMsg, 0, 2));  // queued behind; must never run
    processMessages();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(window, nullptr);
    processMessages();
    EXPECT_EQ(calls, 1);
}

TEST(MessageWindow, NestedPumpingInsideAHandlerKeepsOrder) {
    std::vector<int> seen;
    std::unique_ptr<MessageWindow> window;
    window = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t n) {
        seen.push_back(static_cast<int>(n));
        if (n == 1) {
            processMessages();  // as a modal loop does
        }
        return std::intptr_t{0};
    });
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(window->post(kMsg, 0, i));
    }
    processMessages();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(ProcessMessages, AHandlerThatPostsToItselfDoesNotKeepTheCallOrTheTimersFromEnding) {
    int handled = 0;
    std::unique_ptr<MessageWindow> window;
    window = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++handled;
        window->post(kMsg);
        return std::intptr_t{0};
    });
    int ticks = 0;
    WindowTimer timer([&] { ++ticks; });
    timer.setInterval(1);
    timer.setEnabled(true);
    ASSERT_TRUE(window->post(kMsg));
    processMessages();  // returns: what the handler posted waits for the next call
    EXPECT_EQ(handled, 1);
    processMessages();
    EXPECT_EQ(handled, 2);
    EXPECT_TRUE(pumpUntil([&] { return ticks >= 3; }));
    window.reset();
}

TEST(ProcessMessages, AThreadThatPostsWhileTheOwnerHandlesDoesNotKeepTheCallFromEnding) {
    // Each handler call has another thread post once more before it returns, so the queue is
    // never empty while the call runs: a pump that dispatches until the queue is empty would
    // not end (under Wine, which sets no quota on a queue, not ever). Capped, so such a pump
    // fails here instead of hanging.
    constexpr int kCap = 10000;
    std::atomic<int> requested{1};
    std::atomic<int> posted{0};
    std::atomic<bool> stop{false};
    int handled = 0;
    MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++handled;
        if (requested < kCap) {
            const int want = ++requested;
            const auto end = std::chrono::steady_clock::now() + kGenerous;
            while (posted < want && std::chrono::steady_clock::now() < end) {
                std::this_thread::yield();
            }
        }
        return std::intptr_t{0};
    });
    void* const handle = window.nativeHandle();
    std::thread poster([&] {
        while (!stop) {
            if (posted < requested) {
                if (postMessage(handle, kMsg)) {
                    ++posted;
                }
            } else {
                std::this_thread::yield();
            }
        }
    });
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (posted < 1 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    ASSERT_EQ(posted.load(), 1);
    processMessages();  // the one message queued on entry, not the one posted meanwhile
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(posted.load(), 2);
    stop = true;
    poster.join();
}

TEST(ProcessMessages, APendingQuitIsHeldInsideAModalLoopAndGivenBackAfter) {
    processMessages();
    int ticks = 0;
    WindowTimer timer([&] { ++ticks; });
    timer.setInterval(10);
    timer.setEnabled(true);
    int code = 0;
    postQuitMessage(7);
    {
        ModalLoop modal;
        // The waits block again and the timer fires: a quit left in the queue would make
        // every wait return at once and keep the timer's messages back.
        int rounds = 0;
        while (ticks < 3 && rounds < 1000) {
            processMessages();
            waitMessage(static_cast<unsigned>(kGenerous / 1ms));
            ++rounds;
        }
        EXPECT_GE(ticks, 3);
        EXPECT_LT(rounds, 100);
        {
            ModalLoop inner;
            processMessages();
        }
        EXPECT_FALSE(takeQuitMessage(code));  // held until the outermost loop ends
    }
    ASSERT_TRUE(takeQuitMessage(code));
    EXPECT_EQ(code, 7);
    // Outside any modal loop, a quit that processMessages meets stays for the owner's loop.
    postQuitMessage(8);
    processMessages();
    ASSERT_TRUE(takeQuitMessage(code));
    EXPECT_EQ(code, 8);
    EXPECT_FALSE(takeQuitMessage(code));
}

TEST(WaitMessage, TimesOutWhenNothingHappens) {
    processMessages();
    EXPECT_FALSE(waitMessage(0));
    EXPECT_FALSE(waitMessage(30));
}

TEST(WaitMessage, WakeBeforeTheWaitIsNotLost) {
    processMessages();
    wakeThread(currentThreadId());
    EXPECT_TRUE(waitMessage(static_cast<unsigned>(kGenerous / 1ms)));
}

TEST(WaitMessage, WakeSentToAFreshThreadBeforeItWaitsIsKept) {
    // The worker has done nothing but learn its id; the wake-up comes before its first wait.
    std::atomic<ThreadId> workerId{0};
    std::atomic<bool> sent{false};
    std::atomic<bool> woke{false};
    std::thread worker([&] {
        workerId = currentThreadId();
        while (!sent) {
            std::this_thread::yield();
        }
        woke = waitMessage(static_cast<unsigned>(kGenerous / 1ms));
    });
    while (workerId == 0) {
        std::this_thread::yield();
    }
    wakeThread(workerId);
    sent = true;
    worker.join();
    EXPECT_TRUE(woke);
}

TEST(WaitMessage, WakeFromAnotherThreadEndsAnInfiniteWait) {
    processMessages();
    const ThreadId me = currentThreadId();
    std::thread waker([me] { wakeThread(me); });
    // Bounded so a lost wake-up fails instead of hanging.
    EXPECT_TRUE(waitMessage(static_cast<unsigned>(kGenerous / 1ms)));
    waker.join();
}

TEST(WaitMessage, WakesAnotherThreadsWaitAndItsPosts) {
    // A worker waits; the main thread wakes it, then posts to its window.
    std::atomic<ThreadId> workerId{0};
    std::atomic<void*> workerWindow{nullptr};
    std::atomic<int> wakes{0};
    std::atomic<bool> gotMessage{false};
    std::atomic<bool> proceed{false};
    std::thread worker([&] {
        MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
            gotMessage = true;
            return std::intptr_t{0};
        });
        workerWindow = window.nativeHandle();
        workerId = currentThreadId();
        if (waitMessage(static_cast<unsigned>(kGenerous / 1ms))) {
            ++wakes;
        }
        proceed = true;
        EXPECT_TRUE(pumpUntil([&] { return gotMessage.load(); }));
    });
    while (workerId == 0) {
        std::this_thread::yield();
    }
    wakeThread(workerId);
    while (!proceed) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(postMessage(workerWindow, kMsg));
    worker.join();
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(gotMessage);
}

TEST(WaitMessage, WakingAThreadThatEndedIsHarmless) {
    ThreadId gone = 0;
    std::thread([&] { gone = currentThreadId(); }).join();
    wakeThread(gone);
    LoopThread live;
    wakeThread(live.id());
}

TEST(MessageLoop, ManyShortThreadsThatUsedTheLoopEndCleanly) {
    // Each thread leaves per-thread loop state that owns memory and a handle; its end must
    // release that state exactly once, after the thread's last use, or the heap is corrupted
    // and the process fails later, anywhere.
    for (int round = 0; round < 25; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([] {
                auto owned = std::make_shared<std::vector<int>>(64, 1);
                setExceptionHandler([owned](std::exception_ptr) {});
                wakeThread(currentThreadId());
                EXPECT_TRUE(waitMessage(0));
                processMessages();
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    std::vector<std::unique_ptr<int[]>> churn;  // heap work after the ends
    for (int i = 0; i < 1000; ++i) {
        churn.emplace_back(new int[16 + i % 64]);
    }
}

TEST(WindowTimer, FiresRepeatedlyOnTheOwnerAndStopsWhenDisabled) {
    const ThreadId owner = currentThreadId();
    int fired = 0;
    WindowTimer timer([&] {
        EXPECT_EQ(currentThreadId(), owner);
        ++fired;
    });
    EXPECT_FALSE(timer.enabled());
    EXPECT_EQ(timer.interval(), 1000u);
    timer.setInterval(15);
    timer.setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return fired >= 3; }));
    timer.setEnabled(false);
    const int stoppedAt = fired;
    // A disabled timer makes nothing due; a short wait times out and nothing fires.
    EXPECT_FALSE(waitMessage(60));
    processMessages();
    EXPECT_EQ(fired, stoppedAt);
}

TEST(WindowTimer, EnablingAnEnabledTimerDoesNotRestartIt) {
    int fired = 0;
    WindowTimer timer([&] { ++fired; });
    timer.setInterval(50);
    timer.setEnabled(true);
    // Re-enabling far more often than the interval: a restart would keep it from ever firing.
    EXPECT_TRUE(pumpUntil([&] {
        timer.setEnabled(true);
        return fired > 0;
    }));
}

TEST(WindowTimer, ASwitchedOffRoundLeavesNothingBehind) {
    // Armed at a short interval, switched off, then armed again at a long one: only the
    // long interval counts.
    int fired = 0;
    WindowTimer timer([&] { ++fired; });
    timer.setInterval(5);
    timer.setEnabled(true);
    timer.setEnabled(false);
    timer.setInterval(60000);
    timer.setEnabled(true);
    EXPECT_FALSE(waitMessage(100));
    processMessages();
    EXPECT_EQ(fired, 0);
}

TEST(WindowTimer, ZeroIntervalNeverFires) {
    int fired = 0;
    WindowTimer timer([&] { ++fired; });
    timer.setInterval(0);
    timer.setEnabled(true);
    EXPECT_FALSE(waitMessage(40));
    processMessages();
    EXPECT_EQ(fired, 0);
}

TEST(WindowTimer, TimerDestroyedInsideItsHandlerAndOneShotUse) {
    std::unique_ptr<WindowTimer> timer;
    int fired = 0;
    timer = std::make_unique<WindowTimer>([&] {
        ++fired;
        timer.reset();
    });
    timer->setInterval(10);
    timer->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return timer == nullptr; }));
    EXPECT_EQ(fired, 1);

    // One shot: the handler disables its own timer; enabling again arms it once more.
    std::unique_ptr<WindowTimer> oneShot;
    int shots = 0;
    oneShot = std::make_unique<WindowTimer>([&] {
        ++shots;
        oneShot->setEnabled(false);
    });
    oneShot->setInterval(10);
    oneShot->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return shots == 1; }));
    EXPECT_FALSE(oneShot->enabled());
    oneShot->setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return shots == 2; }));
}

TEST(WindowTimer, AHandlerThatThrowsDoesNotStopTheOtherTimersDueWithIt) {
    int thrown = 0;
    int otherFired = 0;
    WindowTimer failing([&] {
        if (thrown++ == 0) {
            throw std::runtime_error("timer handler failed");
        }
    });
    WindowTimer other([&] { ++otherFired; });
    const auto started = std::chrono::steady_clock::now();
    for (auto* timer : {&failing, &other}) {
        timer->setInterval(20);
        timer->setEnabled(true);
    }
    // Both are due before the first pump, so they come up in the same round.
    while (std::chrono::steady_clock::now() < started + 60ms) {
        waitMessage(60);
    }
    int reported = 0;
    setExceptionHandler([&](std::exception_ptr) { ++reported; });
    processMessages();
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(otherFired, 1);
    EXPECT_TRUE(pumpUntil([&] { return otherFired >= 2 && thrown >= 2; }));
    setExceptionHandler(nullptr);
}

TEST(WindowTimer, EachThreadsTimersFireOnThatThread) {
    std::atomic<int> workerFired{0};
    std::atomic<bool> workerReady{false};
    std::atomic<bool> stop{false};
    ThreadId workerId = 0;
    std::thread worker([&] {
        workerId = currentThreadId();
        WindowTimer timer([&] {
            EXPECT_EQ(currentThreadId(), workerId);
            ++workerFired;
        });
        timer.setInterval(10);
        timer.setEnabled(true);
        workerReady = true;
        EXPECT_TRUE(pumpUntil([&] { return stop.load(); }));
    });
    while (!workerReady) {
        std::this_thread::yield();
    }
    const ThreadId me = currentThreadId();
    int mainFired = 0;
    WindowTimer mine([&] {
        EXPECT_EQ(currentThreadId(), me);
        ++mainFired;
    });
    mine.setInterval(10);
    mine.setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return mainFired >= 2 && workerFired >= 2; }));
    stop = true;
    wakeThread(workerId);
    worker.join();
}

}  // namespace

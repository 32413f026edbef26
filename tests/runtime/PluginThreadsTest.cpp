// The registry that stops the plug-in's threads before the host unloads the library.
#include "runtime/PluginThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Exception.h"
#include "platform/Event.h"
#include "runtime/MainThreadSync.h"

namespace kondral::runtime {
namespace {

using namespace std::chrono_literals;
// Upper bound on every stop, far below the hour-long waits the threads begin.
constexpr auto kGenerous = 20s;

// A gate a thread can be held at, outside any StopSignal.
class Gate {
  public:
    // The flag is set under the lock before notifying, so a waiter cannot miss an open that comes
    // before its wait.
    void open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        signal_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> wait(lock_);
        // The predicate makes wait return at once if the gate was opened earlier, and guards
        // against spurious wake-ups.
        signal_.wait(wait, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool open_ = false;
};

// stopAll sets every thread's StopSignal and joins; waitFor returns true when the stop, not the
// time, ended the wait, and count() drops to 0 once the thread is joined.
TEST(PluginThreads, StopEndsALongWaitAtOnceAndJoins) {
    PluginThreads threads(platform::currentThreadId());
    std::atomic<bool> sawStop{false};
    std::atomic<bool> started{false};
    threads.start("delay", [&](StopSignal& stop) {
        started = true;
        // The download at start-up waits a minute; an hour shows the wait is cut short.
        sawStop = stop.waitFor(1h);
    });
    EXPECT_EQ(threads.count(), 1u);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(threads.stopAll(kGenerous));
    EXPECT_LT(std::chrono::steady_clock::now() - before, kGenerous);
    EXPECT_TRUE(started.load());
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(threads.count(), 0u);
}

TEST(PluginThreads, TheStopEndsAWaitForSomethingElseWithATimeLimit) {
    // A worker's synchronous call waits for "request done" with a time-out; the stop request
    // ends that wait too, and the done event still counts when it comes first.
    PluginThreads threads(platform::currentThreadId());
    // Auto reset: the one set() is used up by the first wait, so the second wait can end only
    // through the stop event.
    platform::Event requestDone(platform::Event::Reset::Auto);
    std::atomic<int> first{-3};
    std::atomic<int> second{-3};
    std::atomic<bool> firstSeen{false};
    threads.start("caller", [&](StopSignal& stop) {
        // waitAny gives the index of the event that ended the wait: 0 for requestDone, 1 for the
        // stop event; the starting -3 is neither.
        first = platform::waitAny({&requestDone, &stop.event()}, 20000);
        firstSeen = true;
        second = platform::waitAny({&requestDone, &stop.event()}, 3600000);
    });
    requestDone.set();
    // Stopping only after the first wait returned keeps the stop from winning that wait.
    while (!firstSeen) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(threads.stopAll(kGenerous));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

TEST(PluginThreads, AThreadWaitingForAHandOverToTheMainThreadIsServedWhileStopping) {
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    PluginThreads threads(platform::currentThreadId());
    std::atomic<platform::ThreadId> ranOn{0};
    Gate handOverDue;
    // The hand-over happens only after stopping began, because the opener opens the gate once its
    // stop arrives.
    threads.start("worker", [&](StopSignal&) {
        handOverDue.wait();
        // Like a worker's closing step: it hands the job-finished procedure over.
        queue.synchronize([&] { ranOn = platform::currentThreadId(); });
    });
    threads.start("opener", [&](StopSignal& stop) {
        stop.waitFor(1h);
        handOverDue.open();
    });
    // The hand-over is served on this thread during stopAll; otherwise the worker would stay
    // blocked in synchronize and never end.
    EXPECT_TRUE(threads.stopAll(kGenerous));
    EXPECT_EQ(ranOn.load(), platform::currentThreadId());
}

TEST(PluginThreads, TheWakeActionReachesAThreadBlockedElsewhere) {
    PluginThreads threads(platform::currentThreadId());
    Gate gate;
    std::atomic<bool> passed{false};
    threads.start(
        "blocked",
        [&](StopSignal&) {
            gate.wait();
            passed = true;
        },
        [&] { gate.open(); });
    EXPECT_TRUE(threads.stopAll(kGenerous));
    EXPECT_TRUE(passed.load());
}

TEST(PluginThreads, AThreadThatDoesNotEndInTimeIsReportedAndJoinedLater) {
    PluginThreads threads(platform::currentThreadId());
    Gate gate;
    threads.start("stuck", [&](StopSignal&) { gate.wait(); });
    // After 50 ms the stuck thread is reported with false and stays counted; a later stopAll joins
    // it.
    EXPECT_FALSE(threads.stopAll(50ms));
    EXPECT_EQ(threads.count(), 1u);
    gate.open();
    EXPECT_TRUE(threads.stopAll(kGenerous));
    EXPECT_EQ(threads.count(), 0u);
}

TEST(PluginThreads, NoThreadStartsOnceStoppingHasBegun) {
    PluginThreads threads(platform::currentThreadId());
    EXPECT_TRUE(threads.stopAll(kGenerous));
    std::atomic<bool> ran{false};
    // Once stopping has begun, start throws, and the body neither runs nor counts.
    EXPECT_THROW(threads.start("late", [&](StopSignal&) { ran = true; }), Exception);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(threads.count(), 0u);
}

TEST(PluginThreads, AnErrorEscapingAThreadEndsItQuietly) {
    PluginThreads threads(platform::currentThreadId());
    threads.start("failing", [](StopSignal&) { throw Exception("escaped"); });
    // The error does not reach the test; the thread ends and stopAll still returns true.
    EXPECT_TRUE(threads.stopAll(kGenerous));
}

}  // namespace
}  // namespace kondral::runtime

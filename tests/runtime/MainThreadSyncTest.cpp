// The hand-over from worker threads to the main thread: the test's own thread plays the
// host's main thread and serves its messages while workers hand procedures over.
#include "runtime/MainThreadSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"

namespace kondral::runtime {
namespace {

using namespace std::chrono_literals;
// Upper bound on every wait, so a hand-over that never completes fails the test instead of hanging
// it.
constexpr auto kGenerous = 20s;

// Serves the calling thread's messages until `done` holds; false if it never did.
template <typename Done>
bool pumpUntil(Done done) {
    // Messages are served before done() is checked, so a condition met by the message just served
    // is seen without another wait; between rounds waitMessage(100) blocks until a message comes
    // or its limit passes.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    for (;;) {
        platform::processMessages();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        platform::waitMessage(100);
    }
}

// Ordered record of what happened on which thread.
class Log {
  public:
    void add(std::string event) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Position of the first matching event, or -1; it searches a copy, so other threads may keep
    // adding meanwhile.
    std::ptrdiff_t indexOf(const std::string& event) const {
        const auto all = events();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == event) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return -1;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

TEST(MainThreadSync, WorkerProcedureRunsOnTheMainThreadThroughTheHostsMessageLoop) {
    // The queue is told the test thread is the main thread; the helper makes that thread's message
    // loop serve it.
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    std::atomic<platform::ThreadId> ranOn{0};
    std::atomic<bool> resumed{false};
    std::thread worker([&] {
        // synchronize blocks the worker until the main thread has run the procedure, so resumed
        // can only turn true after ranOn is set.
        queue.synchronize([&] { ranOn = platform::currentThreadId(); });
        resumed = true;
    });
    // The processMessages inside pumpUntil is what runs the procedure here; without pumping the
    // worker would stay blocked.
    ASSERT_TRUE(pumpUntil([&] { return resumed.load(); }));
    worker.join();
    EXPECT_EQ(ranOn.load(), platform::currentThreadId());
}

TEST(MainThreadSync, TwoWorkersRunInOrderOfHandOverAndEachResumesAfterItsOwnProcedure) {
    // The hook tells the order in which the two hand-overs entered the queue; nothing is
    // drained until both are in, so both are pending at once.
    SyncQueue queue(platform::currentThreadId());
    const platform::ThreadId mainThread = platform::currentThreadId();
    std::mutex hookLock;
    std::vector<platform::ThreadId> handedOver;
    // No TSyncHelper exists in this test, so pumping runs nothing; the hook only records which
    // thread handed over, in queue order, and wakes the main thread so that pumpUntil notices.
    queue.setWakeHook([&](platform::ThreadId submitter) {
        std::lock_guard<std::mutex> guard(hookLock);
        handedOver.push_back(submitter);
        platform::wakeThread(mainThread);
    });
    const auto submitted = [&] {
        std::lock_guard<std::mutex> guard(hookLock);
        return handedOver.size();
    };

    Log log;
    std::atomic<bool> resumedA{false};
    std::atomic<bool> resumedB{false};
    std::atomic<platform::ThreadId> idA{0};
    std::atomic<platform::ThreadId> idB{0};
    std::thread a([&] {
        idA = platform::currentThreadId();
        queue.synchronize([&] {
            EXPECT_EQ(platform::currentThreadId(), mainThread);
            log.add("run A");
        });
        log.add("resume A");
        resumedA = true;
    });
    // B starts only after A's hand-over is in, which fixes the expected order {A, B}.
    ASSERT_TRUE(pumpUntil([&] { return submitted() == 1; }));
    std::thread b([&] {
        idB = platform::currentThreadId();
        queue.synchronize([&] {
            EXPECT_EQ(platform::currentThreadId(), mainThread);
            log.add("run B");
        });
        log.add("resume B");
        resumedB = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return submitted() == 2; }));
    // Both workers are still blocked, since nothing has drained the queue yet.
    EXPECT_FALSE(resumedA.load());
    EXPECT_FALSE(resumedB.load());

    // This one call runs both pending procedures, in hand-over order, and returns true because it
    // ran something; both joins below depend on it.
    EXPECT_TRUE(queue.checkSynchronize());
    a.join();
    b.join();
    {
        std::lock_guard<std::mutex> guard(hookLock);
        EXPECT_EQ(handedOver, (std::vector<platform::ThreadId>{idA.load(), idB.load()}));
    }
    EXPECT_LT(log.indexOf("run A"), log.indexOf("run B"));
    EXPECT_LT(log.indexOf("run A"), log.indexOf("resume A"));
    EXPECT_LT(log.indexOf("run B"), log.indexOf("resume B"));
    // False on an empty queue.
    EXPECT_FALSE(queue.checkSynchronize());
}

TEST(MainThreadSync, ManyWorkersAtOnceAllRunOnTheMainThread) {
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    // 8 workers × 50 calls = 400 procedures, all of which must have run once every worker has
    // finished.
    constexpr int kWorkers = 8;
    constexpr int kCallsEach = 50;
    std::atomic<int> done{0};
    std::atomic<int> offMain{0};
    int counter = 0;  // touched only by the procedures, so only on the main thread
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                queue.synchronize([&] {
                    if (platform::currentThreadId() != queue.mainThread()) {
                        ++offMain;
                    }
                    ++counter;
                });
            }
            ++done;
        });
    }
    ASSERT_TRUE(pumpUntil([&] { return done == kWorkers; }));
    for (auto& worker : workers) {
        worker.join();
    }
    // counter is a plain int: the exact total of 400 holds only because every increment ran on the
    // one main thread.
    EXPECT_EQ(counter, kWorkers * kCallsEach);
    EXPECT_EQ(offMain.load(), 0);
}

// The procedure's error is raised again in the worker with its kind intact: an Exception subclass
// keeps className() and message(), and a std::runtime_error is caught as that type with its what()
// text.
TEST(MainThreadSync, AnErrorOfTheProcedureIsRaisedInTheWorkerAndTheMainThreadGoesOn) {
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    std::atomic<bool> finished{false};
    std::string caughtClass;
    std::string caughtMessage;
    std::string caughtStd;
    std::thread worker([&] {
        try {
            queue.synchronize([] { throw FtpException("Connection refused"); });
        } catch (const Exception& e) {
            caughtClass = e.className();
            caughtMessage = e.message();
        }
        try {
            queue.synchronize([] { throw std::runtime_error("plain"); });
        } catch (const std::runtime_error& e) {
            caughtStd = e.what();
        }
        finished = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(caughtClass, "FtpException");
    EXPECT_EQ(caughtMessage, "Connection refused");
    EXPECT_EQ(caughtStd, "plain");

    // The main thread still serves hand-overs afterwards.
    std::atomic<bool> again{false};
    std::thread next([&] { queue.synchronize([&] { again = true; }); });
    ASSERT_TRUE(pumpUntil([&] { return again.load(); }));
    next.join();
}

TEST(MainThreadSync, AWakeUpWithAnEmptyQueueDoesNothing) {
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    // Two wake messages posted by hand with nothing queued; serving them must neither throw nor
    // leave work behind.
    ASSERT_TRUE(platform::postMessage(helper.windowHandle(), kSyncMessage, 0, 0));
    ASSERT_TRUE(platform::postMessage(helper.windowHandle(), kSyncMessage, 0, 0));
    EXPECT_NO_THROW(platform::processMessages());
    EXPECT_FALSE(queue.checkSynchronize());
}

TEST(MainThreadSync, OnTheMainThreadItselfTheProcedureRunsAtOnce) {
    SyncQueue queue(platform::currentThreadId());
    bool ran = false;
    // On the main thread synchronize runs the procedure inline, with no message loop, and its
    // error reaches the caller as its own type.
    queue.synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(queue.synchronize([] { throw EFOpenError("Cannot open file x"); }), EFOpenError);
}

TEST(MainThreadSync, DrainingFromAnotherThreadIsRefusedWithTheThreadInHex) {
    SyncQueue queue(platform::currentThreadId());
    std::string message;
    platform::ThreadId other = 0;
    std::thread worker([&] {
        other = platform::currentThreadId();
        try {
            // Only the main thread may drain; from any other thread checkSynchronize throws.
            queue.checkSynchronize();
        } catch (const Exception& e) {
            message = e.message();
        }
    });
    worker.join();
    char expected[128];
    // The thread id goes into the message as '$' and lower-case hex, e.g. id 6700 becomes "$1a2c".
    std::snprintf(expected, sizeof expected,
                  "CheckSynchronize called from thread $%x, which is NOT the main thread",
                  static_cast<unsigned>(other));
    EXPECT_EQ(message, expected);
}

TEST(MainThreadSync, AfterTheHelperIsGoneNothingIsPostedAndTheWindowIsGone) {
    SyncQueue queue(platform::currentThreadId());
    auto helper = std::make_unique<TSyncHelper>(queue);
    void* window = helper->windowHandle();
    helper.reset();
    // Destroying the helper destroys its window, so posting to it now fails.
    EXPECT_FALSE(platform::postMessage(window, kSyncMessage, 0, 0));

    // A hand-over now queues without posting (a post to the freed window would show under
    // the address sanitizer); only an explicit drain serves it.
    std::atomic<bool> resumed{false};
    std::thread worker([&] {
        queue.synchronize([] {});
        resumed = true;
    });
    // With no window to wake it, the loop drains by hand with checkSynchronize each round until
    // the worker resumes or the limit passes.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!resumed && std::chrono::steady_clock::now() < deadline) {
        platform::processMessages();
        queue.checkSynchronize();
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_TRUE(resumed.load());
}

}  // namespace
}  // namespace kondral::runtime

namespace kondral::runtime {
namespace {

// synchronize with a time limit returns false if the main thread has not begun the procedure in
// time, and takes the procedure back out of the queue.
TEST(MainThreadSync, TheBoundedFormWithdrawsAProcedureTheMainThreadNeverBegan) {
    SyncQueue queue(platform::currentThreadId());
    TSyncHelper helper(queue);
    // The main thread does not pump: the procedure is withdrawn and never runs.
    std::atomic<bool> ran{false};
    bool result = true;
    // The test thread only joins here, so the 30 ms pass with no one serving the queue.
    std::thread worker([&] { result = queue.synchronize([&] { ran = true; }, 30ms); });
    worker.join();
    EXPECT_FALSE(result);
    platform::processMessages();
    // The withdrawn procedure is gone, not delayed: neither the message loop nor a drain finds it.
    EXPECT_FALSE(queue.checkSynchronize());
    EXPECT_FALSE(ran.load());

    // Served in time, it runs and its error comes back as in the unbounded form.
    std::atomic<bool> finished{false};
    bool served = false;
    std::string caught;
    std::thread next([&] {
        // True when the procedure ran within the limit.
        served = queue.synchronize([&] { ran = true; }, kGenerous);
        try {
            queue.synchronize([] { throw Exception("late"); }, kGenerous);
        } catch (const Exception& e) {
            caught = e.message();
        }
        finished = true;
    });
    // Both bounded calls are served by pumping, since the helper's window still exists.
    ASSERT_TRUE(pumpUntil([&] { return finished.load(); }));
    next.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(caught, "late");
}

}  // namespace
}  // namespace kondral::runtime

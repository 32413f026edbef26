// Events, the combined wait, and where a handler's exception goes; both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/MessageLoop.h"

using namespace kondral::platform;
using namespace std::chrono_literals;

// These functions live in the separately built probe library.
extern "C" void probeStart();
extern "C" int probeFailures();
extern "C" void probeStop();

namespace {

constexpr unsigned kGenerousMs = 20000;
constexpr unsigned kMsg = kUserMessage + 3;

TEST(Event, ManualResetStaysSetUntilResetAndAutoResetReleasesOneWait) {
    Event manual(Event::Reset::Manual);
    EXPECT_FALSE(manual.wait(0));
    manual.set();
    // Setting an event twice has the same effect as setting it once.
    manual.set();  // does not count up
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));

    // This event starts set. The first wait(0) takes the signal, and the second finds it gone.
    Event automatic(Event::Reset::Auto, true);
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(0));
    automatic.set();
    automatic.set();
    EXPECT_TRUE(automatic.wait(0));
    // Two sets leave room for only one successful wait, so this wait runs its 10 ms and fails.
    EXPECT_FALSE(automatic.wait(10));
}

TEST(Event, ASetFromAnotherThreadEndsTheWait) {
    Event done(Event::Reset::Manual);
    std::thread setter([&] { done.set(); });
    EXPECT_TRUE(done.wait(kGenerousMs));
    setter.join();
}

// Each waiter counts itself only when waitAny returns 0, the index of go. The other waiter is
// released by stop, index 1, and is not counted.
TEST(Event, AnAutoResetEventReleasesOneOfTwoWaitersPerSet) {
    Event go(Event::Reset::Auto);
    Event stop(Event::Reset::Manual);
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (waitAny({&go, &stop}, kGenerousMs) == 0) {
            ++released;
        }
    };
    std::thread a(waiter);
    std::thread b(waiter);
    go.set();
    while (released == 0) {
        std::this_thread::yield();
    }
    // The other waiter is still waiting; only the stop event lets it go.
    EXPECT_FALSE(go.wait(0));
    stop.set();
    a.join();
    b.join();
    EXPECT_EQ(released, 1);
}

TEST(WaitAny, ReturnsTheLowestSignalledObjectOrTimesOut) {
    Event first(Event::Reset::Manual);
    Event second(Event::Reset::Auto);
    Event third(Event::Reset::Manual);
    // With a zero timeout the call only polls. With 20 it waits that long before timing out.
    EXPECT_EQ(waitAny({&first, &second, &third}, 0), kWaitTimedOut);
    EXPECT_EQ(waitAny({&first, &second, &third}, 20), kWaitTimedOut);
    second.set();
    third.set();
    EXPECT_EQ(waitAny({&first, &second, &third}, kGenerousMs), 1);
    // The first call took the auto-reset event at index 1. The manual one at index 2 is still set.
    EXPECT_EQ(waitAny({&first, &second, &third}, kGenerousMs), 2);  // the auto one was taken
    std::vector<Waitable*> objects{&first};
    EXPECT_EQ(waitAny(objects, 0), kWaitTimedOut);
}

TEST(WaitAny, AMessageAWakeOrATimerEndsAWaitThatAsksForThem) {
    // Drains messages left by earlier tests, so the only queued message is the one posted below.
    processMessages();
    Event never(Event::Reset::Manual);
    // Without asking for messages, a queued message does not end the wait.
    int handled = 0;
    MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++handled;
        return std::intptr_t{0};
    });
    ASSERT_TRUE(window.post(kMsg));
    EXPECT_EQ(waitAny({&never}, 10), kWaitTimedOut);
    // waitAny only reports the message. It takes processMessages to run the handler.
    EXPECT_EQ(waitAny({&never}, kGenerousMs, WaitFor::ObjectsOrMessages), kWaitMessage);
    processMessages();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(waitAny({&never}, 10, WaitFor::ObjectsOrMessages), kWaitTimedOut);

    // Another thread's wake-up, then a posted message from another thread.
    const ThreadId me = currentThreadId();
    std::thread([me] { wakeThread(me); }).join();
    // A wake-up from another thread ends the wait even though no message was posted.
    EXPECT_EQ(waitAny({&never}, kGenerousMs, WaitFor::ObjectsOrMessages), kWaitMessage);
    void* handle = window.nativeHandle();
    std::thread([handle] { EXPECT_TRUE(postMessage(handle, kMsg)); }).join();
    EXPECT_EQ(waitAny({&never}, kGenerousMs, WaitFor::ObjectsOrMessages), kWaitMessage);
    processMessages();
    EXPECT_EQ(handled, 2);

    // A due timer.
    int ticks = 0;
    WindowTimer timer([&] { ++ticks; });
    timer.setInterval(5);
    timer.setEnabled(true);
    EXPECT_EQ(waitAny({&never}, kGenerousMs, WaitFor::ObjectsOrMessages), kWaitMessage);
    processMessages();
    EXPECT_GE(ticks, 1);
    // The timer is disabled and then drained, so no tick remains queued for the steps after it.
    timer.setEnabled(false);
    processMessages();

    // An object that is set wins over a message that is waiting.
    never.set();
    ASSERT_TRUE(window.post(kMsg));
    // Both the event and a message are ready, and the call returns the event's index 0 rather than
    // kWaitMessage.
    EXPECT_EQ(waitAny({&never}, kGenerousMs, WaitFor::ObjectsOrMessages), 0);
    processMessages();
}

// A hundred wake-ups sent before the wait end only one wait. The next waitMessage runs its 20 ms
// and fails.
TEST(WaitAny, ManyWakeUpsBeforeTheWaitEndOneWaitOnly) {
    processMessages();
    const ThreadId me = currentThreadId();
    std::thread([me] {
        for (int i = 0; i < 100; ++i) {
            wakeThread(me);
        }
    }).join();
    EXPECT_TRUE(waitMessage(kGenerousMs));
    EXPECT_FALSE(waitMessage(20));
}

// Records the errors the calling thread's handler receives.
struct HandlerLog {
    std::vector<std::string> errors;
    HandlerLog() {
        setExceptionHandler([this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                errors.push_back(e.what());
            }
        });
    }
    ~HandlerLog() { setExceptionHandler(nullptr); }
};

// The timer disables itself before throwing, so it fails once. The loop pumps until message 2 has
// run and two errors are logged. processMessages itself must not throw.
TEST(HandlerErrors, GoToTheThreadsHandlerAndThePumpGoesOn) {
    HandlerLog log;
    int after = 0;
    MessageWindow window([&](unsigned, std::uintptr_t w, std::intptr_t) -> std::intptr_t {
        if (w == 1) {
            throw std::runtime_error("handler failed");
        }
        ++after;
        return 0;
    });
    WindowTimer timer([&] {
        timer.setEnabled(false);
        throw std::runtime_error("timer failed");
    });
    timer.setInterval(1);
    timer.setEnabled(true);
    ASSERT_TRUE(window.post(kMsg, 1));
    ASSERT_TRUE(window.post(kMsg, 2));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while ((after < 1 || log.errors.size() < 2) && std::chrono::steady_clock::now() < end) {
        EXPECT_NO_THROW(processMessages());
        waitMessage(100);
    }
    EXPECT_EQ(after, 1);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"handler failed", "timer failed"}));
}

// The library's window and timer throw two errors. Its own handler counts them, and this
// executable's log must stay empty.
TEST(HandlerErrors, StayWithTheModuleThatOwnsTheWindowWhoeverPumps) {
    // This executable pumps as the host does; the library's handlers throw, as a plug-in's.
    HandlerLog log;
    probeStart();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (probeFailures() < 2 && std::chrono::steady_clock::now() < end) {
        EXPECT_NO_THROW(processMessages());
        waitMessage(100);
    }
    EXPECT_EQ(probeFailures(), 2);
    EXPECT_TRUE(log.errors.empty());

    // And the other way round: the executable's own error is not the library's.
    MessageWindow window([](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        throw std::runtime_error("host window");
    });
    ASSERT_TRUE(window.post(kMsg));
    EXPECT_NO_THROW(processMessages());
    // The executable's error reaches only the executable's log, and the library's count stays at
    // 2.
    EXPECT_EQ(log.errors, std::vector<std::string>{"host window"});
    EXPECT_EQ(probeFailures(), 2);
    probeStop();
}

}  // namespace

// Headless message boxes driven through the automation interface (POSIX only).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"
#include "platform/posix/Automation.h"

using namespace kondral::platform;
namespace automation = kondral::platform::automation;

namespace {

// A limit for waits that should end much sooner, so that a slow machine does not fail the test.
constexpr unsigned kGenerousMs = 20000;
constexpr unsigned kMsg = kUserMessage + 1;

// Waits for another thread to make `done` true, with a generous limit.
template <class Pred>
bool waitFor(Pred done) {
    // The predicate is tested before the clock, so a predicate that becomes true at the deadline
    // still counts. The loop yields instead of sleeping.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Box records are shared by the process, so they are cleared before each test. TearDown restores
// DismissAtOnce so that a Hold left by one test cannot block messageBox calls in later tests.
class BoxAutomation : public ::testing::Test {
  protected:
    void SetUp() override { automation::clearShownBoxes(); }
    void TearDown() override {
        automation::setBoxMode(automation::BoxMode::DismissAtOnce);
        automation::clearShownBoxes();
    }
};

TEST_F(BoxAutomation, DismissAtOnceAnswersWithTheDefaultButtonAndRecords) {
    EXPECT_EQ(automation::boxMode(), automation::BoxMode::DismissAtOnce);
    struct Case {
        unsigned flags;
        int result;
    } cases[] = {
        {kMbOk | kMbIconError, kIdOk},
        {0x4, 6},          // yes/no: yes
        {0x4 | 0x100, 7},  // yes/no, second button default: no
        {0x1, kIdOk},      // ok/cancel
    };
    for (const auto& c : cases) {
        // Each box is answered at once with its default button and recorded in call order. Because
        // of that, openBoxes is empty afterwards.
        EXPECT_EQ(messageBox("text", "caption", c.flags), c.result) << c.flags;
    }
    const auto shown = automation::shownBoxes();
    ASSERT_EQ(shown.size(), std::size(cases));
    EXPECT_EQ(shown[0].text, "text");
    EXPECT_EQ(shown[0].caption, "caption");
    EXPECT_EQ(shown[0].owner, currentThreadId());
    EXPECT_TRUE(automation::openBoxes().empty());
    automation::clearShownBoxes();
    EXPECT_TRUE(automation::shownBoxes().empty());
}

// A box with no owner window is recorded with kMbTaskModal added to its flags. An owned box keeps
// the flags it was given.
TEST_F(BoxAutomation, ABoxRecordsTheWindowItIsModalToOrThatItIsTaskModal) {
    MessageWindow owner([](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; });
    messageBox("owned", "caption", kMbOk | kMbIconError, owner.nativeHandle());
    messageBox("unowned", "caption", kMbOk);
    const auto shown = automation::shownBoxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].ownerWindow, owner.nativeHandle());
    EXPECT_EQ(shown[0].flags, kMbOk | kMbIconError);
    EXPECT_EQ(shown[1].ownerWindow, nullptr);
    EXPECT_EQ(shown[1].flags, kMbOk | kMbTaskModal);
}

// In Hold mode, messageBox blocks its caller until dismissBox answers it. The worker stores its
// window and thread id before calling messageBox, so both are set by the time waitForBox reports
// the box.
TEST_F(BoxAutomation, HeldBoxOnAWorkerBlocksItWhileItsMessagesStillRun) {
    automation::setBoxMode(automation::BoxMode::Hold);
    std::atomic<ThreadId> workerId{0};
    std::atomic<void*> workerWindow{nullptr};
    std::atomic<int> handled{0};
    std::atomic<int> result{0};
    std::thread worker([&] {
        MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
            ++handled;
            return std::intptr_t{0};
        });
        workerWindow = window.nativeHandle();
        workerId = currentThreadId();
        result = messageBox("能力表\r\nソフト", "Kondral", kMbOk | kMbIconError);
    });

    const auto box = automation::waitForBox(kGenerousMs);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->text, "能力表\r\nソフト");
    EXPECT_EQ(box->caption, "Kondral");
    EXPECT_EQ(box->flags, kMbOk | kMbIconError | kMbTaskModal);
    EXPECT_EQ(box->owner, workerId.load());
    ASSERT_EQ(automation::openBoxes().size(), 1u);

    // The box pumps its caller's messages, as a modal loop does.
    ASSERT_TRUE(postMessage(workerWindow, kMsg));
    // The handler runs while result is still 0. This shows that the blocked call dispatches the
    // worker's messages.
    ASSERT_TRUE(waitFor([&] { return handled == 1; }));
    EXPECT_EQ(result, 0);  // still blocked

    // An unknown id is refused, and a box can be answered only once. The value passed to
    // dismissBox, here 7, becomes messageBox's return value and the recorded result.
    EXPECT_FALSE(automation::dismissBox(box->id + 1000, kIdOk));
    EXPECT_TRUE(automation::dismissBox(box->id, 7));
    EXPECT_FALSE(automation::dismissBox(box->id, kIdOk));  // already closed
    worker.join();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(automation::openBoxes().empty());
    ASSERT_EQ(automation::shownBoxes().size(), 1u);
    EXPECT_EQ(automation::shownBoxes()[0].result, 7);
}

TEST_F(BoxAutomation, WaitForBoxTimesOutWhenNoneOpens) {
    automation::setBoxMode(automation::BoxMode::Hold);
    // Nothing opens, so waitForBox gives an empty optional after 20 ms.
    EXPECT_FALSE(automation::waitForBox(20).has_value());
}

TEST_F(BoxAutomation, TwoHeldBoxesAreListedOldestFirst) {
    automation::setBoxMode(automation::BoxMode::Hold);
    std::atomic<int> first{0}, second{0};
    std::thread a([&] { first = messageBox("first", "A"); });
    const auto boxA = automation::waitForBox(kGenerousMs);
    ASSERT_TRUE(boxA);
    std::thread b([&] { second = messageBox("second", "B"); });
    // Thread b's box opens some time after it starts, so the test polls until openBoxes lists
    // both. The list runs oldest first.
    ASSERT_TRUE(waitFor([] { return automation::openBoxes().size() == 2; }));
    const auto open = automation::openBoxes();
    EXPECT_EQ(open[0].text, "first");
    EXPECT_EQ(open[1].text, "second");
    // Answering the newer box releases only b, which is why first is still 0 afterwards.
    EXPECT_TRUE(automation::dismissBox(open[1].id, kIdOk));
    b.join();
    EXPECT_EQ(second, kIdOk);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(automation::dismissBox(open[0].id, kIdOk));
    a.join();
    EXPECT_EQ(first, kIdOk);
}

// A thread blocked in a held box, with a window whose handler runs `onMessage` while the
// box is up.
class BoxOwner {
  public:
    // The thread makes its window, installs its own exception handler, publishes the window, then
    // blocks in the held box. The constructor returns only after both the box and the window are
    // visible, so post() has a target.
    explicit BoxOwner(std::function<void(std::uintptr_t)> onMessage)
        : thread_([this, onMessage = std::move(onMessage)] {
              MessageWindow w([&](unsigned, std::uintptr_t w, std::intptr_t) {
                  onMessage(w);
                  return std::intptr_t{0};
              });
              setExceptionHandler([this](std::exception_ptr) { threw = true; });
              window_ = w.nativeHandle();
              result = messageBox("held", "caption");
              setExceptionHandler(nullptr);
          }) {
        box_ = automation::waitForBox(kGenerousMs);
        EXPECT_TRUE(waitFor([&] { return window_.load() != nullptr; }));
    }
    // This joins the thread, so the box must be dismissed before the owner goes out of scope.
    ~BoxOwner() { finish(); }
    // Waits for the caller to return from the box; the box's result.
    int finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return result;
    }

    // Returns 0 when no box appeared within the limit.
    std::uint64_t boxId() const { return box_ ? box_->id : 0; }
    bool post(std::uintptr_t w) { return postMessage(window_, kMsg, w); }

    std::atomic<int> result{0};
    std::atomic<bool> threw{false};

  private:
    std::atomic<void*> window_{nullptr};
    std::optional<automation::BoxInfo> box_;
    // Declared last so that the atomics above are initialised before the thread starts using them.
    std::thread thread_;
};

// The handler stays busy while the box is answered and its record is cleared. The caller still
// returns 6, so the answer does not live only in the shown-box record.
TEST_F(BoxAutomation, AnAnswerIsKeptForACallerThatIsBusyWhileTheRecordIsCleared) {
    automation::setBoxMode(automation::BoxMode::Hold);
    std::atomic<bool> inHandler{false};
    std::atomic<bool> goOn{false};
    {
        BoxOwner owner([&](std::uintptr_t) {
            inHandler = true;
            EXPECT_TRUE(waitFor([&] { return goOn.load(); }));
        });
        ASSERT_TRUE(owner.post(0));
        ASSERT_TRUE(waitFor([&] { return inHandler.load(); }));
        EXPECT_TRUE(automation::dismissBox(owner.boxId(), 6));
        automation::clearShownBoxes();
        goOn = true;
        EXPECT_EQ(owner.finish(), 6);
    }
    EXPECT_TRUE(automation::openBoxes().empty());
    automation::clearShownBoxes();
    EXPECT_TRUE(automation::shownBoxes().empty());
}

// Message 1 throws. The error reaches this thread's handler, the pump goes on to message 2, and
// the box stays open.
TEST_F(BoxAutomation, AHandlersErrorGoesToTheThreadsHandlerAndLeavesTheBoxUp) {
    automation::setBoxMode(automation::BoxMode::Hold);
    std::atomic<bool> pumpedAfterError{false};
    BoxOwner owner([&](std::uintptr_t w) {
        if (w == 1) {
            throw std::runtime_error("handler failed");
        }
        pumpedAfterError = true;
    });
    ASSERT_TRUE(owner.post(1));
    ASSERT_TRUE(owner.post(2));
    EXPECT_TRUE(waitFor([&] { return pumpedAfterError.load(); }));
    EXPECT_TRUE(owner.threw);
    EXPECT_EQ(automation::openBoxes().size(), 1u);
    EXPECT_TRUE(automation::dismissBox(owner.boxId(), kIdOk));
    EXPECT_EQ(owner.finish(), kIdOk);
}

// Headless loop only (a Windows PeekMessage loop picks up what is posted during it).
TEST(HeadlessLoop, AHandlerThatPostsAgainDoesNotKeepProcessMessagesFromReturning) {
    int calls = 0;
    std::unique_ptr<MessageWindow> window;
    window = std::make_unique<MessageWindow>([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++calls;
        EXPECT_TRUE(window->post(kMsg));
        return std::intptr_t{0};
    });
    ASSERT_TRUE(window->post(kMsg));
    processMessages();
    EXPECT_EQ(calls, 1);
    processMessages();
    EXPECT_EQ(calls, 2);
}

TEST(HeadlessLoop, AThreadsQueueHoldsABoundedNumberOfPostedMessages) {
    // Draining first removes messages left by earlier tests, such as the one re-posted above, so
    // the count is exact.
    processMessages();  // an empty queue to start with
    int calls = 0;
    MessageWindow window([&](unsigned, std::uintptr_t, std::intptr_t) {
        ++calls;
        return std::intptr_t{0};
    });
    int accepted = 0;
    while (accepted < 20000 && window.post(kMsg)) {
        ++accepted;
    }
    // Posting succeeds 10000 times and then fails. After the queue drains, posting works again,
    // and the final call empties the queue for later tests.
    EXPECT_EQ(accepted, 10000);
    processMessages();
    EXPECT_EQ(calls, accepted);
    EXPECT_TRUE(window.post(kMsg));
    processMessages();
}

}  // namespace

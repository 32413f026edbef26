// Windows with a procedure of their own, receiving the system's message numbers; both backends.
#include "platform/Window.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/MessageLoop.h"

using namespace kondral::platform;

namespace {

// The system's numbers the toolkit relies on.
constexpr unsigned kWmClose = 0x0010;
constexpr unsigned kWmNotify = 0x004E;
constexpr unsigned kWmCommand = 0x0111;
constexpr std::uint32_t kWsChild = 0x40000000;
// A number in the private range that starts at kUserMessage, so it may be posted. The end of the
// first test shows posting kWmCommand, a system number, is refused.
constexpr unsigned kClicked = kUserMessage + 1;

// One call the frame's procedure kept, with both parameters as the procedure received them.
struct Seen {
    unsigned msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

TEST(Window, TheProcedureGetsTheSystemsNumbersAndItsResultGoesBack) {
    std::vector<Seen> seen;
    // Only command and notify calls are recorded. Notify answers 5 and command 0, so the test can
    // tell that the procedure's own result comes back through send. Every other message goes to
    // default handling.
    Window frame({}, [&](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
        if (msg == kWmCommand || msg == kWmNotify) {
            seen.push_back({msg, w, l});
            return std::intptr_t{msg == kWmNotify ? 5 : 0};
        }
        return self.callDefault(msg, w, l);
    });
    ASSERT_NE(frame.nativeHandle(), nullptr);
    EXPECT_EQ(frame.ownerThread(), currentThreadId());

    // A control tells its parent of a click, as a button does, from a posted message.
    Window::Params params;
    params.style = kWsChild;
    params.parent = frame.nativeHandle();
    params.id = 7;
    // On the private click message, the child sends a command to its parent, with its id 7 as
    // wParam and its own handle as lParam, and returns whatever the parent answered.
    Window child(params, [&](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
        if (msg == kClicked) {
            return sendMessage(params.parent, kWmCommand, 7,
                               reinterpret_cast<std::intptr_t>(self.nativeHandle()));
        }
        return self.callDefault(msg, w, l);
    });
    ASSERT_TRUE(postMessage(child.nativeHandle(), kClicked));
    // The posted message waits in the queue, so `seen` stays empty until this call dispatches it
    // and the child's send runs the frame's procedure.
    processMessages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].msg, kWmCommand);
    EXPECT_EQ(seen[0].wParam, 7u);
    EXPECT_EQ(seen[0].lParam, reinterpret_cast<std::intptr_t>(child.nativeHandle()));

    EXPECT_EQ(frame.send(kWmNotify, 7, 0), 5);
    EXPECT_EQ(seen.size(), 2u);
    // Posting keeps to the private range, for windows as for message windows.
    EXPECT_FALSE(postMessage(frame.nativeHandle(), kWmCommand));
}

TEST(Window, AProcedureErrorGoesToTheHandlerAndNothingArrivesAfterClose) {
    int failures = 0;
    setExceptionHandler([&](std::exception_ptr) { ++failures; });
    int calls = 0;
    auto window = std::make_unique<Window>(
        Window::Params{}, [&](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
            if (msg == kClicked) {
                ++calls;
                throw std::runtime_error("procedure failed");
            }
            return self.callDefault(msg, w, l);
        });
    // The throw does not leave send. It reaches the exception handler once, and send answers 0.
    EXPECT_EQ(window->send(kClicked), 0);
    EXPECT_EQ(failures, 1);
    void* handle = window->nativeHandle();
    ASSERT_TRUE(postMessage(handle, kClicked));
    // The window is destroyed while a posted message is still queued. `calls` staying at 1 shows
    // the queued message is dropped and not delivered to the destroyed procedure.
    window.reset();
    processMessages();
    EXPECT_EQ(calls, 1);
    // The handle is stale by now: sending answers 0 and posting is refused.
    EXPECT_EQ(sendMessage(handle, kClicked), 0);
    EXPECT_FALSE(postMessage(handle, kClicked));
    // Cleared so that later tests do not call a handler that refers to this test's locals.
    setExceptionHandler(nullptr);
}

TEST(Window, AWindowClosedInsideItsOwnProcedureIsSafe) {
    std::unique_ptr<Window> window;
    int closes = 0;
    window = std::make_unique<Window>(
        Window::Params{}, [&](Window& self, unsigned msg, std::uintptr_t w, std::intptr_t l) {
            if (msg == kWmClose) {
                ++closes;
                // This destroys the very Window whose procedure is running. Send still returns 0,
                // and the close is counted once.
                window.reset();
                return std::intptr_t{0};
            }
            return self.callDefault(msg, w, l);
        });
    window->setDialogKeys(true);
    EXPECT_EQ(window->send(kWmClose), 0);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(closes, 1);
}

}  // namespace

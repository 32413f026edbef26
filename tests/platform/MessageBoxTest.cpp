// The message box interceptor, on both backends.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/MessageBox.h"
#include "platform/MessageLoop.h"

using namespace kondral::platform;

namespace {

TEST(MessageBox, InterceptorSeesEveryBoxAndAnswersIt) {
    struct Seen {
        std::string text, caption;
        unsigned flags = 0;
        void* owner = nullptr;
        ThreadId thread = 0;
    } seen;
    setMessageBoxInterceptor(
        [&](const std::string& text, const std::string& caption, unsigned flags, void* owner) {
            seen = {text, caption, flags, owner, currentThreadId()};
            return 6;
        });
    ThreadId worker = 0;
    int result = 0;
    // Japanese text with CR LF, shown from a worker thread as the jobs do.
    const std::string text = "アップロードエラーが発生しました。\r\nException\r\n表示";
    std::thread([&] {
        worker = currentThreadId();
        result = messageBox(text, "Kondral", kMbOk | kMbIconError);
    }).join();
    setMessageBoxInterceptor(nullptr);
    EXPECT_EQ(result, 6);
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(seen.caption, "Kondral");
    EXPECT_EQ(seen.flags, kMbOk | kMbIconError | kMbTaskModal);  // no owner
    EXPECT_EQ(seen.owner, nullptr);
    EXPECT_EQ(seen.thread, worker);
}

}  // namespace

// Message boxes through MessageBoxW; the interceptor stands in for the screen in tests.
#include <windows.h>

#include <mutex>

#include "platform/MessageBox.h"
#include "platform/common/NoDestructor.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {
namespace {

// The interceptor, guarded by the mutex against a concurrent set and read.
struct Interception {
    std::mutex mutex;
    MessageBoxInterceptor interceptor;
};

Interception& interception() {
    static detail::NoDestructor<Interception> instance;
    return instance.get();
}

}  // namespace

void setMessageBoxInterceptor(MessageBoxInterceptor interceptor) {
    auto& i = interception();
    std::lock_guard lock(i.mutex);
    i.interceptor = std::move(interceptor);
}

// Without an owner the box is made task-modal. The interceptor is copied under the lock and called
// outside it, so it can set an interceptor or show a box without deadlocking. With no interceptor
// set, MessageBoxW shows the box.
int messageBox(const std::string& text, const std::string& caption, unsigned flags, void* owner) {
    if (owner == nullptr) {
        flags |= kMbTaskModal;
    }
    MessageBoxInterceptor interceptor;
    {
        auto& i = interception();
        std::lock_guard lock(i.mutex);
        interceptor = i.interceptor;
    }
    if (interceptor) {
        return interceptor(text, caption, flags, owner);
    }
    return MessageBoxW(static_cast<HWND>(owner), detail::toWide(text).c_str(),
                       detail::toWide(caption).c_str(), flags);
}

}  // namespace kondral::platform

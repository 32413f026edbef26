// Change notifications over FindFirstChangeNotificationW; the system does the filtering.
#include <windows.h>

#include "platform/ChangeNotification.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {

struct ChangeNotification::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

ChangeNotification::ChangeNotification(const std::string& folder, bool subtree,
                                       std::uint32_t filter)
    : impl_(std::make_unique<Impl>()) {
    if (folder.empty()) {
        return;
    }
    impl_->handle = FindFirstChangeNotificationW(detail::toWide(folder).c_str(),
                                                 subtree ? TRUE : FALSE, filter);
}

ChangeNotification::~ChangeNotification() {
    if (valid()) {
        FindCloseChangeNotification(impl_->handle);
    }
}

bool ChangeNotification::valid() const {
    return impl_->handle != INVALID_HANDLE_VALUE && impl_->handle != nullptr;
}

bool ChangeNotification::next() {
    return valid() && FindNextChangeNotification(impl_->handle) != FALSE;
}

std::intptr_t ChangeNotification::waitHandle() const {
    return reinterpret_cast<std::intptr_t>(impl_->handle);
}

bool ChangeNotification::claimSignal() {
    return true;
}

}  // namespace kondral::platform

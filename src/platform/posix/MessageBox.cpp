// Headless message boxes: printed to stderr, recorded, and held open (the caller pumping its
// messages, as a modal loop does) until dismissed or answered at once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/common/NoDestructor.h"
#include "platform/posix/Automation.h"

namespace kondral::platform {
namespace {
int defaultButton(unsigned flags);
}  // namespace

int automation::defaultButtonOf(unsigned flags) {
    return defaultButton(flags);
}

namespace {

constexpr int kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5;

// The button a box answers with when dismissed at once: its default button.
int defaultButton(unsigned flags) {
    static const std::vector<int> kButtons[] = {
        {kIdOk},                          // MB_OK
        {kIdOk, kIdCancel},               // MB_OKCANCEL
        {kIdAbort, kIdRetry, kIdIgnore},  // MB_ABORTRETRYIGNORE
        {kIdYes, kIdNo, kIdCancel},       // MB_YESNOCANCEL
        {kIdYes, kIdNo},                  // MB_YESNO
        {kIdRetry, kIdCancel},            // MB_RETRYCANCEL
    };
    const unsigned type = flags & 0xF;
    const auto& buttons = type < std::size(kButtons) ? kButtons[type] : kButtons[0];
    const unsigned index = (flags >> 8) & 0xF;  // MB_DEFBUTTON2 = 0x100 ...
    return index < buttons.size() ? buttons[index] : buttons.front();
}

struct Boxes {
    std::mutex mutex;
    std::condition_variable opened;
    MessageBoxInterceptor interceptor;
    automation::BoxMode mode = automation::BoxMode::DismissAtOnce;
    std::vector<automation::BoxInfo> shown;  // every box; result 0 while open
    std::set<std::uint64_t> blocked;         // boxes whose caller has not returned yet
    std::uint64_t nextId = 1;

    automation::BoxInfo* find(std::uint64_t id) {
        for (auto& box : shown) {
            if (box.id == id) {
                return &box;
            }
        }
        return nullptr;
    }
};

Boxes& boxes() {
    static detail::NoDestructor<Boxes> instance;
    return instance.get();
}

}  // namespace

void setMessageBoxInterceptor(MessageBoxInterceptor interceptor) {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    b.interceptor = std::move(interceptor);
}

int messageBox(const std::string& text, const std::string& caption, unsigned flags, void* owner) {
    if (owner == nullptr) {
        flags |= kMbTaskModal;
    }
    auto& b = boxes();
    std::unique_lock lock(b.mutex);
    if (b.interceptor) {
        const auto interceptor = b.interceptor;
        lock.unlock();
        return interceptor(text, caption, flags, owner);
    }
    const std::uint64_t id = b.nextId++;
    const ThreadId thread = currentThreadId();
    std::fprintf(stderr, "[message box %llu] %s\n%s\n", static_cast<unsigned long long>(id),
                 caption.c_str(), text.c_str());
    if (b.mode == automation::BoxMode::DismissAtOnce) {
        b.shown.push_back({id, caption, text, flags, thread, owner, defaultButton(flags)});
        return b.shown.back().result;
    }
    b.shown.push_back({id, caption, text, flags, thread, owner, 0});
    b.blocked.insert(id);
    b.opened.notify_all();
    // Modal: the caller's own windows and timers keep working while the box is up. A
    // handler's error does not take the box down; it comes out once the box is closed.
    std::exception_ptr error;
    while (true) {
        if (const int result = b.find(id)->result; result != 0) {
            b.blocked.erase(id);
            lock.unlock();
            if (error) {
                std::rethrow_exception(error);
            }
            return result;
        }
        lock.unlock();
        waitMessage(kInfinite);
        try {
            processMessages();
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
        lock.lock();
    }
}

namespace automation {

void setBoxMode(BoxMode mode) {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    b.mode = mode;
}

BoxMode boxMode() {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    return b.mode;
}

std::vector<BoxInfo> openBoxes() {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    std::vector<BoxInfo> open;
    for (const auto& box : b.shown) {
        if (box.result == 0) {
            open.push_back(box);
        }
    }
    return open;
}

bool dismissBox(std::uint64_t id, int result) {
    auto& b = boxes();
    ThreadId owner;
    {
        std::lock_guard lock(b.mutex);
        auto* box = b.find(id);
        if (box == nullptr || box->result != 0) {
            return false;
        }
        box->result = result != 0 ? result : kIdCancel;
        owner = box->owner;
    }
    wakeThread(owner);
    return true;
}

std::optional<BoxInfo> waitForBox(unsigned ms) {
    auto& b = boxes();
    std::unique_lock lock(b.mutex);
    const auto firstOpen = [&b]() -> const BoxInfo* {
        for (const auto& box : b.shown) {
            if (box.result == 0) {
                return &box;
            }
        }
        return nullptr;
    };
    const auto ready = [&] { return firstOpen() != nullptr; };
    if (ms == kInfinite) {
        b.opened.wait(lock, ready);
    } else if (!b.opened.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
        return std::nullopt;
    }
    return *firstOpen();
}

std::vector<BoxInfo> shownBoxes() {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    return b.shown;
}

void clearShownBoxes() {
    auto& b = boxes();
    std::lock_guard lock(b.mutex);
    // Open boxes stay, and closed ones whose caller has not picked up the result yet.
    b.shown.erase(std::remove_if(b.shown.begin(), b.shown.end(),
                                 [&b](const BoxInfo& box) {
                                     return box.result != 0 && b.blocked.count(box.id) == 0;
                                 }),
                  b.shown.end());
}

}  // namespace automation
}  // namespace kondral::platform

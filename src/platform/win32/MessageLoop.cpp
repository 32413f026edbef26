// The Win32 message loop: message-only windows of one registered class, the thread's own queue,
// PostThreadMessage(WM_NULL) as the wake-up, SetTimer for window timers.
#include <windows.h>

#include <cassert>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/MessageLoop.h"
#include "platform/common/SystemTimer.h"

namespace kondral::platform {
namespace {

// The window procedure reaches its object through GWLP_USERDATA. Shared, so that a handler
// that destroys its own window finishes on a live function object.
struct WindowCore : std::enable_shared_from_this<WindowCore> {
    std::function<LRESULT(UINT, WPARAM, LPARAM)> handler;
    UINT first = 0;  // messages from `first` to `last` go to the handler, others to the system
    UINT last = 0;
    HWND hwnd = nullptr;
};

// A handler's exception cannot unwind through the system's dispatch frames; it is carried
// across and thrown again once DispatchMessage has returned.
thread_local std::exception_ptr pendingException;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* core = reinterpret_cast<WindowCore*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (core == nullptr || msg < core->first || msg > core->last) {
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    const auto keep = core->shared_from_this();
    try {
        return keep->handler(msg, wParam, lParam);
    } catch (...) {
        if (!pendingException) {
            pendingException = std::current_exception();
        }
        return 0;
    }
}

HINSTANCE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&windowProc), &module);
    return module;
}

constexpr wchar_t kClassName[] = L"KondralMessageWindow";

// Registered once per module; unregistered when the module unloads, so that a library loaded
// again (at another address) registers its own procedure.
class WindowClass {
  public:
    WindowClass() : instance_(thisModule()) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = instance_;
        wc.lpszClassName = kClassName;
        atom_ = RegisterClassExW(&wc);
        if (atom_ == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
            UnregisterClassW(kClassName, instance_);
            atom_ = RegisterClassExW(&wc);
        }
    }
    ~WindowClass() {
        if (atom_ != 0) {
            UnregisterClassW(kClassName, instance_);
        }
    }
    WindowClass(const WindowClass&) = delete;
    WindowClass& operator=(const WindowClass&) = delete;

    HINSTANCE instance() const { return instance_; }

  private:
    HINSTANCE instance_;
    ATOM atom_ = 0;
};

const WindowClass& windowClass() {
    static WindowClass instance;
    return instance;
}

// A thread needs a message queue before another thread can post a wake-up to it.
void ensureQueue() {
    thread_local bool created = false;
    if (!created) {
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        created = true;
    }
}

std::shared_ptr<WindowCore> createWindow(std::function<LRESULT(UINT, WPARAM, LPARAM)> handler,
                                         UINT first, UINT last) {
    ensureQueue();
    auto core = std::make_shared<WindowCore>();
    core->handler = std::move(handler);
    core->first = first;
    core->last = last;
    core->hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 windowClass().instance(), nullptr);
    if (core->hwnd != nullptr) {
        SetWindowLongPtrW(core->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(core.get()));
    }
    return core;
}

void destroyWindow(WindowCore& core) {
    if (core.hwnd != nullptr) {
        // Detach first: DestroyWindow sends messages of its own, and posted ones that are still
        // queued are discarded with the window.
        SetWindowLongPtrW(core.hwnd, GWLP_USERDATA, 0);
        DestroyWindow(core.hwnd);
        core.hwnd = nullptr;
    }
}

}  // namespace

ThreadId currentThreadId() {
    ensureQueue();
    return GetCurrentThreadId();
}

struct MessageWindow::Impl {
    std::shared_ptr<WindowCore> core;
    ThreadId owner = 0;
};

MessageWindow::MessageWindow(Handler handler) : impl_(std::make_shared<Impl>()) {
    impl_->owner = currentThreadId();
    impl_->core = createWindow(
        [handler = std::move(handler)](UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            return handler(msg, wParam, lParam);
        },
        WM_USER, 0xFFFF);
}

MessageWindow::~MessageWindow() {
    assert(currentThreadId() == impl_->owner);
    destroyWindow(*impl_->core);
}

bool MessageWindow::post(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    return postMessage(nativeHandle(), msg, wParam, lParam);
}

ThreadId MessageWindow::ownerThread() const {
    return impl_->owner;
}

void* MessageWindow::nativeHandle() const {
    return impl_->core->hwnd;
}

bool postMessage(void* window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (msg < kUserMessage || window == nullptr) {
        return false;
    }
    return PostMessageW(static_cast<HWND>(window), msg, wParam, lParam) != FALSE;
}

void processMessages() {
    ensureQueue();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Not ours to consume: leave it for the loop that owns the thread.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (pendingException) {
            std::rethrow_exception(std::exchange(pendingException, nullptr));
        }
    }
}

bool waitMessage(unsigned ms) {
    ensureQueue();
    // MWMO_INPUTAVAILABLE: input already in the queue (a wake-up that came early) counts too.
    const DWORD result =
        MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return result != WAIT_TIMEOUT;
}

void wakeThread(ThreadId id) {
    PostThreadMessageW(id, WM_NULL, 0, 0);
}

namespace detail {
namespace {

// SetTimer on a window of its own, so that the timer's id never meets another's.
class WindowsTimer final : public SystemTimer {
  public:
    explicit WindowsTimer(std::function<void()> onTimer)
        : core_(createWindow(
              [onTimer = std::move(onTimer)](UINT, WPARAM, LPARAM) -> LRESULT {
                  onTimer();
                  return 0;
              },
              WM_TIMER, WM_TIMER)) {}
    ~WindowsTimer() override {
        stop();
        destroyWindow(*core_);
    }

    void start(unsigned ms) override { SetTimer(core_->hwnd, kTimerId, ms, nullptr); }
    void stop() override { KillTimer(core_->hwnd, kTimerId); }

  private:
    static constexpr UINT_PTR kTimerId = 1;
    const std::shared_ptr<WindowCore> core_;
};

}  // namespace

std::unique_ptr<SystemTimer> makeSystemTimer(std::function<void()> onTimer) {
    return std::make_unique<WindowsTimer>(std::move(onTimer));
}

}  // namespace detail
}  // namespace kondral::platform

// The Win32 message loop: message-only windows of one registered class, the thread's own queue,
// a named auto-reset event per thread as the wake-up, SetTimer for window timers.
//
// This code is linked into each module (the host's executable, the plug-in's library), so
// every piece of per-thread state here is the module's own, as the window procedure is.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Event.h"
#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "platform/common/SystemTimer.h"
#include "platform/win32/ControlProps.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {
namespace {

// The window procedure reaches its object through GWLP_USERDATA (this layer's class) or a
// window property (a subclassed system control). Shared, so that a handler that destroys its
// own window finishes on a live function object.
struct WindowCore : std::enable_shared_from_this<WindowCore> {
    std::function<LRESULT(UINT, WPARAM, LPARAM)> handler;
    UINT first = 0;  // messages from `first` to `last` go to the handler, others to the system
    UINT last = 0;
    // Read by post() and nativeHandle() on any thread while the owner may be detaching.
    std::atomic<HWND> hwnd{nullptr};
    WNDPROC original = nullptr;  // a subclassed control's own procedure: the default
};

// The calling thread's loop state in this module.
struct LoopState {
    ExceptionHandler exceptionHandler;
    bool quitHeld = false;  // a quit message taken inside a ModalLoop
    int quitCode = 0;
    int modalDepth = 0;
    WPARAM nextMarker = 0;
    bool queueMade = false;
    HANDLE wake = nullptr;      // the thread's wake-up event, shared by name with other modules
    std::vector<HWND> dialogs;  // windows whose keys go through IsDialogMessage
    HHOOK dialogHook = nullptr;

    LoopState() = default;
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;
    ~LoopState() {
        if (wake != nullptr) {
            CloseHandle(wake);
        }
    }
};

// The state hangs off a system TLS slot and is freed by this image's thread-detach callback.
// Not a C++ thread_local: with this toolchain, on a thread made by std::thread, the storage of
// a thread_local is freed before its destructor runs, which then writes into freed memory and
// corrupts the heap (a crash later, in any thread).
std::atomic<DWORD> loopSlotIndex{TLS_OUT_OF_INDEXES};

DWORD loopSlot() {
    static const DWORD slot = [] {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "TlsAlloc");
        }
        loopSlotIndex = index;
        return index;
    }();
    return slot;
}

LoopState& loopState() {
    const DWORD slot = loopSlot();
    auto* state = static_cast<LoopState*>(TlsGetValue(slot));
    if (state == nullptr) {
        state = new LoopState;
        TlsSetValue(slot, state);
    }
    return *state;
}

// Runs for every thread that ends while this image is loaded, and for the thread that unloads
// a library. The slot itself is kept: static destructors may still ask for the state.
void NTAPI endThreadLoopState(PVOID, DWORD reason, PVOID reserved) {
    const DWORD slot = loopSlotIndex.load();
    if (slot == TLS_OUT_OF_INDEXES ||
        !(reason == DLL_THREAD_DETACH || (reason == DLL_PROCESS_DETACH && reserved == nullptr))) {
        return;
    }
    delete static_cast<LoopState*>(TlsGetValue(slot));
    TlsSetValue(slot, nullptr);
}

// The image's TLS callback list (between the runtime's .CRT$XLA and .CRT$XLZ).
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK
    kondralEndThreadLoopState = endThreadLoopState;

// Every module that waits or wakes finds a thread's wake-up event by this name, so a wake-up
// from the plug-in reaches a wait of the host's and the other way round. Auto-reset: any
// number of wake-ups before a wait end that one wait, and none takes room in the queue.
std::wstring wakeEventName(DWORD thread) {
    return L"Local\\Kondral.Wake." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(thread);
}

HANDLE wakeEvent() {
    auto& state = loopState();
    if (state.wake == nullptr) {
        state.wake =
            CreateEventW(nullptr, FALSE, FALSE, wakeEventName(GetCurrentThreadId()).c_str());
        if (state.wake == nullptr) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "CreateEvent");
        }
    }
    return state.wake;
}

// A handler's exception cannot unwind through the system's dispatch frames: it goes to the
// thread's handler here, in the window procedure's own module.
void reportFailure(std::exception_ptr error) {
    const ExceptionHandler handler = loopState().exceptionHandler;
    try {
        if (handler) {
            handler(error);
            return;
        }
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unhandled error in a message handler: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unhandled error in a message handler\n");
    }
}

constexpr wchar_t kCoreProperty[] = L"Kondral.WindowCore";

LRESULT defaultProcedure(const WindowCore& core, HWND hwnd, UINT msg, WPARAM wParam,
                         LPARAM lParam) {
    return core.original != nullptr ? CallWindowProcW(core.original, hwnd, msg, wParam, lParam)
                                    : DefWindowProcW(hwnd, msg, wParam, lParam);
}

void setDialogKeys(HWND hwnd, bool on);

// Cuts the object off its window: no message reaches the handler after this.
void detach(WindowCore& core) {
    if (core.hwnd == nullptr) {
        return;
    }
    setDialogKeys(core.hwnd, false);
    if (core.original != nullptr) {
        SetWindowLongPtrW(core.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(core.original));
        RemovePropW(core.hwnd, kCoreProperty);
    } else {
        SetWindowLongPtrW(core.hwnd, GWLP_USERDATA, 0);
    }
    core.hwnd = nullptr;
}

LRESULT deliver(WindowCore& core, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg < core.first || msg > core.last) {
        return defaultProcedure(core, hwnd, msg, wParam, lParam);
    }
    const auto keep = core.shared_from_this();
    try {
        return keep->handler(msg, wParam, lParam);
    } catch (...) {
        reportFailure(std::current_exception());
        return 0;
    }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* core = reinterpret_cast<WindowCore*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (core == nullptr && msg == WM_NCCREATE) {
        // The object rides in with the creation, so its handler sees WM_CREATE too.
        core = static_cast<WindowCore*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        if (core != nullptr) {
            core->hwnd = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(core));
        }
    }
    if (core == nullptr) {
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    if (msg == WM_NCDESTROY) {  // destroyed by the system, with its parent
        detach(*core);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    return deliver(*core, hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK subclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* core = static_cast<WindowCore*>(GetPropW(hwnd, kCoreProperty));
    if (core == nullptr) {
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    if (msg == WM_NCDESTROY) {
        const WNDPROC original = core->original;
        detach(*core);
        return CallWindowProcW(original, hwnd, msg, wParam, lParam);
    }
    return deliver(*core, hwnd, msg, wParam, lParam);
}

// Keys for a modeless dialog, whichever loop took the message off the queue: the message a
// loop is about to dispatch is handed to the dialog manager first, and emptied if it took it.
LRESULT CALLBACK dialogKeysHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        auto* msg = reinterpret_cast<MSG*>(lParam);
        if (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST) {
            // Ctrl+Tab and Ctrl+PageDown/PageUp turn the pages, as in the system's dialogs.
            const bool pageKey =
                msg->message == WM_KEYDOWN && (GetKeyState(VK_CONTROL) & 0x8000) != 0 &&
                (msg->wParam == VK_TAB || msg->wParam == VK_NEXT || msg->wParam == VK_PRIOR);
            const bool forward = msg->wParam == VK_NEXT ||
                                 (msg->wParam == VK_TAB && (GetKeyState(VK_SHIFT) & 0x8000) == 0);
            // A copy: the dialog manager runs procedures, which may close a dialog.
            const std::vector<HWND> dialogs = loopState().dialogs;
            for (HWND dialog : dialogs) {
                const bool ours = msg->hwnd == dialog || IsChild(dialog, msg->hwnd);
                if (ours && pageKey) {
                    SendMessageW(dialog, pageSwitchMessage(), forward ? 1 : 0, 0);
                    msg->message = WM_NULL;
                    msg->wParam = 0;
                    msg->lParam = 0;
                    break;
                }
                if (ours && IsDialogMessageW(dialog, msg)) {
                    msg->message = WM_NULL;
                    msg->wParam = 0;
                    msg->lParam = 0;
                    break;
                }
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void setDialogKeys(HWND hwnd, bool on) {
    auto& state = loopState();
    auto& dialogs = state.dialogs;
    const auto it = std::find(dialogs.begin(), dialogs.end(), hwnd);
    if (on && it == dialogs.end()) {
        dialogs.push_back(hwnd);
    } else if (!on && it != dialogs.end()) {
        dialogs.erase(it);
    }
    if (!dialogs.empty() && state.dialogHook == nullptr) {
        state.dialogHook =
            SetWindowsHookExW(WH_GETMESSAGE, dialogKeysHook, nullptr, GetCurrentThreadId());
    } else if (dialogs.empty() && state.dialogHook != nullptr) {
        UnhookWindowsHookEx(state.dialogHook);
        state.dialogHook = nullptr;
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

// The system makes a thread's message queue on its first user32 call; made here before a
// window or a wait needs it.
void ensureQueue() {
    auto& state = loopState();
    if (!state.queueMade) {
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        state.queueMade = true;
    }
}

std::shared_ptr<WindowCore> createWindow(std::function<LRESULT(UINT, WPARAM, LPARAM)> handler,
                                         UINT first, UINT last) {
    ensureQueue();
    auto core = std::make_shared<WindowCore>();
    core->handler = std::move(handler);
    core->first = first;
    core->last = last;
    CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                    windowClass().instance(), core.get());
    return core;
}

void destroyWindow(WindowCore& core) {
    // Detach first: DestroyWindow sends messages of its own, and posted ones that are still
    // queued are discarded with the window.
    const HWND hwnd = core.hwnd;
    if (hwnd != nullptr) {
        detach(core);
        DestroyWindow(hwnd);
    }
}

}  // namespace

ThreadId currentThreadId() {
    // Kernel objects only (no user32 work): this may run under the loader lock.
    wakeEvent();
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

void setExceptionHandler(ExceptionHandler handler) {
    loopState().exceptionHandler = std::move(handler);
}

namespace {

// Posted to the thread by processMessages() to mark the end of what was queued on entry.
constexpr UINT kMarkerMessage = WM_APP + 0x3F00;
// The most a thread's queue holds: processMessages() ends after that many, should its marker
// be taken by a loop that knows nothing of it (a modal box inside a handler).
constexpr int kPostedMessageLimit = 10000;

LPARAM moduleCookie() {
    return reinterpret_cast<LPARAM>(&windowProc);
}

void dispatch(MSG& msg) {
    if (msg.message == WM_QUIT) {
        auto& state = loopState();
        state.quitHeld = true;
        state.quitCode = static_cast<int>(msg.wParam);
        return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

}  // namespace

void processMessages() {
    ensureQueue();
    auto& state = loopState();
    const DWORD self = GetCurrentThreadId();
    const WPARAM mine = ++state.nextMarker;
    PostThreadMessageW(self, kMarkerMessage, mine, moduleCookie());
    MSG msg;
    // What was posted before the marker, with the sent messages PeekMessage delivers itself.
    for (int n = 0; n < kPostedMessageLimit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
        if (msg.hwnd == nullptr && msg.message == kMarkerMessage) {
            if (msg.wParam == mine && msg.lParam == moduleCookie()) {
                break;
            }
            // An outer call's (or another module's): it comes up again behind ours.
            PostThreadMessageW(self, kMarkerMessage, msg.wParam, msg.lParam);
            continue;
        }
        dispatch(msg);
    }
    // Input, painting and due timers rank behind posted messages, so the marker kept them
    // back: each kind now, in bounded rounds.
    for (int n = 0;
         n < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT | PM_QS_PAINT);
         ++n) {
        dispatch(msg);
    }
    // Each timer once: one that comes due again while this round runs (a slow handler, a loaded
    // machine) waits for the next call, as on the other backend. Its repeated tick is dropped.
    std::vector<std::pair<HWND, WPARAM>> fired;
    for (int n = 0; n < 1000 && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE); ++n) {
        const std::pair<HWND, WPARAM> timer{msg.hwnd, msg.wParam};
        if (std::find(fired.begin(), fired.end(), timer) != fired.end()) {
            continue;
        }
        fired.push_back(timer);
        dispatch(msg);
    }
    if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        dispatch(msg);
    }
    if (state.quitHeld && state.modalDepth == 0) {
        state.quitHeld = false;
        PostQuitMessage(state.quitCode);
    }
}

void postQuitMessage(int exitCode) {
    ensureQueue();
    PostQuitMessage(exitCode);
}

bool takeQuitMessage(int& exitCode) {
    ensureQueue();
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) || msg.message != WM_QUIT) {
        return false;
    }
    exitCode = static_cast<int>(msg.wParam);
    return true;
}

ModalLoop::ModalLoop() {
    ++loopState().modalDepth;
}

ModalLoop::~ModalLoop() {
    auto& state = loopState();
    if (--state.modalDepth == 0 && state.quitHeld) {
        state.quitHeld = false;
        PostQuitMessage(state.quitCode);
    }
}

int waitAny(Waitable* const* objects, std::size_t count, unsigned ms, WaitFor what) {
    constexpr std::size_t kMaxObjects = 60;
    if (count > kMaxObjects) {
        throw std::invalid_argument("waitAny: more than 60 objects");
    }
    HANDLE handles[kMaxObjects + 1];
    for (std::size_t i = 0; i < count; ++i) {
        handles[i] = reinterpret_cast<HANDLE>(objects[i]->waitHandle());
    }
    const auto n = static_cast<DWORD>(count);
    DWORD result;
    if (what == WaitFor::ObjectsOrMessages) {
        ensureQueue();
        handles[count] = wakeEvent();
        // MWMO_INPUTAVAILABLE: input already in the queue (seen by an earlier peek) counts too.
        result = MsgWaitForMultipleObjectsEx(n + 1, handles, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result == WAIT_OBJECT_0 + n + 1) {
            // Input ends the wait; a wake-up that came with it is taken with it, as on POSIX.
            ResetEvent(handles[count]);
            return kWaitMessage;
        }
        if (result == WAIT_OBJECT_0 + n) {
            return kWaitMessage;
        }
    } else if (count == 0) {
        Sleep(ms);
        return kWaitTimedOut;
    } else {
        result = WaitForMultipleObjects(n, handles, FALSE, ms);
    }
    if (result < WAIT_OBJECT_0 + n) {
        return static_cast<int>(result - WAIT_OBJECT_0);
    }
    if (result == WAIT_TIMEOUT) {
        return kWaitTimedOut;
    }
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "wait");
}

bool waitMessage(unsigned ms) {
    return waitAny(nullptr, 0, ms, WaitFor::ObjectsOrMessages) != kWaitTimedOut;
}

void wakeThread(ThreadId id) {
    // Nothing to wake if the thread never asked for its id (or has ended).
    const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wakeEventName(id).c_str());
    if (event != nullptr) {
        SetEvent(event);
        CloseHandle(event);
    }
}

struct Window::Impl {
    std::shared_ptr<WindowCore> core;
    ThreadId owner = 0;
};

Window::Window(const Params& params, Procedure procedure) : impl_(std::make_shared<Impl>()) {
    ensureQueue();
    impl_->owner = currentThreadId();
    auto core = std::make_shared<WindowCore>();
    core->first = 0;
    core->last = 0xFFFFFFFFu;
    core->handler = [this, procedure = std::move(procedure)](UINT msg, WPARAM wParam,
                                                             LPARAM lParam) -> LRESULT {
        return procedure(*this, msg, wParam, lParam);
    };
    impl_->core = core;
    const bool ownClass = params.className.empty();
    const std::wstring className = ownClass ? kClassName : detail::toWide(params.className);
    const HMENU id = (params.style & WS_CHILD) != 0 ? reinterpret_cast<HMENU>(params.id) : nullptr;
    const HWND hwnd = CreateWindowExW(
        params.exStyle, className.c_str(), detail::toWide(params.text).c_str(), params.style,
        params.x, params.y, params.width, params.height, static_cast<HWND>(params.parent), id,
        windowClass().instance(), ownClass ? core.get() : nullptr);
    if (hwnd == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateWindowEx " + params.className);
    }
    if (!ownClass) {
        core->hwnd = hwnd;
        SetPropW(hwnd, kCoreProperty, core.get());
        core->original = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(subclassProc)));
    }
}

Window::~Window() {
    assert(currentThreadId() == impl_->owner);
    destroyWindow(*impl_->core);
}

void* Window::nativeHandle() const {
    return impl_->core->hwnd;
}

ThreadId Window::ownerThread() const {
    return impl_->owner;
}

std::intptr_t Window::callDefault(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    assert(currentThreadId() == impl_->owner);
    const WindowCore& core = *impl_->core;
    return core.hwnd != nullptr ? defaultProcedure(core, core.hwnd, msg, wParam, lParam) : 0;
}

std::intptr_t Window::send(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    assert(currentThreadId() == impl_->owner);
    return sendMessage(impl_->core->hwnd, msg, wParam, lParam);
}

std::intptr_t sendMessage(void* window, unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (window == nullptr || !IsWindow(static_cast<HWND>(window))) {
        return 0;
    }
    return SendMessageW(static_cast<HWND>(window), msg, wParam, lParam);
}

void Window::setDialogKeys(bool on) {
    assert(currentThreadId() == impl_->owner);
    if (impl_->core->hwnd != nullptr) {
        kondral::platform::setDialogKeys(impl_->core->hwnd, on);
    }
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

std::unique_ptr<SystemTimer> makeSystemTimer(std::function<void()> onTimer, const void*) {
    return std::make_unique<WindowsTimer>(std::move(onTimer));
}

}  // namespace detail
}  // namespace kondral::platform

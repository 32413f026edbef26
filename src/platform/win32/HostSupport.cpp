// Loading a plug-in library on Windows: LoadLibraryW runs its DllMain, whose FALSE makes the
// load fail with ERROR_DLL_INIT_FAILED.
#include "platform/HostSupport.h"

#include <windows.h>

#include <vector>

#include "platform/win32/Wide.h"

namespace kondral::platform {

namespace {

// Turns a system error code into its text, removes the trailing line break and appends the code.
// The buffer FormatMessageW allocates is freed with LocalFree, and an unknown code gives just the
// suffix.
std::string systemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text) {
        LocalFree(text);
    }
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    return detail::fromWide(message) + " (error " + std::to_string(code) + ")";
}

}  // namespace

char pathSeparator() {
    return '\\';
}

void* createHostMainWindow() {
    static const wchar_t* const kClass = L"KondralHostMain";
    // Registered once per process. If registration fails, the result stays 0 and every later call
    // returns null without retrying.
    static const ATOM registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        return RegisterClassW(&wc);
    }();
    if (registered == 0) {
        return nullptr;
    }
    // WS_OVERLAPPEDWINDOW lacks WS_VISIBLE, so the window starts hidden.
    return CreateWindowExW(0, kClass, L"kondral-host", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                           CW_USEDEFAULT, 320, 200, nullptr, nullptr, GetModuleHandleW(nullptr),
                           nullptr);
}

void destroyHostMainWindow(void* window) {
    if (window != nullptr) {
        DestroyWindow(static_cast<HWND>(window));
    }
}

LoadResult loadPluginLibrary(const std::string& path, std::uintptr_t& module, std::string& error) {
    // Zeroed first, so `module` holds a handle only when the result is Loaded. A DllMain refusal
    // gives Refused, and every other load failure gives NotFound.
    module = 0;
    HMODULE library = LoadLibraryW(detail::toWide(path).c_str());
    if (library == nullptr) {
        const DWORD code = GetLastError();
        error = systemMessage(code);
        return code == ERROR_DLL_INIT_FAILED ? LoadResult::Refused : LoadResult::NotFound;
    }
    module = reinterpret_cast<std::uintptr_t>(library);
    return LoadResult::Loaded;
}

void unloadPluginLibrary(std::uintptr_t module) {
    if (module != 0) {
        FreeLibrary(reinterpret_cast<HMODULE>(module));
    }
}

std::string absolutePath(const std::string& path) {
    const std::wstring wide = detail::toWide(path.empty() ? std::string(".") : path);
    // The first call returns the size needed including the terminator, and the second returns the
    // length copied without it. So m >= n means the result grew between the calls, and an empty
    // string is returned, as on any failure.
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(n);
    const DWORD m = GetFullPathNameW(wide.c_str(), n, buffer.data(), nullptr);
    if (m == 0 || m >= n) {
        return {};
    }
    return detail::fromWide(std::wstring(buffer.data(), m));
}

}  // namespace kondral::platform

// Loading a plug-in library on Windows: LoadLibraryW runs its DllMain, whose FALSE makes the
// load fail with ERROR_DLL_INIT_FAILED.
#include "platform/HostSupport.h"

#include <windows.h>

#include <vector>

namespace kondral::platform {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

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
    return narrow(message) + " (error " + std::to_string(code) + ")";
}

}  // namespace

LoadResult loadPluginLibrary(const std::string& path, std::uintptr_t& module, std::string& error) {
    module = 0;
    HMODULE library = LoadLibraryW(widen(path).c_str());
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
    const std::wstring wide = widen(path.empty() ? std::string(".") : path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(n);
    const DWORD m = GetFullPathNameW(wide.c_str(), n, buffer.data(), nullptr);
    if (m == 0 || m >= n) {
        return {};
    }
    return narrow(std::wstring(buffer.data(), m));
}

}  // namespace kondral::platform

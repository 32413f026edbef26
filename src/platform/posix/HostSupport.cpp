// Loading a plug-in library on Linux: dlopen, then the library's entry, as the Windows loader
// runs DllMain inside LoadLibrary.
#include "platform/HostSupport.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "platform/MessageLoop.h"

namespace kondral::platform {

namespace {

using LibraryEntry = int (*)(int reason);
constexpr int kAttach = 1;
constexpr int kDetach = 0;

LibraryEntry entryOf(void* library) {
    return reinterpret_cast<LibraryEntry>(::dlsym(library, "KondralLibraryEntry"));
}

}  // namespace

char pathSeparator() {
    return '/';
}

// Headless: a hidden window gives the main window its identity; boxes record it. Kept by
// handle; the host's main thread alone makes and destroys them.
static std::map<void*, std::unique_ptr<MessageWindow>>& hostWindows() {
    static std::map<void*, std::unique_ptr<MessageWindow>> windows;
    return windows;
}

void* createHostMainWindow() {
    auto window = std::make_unique<MessageWindow>(
        [](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; });
    void* handle = window->nativeHandle();
    hostWindows()[handle] = std::move(window);
    return handle;
}

void destroyHostMainWindow(void* window) {
    hostWindows().erase(window);
}

LoadResult loadPluginLibrary(const std::string& path, std::uintptr_t& module, std::string& error) {
    module = 0;
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        error = reason ? reason : "cannot load " + path;
        return LoadResult::NotFound;
    }
    // A library without an entry needs no start-up, as a DLL without DllMain.
    if (LibraryEntry entry = entryOf(library); entry != nullptr && entry(kAttach) == 0) {
        ::dlclose(library);
        error = "the library refused to load";
        return LoadResult::Refused;
    }
    module = reinterpret_cast<std::uintptr_t>(library);
    return LoadResult::Loaded;
}

void unloadPluginLibrary(std::uintptr_t module) {
    if (module == 0) {
        return;
    }
    void* library = reinterpret_cast<void*>(module);
    if (LibraryEntry entry = entryOf(library)) {
        entry(kDetach);
    }
    ::dlclose(library);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) {
        return {};
    }
    std::string result(folder);
    if (path.empty() || path == ".") {
        return result;
    }
    if (result.back() != '/') {
        result += '/';
    }
    return result + path;
}

}  // namespace kondral::platform

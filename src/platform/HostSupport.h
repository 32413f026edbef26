// What the stand-in host needs of the system besides the message loop and menus: loading a
// plug-in library the way the mail client does, its main window, and paths.
#pragma once

#include <cstdint>
#include <string>

namespace kondral::platform {

// Any thread. The separator the host puts at the end of its data folder: a backslash on
// Win32, a slash on POSIX.
char pathSeparator();

enum class LoadResult {
    Loaded,
    NotFound,  // no such file, or not a library of this system
    Refused,   // the library's entry refused the load (its host check failed)
};

// Main thread (the library's entry runs on the loading thread). Loads the library at `path`
// (UTF-8) and runs its entry for attach: LoadLibraryW on Win32; dlopen and the library's
// KondralLibraryEntry(1) on POSIX, which closes the library again when the entry refuses.
// On success `module` is the handle for findExport() and unloadPluginLibrary().
LoadResult loadPluginLibrary(const std::string& path, std::uintptr_t& module, std::string& error);

// Main thread. Runs the entry for detach and unloads the library.
void unloadPluginLibrary(std::uintptr_t module);

// Main thread. The stand-in host's main window, hidden: what BKA_GetWindowHandles hands the
// plug-in, so that its message boxes have an owner. A top-level window on Win32; on POSIX a
// hidden window of the calling thread that stands for it. Destroyed on the same thread.
void* createHostMainWindow();
void destroyHostMainWindow(void* window);

// Any thread. `path` made absolute against the current folder (not resolved further); empty
// when it cannot be.
std::string absolutePath(const std::string& path);

}  // namespace kondral::platform

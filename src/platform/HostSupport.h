// What the stand-in host needs of the system besides the message loop and menus: loading a
// plug-in library the way the mail client does, and absolute paths.
#pragma once

#include <cstdint>
#include <string>

namespace kondral::platform {

// The separator the host puts at the end of its data folder.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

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

// Any thread. `path` made absolute against the current folder (not resolved further); empty
// when it cannot be.
std::string absolutePath(const std::string& path);

}  // namespace kondral::platform

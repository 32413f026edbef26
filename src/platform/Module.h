// Module handles and symbol look-up, the library's own path, and host menus.
#pragma once

#include <cstdint>
#include <string>

namespace kondral::platform {

// The process's executable module (GetModuleHandle(NULL) / dlopen(NULL)); the value is what
// the system returns, so a failure shows as a value below 32.
std::uintptr_t executableModule();

// Exported function of `module` by name, or nullptr. Does not add a reference.
void* findExport(std::uintptr_t module, const char* name);

// Full path of the module that contains this code (the plug-in library when linked into it).
std::string libraryPath();

// Menus are the host's (HMENU on Win32; kept in libkplatform on POSIX).
using MenuHandle = void*;
MenuHandle subMenu(MenuHandle menu, int position);  // nullptr if there is none
bool appendMenuItem(MenuHandle menu, unsigned flags, std::uintptr_t id, const std::string& text);

}  // namespace kondral::platform

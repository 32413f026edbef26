// Module handles and symbol look-up, the library's own path, and host menus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kondral::platform {

// Any thread. The process's executable module (GetModuleHandle(NULL) / dlopen(NULL)); the
// value is what the system returns, so a failure shows as a value below 32.
std::uintptr_t executableModule();

// Any thread. Exported function of `module` by name, or nullptr. Does not add a reference.
void* findExport(std::uintptr_t module, const char* name);

// Any thread. Full path of the module (executable or library) that holds `address`; empty if
// none does.
std::string modulePathOf(const void* address);

namespace {
// Any thread. Full path of the module that contains the calling code: the plug-in library when
// called from it, even though the platform layer itself may be a separate library. Internal
// linkage on purpose: every module gets its own copy, so the anchor's address lies in the
// caller's module.
inline std::string libraryPath() {
    static const char anchor = 0;
    return modulePathOf(&anchor);
}
}  // namespace

// Menus are the host's (HMENU on Win32; kept in the platform library on POSIX). Every menu
// call below is made on the host's main thread, the thread that owns its menus.
using MenuHandle = void*;

// Item flags, as AppendMenu takes them. With kMfPopup, the item's id is the sub-menu's handle.
constexpr unsigned kMfString = 0x0000;
constexpr unsigned kMfPopup = 0x0010;
constexpr unsigned kMfSeparator = 0x0800;

// Main thread. nullptr if there is none.
MenuHandle subMenu(MenuHandle menu, int position);
// Main thread. `text` is UTF-8.
bool appendMenuItem(MenuHandle menu, unsigned flags, std::uintptr_t id, const std::string& text);

// For the stand-in host and the tests: make an empty (popup) menu, free a menu with its
// sub-menus, and read a menu's items. Main thread.
MenuHandle createMenu();
void destroyMenu(MenuHandle menu);

struct MenuItem {
    std::uintptr_t id = 0;  // 0 for a sub-menu or a separator
    std::string text;       // UTF-8
    MenuHandle subMenu = nullptr;
    bool separator = false;
};
std::vector<MenuItem> menuItems(MenuHandle menu);  // main thread

}  // namespace kondral::platform

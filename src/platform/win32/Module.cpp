// Module handles, the module holding an address, and the host's menus.
#include <windows.h>

#include "platform/Module.h"
#include "platform/win32/Wide.h"

namespace kondral::platform {

// GetModuleHandleW with a null name gives the process's executable image, whichever module makes
// the call.
std::uintptr_t executableModule() {
    return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
}

// A zero module or a null name returns null without calling GetProcAddress.
void* findExport(std::uintptr_t module, const char* name) {
    if (module == 0 || name == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

std::string modulePathOf(const void* address) {
    HMODULE module = nullptr;
    // FROM_ADDRESS picks the loaded image that contains address, and UNCHANGED_REFCOUNT leaves its
    // reference count alone, so nothing here has to free the handle. An address outside every
    // module gives an empty string.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // GetModuleFileNameW returns the full buffer size when it had to truncate, so only a
        // smaller count is a whole path. A 300-character path fails at 260 and then fits in 520.
        if (n < path.size()) {
            path.resize(n);
            return detail::fromWide(path);
        }
        path.resize(path.size() * 2);  // truncated: long path
    }
}

MenuHandle subMenu(MenuHandle menu, int position) {
    return GetSubMenu(static_cast<HMENU>(menu), position);
}

bool appendMenuItem(MenuHandle menu, unsigned flags, std::uintptr_t id, const std::string& text) {
    // Separators carry no text, so no string is converted and null is passed.
    if (flags & kMfSeparator) {
        return AppendMenuW(static_cast<HMENU>(menu), flags, id, nullptr) != FALSE;
    }
    return AppendMenuW(static_cast<HMENU>(menu), flags, id, detail::toWide(text).c_str()) != FALSE;
}

MenuHandle createMenu() {
    return CreatePopupMenu();
}

void destroyMenu(MenuHandle menu) {
    if (menu != nullptr) {
        DestroyMenu(static_cast<HMENU>(menu));
    }
}

std::vector<MenuItem> menuItems(MenuHandle menu) {
    std::vector<MenuItem> items;
    const int count = GetMenuItemCount(static_cast<HMENU>(menu));
    for (int i = 0; i < count; ++i) {
        wchar_t text[512] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
        info.dwTypeData = text;
        // One less than the 512 slots is offered, so the zero-filled last slot always ends the
        // string.
        info.cch = static_cast<UINT>(std::size(text) - 1);
        if (!GetMenuItemInfoW(static_cast<HMENU>(menu), static_cast<UINT>(i), TRUE, &info)) {
            continue;
        }
        MenuItem item;
        item.separator = (info.fType & MFT_SEPARATOR) != 0;
        item.subMenu = info.hSubMenu;
        // Submenu and separator entries report id 0, because only command items have a meaningful
        // id.
        item.id = info.hSubMenu != nullptr || item.separator ? 0 : info.wID;
        if (!item.separator) {
            item.text = detail::fromWide(text);
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace kondral::platform

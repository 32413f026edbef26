// Modules through the dynamic loader; menus as objects of the platform library, since there
// is no window system to hold them.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/Module.h"
#include "platform/common/NoDestructor.h"

namespace kondral::platform {

// dlopen with a null name returns the handle for the global scope rather than a file; a failure
// comes back as 0, which findExport turns away.
std::uintptr_t executableModule() {
    // The global scope: the executable and everything loaded with it, as the host's own
    // exports are found through GetModuleHandle(NULL) on Windows.
    return reinterpret_cast<std::uintptr_t>(::dlopen(nullptr, RTLD_NOW));
}

void* findExport(std::uintptr_t module, const char* name) {
    // A zero module or a null name returns null without asking the loader, so a failed
    // executableModule call cannot reach dlsym.
    if (module == 0 || name == nullptr) {
        return nullptr;
    }
    return ::dlsym(reinterpret_cast<void*>(module), name);
}

namespace {
std::string executablePath() {
    char buffer[PATH_MAX];
    // readlink does not null-terminate; the reserved byte caps the length at PATH_MAX - 1, and the
    // count n sets the string length. A failure or an empty result gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}
}  // namespace

namespace {
// dladdr names the executable by argv[0]; tell whether `address` lies in the executable's
// segments (the first object the loader lists) to ask the kernel for its real path.
bool inExecutable(const void* address) {
    // The query carries the address in and the result out through the one void pointer that
    // dl_iterate_phdr hands to the callback.
    struct Query {
        std::uintptr_t address;
        bool found;
    } query{reinterpret_cast<std::uintptr_t>(address), false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                // A segment's runtime start is the object's load bias plus its p_vaddr: a bias of
                // 0x10000 and a p_vaddr of 0x1000 with p_memsz 0x2000 cover [0x11000, 0x13000).
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                // Only loadable segments count, and the range is half-open, so the first byte past
                // p_memsz is outside.
                if (ph.p_type == PT_LOAD && q->address >= start &&
                    q->address < start + ph.p_memsz) {
                    q->found = true;
                }
            }
            return 1;  // the first object is the executable: stop there
        },
        &query);
    return query.found;
}
}  // namespace

std::string modulePathOf(const void* address) {
    // The executable is checked first because dladdr would give its argv[0] name, which may be
    // relative or bare.
    if (inExecutable(address)) {
        return executablePath();
    }
    Dl_info info{};
    // dladdr returns 0 for an address in no loaded object; that case and a missing or empty file
    // name both give an empty path.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) {
        return {};
    }
    char resolved[PATH_MAX];
    // realpath makes the loader's name absolute and resolves links; if it fails, the name is
    // returned as the loader gave it.
    if (::realpath(info.dli_fname, resolved) != nullptr) {
        return resolved;
    }
    return info.dli_fname;
}

namespace {

struct Menu {
    std::vector<MenuItem> items;
};

// This is a registry of menus keyed by handle number, all guarded by one mutex. nextHandle only
// counts up, so a destroyed handle is not handed out again by createMenu.
struct Menus {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::unique_ptr<Menu>> all;
    std::uintptr_t nextHandle = 0x20000;

    // The caller holds mutex. Menus are stored through unique_ptr, so the returned pointer stays
    // valid while other entries are added or erased.
    Menu* find(MenuHandle handle) {
        const auto it = all.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == all.end() ? nullptr : it->second.get();
    }
};

Menus& menus() {
    static detail::NoDestructor<Menus> instance;
    return instance.get();
}

// The caller holds the mutex. The menu is moved out before it is erased, so its items can still be
// walked. Erasing it before recursing makes a second visit find nothing, so a submenu shared by
// two items, or a loop such as A holding B holding A, is freed once.
void destroyLocked(Menus& m, MenuHandle handle) {
    const auto it = m.all.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == m.all.end()) {
        return;
    }
    const auto menu = std::move(it->second);
    m.all.erase(it);
    for (const auto& item : menu->items) {
        if (item.subMenu != nullptr) {
            destroyLocked(m, item.subMenu);
        }
    }
}

}  // namespace

MenuHandle createMenu() {
    auto& m = menus();
    std::lock_guard lock(m.mutex);
    // The handles count up from the starting value: the first menu is 0x20000 and the next is
    // 0x20001.
    const auto handle = m.nextHandle++;
    m.all[handle] = std::make_unique<Menu>();
    return reinterpret_cast<MenuHandle>(handle);
}

void destroyMenu(MenuHandle menu) {
    auto& m = menus();
    std::lock_guard lock(m.mutex);
    destroyLocked(m, menu);
}

MenuHandle subMenu(MenuHandle menu, int position) {
    auto& m = menus();
    std::lock_guard lock(m.mutex);
    const Menu* found = m.find(menu);
    // An unknown menu or a position outside [0, size) gives null. Otherwise it returns the item's
    // subMenu field whatever kind the item is.
    if (found == nullptr || position < 0 ||
        static_cast<std::size_t>(position) >= found->items.size()) {
        return nullptr;
    }
    return found->items[static_cast<std::size_t>(position)].subMenu;
}

bool appendMenuItem(MenuHandle menu, unsigned flags, std::uintptr_t id, const std::string& text) {
    auto& m = menus();
    std::lock_guard lock(m.mutex);
    Menu* found = m.find(menu);
    if (found == nullptr) {
        return false;
    }
    MenuItem item;
    // The separator flag wins over the popup flag, and a separator keeps no id or text.
    if (flags & kMfSeparator) {
        item.separator = true;
    } else if (flags & kMfPopup) {
        // For a popup, id carries the submenu's handle. It must name a live menu other than this
        // one, or nothing is appended.
        const auto sub = reinterpret_cast<MenuHandle>(id);
        if (m.find(sub) == nullptr || sub == menu) {
            return false;
        }
        item.subMenu = sub;
        item.text = text;
    } else {
        item.id = id;
        item.text = text;
    }
    found->items.push_back(std::move(item));
    return true;
}

std::vector<MenuItem> menuItems(MenuHandle menu) {
    auto& m = menus();
    std::lock_guard lock(m.mutex);
    const Menu* found = m.find(menu);
    // The items are copied under the lock, so the caller can read them while other threads change
    // the menu.
    return found ? found->items : std::vector<MenuItem>{};
}

}  // namespace kondral::platform

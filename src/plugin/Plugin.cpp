#include "plugin/Plugin.h"

#include <cassert>
#include <cstring>

#include "platform/Text.h"
#include "plugin/UnexpectedError.h"
#include "sync/AddrBookArchive.h"

namespace kondral::plugin {

namespace {

std::unique_ptr<Plugin> thePluginInstance;
// A plug-in let go while something may still use it; held so that it stays reachable.
Plugin* abandonedPlugin = nullptr;

// The four texts of the information record, in code page 932.
constexpr const char kInfoName[] = "Becky2! Kondral";
constexpr const char kInfoVendor[] = "Fenwold, Inc.";
constexpr const char kInfoVersion[] = "2.10";
// "このプラグインはアドレス帳をFTP、HTTPサーバ上に保存し共有します。"
constexpr const char kInfoDescription[] =
    "\x82\xB1\x82\xCC\x83\x76\x83\x89\x83\x4F\x83\x43\x83\x93\x82\xCD\x83\x41\x83\x68\x83\x8C"
    "\x83\x58\x92\xA0\x82\xF0\x46\x54\x50\x81\x41\x48\x54\x54\x50\x83\x54\x81\x5B\x83\x6F\x8F"
    "\xE3\x82\xC9\x95\xDB\x91\xB6\x82\xB5\x8B\xA4\x97\x4C\x82\xB5\x82\xDC\x82\xB7\x81\x42";
static_assert(sizeof kInfoDescription - 1 == 65, "description is 65 bytes in code page 932");
static_assert(sizeof kInfoDescription <= kInfoFieldSize, "every text fits in its field");

}  // namespace

Plugin::Plugin(Key, std::unique_ptr<TBeckyAPI> api, PartsFactory parts)
    : sync_(platform::currentThreadId()),
      api_(std::move(api)),
      threads_(sync_.mainThread()),
      partsFactory_(std::move(parts)) {
    syncHelper_ = std::make_unique<TSyncHelper>(sync_);
    // What the plug-in's handlers let out while the host pumps stays in the plug-in.
    platform::setExceptionHandler(showUnexpectedError);
}

Plugin::~Plugin() {
    platform::setExceptionHandler(nullptr);
    syncHelper_.reset();
}

std::unique_ptr<Plugin> Plugin::startup(std::unique_ptr<TBeckyAPI> api, PartsFactory parts) {
    try {
        auto plugin = std::make_unique<Plugin>(Key{}, std::move(api), std::move(parts));
        if (!plugin->api_ || !plugin->api_->Bind()) {
            return nullptr;
        }
        return plugin;
    } catch (...) {
        return nullptr;
    }
}

int Plugin::OnStart() {
    assert(platform::currentThreadId() == mainThread());
    // The host hands its data folder over in its own code page; inside it is UTF-8.
    const char* folder = api_->BKA_GetDataFolder();
    state_.setDataFolder(platform::cp932ToUtf8(folder ? folder : ""));
    // A download whose files were being swapped in when the host last ended is completed
    // before anything reads or packs the address book.
    if (folder && *folder)
        RecoverAddrBook(state_.dataFolder());
    if (!parts_ && partsFactory_) {
        parts_ = partsFactory_(*this);
    }
    if (parts_) {
        parts_->started();
    }
    return 0;
}

int Plugin::OnExit() {
    assert(platform::currentThreadId() == mainThread());
    if (parts_) {
        try {
            parts_->exitUpload();
        } catch (...) {
            // The upload reports its own failures; the window is closed in any case.
        }
        try {
            parts_->closeWindow();
        } catch (...) {
        }
    }
    // The host unloads the library after this: nothing the plug-in started may still run.
    if (!threads_.stopAll(threadStopLimit_) && onThreadsLeftRunning_) {
        onThreadsLeftRunning_();
    }
    return 0;
}

int Plugin::OnMenuInit(platform::MenuHandle menu, int menuType) {
    assert(platform::currentThreadId() == mainThread());
    if (menuType != 0) {
        return 0;
    }
    platform::MenuHandle tools = platform::subMenu(menu, 4);
    platform::MenuHandle target = tools ? platform::subMenu(tools, 2) : nullptr;
    commandId_ = api_->BKA_RegisterCommand(kMenuText, menuType, &MenuCommandProcedure);
    if (target) {
        platform::appendMenuItem(target, 0, static_cast<std::uintptr_t>(commandId_), kMenuText);
    }
    return 0;
}

void Plugin::OnPlugInInfo(char* record) {
    if (!record) {
        return;
    }
    std::memcpy(record, kInfoName, sizeof kInfoName);
    std::memcpy(record + kInfoFieldSize, kInfoVendor, sizeof kInfoVendor);
    std::memcpy(record + 2 * kInfoFieldSize, kInfoVersion, sizeof kInfoVersion);
    std::memcpy(record + 3 * kInfoFieldSize, kInfoDescription, sizeof kInfoDescription);
}

int Plugin::OnPlugInSetup() {
    assert(platform::currentThreadId() == mainThread());
    if (parts_) {
        parts_->showWindow();
    }
    return 1;
}

void Plugin::MenuCommand() {
    assert(platform::currentThreadId() == mainThread());
    if (parts_) {
        parts_->showWindow();
    }
}

Plugin* thePlugin() {
    return thePluginInstance.get();
}

bool libraryAttach(std::unique_ptr<TBeckyAPI> api, PartsFactory parts,
                   std::function<void()> pinLibrary) {
    if (thePluginInstance) {
        return true;
    }
    thePluginInstance = Plugin::startup(std::move(api), std::move(parts));
    if (!thePluginInstance) {
        return false;
    }
    thePluginInstance->setOnThreadsLeftRunning(std::move(pinLibrary));
    return true;
}

void libraryDetach() {
    // Threads that did not stop in BKC_OnExit (or were never asked to) may still use the
    // plug-in's objects; they cannot be joined here, so the plug-in stays with them.
    if (thePluginInstance && thePluginInstance->threads().count() != 0) {
        libraryAbandon();
        return;
    }
    thePluginInstance.reset();
}

void libraryAbandon() {
    // Deliberately not destroyed: see the header.
    abandonedPlugin = thePluginInstance.release();
}

void KONDRAL_STDCALL MenuCommandProcedure(std::intptr_t, std::intptr_t) {
    try {
        if (Plugin* plugin = thePlugin()) {
            plugin->MenuCommand();
        }
    } catch (...) {
        // Nothing may reach the host's code.
    }
}

}  // namespace kondral::plugin

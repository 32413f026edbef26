#include "plugin/Plugin.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "plugin/UnexpectedError.h"
#include "runtime/HostWindow.h"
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

Plugin::Plugin(Key, std::unique_ptr<TBeckyAPI> api, CreateDmB2 createDmB2,
               CreateFrmKondral createFrmKondral)
    : sync_(platform::currentThreadId()),
      api_(std::move(api)),
      threads_(sync_.mainThread()),
      createDmB2_(std::move(createDmB2)),
      createFrmKondral_(std::move(createFrmKondral)) {
    // What the plug-in's handlers let out while the host pumps stays in the plug-in.
    platform::setExceptionHandler(showUnexpectedError);
}

Plugin::~Plugin() {
    platform::setExceptionHandler(nullptr);
    // Only a host that skipped BKC_OnExit leaves the window for the unload to destroy.
    syncHelper_.reset();
    runtime::setHostWindow(nullptr);
}

std::unique_ptr<Plugin> Plugin::startup(std::unique_ptr<TBeckyAPI> api, CreateDmB2 createDmB2,
                                        CreateFrmKondral createFrmKondral) {
    try {
        auto plugin = std::make_unique<Plugin>(Key{}, std::move(api), std::move(createDmB2),
                                               std::move(createFrmKondral));
        if (!plugin->api_ || !plugin->api_->Bind()) {
            return nullptr;
        }
        return plugin;
    } catch (...) {
        return nullptr;
    }
}

void Plugin::assertMainThread() const {
    assert(platform::currentThreadId() == mainThread());
}

void Plugin::setThreadStopLimit(std::chrono::milliseconds limit) {
    assertMainThread();
    threadStopLimit_ = limit;
}

void Plugin::setOnThreadsLeftRunning(std::function<void()> action) {
    assertMainThread();
    onThreadsLeftRunning_ = std::move(action);
}

DataModule* Plugin::dmB2() {
    assertMainThread();
    return dmB2_.get();
}

SettingsWindow* Plugin::frmKondral() {
    assertMainThread();
    return frmKondral_.get();
}

bool Plugin::synchroniserRunning() const {
    assertMainThread();
    return syncHelper_ != nullptr;
}

int Plugin::commandId() const {
    assertMainThread();
    return commandId_;
}

int Plugin::OnStart() {
    assertMainThread();
    // The synchroniser's window first: the data module and the window may start a worker
    // that hands work back to this thread.
    if (!syncHelper_) {
        syncHelper_ = std::make_unique<TSyncHelper>(sync_);
    }
    if (api_->BKA_GetWindowHandles) {
        void* windows[4] = {};
        api_->BKA_GetWindowHandles(&windows[0], &windows[1], &windows[2], &windows[3]);
        runtime::setHostWindow(windows[0]);
    }
    // The host hands its data folder over in its own code page; inside it is UTF-8.
    const char* folder = api_->BKA_GetDataFolder();
    state_.setDataFolder(platform::cp932ToUtf8(folder ? folder : ""));
    // A download whose files were being swapped in when the host last ended is completed
    // before anything reads or packs the address book.
    if (folder && *folder) {
        RecoverAddrBook(state_.dataFolder());
    }
    if (!started_) {
        started_ = true;
        if (createDmB2_) {
            dmB2_ = createDmB2_(*this);
        }
        if (createFrmKondral_) {
            frmKondral_ = createFrmKondral_(*this);
        }
    }
    if (dmB2_) {
        dmB2_->started();
    }
    return 0;
}

bool Plugin::stopThreads() {
    // A failure inside the wait (a handler's error, a wake that throws) must not end the
    // stop early: the wait goes on until everything stopped or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + threadStopLimit_;
    for (;;) {
        try {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            return threads_.stopAll(std::max(left, std::chrono::milliseconds(0)));
        } catch (...) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
        }
    }
}

int Plugin::OnExit() {
    assertMainThread();
    // Whatever happens below, the library stays loaded unless every thread is known to
    // have stopped: the host unloads it right after this returns.
    bool stopped = false;
    struct PinUnlessStopped {
        const bool& stopped;
        const std::function<void()>& pin;
        ~PinUnlessStopped() {
            if (!stopped && pin) {
                try {
                    pin();
                } catch (...) {
                }
            }
        }
    } pinUnlessStopped{stopped, onThreadsLeftRunning_};

    if (dmB2_) {
        try {
            dmB2_->exitUpload();
        } catch (...) {
            // The upload reports its own failures; the window is closed in any case.
        }
    }
    if (frmKondral_) {
        try {
            frmKondral_->closeWindow();
        } catch (...) {
        }
    }
    stopped = stopThreads();
    if (stopped) {
        // Their windows end here, on the host's thread, not in the library's unload
        // notification under the loader lock. A thread left running may still use them.
        destroyParts();
    }
    // Nothing reaches the main thread through the synchroniser after this; a thread left
    // running that hands work over waits for good, in a library that stays loaded.
    syncHelper_.reset();
    return 0;
}

void Plugin::destroyParts() {
    // The window before the data module it uses; a later BKC_OnStart makes both again.
    frmKondral_.reset();
    dmB2_.reset();
    started_ = false;
}

int Plugin::OnMenuInit(platform::MenuHandle menu, int menuType) {
    assertMainThread();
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
    assertMainThread();
    if (frmKondral_) {
        frmKondral_->showWindow();
    }
    return 1;
}

void Plugin::MenuCommand() {
    assertMainThread();
    if (frmKondral_) {
        frmKondral_->showWindow();
    }
}

Plugin* thePlugin() {
    return thePluginInstance.get();
}

bool libraryAttach(std::unique_ptr<TBeckyAPI> api, CreateDmB2 createDmB2,
                   CreateFrmKondral createFrmKondral, std::function<void()> pinLibrary) {
    if (thePluginInstance) {
        return true;
    }
    thePluginInstance =
        Plugin::startup(std::move(api), std::move(createDmB2), std::move(createFrmKondral));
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

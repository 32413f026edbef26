// The plug-in of one loaded library: its start-up and unload, and what the BKC_* exports do.
// Every operation runs on the host's main thread (the thread that loaded the library) unless
// it says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/MessageLoop.h"
#include "platform/Module.h"
#include "runtime/BeckyAPI.h"
#include "runtime/MainThreadSync.h"
#include "runtime/PluginContext.h"
#include "runtime/PluginParts.h"
#include "runtime/PluginState.h"
#include "runtime/PluginThreads.h"

namespace kondral::plugin {

class Plugin;

using runtime::DataModule;
using runtime::PluginContext;
using runtime::PluginState;
using runtime::PluginThreads;
using runtime::SettingsWindow;
using runtime::StopSignal;
using runtime::SyncQueue;
using runtime::TBeckyAPI;
using runtime::TSyncHelper;

// How the library makes them; either may be empty (the shell then goes without it).
using CreateDmB2 = std::function<std::unique_ptr<DataModule>(Plugin&)>;
using CreateFrmKondral = std::function<std::unique_ptr<SettingsWindow>(Plugin&)>;

// The information record that BKC_OnPlugInInfo fills: four NUL-terminated fields of 80
// bytes, in the host's code page.
constexpr std::size_t kInfoFieldSize = 80;
constexpr std::size_t kInfoRecordSize = 4 * kInfoFieldSize;

// The menu item's text and the name the command is registered under.
constexpr const char* kMenuText = "Becky2! Kondral";

class Plugin {
  public:
    // Library start-up, on the loading thread, under the system's loader lock: only the
    // binding, nothing that touches windows. Returns null when the binding fails or raises,
    // and the library must refuse to load.
    static std::unique_ptr<Plugin> startup(std::unique_ptr<TBeckyAPI> api,
                                           CreateDmB2 createDmB2 = nullptr,
                                           CreateFrmKondral createFrmKondral = nullptr);
    // Unload, on the loading thread. The synchroniser's window is gone already unless the
    // host skipped BKC_OnExit.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The exports' work. Main thread (the host's), except OnPlugInInfo: any thread.
    int OnStart();
    int OnExit();
    int OnMenuInit(platform::MenuHandle menu, int menuType);
    void OnPlugInInfo(char* record);
    int OnPlugInSetup();
    void MenuCommand();

    // Main thread. How long BKC_OnExit waits for the plug-in's threads (tests shorten it).
    void setThreadStopLimit(std::chrono::milliseconds limit);
    // Main thread. Called when threads may still be running after BKC_OnExit (the wait ran
    // out, or failed): the library must then stay in memory, since their code is in it.
    void setOnThreadsLeftRunning(std::function<void()> action);

    // Any thread.
    TBeckyAPI& api() { return *api_; }
    PluginState& state() { return state_; }
    SyncQueue& sync() { return sync_; }
    PluginThreads& threads() { return threads_; }
    // What the data module and the window are lent.
    PluginContext& context() { return context_; }
    platform::ThreadId mainThread() const { return sync_.mainThread(); }
    // Main thread; null before the first BKC_OnStart.
    DataModule* dmB2();
    SettingsWindow* frmKondral();
    // Main thread. True from BKC_OnStart to the end of BKC_OnExit: the synchroniser's window
    // exists and hand-overs reach the host's message loop.
    bool synchroniserRunning() const;
    // Main thread. The identifier BKA_RegisterCommand gave the menu command; 0 before
    // BKC_OnMenuInit.
    int commandId() const;

  private:
    struct Key {};  // only startup() makes one

  public:
    Plugin(Key, std::unique_ptr<TBeckyAPI> api, CreateDmB2 createDmB2,
           CreateFrmKondral createFrmKondral);

  private:
    void assertMainThread() const;
    bool stopThreads();
    void destroyParts();

    SyncQueue sync_;
    std::unique_ptr<TSyncHelper> syncHelper_;
    std::unique_ptr<TBeckyAPI> api_;
    PluginState state_;
    PluginThreads threads_;
    PluginContext context_{state_, threads_, sync_};
    CreateDmB2 createDmB2_;
    CreateFrmKondral createFrmKondral_;
    bool started_ = false;
    std::unique_ptr<DataModule> dmB2_;
    std::unique_ptr<SettingsWindow> frmKondral_;
    int commandId_ = 0;
    std::chrono::milliseconds threadStopLimit_{30000};
    std::function<void()> onThreadsLeftRunning_;
};

// The library's one plug-in, made by the library entry; null before load and after unload.
// Main thread.
Plugin* thePlugin();
// Library entry, attach (loading thread, loader lock held): true when the library may stay
// loaded. `pinLibrary` keeps the library in memory until the process ends.
bool libraryAttach(std::unique_ptr<TBeckyAPI> api, CreateDmB2 createDmB2 = nullptr,
                   CreateFrmKondral createFrmKondral = nullptr,
                   std::function<void()> pinLibrary = nullptr);
// Library entry, detach (loading thread). While plug-in threads are left running, the plug-in
// is abandoned instead of destroyed (their code stays loaded: the library was pinned).
void libraryDetach();
// Library entry, detach at process exit: the process takes everything with it, and tearing
// windows and threads down then would only risk the loader lock, so the plug-in is let go.
void libraryAbandon();

// The menu command procedure handed to BKA_RegisterCommand.
void KONDRAL_STDCALL MenuCommandProcedure(std::intptr_t window, std::intptr_t param);

}  // namespace kondral::plugin

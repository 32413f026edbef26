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
#include "plugin/BeckyAPI.h"
#include "plugin/HostWindow.h"
#include "plugin/MainThreadSync.h"
#include "plugin/PluginState.h"
#include "plugin/PluginThreads.h"

namespace kondral::plugin {

class Plugin;

// The data module DmB2 (class TDmB2) as the shell sees it: made by the first BKC_OnStart,
// before the settings window, and kept until the end of BKC_OnExit (until unload when a
// thread was left running). Main thread only.
class DataModule {
  public:
    virtual ~DataModule() = default;
    // BKC_OnStart, every call, after the paths are set: the timer, the download at start.
    virtual void started() = 0;
    // BKC_OnExit, first step: the upload at exit. Reports its own failures.
    virtual void exitUpload() = 0;
};

// The settings window FrmKondral (class TFrmKondral) as the shell sees it: made by the first
// BKC_OnStart right after the data module, and kept until the end of BKC_OnExit (until
// unload when a thread was left running). Main thread only.
class SettingsWindow {
  public:
    virtual ~SettingsWindow() = default;
    // BKC_OnPlugInSetup and the menu command: show the window, or bring it to the front.
    virtual void showWindow() = 0;
    // BKC_OnExit, second step: hide the window.
    virtual void closeWindow() = 0;
};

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

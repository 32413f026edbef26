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
#include "plugin/MainThreadSync.h"
#include "plugin/PluginState.h"
#include "plugin/PluginThreads.h"

namespace kondral::plugin {

class Plugin;

// What BKC_OnStart brings up once and keeps until unload: the data module and the settings
// window. Main thread only.
class PluginParts {
  public:
    virtual ~PluginParts() = default;
    // BKC_OnStart, every call, after the paths are set: the timer, the download at start.
    virtual void started() = 0;
    // BKC_OnExit, first step: the upload at exit. Reports its own failures.
    virtual void exitUpload() = 0;
    // BKC_OnExit, second step: hide the settings window.
    virtual void closeWindow() = 0;
    // BKC_OnPlugInSetup and the menu command: show the settings window, or bring it to
    // the front.
    virtual void showWindow() = 0;
};
using PartsFactory = std::function<std::unique_ptr<PluginParts>(Plugin&)>;

// The information record that BKC_OnPlugInInfo fills: four NUL-terminated fields of 80
// bytes, in the host's code page.
constexpr std::size_t kInfoFieldSize = 80;
constexpr std::size_t kInfoRecordSize = 4 * kInfoFieldSize;

// The menu item's text and the name the command is registered under.
constexpr const char* kMenuText = "Becky2! Kondral";

class Plugin {
  public:
    // Library start-up, on the loading thread: the synchroniser first (its window belongs to
    // this thread), then the binding. Returns null when the binding fails or raises, and the
    // library must refuse to load.
    static std::unique_ptr<Plugin> startup(std::unique_ptr<TBeckyAPI> api,
                                           PartsFactory parts = nullptr);
    // Unload, on the loading thread: the synchroniser's window goes first, so nothing is
    // posted to it afterwards.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    int OnStart();
    int OnExit();
    int OnMenuInit(platform::MenuHandle menu, int menuType);
    void OnPlugInInfo(char* record);
    int OnPlugInSetup();
    void MenuCommand();

    // Main thread. How long BKC_OnExit waits for the plug-in's threads (tests shorten it).
    void setThreadStopLimit(std::chrono::milliseconds limit) { threadStopLimit_ = limit; }
    // Main thread. Called when threads are still running after that wait: the library must
    // then stay in memory, since their code is in it.
    void setOnThreadsLeftRunning(std::function<void()> action) {
        onThreadsLeftRunning_ = std::move(action);
    }

    // Any thread unless noted.
    TBeckyAPI& api() { return *api_; }
    PluginState& state() { return state_; }
    SyncQueue& sync() { return sync_; }
    PluginThreads& threads() { return threads_; }
    PluginParts* parts() { return parts_.get(); }  // main thread; null before BKC_OnStart
    platform::ThreadId mainThread() const { return sync_.mainThread(); }
    // The identifier BKA_RegisterCommand gave the menu command; 0 before BKC_OnMenuInit.
    int commandId() const { return commandId_; }

  private:
    struct Key {};  // only startup() makes one

  public:
    Plugin(Key, std::unique_ptr<TBeckyAPI> api, PartsFactory parts);

  private:
    SyncQueue sync_;
    std::unique_ptr<TSyncHelper> syncHelper_;
    std::unique_ptr<TBeckyAPI> api_;
    PluginState state_;
    PluginThreads threads_;
    PartsFactory partsFactory_;
    std::unique_ptr<PluginParts> parts_;
    int commandId_ = 0;
    std::chrono::milliseconds threadStopLimit_{30000};
    std::function<void()> onThreadsLeftRunning_;
};

// The library's one plug-in, made by the library entry; null before load and after unload.
// Main thread.
Plugin* thePlugin();
// Library entry, attach: true when the library may stay loaded.
bool libraryAttach(std::unique_ptr<TBeckyAPI> api, PartsFactory parts = nullptr,
                   std::function<void()> pinLibrary = nullptr);
// Library entry, detach. While plug-in threads are left running, the plug-in is abandoned
// instead of destroyed (their code stays loaded: the library was pinned).
void libraryDetach();
// Library entry, detach at process exit: the process takes everything with it, and tearing
// windows and threads down then would only risk the loader lock, so the plug-in is let go.
void libraryAbandon();

// The menu command procedure handed to BKA_RegisterCommand.
void KONDRAL_STDCALL MenuCommandProcedure(std::intptr_t window, std::intptr_t param);

}  // namespace kondral::plugin

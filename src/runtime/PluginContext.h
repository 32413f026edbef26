// What the data module and the settings window borrow from the plug-in that made them: the
// shared state, the thread registry, the main thread's synchroniser (and, through
// HostWindow.h, the host's window for their boxes). The plug-in owns all of it and outlives
// both parts.
#pragma once

#include "runtime/HostWindow.h"
#include "runtime/MainThreadSync.h"
#include "runtime/PluginState.h"
#include "runtime/PluginThreads.h"

namespace kondral::runtime {

class PluginContext {
  public:
    PluginContext(PluginState& state, PluginThreads& threads, SyncQueue& sync)
        : state_(state), threads_(threads), sync_(sync) {}

    // Any thread, as the objects themselves say.
    PluginState& state() const { return state_; }
    PluginThreads& threads() const { return threads_; }
    SyncQueue& sync() const { return sync_; }

  private:
    PluginState& state_;
    PluginThreads& threads_;
    SyncQueue& sync_;
};

}  // namespace kondral::runtime

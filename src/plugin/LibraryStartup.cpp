// What the library entry runs for this library: the plug-in's start-up (the host binding
// only) and its unload. Compiled into the plug-in module alone.
#include <memory>

#include "platform/LibraryEntry.h"
#include "platform/Module.h"
#include "plugin/Plugin.h"
#include "settings/KondralMain.h"

namespace kondral::plugin {
namespace {

// The settings window, with the settings file beside this library (the path is taken here,
// in the library's own code).
std::unique_ptr<SettingsWindow> createFrmKondral(Plugin& plugin) {
    return settings::CreateFrmKondral(plugin, platform::libraryPath());
}

bool onLibraryEvent(platform::LibraryEvent event) {
    switch (event) {
        case platform::LibraryEvent::Attach:
            return libraryAttach(std::make_unique<TBeckyAPI>(), nullptr, createFrmKondral,
                                 platform::pinLibrary);
        case platform::LibraryEvent::Detach:
            libraryDetach();
            return true;
        case platform::LibraryEvent::ProcessExit:
            libraryAbandon();
            return true;
    }
    return true;
}

const bool registered = (platform::setLibraryRoutine(&onLibraryEvent), true);

}  // namespace
}  // namespace kondral::plugin

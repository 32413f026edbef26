// What the library entry runs for this library: the plug-in's start-up (the host binding
// only) and its unload. Compiled into the plug-in module alone.
#include <memory>

#include "platform/LibraryEntry.h"
#include "plugin/Plugin.h"
#include "sync/KondralDm.h"

namespace kondral::plugin {
namespace {

bool onLibraryEvent(platform::LibraryEvent event) {
    switch (event) {
        case platform::LibraryEvent::Attach:
            return libraryAttach(
                std::make_unique<TBeckyAPI>(),
                [](Plugin& plugin) { return std::make_unique<sync::TDmB2>(plugin); }, nullptr,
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

// What the library entry runs for this library: the plug-in's start-up (the host binding
// only) and its unload. Compiled into the plug-in module alone.
#include <memory>

#include "platform/LibraryEntry.h"
#include "platform/Module.h"
#include "plugin/Plugin.h"
#include "settings/KondralMain.h"
#include "sync/KondralDm.h"

namespace kondral::plugin {
namespace {

// The settings window, with the settings file beside this library (the path is taken here,
// in the library's own code), joined to the data module made just before it.
std::unique_ptr<SettingsWindow> createFrmKondral(Plugin& plugin) {
    auto* dm = static_cast<sync::TDmB2*>(plugin.dmB2());
    settings::TKondralLinks links;
    if (dm) {
        links.PointWatch = [dm, &plugin] {
            dm->NotifyB2->Directory = plugin.state().addrBookFolder();
        };
        links.SetWatchActive = [dm](bool active) {
            if (active) {
                dm->NotifyB2->StartWatch();
            } else {
                dm->NotifyB2->StopWatch();
            }
        };
        links.SetTimerEnabled = [dm](bool enabled) { dm->TimB2->setEnabled(enabled); };
        links.UploadClick = [dm](settings::TFrmKondral&) {
            dm->ButtonClick(sync::TJobKind::Upload);
        };
        links.DownloadClick = [dm](settings::TFrmKondral&) {
            dm->ButtonClick(sync::TJobKind::Download);
        };
        links.ClearClick = [dm](settings::TFrmKondral&) {
            dm->ButtonClick(sync::TJobKind::Clear);
        };
        links.TestClick = [dm](settings::TFrmKondral&) { dm->ButtonClick(sync::TJobKind::Test); };
        links.CancelClick = [dm] { dm->CancelJob(); };
        links.Destroyed = [dm] { dm->DetachWindow(); };
    }
    auto window =
        settings::CreateFrmKondral(plugin.context(), platform::libraryPath(), std::move(links));
    if (dm) {
        // Whatever the load did: the watch follows ChkUpload and the plug-in is idle.
        dm->AttachWindow(*window);
    }
    return window;
}

bool onLibraryEvent(platform::LibraryEvent event) {
    switch (event) {
        case platform::LibraryEvent::Attach:
            return libraryAttach(
                std::make_unique<TBeckyAPI>(),
                [](Plugin& plugin) { return std::make_unique<sync::TDmB2>(plugin.context()); },
                createFrmKondral, platform::pinLibrary);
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

#include "plugin/Exports.h"

#include "platform/MessageLoop.h"
#include "plugin/Plugin.h"

using kondral::plugin::Plugin;
using kondral::plugin::thePlugin;

namespace {

// Runs `action` on the library's plug-in; errors never reach the host.
template <typename Action>
int withPlugin(int fallback, Action action) {
    try {
        // Every export is a call from the host's loop: a quit the client posted before it
        // stays held while the plug-in waits in there, and is given back as it returns.
        kondral::platform::ModalLoop modal;
        if (Plugin* plugin = thePlugin()) {
            return action(*plugin);
        }
    } catch (...) {
    }
    return fallback;
}

}  // namespace

KONDRAL_API int KONDRAL_STDCALL BKC_OnStart() {
    return withPlugin(0, [](Plugin& p) { return p.OnStart(); });
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnExit() {
    return withPlugin(0, [](Plugin& p) { return p.OnExit(); });
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnMenuInit(void*, void* menu, int menuType) {
    return withPlugin(0, [&](Plugin& p) { return p.OnMenuInit(menu, menuType); });
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenFolder(const char*) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenMail(const char*) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnEveryMinute() {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnOpenCompose(void*, int) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnOutgoing(void*, int) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnKeyDispatch(void*, int, int) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnRetrieve(const char*, const char*) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnSend(const char*) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnFinishRetrieve(int) {
    return 0;
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnPlugInSetup(void*) {
    // The host reads 1 as "the plug-in has a setup dialog".
    return withPlugin(1, [](Plugin& p) { return p.OnPlugInSetup(); });
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnPlugInInfo(void* record) {
    return withPlugin(0, [&](Plugin& p) {
        p.OnPlugInInfo(static_cast<char*>(record));
        return 0;
    });
}

KONDRAL_API int KONDRAL_STDCALL BKC_OnDragDrop(const char*, const char*, int, int) {
    return 0;
}

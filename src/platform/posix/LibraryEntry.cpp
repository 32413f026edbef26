// The plug-in library's entry on Linux. The stand-in host calls it right after dlopen and
// right before dlclose, on its main thread, the way the Windows loader calls DllMain; a 0 on
// attach means the load is refused and the host closes the library again.
#include <dlfcn.h>

#include <memory>

#include "platform/Abi.h"
#include "plugin/Plugin.h"

namespace {

// Keeps the library mapped until the process ends, for threads that outlived the stop.
void pinLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinLibrary), &info) && info.dli_fname) {
        // RTLD_NODELETE on a library already loaded makes every later dlclose a no-op; the
        // handle is deliberately never closed.
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace

// reason: 1 attach, 0 detach (the values of DLL_PROCESS_ATTACH and DLL_PROCESS_DETACH).
// Returns 1 on success.
KONDRAL_API int KondralLibraryEntry(int reason) {
    try {
        switch (reason) {
            case 1:
                return kondral::plugin::libraryAttach(
                           std::make_unique<kondral::plugin::TBeckyAPI>(), nullptr, pinLibrary)
                           ? 1
                           : 0;
            case 0:
                kondral::plugin::libraryDetach();
                return 1;
            default:
                return 1;
        }
    } catch (...) {
        return reason == 1 ? 0 : 1;
    }
}

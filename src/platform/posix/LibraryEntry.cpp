// The library entry on Linux: the stand-in host calls KondralLibraryEntry on its main thread
// right after dlopen and right before dlclose; a 0 on attach means the load is refused and the
// host closes the library again.
#include "platform/LibraryEntry.h"

#include <dlfcn.h>

#include "platform/Abi.h"

namespace kondral::platform {
namespace {

// Constant-initialised, so a registration from any static initialiser finds it ready.
LibraryRoutine libraryRoutine = nullptr;

}  // namespace

void setLibraryRoutine(LibraryRoutine routine) {
    libraryRoutine = routine;
}

void pinLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinLibrary), &info) && info.dli_fname) {
        // RTLD_NODELETE on a library already loaded makes every later dlclose a no-op; the
        // handle is deliberately never closed.
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace kondral::platform

// reason: 1 attach, 0 detach (the values of DLL_PROCESS_ATTACH and DLL_PROCESS_DETACH).
// Returns 1 on success.
KONDRAL_API int KondralLibraryEntry(int reason) {
    using kondral::platform::LibraryEvent;
    const auto routine = kondral::platform::libraryRoutine;
    try {
        switch (reason) {
            case 1:
                return routine == nullptr || routine(LibraryEvent::Attach) ? 1 : 0;
            case 0:
                if (routine != nullptr) {
                    routine(LibraryEvent::Detach);
                }
                return 1;
            default:
                return 1;
        }
    } catch (...) {
        return reason == 1 ? 0 : 1;
    }
}

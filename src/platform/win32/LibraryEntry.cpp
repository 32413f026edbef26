// The library entry: the loader calls DllMain on the loading thread, which is the host's main
// thread, with the loader lock held. A FALSE on attach makes the host's LoadLibrary fail, so no
// export of a host we cannot serve is ever called. Thread notifications are not turned off:
// the statically linked C++ runtime relies on them for its per-thread data.
#include <windows.h>

#include "platform/LibraryEntry.h"

namespace kondral::platform {
namespace {

// Constant-initialised, so a registration from any static initialiser finds it ready (the
// runtime's start-up runs those before DllMain).
LibraryRoutine libraryRoutine = nullptr;

}  // namespace

void setLibraryRoutine(LibraryRoutine routine) {
    libraryRoutine = routine;
}

void pinLibrary() {
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinLibrary), &pinned);
}

}  // namespace kondral::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using kondral::platform::LibraryEvent;
    const auto routine = kondral::platform::libraryRoutine;
    if (routine == nullptr) {
        return TRUE;
    }
    try {
        switch (reason) {
            case DLL_PROCESS_ATTACH:
                return routine(LibraryEvent::Attach) ? TRUE : FALSE;
            case DLL_PROCESS_DETACH:
                // reserved != null: the process is ending.
                routine(reserved == nullptr ? LibraryEvent::Detach : LibraryEvent::ProcessExit);
                return TRUE;
            default:
                return TRUE;
        }
    } catch (...) {
        return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
    }
}

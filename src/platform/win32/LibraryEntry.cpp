// The plug-in library's entry: the loader calls it on the loading thread, which is the
// host's main thread. A FALSE on attach makes the host's LoadLibrary fail, so no export of a
// host we cannot serve is ever called. Nothing here waits for another thread: the loader
// lock is held (the plug-in's threads are stopped in BKC_OnExit instead).
#include <windows.h>

#include <memory>

#include "plugin/Plugin.h"

namespace {

// Keeps the library mapped until the process ends, for threads that outlived the stop.
void pinLibrary() {
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinLibrary), &pinned);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    try {
        switch (reason) {
            case DLL_PROCESS_ATTACH:
                DisableThreadLibraryCalls(instance);
                return kondral::plugin::libraryAttach(
                           std::make_unique<kondral::plugin::TBeckyAPI>(), nullptr, pinLibrary)
                           ? TRUE
                           : FALSE;
            case DLL_PROCESS_DETACH:
                // reserved != null: the process is ending.
                if (reserved == nullptr) {
                    kondral::plugin::libraryDetach();
                } else {
                    kondral::plugin::libraryAbandon();
                }
                return TRUE;
            default:
                return TRUE;
        }
    } catch (...) {
        return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
    }
}

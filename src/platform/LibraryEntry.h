// The library's entry routine: DllMain on Win32; on POSIX KondralLibraryEntry, which the
// stand-in host calls right after dlopen and right before dlclose, as the Windows loader calls
// DllMain. It runs whatever routine the library's own code registered, so the entry knows
// nothing of what the library is. The entry and these functions are compiled into the
// library module itself, one copy per module.
#pragma once

namespace kondral::platform {

enum class LibraryEvent {
    Attach,       // loaded; false refuses the load, and the host's load fails
    Detach,       // unloaded while the process goes on
    ProcessExit,  // the process is ending: the system takes everything with it
};
// Loading thread, under the system's loader lock: nothing that touches windows, waits for
// another thread or loads a library.
using LibraryRoutine = bool (*)(LibraryEvent event);

// Loading thread, from a static initialiser of the library's code (those run before the
// entry routine is called). Without a routine the library loads and unloads without any.
void setLibraryRoutine(LibraryRoutine routine);

// Any thread. Keeps the library mapped until the process ends, for threads that outlived
// the plug-in's stop: their code is in it.
void pinLibrary();

}  // namespace kondral::platform

// A library of its own, to show that libraryPath() names the caller's module.
#include <cstring>
#include <string>

#include "platform/Module.h"

extern "C" KONDRAL_PROBE_EXPORT int probeLibraryPath(char* buffer, int size) {
    const std::string path = kondral::platform::libraryPath();
    if (size <= 0 || path.size() >= static_cast<std::size_t>(size)) {
        return -1;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

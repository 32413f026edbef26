// The stand-in host's side of the host API: the BKA_* functions its executable exports, and
// what the host keeps for them. Main thread only, as in the real client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Abi.h"

namespace kondral::host {

using CommandProc = void(KONDRAL_STDCALL*)(std::intptr_t window, std::intptr_t param);

struct RegisteredCommand {
    std::string text;  // as the plug-in gave it, code page 932
    int menuType = 0;
    CommandProc proc = nullptr;
    int id = 0;
};

// The data folder BKA_GetDataFolder hands out: code page 932, ending with the separator.
void setDataFolder(std::string cp932Folder);
// The main window BKA_GetWindowHandles hands out.
void setMainWindow(void* window);
// Every BKA_RegisterCommand call so far, in order.
const std::vector<RegisteredCommand>& registeredCommands();
// The version text this build of the host reports.
const char* hostVersion();

// The first identifier BKA_RegisterCommand hands out.
constexpr int kFirstCommandId = 40001;

}  // namespace kondral::host

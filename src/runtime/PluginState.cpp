#include "runtime/PluginState.h"

namespace kondral::runtime {

void PluginState::setDataFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    dataFolder_ = folder;
}

std::string PluginState::dataFolder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dataFolder_;
}

std::string PluginState::addrBookFolder() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dataFolder_ + kAddrBookName;
}

std::string PluginState::archivePath() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dataFolder_ + kArchiveName;
}

}  // namespace kondral::runtime

// The local history: before a download replaces or removes a file of the address book, its
// bytes go into one archive per apply in the data folder's "D2IzeVuve.history" folder, named
// by the apply's local time (its ID, "YYYYMMDD-HHMMSS", "-2" and up when two fall in one
// second). The last kHistoryKept are kept. kondral-archive lists and restores them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kondral {
class TZipArchive;
}

namespace kondral::sync {

constexpr std::size_t kHistoryKept = 20;

std::string historyFolder(const std::string& dataFolder);

struct THistoryEntry {
    std::string id;    // the archive's name without ".zip"
    std::string time;  // "YYYY-MM-DD HH:MM:SS", from the ID
    std::string path;
};

// Any thread. Newest first.
std::vector<THistoryEntry> ListHistory(const std::string& dataFolder);

// The calling job's thread. Packs the named files (archive names "AddrBook/...", relative to
// the data folder) into a new history archive and drops the oldest beyond kHistoryKept.
// Nothing when `names` is empty. Raises on failure (the apply then does not go ahead).
void SaveHistory(const std::string& dataFolder, const std::vector<std::string>& names);

// Puts the named files of history archive `id` (all when `names` is empty) back into
// AddrBook, each replaced whole. Raises on failure; returns the names restored. A name the
// archive lacks raises before anything is written.
std::vector<std::string> RestoreHistory(const std::string& dataFolder, const std::string& id,
                                        const std::vector<std::string>& names);

}  // namespace kondral::sync

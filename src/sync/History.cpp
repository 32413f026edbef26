/*
 * Keeps the local history as zip archives named by a time stamp in a subfolder of the data folder.
 * SaveHistory stamps a new archive with the local time, appending "-2", "-3" and so on until the
 * name is free. It packs the named files into that archive, then deletes whatever lies past
 * kHistoryKept in ListHistory's newest-first order. ListHistory keeps only ".zip" files whose
 * names pass isHistoryId and derives each entry's display time from that ID. RestoreHistory checks
 * the ID the same way and checks every requested name against the archive before it extracts
 * anything into the data folder.
 */
#include "sync/History.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "archive/ZipArchive.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"

namespace kondral::sync {

namespace {

constexpr const char* kHistoryFolder = "D2IzeVuve.history";
constexpr std::size_t kStampLength = 15;  // YYYYMMDD-HHMMSS

// Returns false when the string is too short to hold `count` characters from `from`, so callers
// can index freely once it returns true.
bool isDigits(const std::string& s, std::size_t from, std::size_t count) {
    if (s.size() < from + count)
        return false;
    for (std::size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// An ID this program made: the stamp, then nothing or "-" and a number.
bool isHistoryId(const std::string& id) {
    // The short-circuit order matters: the size test comes first, so `id[8]` is never read on an
    // ID shorter than the stamp.
    if (id.size() < kStampLength || !isDigits(id, 0, 8) || id[8] != '-' || !isDigits(id, 9, 6))
        return false;
    if (id.size() == kStampLength)
        return true;
    // After the stamp only a dash and one or more digits may follow, so an accepted ID holds
    // nothing but digits and dashes; "-" alone or "-x" is refused.
    return id[kStampLength] == '-' && id.size() > kStampLength + 1 &&
           isDigits(id, kStampLength + 1, id.size() - kStampLength - 1);
}

// A bare stamp counts as sequence 1, so it sorts after its "-2" sibling. Parsing as a number
// places "-10" before "-9" in newest-first order, which text comparison would not do.
unsigned long sequenceOf(const std::string& id) {
    return id.size() > kStampLength ? std::strtoul(id.c_str() + kStampLength + 1, nullptr, 10) : 1;
}

}  // namespace

std::string historyFolder(const std::string& dataFolder) {
    return joinPath(dataFolder, kHistoryFolder);
}

std::vector<THistoryEntry> ListHistory(const std::string& dataFolder) {
    std::vector<THistoryEntry> out;
    const std::string folder = historyFolder(dataFolder);
    std::vector<platform::FileInfo> items;
    if (!platform::listFolder(folder, items))
        return out;
    for (const auto& item : items) {
        const std::string& name = item.name;
        if (item.isFolder() || name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0)
            continue;
        THistoryEntry e;
        e.id = name.substr(0, name.size() - 4);
        if (!isHistoryId(e.id))
            continue;
        const std::string& d = e.id;
        // Characters 0–3, 4–5 and 6–7 give the date; index 8 is the dash and is skipped; 9–10,
        // 11–12 and 13–14 give the time.
        e.time = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " +
                 d.substr(9, 2) + ":" + d.substr(11, 2) + ":" + d.substr(13, 2);
        e.path = joinPath(folder, name);
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const THistoryEntry& a, const THistoryEntry& b) {
        // Text comparison of the stamp works only because it is fixed-width, zero-padded digits;
        // the stamp decides first, and the sequence breaks ties in descending order.
        const int stamp = a.id.compare(0, kStampLength, b.id, 0, kStampLength);
        if (stamp != 0)
            return stamp > 0;
        return sequenceOf(a.id) > sequenceOf(b.id);
    });
    return out;
}

void SaveHistory(const std::string& dataFolder, const std::vector<std::string>& names) {
    if (names.empty())
        return;
    const std::string folder = historyFolder(dataFolder);
    if (!platform::createFolders(folder))
        throw EFCreateError("Cannot create file " + folder);
    const platform::LocalTime t = platform::currentLocalTime();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    std::string id = stamp;
    // Three applies within one second give stamp, stamp-2 and stamp-3, because the counter starts
    // at 2.
    for (int n = 2; platform::exists(joinPath(folder, id + ".zip")); ++n)
        id = std::string(stamp) + "-" + std::to_string(n);
    const std::string path = joinPath(folder, id + ".zip");
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(joinPath(dataFolder, zip::localForm(name)));
    try {
        TZipArchive zip;
        TZipArchive::WriteEmptyArchive(path);
        zip.OpenArchive(path);
        zip.AddPaths(paths, dataFolder, false);
        zip.CloseArchive();
    } catch (...) {
        platform::deleteFile(path);
        throw;
    }
    const auto all = ListHistory(dataFolder);
    // With 22 entries listed, indices 20 and 21, the two oldest, are deleted; deleteFile's result
    // is not checked.
    for (std::size_t i = kHistoryKept; i < all.size(); ++i)
        platform::deleteFile(all[i].path);
}

std::vector<std::string> RestoreHistory(const std::string& dataFolder, const std::string& id,
                                        const std::vector<std::string>& names) {
    if (!isHistoryId(id))
        throw Exception("No such history: " + id);
    const std::string path = joinPath(historyFolder(dataFolder), id + ".zip");
    if (!platform::exists(path))
        throw Exception("No such history: " + id);
    TZipArchive zip;
    zip.OpenArchive(path);
    if (!zip.IsZipFile())
        throw Exception("Damaged history archive: " + path);
    // Both sides go through nameKey(archiveForm(...)), so a requested name matches an entry
    // regardless of the form it was given in.
    std::set<std::string> held;
    for (const auto& e : zip.Entries()) {
        if (!e.folder())
            held.insert(zip::nameKey(zip::archiveForm(e.name)));
    }
    std::set<std::string> wanted;
    for (const std::string& name : names) {
        const std::string key = zip::nameKey(zip::archiveForm(name));
        if (held.count(key) == 0)
            throw Exception("Not in history " + id + ": " + name);
        wanted.insert(key);
    }
    std::vector<std::string> restored;
    TExtractSelection selection;
    // An empty return skips the entry; otherwise the name is extracted unchanged and recorded. An
    // empty `wanted` restores every entry.
    selection.target = [&](const std::string& name) {
        if (!wanted.empty() && wanted.count(zip::nameKey(name)) == 0)
            return std::string();
        restored.push_back(name);
        return name;
    };
    zip.ExtractAllTo(dataFolder, kAddrBookName, &selection);
    zip.CloseArchive();
    return restored;
}

}  // namespace kondral::sync

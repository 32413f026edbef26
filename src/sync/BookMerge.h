// The three-way merge of the server copy, the base (last synced book) and the local book, file
// by file, and the steps an upload takes around it. A download is one merge; an upload merges
// first when the server copy is not the one last synced, then packs the merged book.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/KondralThread.h"
#include "sync/ServerCopy.h"
#include "sync/SyncBase.h"

namespace kondral {
class TZipArchive;
}

namespace kondral::sync {

// Where the settings put the server copy, as the base records it.
std::string ServerLocation(const TJobSettings& settings);

// What to do with each file, decided from the three books (no I/O).
struct TMergePlan {
    struct Take {
        std::string name;    // the server's entry, archive form
        std::string target;  // where it goes: the same name, or a conflict copy's
    };
    std::vector<Take> take;
    std::vector<std::string> removals;  // local files the server deleted (and no edit here)
    std::vector<std::string> history;   // local files replaced or removed: kept in history
    bool uploadDue = false;             // the local book holds what the server lacks
};

// ` (競合 YYYY-MM-DD HHMMSS)` for the local time now.
std::string ConflictStamp();
// `name`'s stem, then the stamp, then its extension ("AddrBook/a.vcf" ->
// "AddrBook/a (競合 2026-12-13 141502).vcf"); " 2", " 3"... inside the brackets when `taken`
// says the name is in use.
std::string ConflictName(const std::string& name, const std::string& stamp,
                         const std::function<bool(const std::string&)>& taken);

// `descends`: the server copy descends from the base (its lineage names the base's
// generation). When it does not (another upload overwrote the one this installation made),
// what the server lacks is not deleted here and where the local file is as synced and the
// server's differs, both are kept (the server's as a conflict copy).
TMergePlan PlanMerge(const TBookFiles& server, const std::optional<TBookFiles>& base,
                     const TBookFiles& local, const std::string& stamp, bool descends = true);

// The server's files as an archive lists them (folders left out).
TBookFiles ArchiveFiles(TZipArchive& zip);

enum class TMergeResult {
    Merged,      // applied; the base is the server copy now
    NotZipFile,  // not an archive (an empty file, an error page): nothing changed
    Failed,      // the unpack box was shown; the book is as it was
};

// The merge-first entry point. The calling job's thread. `fetched` is the server copy,
// downloaded whole into a file of the data folder, with `identity` as the server gave it (the
// generation is read from the file when empty). It becomes the archive, is merged into the
// local book (history kept, re-checked before each swap, whole or not at all) and the base is
// recorded as the server copy. `uploadDue` tells whether the book now holds what the server
// lacks. Failures show the unpack box.
TMergeResult MergeServerCopy(TJobContext& job, const std::string& fetched, TServerIdentity identity,
                             bool* uploadDue = nullptr);

// What a download found: no copy (or a cleared one), the copy last synced (nothing to apply),
// or another copy, now in the download's file.
enum class TFetched { None, Unchanged, Copy };
// The base of the last sync with the job's server, when it names the copy it synced (a
// generation id) so that a look at the server's copy can tell that copy again.
std::optional<TSyncBase> LastSynced(const TJobContext& job);
// What a look at the server's copy (`copy`, its end read into the download's file) leaves a
// download to do: nothing (None, Unchanged), apply it (Copy: the look brought it whole), or
// nullopt: fetch it whole first.
std::optional<TFetched> FetchedByLook(const TServerCopy& copy, const TSyncBase& base);
// After a download that found the copy last synced: an upload when the book has changed since,
// as the merge of that copy would have asked for.
void RequestUploadIfChanged(TJobContext& job);

// The same, for any caller (tools, tests): `ownChanges(true/false)` brackets the writes into
// the book; `quiet` shows no box.
TMergeResult MergeArchiveInto(TZipArchive& zip, const std::string& dataFolder,
                              const std::string& location, const std::string& fetched,
                              TServerIdentity identity, bool* uploadDue,
                              const std::function<void(bool)>& ownChanges, bool quiet = false);

// An upload's first question: false for an automatic upload of a book that is as last
// synced (nothing to send); a button always uploads.
bool UploadIsDue(const TJobContext& job);

enum class TUploadStep {
    Send,    // the archive is packed, with `generation` in its comment
    Skip,    // a guard stopped it (asked and answered No, or an automatic trigger said so)
    Failed,  // a merge or the packing failed and showed its box
};

// Everything an upload does before sending. `fetched`: the server copy, read whole into a
// file of the data folder, or empty when the server has none. `identity`: what the server
// told of its copy (a generation that matches the base's spares reading `fetched`). Merges
// first when the server copy is not the one last synced (or there is no base), then checks the
// guards, then packs with a new generation.
TUploadStep PrepareUpload(TJobContext& job, const std::string& fetched,
                          const TServerIdentity& identity, std::string& generation);

// The guards. `serverFiles` is the number of files of the server copy (-1 when it has none).
// True to go on; false when the upload is skipped (asked on a button and answered No, or an
// automatic trigger, which says so once).
bool UploadAllowed(TJobContext& job, long long serverFiles);

// After the server confirmed the upload: the base is what was packed, with `identity`.
// Failure to record raises nothing: the next sync merges against the older base.
void RecordUpload(TJobContext& job, const TServerIdentity& identity);

}  // namespace kondral::sync

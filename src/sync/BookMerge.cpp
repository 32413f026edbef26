/*
 * Merges the server's address-book archive into this PC's book against the base saved at the last
 * sync, and guards and prepares uploads. PlanMerge compares the three file lists key by key and
 * returns which server files to take, under which names, which local files to remove, which to
 * keep in history, and whether an upload is due. MergeArchiveInto checks the downloaded archive,
 * builds that plan, applies it through ExtractAllTo with selection callbacks, then saves the new
 * base. PrepareUpload merges any server copy the base does not describe, runs the empty-book and
 * mass-removal guards, and packs the book with a fresh generation and lineage; RecordUpload saves
 * the uploaded archive's files as the next base.
 */
#include "sync/BookMerge.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "archive/ZipArchive.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "runtime/HostWindow.h"
#include "sync/AddrBookArchive.h"
#include "sync/History.h"
#include "sync/JobSupport.h"
#include "sync/KondralDm.h"

namespace kondral::sync {

namespace {

// The guards' texts.
const char* const kEmptyBookAsk =
    "Becky2 plug-in Kondral\r\nこのPCのアドレス帳は空です。\r\n"
    "サーバ上のアドレス帳（%lld件）を空のアドレス帳で置き換えますか？";
// The "Skipped" texts are shown instead of the questions when the job did not come from the
// button, and only when FirstGuardReport allows a box.
const char* const kEmptyBookSkipped =
    "Becky2 plug-in Kondral\r\nこのPCのアドレス帳が空のため、自動アップロードを行いません"
    "でした。\r\nサーバ上のアドレス帳はそのままです。";
const char* const kMassRemovalAsk =
    "Becky2 plug-in Kondral\r\n前回の同期の後、このPCで%zu件のアドレスが削除されています。"
    "\r\nサーバ上のアドレス帳からも削除しますか？";
const char* const kMassRemovalSkipped =
    "Becky2 plug-in Kondral\r\n前回の同期の後、このPCで%zu件のアドレスが削除されているため、"
    "自動アップロードを行いませんでした。\r\nサーバ上のアドレス帳はそのままです。"
    "削除を確定するには「今すぐアップロード」を押してください。";

// A removal of more than half of the base's files, and at least this many, is asked for.
constexpr std::size_t kMassRemovalMinimum = 10;

// Two absent items count as the same, an absent and a present one differ, and two present ones
// compare only their state (size and CRC, as ArchiveFiles fills them), so nothing is decoded.
bool same(const TBookFiles::Item* a, const TBookFiles::Item* b) {
    if (!a || !b)
        return a == b;
    return a->state == b->state;
}

// The format must hold exactly one %lld; the text is cut at 1023 bytes.
std::string formatted(const char* format, long long a) {
    char text[1024];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

// A separate helper so that a size_t reaches a %zu format with its own type.
std::string formattedCount(const char* format, std::size_t a) {
    char text[1024];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

// No is the default button, so only an explicit Yes lets the upload go on.
bool ask(const std::string& text) {
    return runtime::messageBox(text, kMessageCaption,
                               platform::kMbYesNo | platform::kMbDefButton2 |
                                   platform::kMbIconWarning) == platform::kIdYes;
}

}  // namespace

std::string ServerLocation(const TJobSettings& s) {
    // Line breaks are refused in every field before a job reaches a server.
    if (s.http)
        return "http://" + s.server + s.path;
    return "ftp://" + s.user + "@" + s.server + "/" + s.path;
}

// Zero-padded fields; the time part has no separators, and one stamp is shared by every conflict
// copy of a merge.
std::string ConflictStamp() {
    const platform::LocalTime t = platform::currentLocalTime();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%02d%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

// The marker goes before the extension of the last name component. For "AddrBook/g/a.txt" it gives
// "AddrBook/g/a (競合 S).txt", then "... S 2)", "... S 3)" while `taken` says yes. In "AddrBook/.x"
// the dot sits at `start`, so the whole name is the stem. A null `taken` accepts the first
// candidate.
std::string ConflictName(const std::string& name, const std::string& stamp,
                         const std::function<bool(const std::string&)>& taken) {
    const auto slash = name.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot <= start)
        dot = name.size();  // no extension (a leading dot names, it does not extend)
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);
    std::string candidate = stem + " (競合 " + stamp + ")" + extension;
    for (int n = 2; taken && taken(candidate); ++n)
        candidate = stem + " (競合 " + stamp + " " + std::to_string(n) + ")" + extension;
    return candidate;
}

// Visits every key in the union of the three books. With a base: an unchanged server leaves the
// local state, uploading if it changed; a server change over an unchanged local file is taken;
// differing changes on both sides keep the local file and add the server's under a conflict name.
// Example: base X, server Y, local X takes Y; base X, server Y, local Z keeps Z plus "name (競合
// stamp)" holding Y.
TMergePlan PlanMerge(const TBookFiles& server, const std::optional<TBookFiles>& base,
                     const TBookFiles& local, const std::string& stamp, bool descends) {
    TMergePlan plan;
    std::set<std::string> keys;
    for (const auto* book : {&server, &local}) {
        for (const auto& [key, item] : book->byKey)
            keys.insert(key);
    }
    if (base) {
        for (const auto& [key, item] : base->byKey)
            keys.insert(key);
    }
    // Checks the names on the server, here and already given out, so two conflicts in one plan
    // never share a name.
    std::set<std::string> used;  // conflict names given out in this plan
    const auto taken = [&](const std::string& name) {
        return server.find(name) || local.find(name) || used.count(zip::nameKey(name)) != 0;
    };
    // Taking a server file over a local one first puts the local name in the history to keep.
    const auto take = [&](const TBookFiles::Item& s, const TBookFiles::Item* l) {
        plan.take.push_back({s.name, s.name});
        if (l)
            plan.history.push_back(l->name);
    };
    for (const std::string& key : keys) {
        const auto sIt = server.byKey.find(key);
        const auto lIt = local.byKey.find(key);
        const TBookFiles::Item* s = sIt == server.byKey.end() ? nullptr : &sIt->second;
        const TBookFiles::Item* l = lIt == local.byKey.end() ? nullptr : &lIt->second;
        if (!base) {
            // No base: nothing is deleted; where both differ the server's wins, recoverably.
            if (s && !same(s, l))
                take(*s, l);
            else if (!s && l)
                plan.uploadDue = true;
            continue;
        }
        const auto bIt = base->byKey.find(key);
        const TBookFiles::Item* b = bIt == base->byKey.end() ? nullptr : &bIt->second;
        const bool serverChanged = !same(s, b);
        const bool localChanged = !same(l, b);
        const auto conflict = [&] {
            const std::string copy = ConflictName(s->name, stamp, taken);
            used.insert(zip::nameKey(copy));
            plan.take.push_back({s->name, copy});
            plan.uploadDue = true;
        };
        // Only the local side can differ from the base here, and then the server needs it.
        if (!serverChanged) {
            plan.uploadDue = plan.uploadDue || localChanged;
        } else if (!localChanged && !descends && l) {
            // Not a change made on top of this book: maybe an older copy put back.
            if (s)
                conflict();
            // The local file stays, the server's version is only kept as a copy, and the upload
            // puts the local one back on the server.
            plan.uploadDue = true;
        } else if (!localChanged) {
            if (s) {
                take(*s, l);
            } else if (l) {
                plan.removals.push_back(l->name);
                plan.history.push_back(l->name);
            }
        } else if (same(s, l)) {
            // Both made the same change.
        } else if (!s) {
            plan.uploadDue = true;  // an edit here wins over the server's delete
        } else if (!l) {
            plan.take.push_back({s->name, s->name});  // an edit there wins over a delete here
        } else {
            // Both changed differently: the local file stays and the server's goes beside it under
            // a new name.
            conflict();
        }
    }
    return plan;
}

// Folder entries and names ending in a separator are skipped; each file's state comes from the
// entry's listed size and CRC, so listing decodes nothing.
TBookFiles ArchiveFiles(TZipArchive& zip) {
    TBookFiles files;
    for (const auto& e : zip.Entries()) {
        if (e.folder() || (!e.name.empty() && zip::isSeparator(e.name.back())))
            continue;
        std::string name = zip::archiveForm(e.name);
        files.add(name, TFileState{e.uncompressedSize, e.crc32});
    }
    return files;
}

// A base without a server generation is treated as none, so the merge takes its no-base path.
std::optional<TSyncBase> LastSynced(const TJobContext& job) {
    std::optional<TSyncBase> base = TSyncBase::Load(job.dataFolder, ServerLocation(job.settings));
    if (base && base->server.generation.empty())
        base.reset();
    return base;
}

// nullopt means the server copy differs from the base but no whole copy was downloaded, so it must
// be fetched before merging.
std::optional<TFetched> FetchedByLook(const TServerCopy& copy, const TSyncBase& base) {
    switch (compareWithBase(copy, base.server.generation, base.server.size)) {
        case TServerCopyState::NoCopy:
            return TFetched::None;
        case TServerCopyState::SameAsBase:
            return TFetched::Unchanged;
        case TServerCopyState::Different:
            break;
    }
    if (!copy.wholePath.empty())
        return TFetched::Copy;
    return std::nullopt;
}

void RequestUploadIfChanged(TJobContext& job) {
    if (BookDiffersFromBase(job.dataFolder, ServerLocation(job.settings)))
        job.dm->RequestUpload();
}

TMergeResult MergeServerCopy(TJobContext& job, const std::string& fetched, TServerIdentity identity,
                             bool* uploadDue) {
    TDmB2* dm = job.dm;
    // The same broken server copy, found by every automatic download, shows its box once.
    const bool quiet = StoppedByExit(job) || !dm->FailureBoxDue(job, kUnpackSentence);
    const TMergeResult result = MergeArchiveInto(
        *dm->ZipB2, job.dataFolder, ServerLocation(job.settings), fetched, std::move(identity),
        uploadDue,
        [dm](bool begin) {
            if (begin)
                dm->BeginOwnChanges();
            else
                dm->EndOwnChanges();
        },
        quiet);
    if (result == TMergeResult::Failed) {
        job.failure = "サーバのアドレス帳を展開できませんでした。";
        if (!quiet)
            dm->FailureBoxShown(job, kUnpackSentence);
    }
    return result;
}

TMergeResult MergeArchiveInto(TZipArchive& zip, const std::string& data,
                              const std::string& location, const std::string& fetched,
                              TServerIdentity identity, bool* uploadDue,
                              const std::function<void(bool)>& ownChanges, bool quiet) {
    const std::string path = archivePath(data);
    TMergeResult result = TMergeResult::Failed;
    bool changing = false;
    try {
        // The download is moved onto the archive path unless it was written there; a failed move
        // reports as a failed file creation.
        if (fetched != path && !platform::renameFile(fetched, path))
            throw EFCreateError("Cannot create file " + path);
        zip.OpenArchive(path);
        if (zip.IsDamaged())
            throw Exception("Damaged archive (central directory): " + path);
        if (!zip.IsZipFile()) {
            result = TMergeResult::NotZipFile;
        } else {
            // Only a directory tells every entry's size and name: an archive found by
            // scanning was cut short.
            if (zip.HasBadEntries())
                throw Exception("Incomplete archive (no central directory): " + path);
            const std::string tail = ReadArchiveTail(path);
            // A caller that does not know the identity gets it from the archive itself: the
            // generation from its tail, the size (negative meaning unknown) from the file.
            if (identity.generation.empty())
                identity.generation = ReadGeneration(tail);
            if (identity.size < 0) {
                if (const auto info = platform::fileInfo(path))
                    identity.size = static_cast<long long>(info->size);
            }
            TSyncBase after;
            after.files = ArchiveFiles(zip);
            after.server = identity;
            after.location = location;
            after.lineage = ReadLineage(tail);
            const auto before = TSyncBase::Load(data, location);
            // True when the server copy is the base's generation or lists it in its lineage, i.e.
            // it was made on top of what this PC last synced.
            const bool descends = before && !before->server.generation.empty() &&
                                  (before->server.generation == identity.generation ||
                                   std::find(after.lineage.begin(), after.lineage.end(),
                                             before->server.generation) != after.lineage.end());
            const TBookFiles local = ScanBook(data);
            const std::string stamp = ConflictStamp();
            const TMergePlan plan = PlanMerge(
                after.files, before ? std::optional<TBookFiles>(before->files) : std::nullopt,
                local, stamp, descends);

            // Keyed by zip::nameKey so the extractor's names find their plan entry; names the plan
            // does not take get an empty target.
            std::map<std::string, std::string> targets;
            for (const auto& t : plan.take)
                targets[zip::nameKey(t.name)] = t.target;
            std::set<std::string> given;
            TExtractSelection selection;
            selection.target = [&](const std::string& name) {
                const auto it = targets.find(zip::nameKey(name));
                return it == targets.end() ? std::string() : it->second;
            };
            selection.removals = plan.removals;
            // Only once the server copy passed every check: a refused archive leaves nothing.
            // Without a history to keep (a new installation) the apply needs no such step and
            // decodes each file once.
            if (!plan.history.empty())
                selection.beforeCommit = [&] { SaveHistory(data, plan.history); };
            // The record of the synced book goes with the book: a crash from here on leaves
            // it pending, and the next start's recovery settles it with the apply.
            selection.afterJournal = [&] { after.SavePending(data); };
            // Re-checked just before its swap: a file changed since the plan stays as it is.
            selection.unchanged = [&](const std::string& name) {
                // A file missing now is unchanged only if it was missing at the scan; a present
                // one must match the scanned size first, and only then is it read for its full
                // state.
                const TBookFiles::Item* was = local.find(name);
                const std::string full = joinPath(data, zip::localForm(name));
                const auto info = platform::fileInfo(full);
                if (!info)
                    return was == nullptr;
                TFileState now;
                return was != nullptr && info->size == was->state.size &&
                       ReadFileState(full, now) && now == was->state;
            };
            // Besides the plan's own names, this checks the disk and the server's list; any name
            // given out here makes an upload due.
            selection.conflictName = [&](const std::string& name) {
                const std::string copy = ConflictName(name, stamp, [&](const std::string& n) {
                    return platform::exists(joinPath(data, zip::localForm(n))) ||
                           after.files.find(n) || given.count(zip::nameKey(n)) != 0;
                });
                given.insert(zip::nameKey(copy));
                return copy;
            };
            if (ownChanges)
                ownChanges(true);
            // Set after the begin call, so the end call below pairs only with a begin.
            changing = true;
            zip.ExtractAllTo(data, kAddrBookName, &selection);
            // Written after the apply; on a throw the catch settles the pending base as taken back
            // instead.
            after.Save(data);
            if (uploadDue)
                *uploadDue = plan.uploadDue || !given.empty();
            result = TMergeResult::Merged;
        }
    } catch (const std::exception& e) {
        SettlePendingBase(data, TApplyEnd::TakenBack);
        if (!quiet)
            runtime::messageBox(kUnpackSentence + describeError(e), kMessageCaption,
                                platform::kMbOk | platform::kMbIconError);
        result = TMergeResult::Failed;
    } catch (...) {
        SettlePendingBase(data, TApplyEnd::TakenBack);
        if (!quiet)
            runtime::messageBox(kUnpackSentence + describeError(Exception("Unknown error")),
                                kMessageCaption, platform::kMbOk | platform::kMbIconError);
        result = TMergeResult::Failed;
    }
    if (changing && ownChanges)
        ownChanges(false);
    // A failure to close does not change the result already reached.
    try {
        zip.SetActive(false);
        zip.CloseArchive();
    } catch (...) {
    }
    return result;
}

// Two guards. An empty book over a server holding files is asked for or skipped. Then, with a base
// and a known count, removals are guarded when at least 10 base files are missing and more than
// half: of 30, 16 missing are guarded (32 > 30), 15 are not (30 <= 30). A count of -1 (unknown)
// passes both.
bool UploadAllowed(TJobContext& job, long long serverFiles) {
    const bool button = job.trigger == TJobTrigger::Button;
    const TBookFiles book = ScanBook(job.dataFolder);
    if (book.size() == 0 && serverFiles > 0) {
        if (button)
            return ask(formatted(kEmptyBookAsk, serverFiles));
        if (job.dm->FirstGuardReport())
            runtime::messageBox(kEmptyBookSkipped, kMessageCaption, platform::kMbOk);
        return false;
    }
    const auto base = TSyncBase::Load(job.dataFolder, ServerLocation(job.settings));
    if (!base || serverFiles <= 0)
        return true;
    std::size_t missing = 0;
    for (const auto& [key, item] : base->files.byKey)
        missing += book.byKey.count(key) == 0 ? 1 : 0;
    if (missing < kMassRemovalMinimum || missing * 2 <= base->files.size())
        return true;
    if (button)
        return ask(formattedCount(kMassRemovalAsk, missing));
    if (job.dm->FirstGuardReport())
        runtime::messageBox(formattedCount(kMassRemovalSkipped, missing), kMessageCaption,
                            platform::kMbOk);
    return false;
}

bool UploadIsDue(const TJobContext& job) {
    return job.trigger == TJobTrigger::Button ||
           BookDiffersFromBase(job.dataFolder, ServerLocation(job.settings));
}

TUploadStep PrepareUpload(TJobContext& job, const std::string& fetched,
                          const TServerIdentity& identity, std::string& generation) {
    const std::string location = ServerLocation(job.settings);
    long long serverFiles = -1;
    // Nothing is known of the server copy when both are empty; serverFiles stays -1 and only the
    // empty-book guard's count is skipped.
    if (!fetched.empty() || !identity.generation.empty()) {
        const auto base = TSyncBase::Load(job.dataFolder, location);
        const std::string current =
            identity.generation.empty() ? ReadArchiveGeneration(fetched) : identity.generation;
        // The server still holds what the base describes, so its file count comes from the base
        // without a merge.
        if (base && !current.empty() && current == base->server.generation) {
            serverFiles = static_cast<long long>(base->files.size());
        } else {
            // Someone else uploaded, or this is the first sync with this place.
            if (fetched.empty())
                throw Exception("The server's copy changed and was not read before the upload");
            switch (MergeServerCopy(job, fetched, identity)) {
                case TMergeResult::Merged:
                    // The merge saved its base for this location, which this load reads back.
                    serverFiles = static_cast<long long>(
                        TSyncBase::Load(job.dataFolder, location)->files.size());
                    break;
                case TMergeResult::NotZipFile:
                    break;
                case TMergeResult::Failed:
                    return TUploadStep::Failed;
            }
        }
    }
    if (!UploadAllowed(job, serverFiles))
        return TUploadStep::Skip;
    // What this copy is merged from: the server copy as the base now describes it.
    std::vector<std::string> lineage;
    if (const auto base = TSyncBase::Load(job.dataFolder, location)) {
        if (!base->server.generation.empty())
            lineage.push_back(base->server.generation);
        lineage.insert(lineage.end(), base->lineage.begin(), base->lineage.end());
        if (lineage.size() > kLineageKept)
            lineage.resize(kLineageKept);
    }
    // The caller's generation is set before packing, also when packing then fails.
    generation = NewGeneration();
    if (!PackAddrBook(*job.dm->ZipB2, job.dataFolder, addrBookFolder(job.dataFolder),
                      GenerationComment(generation, lineage))) {
        return TUploadStep::Failed;
    }
    return TUploadStep::Send;
}

// The base is rebuilt from the archive just packed and uploaded; an archive that is not a ZIP file
// gives a base with no files.
void RecordUpload(TJobContext& job, const TServerIdentity& identity) {
    try {
        TZipArchive& zip = *job.dm->ZipB2;
        zip.OpenArchive(archivePath(job.dataFolder));
        TSyncBase base;
        if (zip.IsZipFile())
            base.files = ArchiveFiles(zip);
        zip.CloseArchive();
        base.lineage = ReadLineage(ReadArchiveTail(archivePath(job.dataFolder)));
        base.server = identity;
        base.location = ServerLocation(job.settings);
        base.Save(job.dataFolder);
        job.dm->UploadRecorded();
    } catch (...) {
        // The next sync merges against the older base: nothing is lost, at worst a conflict
        // copy more.
    }
}

}  // namespace kondral::sync

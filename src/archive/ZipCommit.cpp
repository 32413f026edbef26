// Committing an extraction: swaps with the originals kept, roll-back, journal and recovery.
#include "archive/ZipCommit.h"

#include <cstdlib>

#include "archive/ZipStreams.h"
#include "base/Exception.h"
#include "platform/Files.h"

namespace kondral::zip {
namespace {

using platform::faArchive;

constexpr std::uint32_t kKeptAttributes =
    platform::faReadOnly | platform::faHidden | platform::faSystem;
constexpr const char* kJournalMagic = "KZJ1\n";
// The first field of a line that names a folder the commit makes (staged names are hex).
constexpr const char* kFolderLine = "D";
// The last line: a journal without it was cut while being written, before any file moved.
constexpr const char* kJournalEnd = "end\n";

std::string join(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

// True when the file holds exactly `size` bytes whose CRC-32 is `crc`.
bool fileMatches(const std::string& path, std::uint32_t size, std::uint32_t crc) {
    const auto info = platform::fileInfo(path);
    std::uint64_t total = 0;
    std::uint32_t sum = 0;
    return info && info->size == size && crc32OfFile(path, total, sum) && total == size &&
           sum == crc;
}

// Gives the file the kept attribute bits `kept` (plus archive) unless it has them already.
bool setKeptAttributes(const std::string& path, std::uint32_t kept) {
    const auto info = platform::fileInfo(path);
    if (!info)
        return false;
    if ((info->attributes & kKeptAttributes) == kept)
        return true;
    return platform::setAttributes(path, faArchive | kept);
}

// A read-only, hidden or system file is made plain so that it can be replaced or removed.
void makePlain(const std::string& path, std::uint32_t attributes) {
    if ((attributes & kKeptAttributes) != 0)
        platform::setAttributes(path, faArchive);
}

void writeJournal(const ExtractionPlan& plan) {
    std::string text = kJournalMagic;
    for (const StagedFile& f : plan.files) {
        if (f.staged.empty() && !f.inPlace)
            continue;
        if (f.remove) {
            // A removal: no new copy ("-" size), the original waits under the staged name.
            text += f.staged + "\t-\t-\t-\t" + std::to_string(f.oldSize) + "\t" + f.relative + "\n";
            continue;
        }
        // "*": written in place, no staged copy.
        text += (f.inPlace ? std::string("*") : f.staged) + "\t" + std::to_string(f.size) + "\t" +
                std::to_string(f.crc) + "\t" +
                (plan.applyAttributes ? std::to_string(f.keptAttributes) : "-") + "\t" +
                (f.existed ? std::to_string(f.oldSize) : "-") + "\t" + f.relative + "\n";
    }
    // Folders the commit makes: a roll-back removes them again.
    for (const std::string& folder : plan.folders)
        text += std::string(kFolderLine) + "\t-\t-\t-\t-\t" + folder + "\n";
    text += kJournalEnd;
    const std::string path = journalPath(plan.base);
    platform::File file;
    if (file.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                  platform::FileShare::None) != platform::FileStatus::Ok) {
        throw EFCreateError("Cannot create file " + path);
    }
    const bool written = file.write(text.data(), text.size()) && file.sync();
    if (!file.close() || !written) {
        platform::deleteFile(path);
        throw Exception("Cannot write file " + path);
    }
}

// What undoing one step of the commit takes; the paths come from the file's plan, so that a
// step costs a few bytes whatever the names.
struct Undo {
    // Replaced also stands for a removal: the original waits under the staged name either way.
    // Conflict: the staged copy went beside the changed target, to `conflict`.
    enum class Kind { Replaced, Created, Attributes, Conflict } kind;
    const StagedFile* file;
    std::string conflict = {};
};

std::string targetOf(const ExtractionPlan& plan, const StagedFile& f) {
    return join(plan.base, f.relative);
}

// Replaced: where the original waits.
std::string backupOf(const ExtractionPlan& plan, const StagedFile& f) {
    return join(stagingPath(plan.base), f.staged);
}

// False when a file could not be put back (held open, say): the journal and the staged
// originals must then stay for the next start.
bool rollBack(const ExtractionPlan& plan, const std::vector<Undo>& undo,
              const std::vector<std::string>& made) noexcept {
    bool complete = true;
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        try {
            const std::string target = targetOf(plan, *it->file);
            switch (it->kind) {
                case Undo::Kind::Replaced:
                    platform::setAttributes(target, faArchive);
                    complete = platform::renameFile(backupOf(plan, *it->file), target) && complete;
                    break;
                case Undo::Kind::Created:
                    platform::setAttributes(target, faArchive);
                    complete =
                        (platform::deleteFile(target) || !platform::exists(target)) && complete;
                    continue;
                case Undo::Kind::Conflict:
                    // The target was never touched.
                    complete =
                        (platform::deleteFile(it->conflict) || !platform::exists(it->conflict)) &&
                        complete;
                    continue;
                case Undo::Kind::Attributes:
                    platform::setAttributes(target, faArchive);
                    break;
            }
            if ((it->file->oldAttributes & kKeptAttributes) != 0)
                platform::setAttributes(target, it->file->oldAttributes);
        } catch (...) {
            // Out of memory for a path: the journal lets the next start finish the work.
            complete = false;
        }
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        platform::removeFolder(*it);
    return complete;
}

// The parent folder of a path with "\" separators, or empty.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The commit's phases: new files written in place, swaps, attribute changes.
int phaseOf(const StagedFile& f) {
    return f.inPlace ? 0 : !f.staged.empty() ? 1 : 2;
}

// One file of an interrupted extraction, as its journal line tells it.
struct JournalLine {
    std::string staged;
    std::string target;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    long attributes = -1;    // -1: left alone
    long long oldSize = -1;  // -1: the file is new
    bool remove = false;     // the file is removed, not replaced
    bool targetNew = false;  // the target holds the new copy (removed: is gone)
    bool stagedNew = false;  // the staged file does
};

// Puts `name` (a staged file) in the place of `target`; false when it cannot.
bool moveInto(const std::string& name, const std::string& target) {
    if (const auto old = platform::fileInfo(target))
        makePlain(target, old->attributes);
    platform::createFolders(parentOf(target));
    return platform::renameFile(name, target);
}

// Completes one file: its new copy is intact in place or staged.
bool rollForward(const JournalLine& j) {
    if (j.remove) {
        // Its bytes are in the history already; the staged original goes with the staging.
        if (const auto target = platform::fileInfo(j.target); target && !target->isFolder()) {
            makePlain(j.target, target->attributes);
            return platform::deleteFile(j.target);
        }
        return true;
    }
    if (!j.targetNew && !moveInto(j.staged, j.target))
        return false;
    return j.attributes < 0 ||
           setKeptAttributes(j.target, static_cast<std::uint32_t>(j.attributes));
}

// Takes one file back to what it was: a new file goes; a swapped one gets its original,
// which waits under the staged name (it has the old size; a target whose new data a power
// loss took has not, unless it was never swapped).
bool rollBackFile(const JournalLine& j) {
    const auto target = platform::fileInfo(j.target);
    if (j.oldSize < 0) {
        if (!target || target->isFolder())
            return true;
        makePlain(j.target, target->attributes);
        return platform::deleteFile(j.target);
    }
    const auto staged = platform::fileInfo(j.staged);
    const auto oldSize = static_cast<std::uint64_t>(j.oldSize);
    if (staged && staged->size == oldSize && (j.targetNew || !target || target->size != oldSize))
        return moveInto(j.staged, j.target);
    return true;  // never swapped: the target is the original
}

}  // namespace

std::function<void(std::size_t)> commitStepHook;
std::function<std::optional<std::uint64_t>(const std::string&)> freeSpaceHook;

std::string stagingPath(const std::string& base) {
    return join(base, kStagingFolder);
}

std::string journalPath(const std::string& base) {
    return join(base, kJournalFile);
}

void removeStaging(const std::string& base) noexcept {
    try {
        const std::string stage = stagingPath(base);
        std::vector<platform::FileInfo> items;
        if (!platform::listFolder(stage, items))
            return;
        for (const auto& item : items) {
            const std::string path = join(stage, item.name);
            makePlain(path, item.attributes);
            platform::deleteFile(path);
        }
        platform::removeFolder(stage);
    } catch (...) {
        // Out of memory while cleaning up: the leftovers are removed next time.
    }
}

void commitExtraction(const ExtractionPlan& plan) {
    const std::string stage = stagingPath(plan.base);
    bool journaled = false;
    for (const StagedFile& f : plan.files)
        journaled = journaled || !f.staged.empty() || f.inPlace;
    std::vector<Undo> undo;
    std::vector<std::string> made;
    try {
        // The target folder itself may be new (never removed again: it holds the journal).
        if (!plan.base.empty() && !platform::createFolders(plan.base))
            throw EFCreateError("Cannot create file " + plan.base);
        if (journaled)
            writeJournal(plan);
        undo.reserve(plan.files.size());
        for (const std::string& folder : plan.folders) {
            const std::string path = join(plan.base, folder);
            if (!platform::createFolders(path))
                throw EFCreateError("Cannot create file " + path);
            made.push_back(path);
        }
        // Staged copies not written yet are written now, under the journal: a failure or a
        // crash from here on takes the apply back whole.
        if (plan.writeStaged) {
            bool staging = false;
            for (const StagedFile& f : plan.files) {
                if (f.staged.empty() || f.remove)
                    continue;
                if (!staging && !platform::createFolders(stage))
                    throw EFCreateError("Cannot create file " + stage);
                staging = true;
                plan.writeStaged(f, join(stage, f.staged));
            }
        }
        if (commitStepHook)
            commitStepHook(0);
        // New files first, then the swaps: a crash while the new files are written is rolled
        // back (nothing else has changed yet), one during the swaps is completed.
        for (int phase = 0; phase < 3; ++phase) {
            for (const StagedFile& f : plan.files) {
                if (phaseOf(f) != phase)
                    continue;
                const std::string target = join(plan.base, f.relative);
                if (f.inPlace) {
                    if (platform::exists(target)) {
                        // Made by someone else since the plan: theirs stays.
                        if (!plan.conflictPath)
                            throw EFCreateError("Cannot create file " + target);
                        const std::string beside = plan.conflictPath(f);
                        if (platform::exists(beside))
                            throw EFCreateError("Cannot create file " + beside);
                        undo.push_back({Undo::Kind::Conflict, &f, beside});
                        plan.writeInPlace(f, beside);
                        if (commitStepHook)
                            commitStepHook(undo.size());
                        continue;
                    }
                    undo.push_back({Undo::Kind::Created, &f});
                    plan.writeInPlace(f, target);
                } else if (f.staged.empty()) {
                    undo.push_back({Undo::Kind::Attributes, &f});
                } else if (f.existed && plan.unchanged && !plan.unchanged(f)) {
                    // Changed since it was planned: kept. A new copy goes beside it.
                    if (f.remove)
                        continue;
                    const std::string beside = plan.conflictPath(f);
                    if (platform::exists(beside) ||
                        !platform::renameFile(join(stage, f.staged), beside)) {
                        throw EFCreateError("Cannot create file " + beside);
                    }
                    undo.push_back({Undo::Kind::Conflict, &f, beside});
                    if (commitStepHook)
                        commitStepHook(undo.size());
                    continue;
                } else if (f.remove) {
                    // The original waits under the staged name until all are in.
                    makePlain(target, f.oldAttributes);
                    if (!platform::renameFile(target, join(stage, f.staged))) {
                        if ((f.oldAttributes & kKeptAttributes) != 0)
                            platform::setAttributes(target, f.oldAttributes);
                        throw EFCreateError("Cannot delete file " + target);
                    }
                    undo.push_back({Undo::Kind::Replaced, &f});
                    if (commitStepHook)
                        commitStepHook(undo.size());
                    continue;
                } else {
                    // The original takes the staged file's name until all are in.
                    const std::string staged = join(stage, f.staged);
                    makePlain(target, f.oldAttributes);
                    if (!platform::replaceFile(target, staged, staged)) {
                        if ((f.oldAttributes & kKeptAttributes) != 0)
                            platform::setAttributes(target, f.oldAttributes);
                        throw EFCreateError("Cannot create file " + target);
                    }
                    undo.push_back({Undo::Kind::Replaced, &f});
                }
                // New and staged files are plain (a target is made plain before its swap):
                // only kept bits need setting.
                const bool attributesDue = phase == 2 || f.keptAttributes != 0;
                if (plan.applyAttributes && attributesDue &&
                    !setKeptAttributes(target, f.keptAttributes)) {
                    throw Exception("Cannot set the attributes of " + target);
                }
                if (commitStepHook)
                    commitStepHook(undo.size());
            }
        }
    } catch (const std::exception& e) {
        if (!rollBack(plan, undo, made)) {
            // What is left is in the journal and the staging folder: the next start ends it.
            throw Exception(std::string(e.what()) +
                            "\r\nNot every file could be put back; the next start completes "
                            "the restore from " +
                            journalPath(plan.base));
        }
        removeStaging(plan.base);
        platform::deleteFile(journalPath(plan.base));
        throw;
    } catch (...) {
        if (rollBack(plan, undo, made)) {
            removeStaging(plan.base);
            platform::deleteFile(journalPath(plan.base));
        }
        throw;
    }
    // Everything is in place: the originals go, and with them the journal. Their names are
    // known, so the folder need not be listed.
    for (const Undo& u : undo) {
        if (u.kind == Undo::Kind::Replaced)
            platform::deleteFile(backupOf(plan, *u.file));
    }
    if (platform::exists(stage) && !platform::removeFolder(stage))
        removeStaging(plan.base);
    if (journaled)
        platform::deleteFile(journalPath(plan.base));
}

bool recoverExtraction(const std::string& base) {
    const std::string journal = journalPath(base);
    platform::File file;
    if (file.open(journal, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                  platform::FileShare::Read) != platform::FileStatus::Ok) {
        if (platform::exists(journal))
            return false;
        removeStaging(base);  // staged files of an extraction that never began its commit
        return true;
    }
    const std::int64_t size = file.size();
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    const bool read = size >= 0 && file.read(text.data(), text.size()) == size;
    file.close();
    if (!read)
        return false;
    const std::string magic = kJournalMagic;
    const std::string last = kJournalEnd;
    if (text.compare(0, magic.size(), magic) != 0 || text.size() < magic.size() + last.size() ||
        text.compare(text.size() - last.size(), last.size(), last) != 0) {
        text.clear();  // cut short while written: nothing was moved yet
    } else {
        text = text.substr(magic.size(), text.size() - magic.size() - last.size());
    }
    const std::string stage = stagingPath(base);
    std::vector<JournalLine> lines;
    std::vector<std::string> madeFolders;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // staged ("*": written in place), size, crc, attributes ("-": left alone), old size
        // ("-": new), relative
        std::string fields[6];
        std::size_t from = 0;
        for (int i = 0; i < 6; ++i) {
            const auto tab = i < 5 ? line.find('\t', from) : std::string::npos;
            fields[i] = line.substr(from, tab == std::string::npos ? tab : tab - from);
            from = tab == std::string::npos ? line.size() : tab + 1;
        }
        if (fields[0].empty() || fields[5].empty())
            continue;
        if (fields[0] == kFolderLine) {
            madeFolders.push_back(join(base, fields[5]));
            continue;
        }
        JournalLine j;
        j.staged = join(stage, fields[0]);
        j.target = join(base, fields[5]);
        if (fields[1] == "-") {
            j.remove = true;
            j.oldSize = std::strtoll(fields[4].c_str(), nullptr, 10);
            j.targetNew = !platform::exists(j.target);
            j.stagedNew = true;  // a removal can always be completed
            lines.push_back(std::move(j));
            continue;
        }
        j.size = static_cast<std::uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
        j.crc = static_cast<std::uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
        j.attributes = fields[3] == "-" ? -1 : std::strtol(fields[3].c_str(), nullptr, 10);
        j.oldSize = fields[4] == "-" ? -1 : std::strtoll(fields[4].c_str(), nullptr, 10);
        j.targetNew = fileMatches(j.target, j.size, j.crc);
        j.stagedNew = !j.targetNew && fields[0] != "*" && fileMatches(j.staged, j.size, j.crc);
        lines.push_back(std::move(j));
    }
    // Completed when every new copy is intact somewhere; else rolled back whole.
    bool forward = true;
    for (const JournalLine& j : lines)
        forward = forward && (j.targetNew || j.stagedNew);
    bool complete = true;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        complete = (forward ? rollForward(*it) : rollBackFile(*it)) && complete;
    for (auto it = madeFolders.rbegin(); !forward && it != madeFolders.rend(); ++it)
        platform::removeFolder(*it);
    if (!complete)
        return false;
    removeStaging(base);
    platform::deleteFile(journal);
    return true;
}

}  // namespace kondral::zip

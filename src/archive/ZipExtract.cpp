// TZipArchive: extracting, all or nothing. One reading of the directory checks every entry
// and the whole set of names; the files that differ are decoded and checked in a staging
// folder; then they are put in place together (ZipCommit).
#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "archive/ZipArchive.h"
#include "archive/ZipArchiveImpl.h"
#include "archive/ZipCommit.h"
#include "archive/ZipNames.h"
#include "base/Exception.h"

namespace kondral {

namespace {

constexpr std::uint32_t kKeptAttributes =
    platform::faReadOnly | platform::faHidden | platform::faSystem;
// No address book comes near this; an archive that claims more is refused before writing.
constexpr std::uint64_t kMaxExtractedSize = std::uint64_t{1} << 30;
// Bytes a folder costs beyond its name and path (a tree node, its key, the commit's list).
constexpr std::uint64_t kFolderCost = 128;

bool isFolderEntry(const ZipEntry& e) {
    return (e.fields.externalAttributes & platform::faDirectory) != 0 ||
           (!e.name.empty() && zip::isSeparator(e.name.back()));
}

// One entry as the extraction uses it, checked.
struct PlannedEntry {
    std::string name;     // canonical: "/" separators, each folder spelt as it first appears
    std::string shownAs;  // as in the archive, for messages, when it differs from `name`
    const std::string& shownName() const { return shownAs.empty() ? name : shownAs; }
    zip::EntryFields fields;
    std::uint64_t dataStart = 0;
    std::uint32_t parent = 0;  // its folder in the plan's tree
    bool folder = false;
    bool skipped = false;  // not chosen by the selection
};

// The error a damaged entry raises: the class of its decoder, naming the entry.
[[noreturn]] void damaged(const std::string& name, std::uint16_t method, const std::string& what) {
    const std::string message = "error: \"" + name + "\" " + what;
    if (method == zip::kMethodBzip2)
        throw EBZDecompressionError(message);
    throw EDecompressionError(message);
}

[[noreturn]] void refuseName(const char* why, const std::string& name) {
    throw Exception(std::string(why) + ": \"" + name + "\"");
}

// Reads the local header of `p`: where its data begins, and its span in the archive.
void readLocalHeader(TZipArchive::Impl& impl, PlannedEntry& p, std::uint64_t& spanEnd) {
    unsigned char fixed[zip::kLocalSize];
    const zip::EntryFields& f = p.fields;
    if (impl.stream.readAt(f.localOffset, fixed, sizeof fixed) !=
        static_cast<std::int64_t>(sizeof fixed)) {
        damaged(p.shownName(), f.method, "has no valid local header");
    }
    zip::ByteReader reader(fixed, sizeof fixed);
    zip::EntryFields local;
    if (reader.u32() != zip::kLocalSignature)
        damaged(p.shownName(), f.method, "has no valid local header");
    const zip::CentralLengths len = zip::readLocalFixed(reader, local);
    p.dataStart = std::uint64_t{f.localOffset} + zip::kLocalSize + len.name + len.extra;
    spanEnd = p.dataStart + f.compressedSize;
    // Entries lie before the directory; an entry whose data runs into it, or past the end,
    // was cut or forged.
    if (spanEnd > impl.end.centralOffset)
        damaged(p.shownName(), f.method, "runs past the archive's data");
}

// The folders of the names being planned, each once, as a tree: a node per folder, found by
// its parent and its folded name, so that a deep chain costs its length and not its square.
class FolderTree {
  public:
    static constexpr std::uint32_t kTop = 0xFFFFFFFFu;  // the parent of a first-level folder
    struct Folder {
        std::uint32_t parent;
        std::string spelling;  // as first spelt: every later name uses it
        std::size_t pathSize;  // of the whole relative path
        bool entry = false;    // the archive has an entry of its own for it
    };

    static std::string key(std::uint32_t parent, std::string_view part) {
        std::string k(reinterpret_cast<const char*>(&parent), sizeof parent);
        k += zip::nameKey(part);
        return k;
    }
    // The folder `part` in `parent`; `added` when it is new.
    std::uint32_t add(std::uint32_t parent, std::string_view part, bool& added) {
        const auto [it, isNew] =
            byKey_.emplace(key(parent, part), static_cast<std::uint32_t>(list.size()));
        added = isNew;
        if (isNew) {
            const std::size_t above = parent == kTop ? 0 : list[parent].pathSize + 1;
            list.push_back(Folder{parent, std::string(part), above + part.size()});
        }
        return it->second;
    }
    bool has(const std::string& key) const { return byKey_.count(key) != 0; }

    std::vector<Folder> list;  // parents before their children

  private:
    std::unordered_map<std::string, std::uint32_t> byKey_;
};

// What one reading of the directory leaves for the apply.
struct EntryPlan {
    std::vector<PlannedEntry> entries;
    FolderTree folders;
    std::uint64_t total = 0;  // bytes of the files
};

// One reading of the directory into the list of entries to extract, every rule checked
// alone and across the whole set before anything is written. Only the names and the fixed
// fields are kept, within a budget: a directory that would need more is refused as it is read.
EntryPlan planEntries(TZipArchive::Impl& impl, const std::string& onlyIn) {
    if (impl.entryCount() > kMaxDirectoryEntries)
        refuseDirectory(true);
    EntryPlan plan;
    std::vector<PlannedEntry>& entries = plan.entries;
    entries.reserve(static_cast<std::size_t>(impl.entryCount()));
    struct Span {
        std::uint64_t start;
        std::uint64_t end;
        std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries.capacity());
    // Files by their folder and folded name.
    std::unordered_map<std::string, std::size_t> files;
    const std::string reservedStage = zip::nameKey(zip::kStagingFolder);
    const std::string reservedJournal = zip::nameKey(zip::kJournalFile);
    // What the download will hold: every entry by its name (counted when the archive was
    // opened) and, found now, every folder by its name and its whole path.
    std::uint64_t spent = impl.directoryNeed;
    const auto spend = [&](std::uint64_t bytes) {
        spent += bytes;
        if (spent > kDirectoryBudget)
            refuseDirectory(false);
    };
    spend(0);

    ZipEntryCursor cursor(impl);
    ZipEntry e;
    std::string canonical;
    while (cursor.next(e)) {
        PlannedEntry p;
        p.folder = isFolderEntry(e);
        p.fields = e.fields;
        if (const char* why = zip::extractionProblem(e.name, p.folder, onlyIn, canonical))
            refuseName(why, e.name);
        const std::string first = zip::nameKey(canonical.substr(0, canonical.find('/')));
        if (onlyIn.empty() && (first == reservedStage || first == reservedJournal))
            refuseName(zip::kUnsafeName, e.name);
        if (!p.folder) {
            const std::uint16_t method = e.fields.method;
            if ((e.fields.flags & zip::kFlagEncrypted) != 0 ||
                (method != zip::kMethodStored && method != zip::kMethodDeflate &&
                 method != zip::kMethodBzip2)) {
                throw Exception("Cannot process this file: " + e.name + " ");
            }
            // A streamed entry found without a directory: its sizes were never written.
            if (impl.directory == ZipDirectory::Scanned &&
                (e.fields.flags & zip::kFlagDataDescriptor) != 0)
                damaged(e.name, method, "has no recorded size");
        }
        // Every folder on the way is spelt as it first appeared (one folder on Windows, so
        // one folder everywhere).
        p.name.reserve(canonical.size());
        std::uint32_t folder = FolderTree::kTop;
        std::size_t from = 0;
        for (;;) {
            const auto slash = canonical.find('/', from);
            const std::string_view part(
                canonical.data() + from,
                (slash == std::string::npos ? canonical.size() : slash) - from);
            if (slash == std::string::npos && !p.folder) {
                p.name += part;
                break;
            }
            bool added = false;
            folder = plan.folders.add(folder, part, added);
            const FolderTree::Folder& f = plan.folders.list[folder];
            if (added)
                spend(kFolderCost + 2 * part.size() + 3 * f.pathSize);
            p.name += f.spelling;
            if (slash == std::string::npos)
                break;
            p.name += '/';
            from = slash + 1;
        }
        p.parent = folder;
        if (p.folder) {
            FolderTree::Folder& f = plan.folders.list[folder];
            if (f.entry)
                refuseName("Duplicate file name in archive", e.name);
            f.entry = true;
        } else {
            std::string key = FolderTree::key(folder, std::string_view(canonical).substr(from));
            if (!files.emplace(std::move(key), entries.size()).second)
                refuseName("Duplicate file name in archive", e.name);
            plan.total += p.fields.uncompressedSize;
            if (plan.total > kMaxExtractedSize)
                throw Exception("Archive too large to extract: more than " +
                                std::to_string(kMaxExtractedSize) + " bytes");
        }
        if (p.name != e.name)
            p.shownAs = e.name;

        std::uint64_t spanEnd = 0;
        readLocalHeader(impl, p, spanEnd);
        spans.push_back({p.fields.localOffset, spanEnd, entries.size()});
        entries.push_back(std::move(p));
    }
    for (const PlannedEntry& p : entries) {
        if (!p.folder && plan.folders.has(FolderTree::key(
                             p.parent, std::string_view(p.name).substr(p.name.rfind('/') + 1))))
            refuseName(zip::kFileIsFolder, p.shownName());
    }
    // No two entries share bytes: forged directories make one small entry count many times.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.start < b.start || (a.start == b.start && a.index < b.index);
    });
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].start < spans[i - 1].end) {
            const PlannedEntry& p = entries[spans[i].index];
            damaged(p.shownName(), p.fields.method, "overlaps another entry");
        }
    }
    return plan;
}

// Decodes the data of `p`, streaming, and checks it against the directory: exactly the
// declared size (nothing beyond it is even produced) and the CRC-32. `sink` may stop the
// work early by returning false; the result is then false and nothing was checked.
bool decodeEntry(TZipArchive::Impl& impl, const PlannedEntry& p, std::string& chunk,
                 const std::function<bool(const unsigned char*, std::size_t)>& sink) {
    const zip::EntryFields& f = p.fields;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    bool stopped = false;
    const auto take = [&](const unsigned char* data, std::size_t size) {
        if (produced + size > f.uncompressedSize)
            damaged(p.shownName(), f.method, "is larger than its declared size");
        produced += size;
        crc = zip::crc32Update(crc, data, size);
        if (!stopped && !sink(data, size))
            stopped = true;
    };

    zip::Decoder* decoder = nullptr;
    std::unique_ptr<zip::Decoder> bzip2;
    if (f.method == zip::kMethodDeflate) {
        if (!impl.inflater)
            impl.inflater = zip::makeInflater();
        decoder = impl.inflater.get();
        decoder->reset();
    } else if (f.method == zip::kMethodBzip2) {
        bzip2 = zip::makeBzip2Decoder();
        decoder = bzip2.get();
    }
    std::uint64_t at = p.dataStart;
    std::uint64_t left = f.compressedSize;
    while (left > 0 && !stopped) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (impl.stream.readAt(at, chunk.data(), n) != static_cast<std::int64_t>(n))
            damaged(p.shownName(), f.method, "cannot be read");
        at += n;
        left -= n;
        if (decoder == nullptr) {
            take(reinterpret_cast<const unsigned char*>(chunk.data()), n);
        } else if (decoder->feed(chunk.data(), n, take) == zip::DecodeResult::End) {
            break;
        }
    }
    if (stopped)
        return false;
    if (produced != f.uncompressedSize)
        damaged(p.shownName(), f.method, "is smaller than its declared size");
    if (crc != f.crc32)
        damaged(p.shownName(), f.method, "fails its CRC check");
    return true;
}

// True when the local file holds exactly the entry's bytes (the entry is checked in full).
bool sameAsEntry(TZipArchive::Impl& impl, const PlannedEntry& p, const std::string& path,
                 std::string& chunk, std::string& local) {
    File file;
    if (file.open(path, FileAccess::Read, FileDisposition::OpenExisting, FileShare::ReadWrite) !=
        FileStatus::Ok) {
        return false;
    }
    bool same = decodeEntry(impl, p, chunk, [&](const unsigned char* data, std::size_t size) {
        if (local.size() < size)
            local.resize(size);
        return file.read(local.data(), size) == static_cast<std::int64_t>(size) &&
               std::memcmp(local.data(), data, size) == 0;
    });
    char extra = 0;
    return same && file.read(&extra, 1) == 0;
}

// The short name of the `index`th entry in the staging folder.
std::string stagedName(std::size_t index) {
    static const char digits[] = "0123456789abcdef";
    std::string name;
    do {
        name.insert(name.begin(), digits[index & 15]);
        index >>= 4;
    } while (index != 0);
    return name;
}

}  // namespace

bool TZipArchive::RecoverExtraction(const std::string& targetFolder) {
    return zip::recoverExtraction(zip::withoutTrailingSeparators(targetFolder));
}

void TZipArchive::ExtractAllTo(const std::string& targetFolder, const std::string& onlyIn,
                               const TExtractSelection* selection) {
    Impl& impl = *impl_;
    if (!impl.isZip)
        throw Exception("No archive is open");
    const std::string base = zip::withoutTrailingSeparators(targetFolder);
    // An extraction that a crash cut short is finished before this one begins.
    if (!zip::recoverExtraction(base))
        throw Exception("Cannot complete the interrupted extraction in " + targetFolder);

    EntryPlan planned = planEntries(impl, onlyIn);
    std::vector<PlannedEntry>& plan = planned.entries;
    const std::uint64_t total = planned.total;
    if (selection) {
        for (PlannedEntry& p : plan) {
            const std::string to = p.folder ? std::string() : selection->target(p.name);
            p.skipped = to.empty();
            if (p.skipped || to == p.name)
                continue;
            // Another name (a conflict copy's): held to the same rules, and in the same
            // folder, spelt as the plan spells it.
            std::string canonical;
            if (const char* why = zip::extractionProblem(to, false, onlyIn, canonical))
                refuseName(why, to);
            const auto slash = p.name.rfind('/');
            const auto toSlash = canonical.rfind('/');
            if (slash == std::string::npos || toSlash == std::string::npos ||
                zip::nameKey(canonical.substr(0, toSlash)) != zip::nameKey(p.name.substr(0, slash)))
                refuseName("Unsafe file name in archive", to);
            p.name = p.name.substr(0, slash + 1) + canonical.substr(toSlash + 1);
        }
    }
    const std::string disk = base.empty() ? "\\" : base;
    const auto space =
        zip::freeSpaceHook ? zip::freeSpaceHook(disk) : platform::freeDiskSpace(disk);
    if (space && total > *space) {
        throw Exception("Not enough disk space to extract " + impl.fileName + ": " +
                        std::to_string(total) + " bytes needed");
    }

    zip::ExtractionPlan out;
    out.base = base;
    out.applyAttributes = ApplyAtributes;
    // Folders to make: every folder entry and every folder on a file's way, parents first;
    // with a selection, only those on the way of a file it takes.
    {
        const auto& folders = planned.folders.list;
        std::vector<bool> used(folders.size(), selection == nullptr);
        if (selection) {
            for (const PlannedEntry& p : plan) {
                if (p.skipped)
                    continue;
                for (auto f = p.parent; f != FolderTree::kTop && !used[f]; f = folders[f].parent)
                    used[f] = true;
            }
        }
        std::vector<std::string> paths;
        paths.reserve(folders.size());
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const FolderTree::Folder& f = folders[i];
            std::string local =
                f.parent == FolderTree::kTop ? f.spelling : paths[f.parent] + "\\" + f.spelling;
            if (used[i]) {
                const auto info = platform::fileInfo(base + "\\" + local);
                if (!info) {
                    out.folders.push_back(local);
                } else if (!info->isFolder()) {
                    throw EFCreateError("Cannot create file " + base + "\\" + local);
                }
            }
            paths.push_back(std::move(local));
        }
    }

    // Every file that differs from the local one is decoded and checked (size, CRC-32) as it
    // is written: a new file straight to its place by the commit, any other into the staging
    // folder. The address book keeps its files until all of them are in.
    std::string chunk(zip::kChunkSize, '\0');
    // Decodes entry `p` into a new file at `path`; errors name `shown`.
    const auto writeNew = [&](const PlannedEntry& p, const std::string& path,
                              const std::string& shown) {
        File file;
        if (file.open(path, FileAccess::Write, FileDisposition::CreateNew, FileShare::None) !=
            FileStatus::Ok) {
            throw EFCreateError("Cannot create file " + shown);
        }
        {
            zip::OutputBuffer buffer(file, shown);
            decodeEntry(impl, p, chunk, [&](const unsigned char* data, std::size_t size) {
                buffer.write(data, size);
                return true;
            });
            buffer.finish();
        }
        if (!file.close())
            throw Exception("Cannot write file " + shown);
    };
    out.writeInPlace = [&](const zip::StagedFile& f, const std::string& path) {
        writeNew(plan[f.entry], path, path);
    };
    // A step that must run once every entry is checked and staged (beforeCommit) gets that;
    // otherwise each file is decoded once, by the commit, under its journal.
    const bool checkFirst = selection != nullptr && selection->beforeCommit != nullptr;
    if (!checkFirst) {
        out.writeStaged = [&](const zip::StagedFile& f, const std::string& path) {
            writeNew(plan[f.entry], path, base + "\\" + f.relative);
        };
    }
    const std::string stage = zip::stagingPath(base);
    zip::removeStaging(base);
    bool staging = false;
    try {
        std::string local;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlannedEntry& p = plan[i];
            if (p.folder || p.skipped)
                continue;
            zip::StagedFile f;
            f.entry = i;
            f.relative = zip::localForm(p.name);
            f.size = p.fields.uncompressedSize;
            f.crc = p.fields.crc32;
            f.keptAttributes = p.fields.externalAttributes & kKeptAttributes;
            const std::string full = base + "\\" + f.relative;
            const auto old = platform::fileInfo(full);
            if (old && old->isFolder())
                throw EFCreateError("Cannot create file " + full);
            f.existed = old.has_value();
            f.oldAttributes = old ? old->attributes : 0;
            f.oldSize = old ? old->size : 0;
            if (!old) {
                // Nothing to keep: written in place by the commit (checked now if need be).
                if (checkFirst)
                    decodeEntry(impl, p, chunk,
                                [](const unsigned char*, std::size_t) { return true; });
                f.inPlace = true;
                out.files.push_back(std::move(f));
                continue;
            }
            // A file that already holds these bytes is left alone: no rewrite, no change event.
            if (old->size == f.size && sameAsEntry(impl, p, full, chunk, local)) {
                if (ApplyAtributes && (old->attributes & kKeptAttributes) != f.keptAttributes)
                    out.files.push_back(std::move(f));
                continue;
            }
            f.staged = stagedName(i);
            if (checkFirst) {
                if (!staging && !platform::createFolders(stage))
                    throw EFCreateError("Cannot create file " + stage);
                staging = true;
                writeNew(p, stage + "\\" + f.staged, full);
            }
            out.files.push_back(std::move(f));
        }
        for (std::size_t k = 0; selection && k < selection->removals.size(); ++k) {
            zip::StagedFile f;
            f.relative = zip::localForm(selection->removals[k]);
            const std::string full = base + "\\" + f.relative;
            const auto old = platform::fileInfo(full);
            if (!old || old->isFolder())
                continue;
            if (!staging && !platform::createFolders(stage))
                throw EFCreateError("Cannot create file " + stage);
            staging = true;
            f.remove = true;
            f.existed = true;
            f.oldAttributes = old->attributes;
            f.oldSize = old->size;
            f.staged = stagedName(plan.size() + k);
            out.files.push_back(std::move(f));
        }
        if (selection && selection->unchanged) {
            const auto nameOf = [](const zip::StagedFile& f) {
                std::string name = f.relative;
                std::replace(name.begin(), name.end(), '\\', '/');
                return name;
            };
            out.unchanged = [selection, nameOf](const zip::StagedFile& f) {
                return selection->unchanged(nameOf(f));
            };
            out.conflictPath = [selection, nameOf, base](const zip::StagedFile& f) {
                return base + "\\" + zip::localForm(selection->conflictName(nameOf(f)));
            };
        }
        if (selection && selection->beforeCommit)
            selection->beforeCommit();
    } catch (...) {
        zip::removeStaging(base);
        throw;
    }
    zip::commitExtraction(out);
}

}  // namespace kondral

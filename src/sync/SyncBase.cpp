/*
 * Keeps the base file of the data folder and the generation ids written into archive comments.
 * Load and Save read and write tab-separated records between a magic first line and a closing
 * "end" line. ScanBook walks the AddrBook folder into TBookFiles, keyed by case-folded zip name
 * key, and sameAs compares that with the base's files. NewGeneration makes a random id and
 * GenerationComment writes the lineage and then the id, so the id ends the comment.
 * ReadGeneration, ReadLineage and ReadArchiveTail read these back from a comment or from an
 * archive's last bytes.
 */
#include "sync/SyncBase.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "archive/ZipCommit.h"
#include "archive/ZipNames.h"
#include "archive/ZipStreams.h"
#include "base/Exception.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"

namespace kondral::sync {

namespace {

constexpr const char* kBaseName = "D2IzeVuve.base";
// First line of every base file; Load refuses any text that does not begin with it followed by a
// line break.
constexpr const char* kBaseMagic = "KZBASE1";
// The generation tag must come last in a comment: ReadGeneration accepts only an id that runs to
// the very end of the text.
constexpr const char* kGenerationTag = "kondral-generation:";
constexpr const char* kLineageTag = "kondral-lineage:";

// Reads a file whole, up to 64 MiB; `ok` is false when the file cannot be opened, is larger than
// that, or reads short, and Load uses the text only when `ok` holds.
std::string readWhole(const std::string& path, bool& ok) {
    ok = false;
    platform::File file;
    if (file.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                  platform::FileShare::ReadWrite) != platform::FileStatus::Ok) {
        return {};
    }
    const std::int64_t size = file.size();
    if (size < 0 || size > (std::int64_t{64} << 20))
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ok = file.read(text.data(), text.size()) == size;
    return text;
}

// Fields of one line, split at tabs; the last field takes the rest (names hold no tab or
// line break: both are refused as archive names).
std::vector<std::string> fieldsOf(const std::string& line, std::size_t count) {
    std::vector<std::string> out;
    std::size_t from = 0;
    // Splitting stops once count - 1 fields are taken, so fieldsOf("file\t12\t0a\tAddrBook/x", 4)
    // gives file, 12, 0a and AddrBook/x. A line with no tab gives one field, so the result is
    // never empty.
    while (out.size() + 1 < count) {
        const auto tab = line.find('\t', from);
        if (tab == std::string::npos)
            break;
        out.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
    out.push_back(line.substr(from));
    return out;
}

// CRC-32 and size of a file; false when it cannot be read whole.
}  // namespace

// Passes the state's size and crc fields to zip::crc32OfFile and returns its result.
bool ReadFileState(const std::string& path, TFileState& state) {
    return zip::crc32OfFile(path, state.size, state.crc);
}

namespace {

// Walks `folder` depth first, adding each file as `name` and its path joined by "/"
// (AddrBook/x/y). A folder that cannot be listed adds nothing. The staging and journal names are
// skipped at every depth, and reparse points are neither followed nor listed.
void scanFolder(const std::string& folder, const std::string& name, TBookFiles& out) {
    std::vector<platform::FileInfo> items;
    if (!platform::listFolder(folder, items))
        return;
    for (const auto& item : items) {
        // The apply's own names are never part of the book.
        if (item.name == zip::kStagingFolder || item.name == zip::kJournalFile)
            continue;
        if ((item.attributes & platform::faReparsePoint) != 0)
            continue;
        const std::string path = joinPath(folder, item.name);
        const std::string child = name + "/" + item.name;
        if (item.isFolder()) {
            scanFolder(path, child, out);
        } else {
            // The size ~0 that an unreadable file gets is one no readable file reports, so that
            // entry never equals a base entry of the same name.
            TFileState state;
            if (ReadFileState(path, state)) {
                out.add(child, state);
            } else {
                // Unreadable now (held open): counted as changed, never as missing.
                out.add(child, TFileState{~std::uint64_t{0}, 0});
            }
        }
    }
}

}  // namespace

void TBookFiles::add(const std::string& name, TFileState state) {
    // A name whose key is already held replaces the earlier item, so names that differ only in
    // case keep the last one added.
    byKey[zip::nameKey(name)] = Item{name, state};
}

const TBookFiles::Item* TBookFiles::find(const std::string& name) const {
    const auto it = byKey.find(zip::nameKey(name));
    return it == byKey.end() ? nullptr : &it->second;
}

bool TBookFiles::sameAs(const TBookFiles& other) const {
    if (byKey.size() != other.byKey.size())
        return false;
    // Both maps are sorted by key, so equal sizes let them be walked in step. Keys and states are
    // compared but spelt names are not, so a change of case alone still counts as the same book.
    for (auto a = byKey.begin(), b = other.byKey.begin(); a != byKey.end(); ++a, ++b) {
        if (a->first != b->first || a->second.state != b->second.state)
            return false;
    }
    return true;
}

std::string syncBasePath(const std::string& dataFolder) {
    return joinPath(dataFolder, kBaseName);
}

std::optional<TSyncBase> TSyncBase::Load(const std::string& dataFolder,
                                         const std::string& location) {
    bool ok = false;
    const std::string text = readWhole(syncBasePath(dataFolder), ok);
    const std::string magic = std::string(kBaseMagic) + "\n";
    // Accepts only text that starts with the magic line and ends with "end\n"; a file cut short
    // lacks that ending and is taken as no base.
    if (!ok || text.compare(0, magic.size(), magic) != 0 || text.size() < 5 ||
        text.compare(text.size() - 4, 4, "end\n") != 0) {
        return std::nullopt;
    }
    TSyncBase base;
    std::size_t at = magic.size();
    // Lines may come in any order and unknown records are skipped. A repeated generation, size,
    // modified, etag or location line overrides the earlier one, while lineage lines add up in
    // file order.
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const auto f = fieldsOf(line, 4);
        if (f[0] == "file" && f.size() == 4) {
            TFileState state;
            // Size is read as decimal and CRC as hexadecimal, as Save writes them; a field with no
            // digits gives 0.
            state.size = std::strtoull(f[1].c_str(), nullptr, 10);
            state.crc = static_cast<std::uint32_t>(std::strtoul(f[2].c_str(), nullptr, 16));
            base.files.add(f[3], state);
        } else if (f[0] == "generation" && f.size() >= 2) {
            // Takes the whole rest of the line after the first tab, so a value that holds tabs is
            // kept whole; modified, etag and location are read the same way.
            base.server.generation = line.substr(f[0].size() + 1);
        } else if (f[0] == "size" && f.size() >= 2) {
            base.server.size = std::strtoll(f[1].c_str(), nullptr, 10);
        } else if (f[0] == "modified" && f.size() >= 2) {
            base.server.modified = line.substr(f[0].size() + 1);
        } else if (f[0] == "etag" && f.size() >= 2) {
            base.server.etag = line.substr(f[0].size() + 1);
        } else if (f[0] == "lineage" && f.size() >= 2) {
            base.lineage.push_back(f[1]);
        } else if (f[0] == "location" && f.size() >= 2) {
            base.location = line.substr(f[0].size() + 1);
        }
    }
    // An empty `location` accepts a base of any place; otherwise a base written for another place
    // counts as none.
    if (!location.empty() && base.location != location)
        return std::nullopt;
    return base;
}

void TSyncBase::Save(const std::string& dataFolder) const {
    std::string text = std::string(kBaseMagic) + "\n";
    text += "generation\t" + server.generation + "\n";
    text += "size\t" + std::to_string(server.size) + "\n";
    text += "modified\t" + server.modified + "\n";
    text += "etag\t" + server.etag + "\n";
    text += "location\t" + location + "\n";
    for (const std::string& id : lineage)
        text += "lineage\t" + id + "\n";
    // Eight hex digits plus the terminator: a CRC of 0x1a2b prints as 00001a2b.
    char crc[9];
    for (const auto& [key, item] : files.byKey) {
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(item.state.crc));
        text += "file\t" + std::to_string(item.state.size) + "\t" + crc + "\t" + item.name + "\n";
    }
    text += "end\n";
    const std::string path = syncBasePath(dataFolder);
    // The text goes to path.new, is synced and closed, and only then renamed over the base, so a
    // failure at any of these steps leaves the previous base in place. The temporary is deleted
    // when writing, closing or renaming fails.
    const std::string temp = path + ".new";
    platform::File file;
    if (file.open(temp, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                  platform::FileShare::None) != platform::FileStatus::Ok) {
        throw EFCreateError("Cannot create file " + path);
    }
    const bool written = file.write(text.data(), text.size()) && file.sync();
    if (!file.close() || !written || !platform::renameFile(temp, path)) {
        platform::deleteFile(temp);
        throw EFCreateError("Cannot create file " + path);
    }
}

TBookFiles ScanBook(const std::string& dataFolder) {
    TBookFiles out;
    // Names are built under kAddrBookName, so they have the archive form that the base's entries
    // use.
    scanFolder(addrBookFolder(dataFolder), kAddrBookName, out);
    return out;
}

bool BookDiffersFromBase(const std::string& dataFolder, const std::string& location) {
    const auto base = TSyncBase::Load(dataFolder, location);
    const TBookFiles book = ScanBook(dataFolder);
    // With no base, any local file at all counts as a difference.
    if (!base)
        return book.size() != 0;
    return !book.sameAs(base->files);
}

std::string NewGeneration() {
    // random_device alone is not trusted everywhere; the clock and the thread add to it.
    std::random_device device;
    // Seeds from two random_device draws, both clocks and the hash of the thread id. Two 64-bit
    // draws then print as 32 lowercase hex digits, and `text` holds those 32 plus the terminator.
    std::seed_seq seed{
        device(), device(),
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()),
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    std::mt19937_64 engine(seed);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                  static_cast<unsigned long long>(engine()));
    return text;
}

// With lineage {a1, b2} and id ff the comment is "kondral-lineage:a1 b2 kondral-generation:ff".
// Only the first kLineageKept ids are written, and with no lineage the comment is the generation
// tag and id alone.
std::string GenerationComment(const std::string& generation,
                              const std::vector<std::string>& lineage) {
    std::string comment;
    if (!lineage.empty()) {
        comment = kLineageTag;
        for (std::size_t i = 0; i < lineage.size() && i < kLineageKept; ++i)
            comment += lineage[i] + " ";
    }
    // The id ends the file: its last bytes are enough to read it.
    return comment + kGenerationTag + generation;
}

// Reads between the last lineage tag that starts before the last generation tag and that
// generation tag. Spaces separate ids, hex digits build them, and any other byte discards the
// whole list. Text lacking either tag gives an empty list.
std::vector<std::string> ReadLineage(const std::string& tailOrComment) {
    std::vector<std::string> out;
    const auto end = tailOrComment.rfind(kGenerationTag);
    const auto at = tailOrComment.rfind(kLineageTag, end);
    if (end == std::string::npos || at == std::string::npos)
        return out;
    std::string id;
    for (std::size_t i = at + std::string(kLineageTag).size(); i < end; ++i) {
        const char c = tailOrComment[i];
        if (c == ' ') {
            if (!id.empty())
                out.push_back(id);
            id.clear();
        } else if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            id += c;
        } else {
            return {};
        }
    }
    return out;
}

// Text ending in "kondral-generation:3f" gives "3f"; the same text with a trailing line break, or
// a tag with nothing after it, gives "".
std::string ReadGeneration(const std::string& tailOrComment) {
    const auto at = tailOrComment.rfind(kGenerationTag);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + std::string(kGenerationTag).size();
    std::size_t end = from;
    while (end < tailOrComment.size() &&
           std::isxdigit(static_cast<unsigned char>(tailOrComment[end])) != 0) {
        ++end;
    }
    // Ours end the file; an id with bytes after it is not the comment's.
    if (end != tailOrComment.size() || end == from)
        return {};
    return tailOrComment.substr(from, end - from);
}

std::string ReadArchiveGeneration(const std::string& path) {
    // The kGenerationTail bytes hold the 19-character tag and the 32-digit id NewGeneration makes;
    // a lineage before them is cut off, so this reads the id only.
    return ReadGeneration(ReadArchiveTail(path, kGenerationTail));
}

std::string ReadArchiveTail(const std::string& path, std::size_t bytes) {
    platform::File file;
    if (file.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                  platform::FileShare::ReadWrite) != platform::FileStatus::Ok) {
        return {};
    }
    const std::int64_t size = file.size();
    if (size <= 0)
        return {};
    // A 100-byte file read with the default 2048 returns all 100 bytes; an empty or unopenable
    // file, or a short read, gives "".
    const auto n =
        static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(bytes)));
    std::string tail(n, '\0');
    if (file.readAt(static_cast<std::uint64_t>(size) - n, tail.data(), n) !=
        static_cast<std::int64_t>(n)) {
        return {};
    }
    return tail;
}

}  // namespace kondral::sync

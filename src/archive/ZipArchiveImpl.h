// The private state of TZipArchive, shared by its reading, adding and extracting halves.
//
// No list of entries is held in memory: the directory is read from the archive file when it
// is needed (one header at a time), and the entries an AddPaths call adds have their central
// headers spooled to a file beside the archive. Memory stays flat in the number of entries,
// apart from a compact hash index of names that adding builds for its look-ups.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ZipArchive.h"
#include "archive/ZipFormat.h"
#include "archive/ZipStreams.h"
#include "platform/Files.h"

namespace kondral {

// The files API, as every part of the component uses it.
using platform::File;
using platform::FileAccess;
using platform::FileDisposition;
using platform::FileShare;
using platform::FileStatus;

// Creates a file of a new name beside `path` (`path` + `suffix` + a number), never taking over
// an existing file, and returns its name; EFCreateError naming `path` when it cannot.
std::string createBeside(File& file, const std::string& path, const char* suffix,
                         FileAccess access);

// What reading keeps of a directory, at most: far beyond any address book, well inside the
// host's address space (the plug-in shares 2 GB with the mail client), whatever a server sends.
constexpr std::uint64_t kMaxDirectoryEntries = 200000;
constexpr std::uint64_t kDirectoryBudget = std::uint64_t{64} << 20;
// What an entry takes beyond its name (records, table slots, the commit's list).
constexpr std::uint64_t kEntryCost = 256;
// What an entry named with `nameSize` bytes (UTF-8) takes while a download is applied: its
// name is held up to eight times over (the merge's lists of the server copy and of what it
// takes, the apply's plan, the commit's list, the journal).
inline std::uint64_t entryNeed(std::size_t nameSize) {
    return kEntryCost + 8 * std::uint64_t{nameSize};
}
// Raises the refusal of a directory beyond the budget, in bytes or in entries.
[[noreturn]] void refuseDirectory(bool entries);

// Where a header lives: in the archive (a central header, or the local header of an archive
// read by scanning) or in the batch's spool.
struct ZipLocation {
    enum class In : std::uint8_t { Archive, Spool };
    In in = In::Archive;
    std::uint64_t offset = 0;
    bool operator==(const ZipLocation& other) const {
        return in == other.in && offset == other.offset;
    }
};

struct ZipLocationHash {
    std::size_t operator()(const ZipLocation& l) const {
        return std::hash<std::uint64_t>()(l.offset * 2 + (l.in == ZipLocation::In::Spool ? 1 : 0));
    }
};

// How the open archive's entries are listed.
enum class ZipDirectory {
    Central,  // the central directory that the end record points at
    Scanned,  // no end record: the local headers, walked from the start (a cut archive)
};

// One central header, decoded. Walks reuse one instance, so its strings keep their capacity.
struct ZipEntry {
    zip::EntryFields fields;
    std::string storedName;  // bytes as in the archive
    std::string extra;       // central extra field
    std::string comment;     // central comment
    std::string name;        // UTF-8
    ZipLocation location;
};

// Central headers written while adding, kept in a file: appended through a buffer, readable
// at any offset (buffered bytes included). The file is removed with the object.
class ZipSpool {
  public:
    ZipSpool() = default;
    ~ZipSpool();
    ZipSpool(const ZipSpool&) = delete;
    ZipSpool& operator=(const ZipSpool&) = delete;

    // Creates the file beside `archivePath`; EFCreateError when it cannot.
    void create(const std::string& archivePath);
    void append(const std::string& bytes);
    std::uint64_t size() const { return flushed_ + buffer_.size(); }
    // True when all `size` bytes at `at` were read.
    bool readAt(std::uint64_t at, void* out, std::size_t size);
    // Writes the buffered bytes out, so that the file holds everything.
    void flush();
    platform::File& file() { return file_; }

  private:
    platform::File file_;
    std::string path_;
    std::string buffer_;
    std::uint64_t flushed_ = 0;
};

// Open-addressing table from a 64-bit hash of a folded name to the location of the live
// entry of that name. Hashes may collide: callers confirm a candidate by its name.
class ZipNameIndex {
  public:
    static std::uint64_t hash(const std::string& archiveName);
    void clear();
    void reserve(std::size_t count);
    // The slot holding the location of the entry named like `archiveName`, or null; `same`
    // decides whether the entry at a candidate location has that name.
    template <typename Same>
    ZipLocation* find(std::uint64_t h, Same same) {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.hash == 0)
                return nullptr;
            if (s.hash == h && same(s.location))
                return &s.location;
        }
    }
    void insert(std::uint64_t h, const ZipLocation& location);

  private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty (hash() never returns 0)
        ZipLocation location;
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// One AddPaths call writes its entries and a single central directory into a file beside
// the archive, which then replaces the archive: the archive path always holds a complete
// archive, and the work is linear in the number of entries.
struct ZipBatch {
    std::string tempPath;
    platform::File file;
    std::unique_ptr<zip::OutputBuffer> out;
    ZipSpool spool;  // central headers of the entries added
    std::uint64_t added = 0;
};

struct TZipArchive::Impl {
    platform::File stream;
    std::string fileName;
    bool isZip = false;
    bool readOnly = false;
    ZipDirectory directory = ZipDirectory::Central;
    // Not an archive that can be read, yet a ZIP file: signatures, no readable directory.
    bool damaged = false;
    TZipCompressionType compression = TZipCompressionType::ctMaximum;

    zip::EndRecord end;
    std::uint64_t endPosition = 0;
    // What the directory's names and entries would take in memory (entryNeed), from opening.
    std::uint64_t directoryNeed = 0;
    std::string archiveComment;

    // Entries of the archive or the batch replaced by a later one of the same name.
    std::unordered_set<ZipLocation, ZipLocationHash> removed;
    // Built on the first look-up (extracting needs none).
    ZipNameIndex byName;
    bool indexed = false;
    // Archive form of the last folder whose whole chain of folder entries is there.
    std::string knownFolder;

    std::unique_ptr<ZipBatch> batch;
    std::string readBuffer;  // source chunks while adding; allocated once
    zip::Deflater deflater;
    std::unique_ptr<zip::Decoder> inflater;

    void clear();
    // Entries in the archive and the batch, replaced ones included.
    std::uint64_t entryCount() const;
    // Reads the header at `location` into `e`; false when it cannot be read.
    bool readEntryAt(const ZipLocation& location, ZipEntry& e);
    // The location of the live entry of that name (case-insensitive), or null.
    ZipLocation* find(const std::string& archiveName);
    // Records the entry at `location` as the one of its name.
    void index(const std::string& archiveName, const ZipLocation& location);

  private:
    void put(const std::string& archiveName, const ZipLocation& location);
};

// Walks the live entries in directory order: the archive's, then the batch's.
class ZipEntryCursor {
  public:
    // Extra fields and comments are skipped unless `withExtras` (rewriting the directory).
    explicit ZipEntryCursor(TZipArchive::Impl& impl, bool withExtras = false);
    ~ZipEntryCursor();
    // Fills `e` with the next entry; false at the end. A directory that can no longer be read
    // (changed since it was opened) raises Exception.
    bool next(ZipEntry& e);

    class Region;

  private:
    bool nextFrom(Region& region, std::uint64_t& left, ZipLocation::In in, std::uint64_t base,
                  ZipEntry& e);
    bool nextScanned(ZipEntry& e);

    TZipArchive::Impl& impl_;
    std::unique_ptr<Region> archive_;
    std::unique_ptr<Region> spool_;
    std::uint64_t archiveLeft_ = 0;
    std::uint64_t spoolLeft_ = 0;
    std::uint64_t scanAt_ = 0;  // the next local header of a scanned archive
    bool withExtras_;
    std::string variable_;
};

// Reads the local header at `at` as the entry a central header would give (no comment,
// version made by 20, folder or archive attribute from the name); `next` is where the
// following header would begin. False when there is no whole local header, or its data runs
// past `limit`. The extra field is read only `withExtra`.
bool readLocalEntry(File& file, std::uint64_t at, std::uint64_t limit, ZipEntry& e,
                    std::uint64_t& next, bool withExtra);

// Opens impl.fileName as the archive stream; false when it cannot.
bool openArchiveStream(TZipArchive::Impl& impl);
// Reading the archive's records (OpenArchive's work).
void readArchive(TZipArchive::Impl& impl);

}  // namespace kondral

// TZipArchive: reads, writes and extracts ZIP archives (stored, deflate; bzip2 read only).
// Not thread-safe: one thread at a time uses an instance (any thread, one at a time).
// Paths are UTF-8 with "\" or "/" separators; entry names are UTF-8 inside the program and
// code page 932 in the archive (UTF-8 with general-purpose bit 11 when 932 cannot hold them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kondral {

enum class TZipSaveMethod { FastSave, RebuildAll };
enum class TZipCompressionType { ctNormal, ctMaximum, ctFast, ctSuperFast, ctNone, ctUnknown };

// One entry as listed in the central directory; names are UTF-8.
struct TZipEntryInfo {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t dosDateTime = 0;  // DOS date high, DOS time low
    bool folder() const { return (externalAttributes & kFolderAttribute) != 0; }
    static constexpr std::uint32_t kFolderAttribute = 0x10;
    bool encrypted() const { return (flags & 1) != 0; }
};

// What an extraction writes when it is one side of a merge (ExtractAllTo).
struct TExtractSelection {
    // The name (archive form, "/" separators) a file entry is written under, given its
    // checked name; empty: the entry is not extracted. Folder entries are then not made,
    // only the folders that chosen files need.
    std::function<std::string(const std::string& name)> target;
    // Local files (archive form) removed in the same commit, all or nothing with the rest.
    std::vector<std::string> removals;
    // Optional: asked just before an existing file is replaced or removed, with its archive
    // form name; false when it changed since the plan was made. A file to replace is then
    // kept and the entry goes beside it under conflictName(name); a file to remove is kept.
    std::function<bool(const std::string& name)> unchanged;
    std::function<std::string(const std::string& name)> conflictName;
    // Optional: called once every check passed and every file is staged, just before the
    // book is touched; an error it raises cancels the extraction.
    std::function<void()> beforeCommit;
    // Optional: called once the commit's journal is written, before the book is touched
    // (not called when nothing changes).
    std::function<void()> afterJournal;
};

class TZipArchive {
  public:
    // Change kinds passed to OnZipChange.
    static constexpr int kArchiveClosed = 0;
    static constexpr int kArchiveOpened = 1;
    static constexpr int kEntryAdded = 2;

    TZipArchive();
    ~TZipArchive();
    TZipArchive(const TZipArchive&) = delete;
    TZipArchive& operator=(const TZipArchive&) = delete;

    // Closes, then opens `path` and reads its entries. Missing file: Exception
    // "File \"<path>\" not found!"; unreadable: EFOpenError. A file that is not a ZIP archive
    // raises nothing: IsZipFile() is false and the archive is closed again.
    void OpenArchive(const std::string& path);
    void CloseArchive();
    // Writes the 22-byte empty archive to `path`, replacing any file there (through a file
    // beside it, so `path` never holds a partial archive). EFCreateError when it cannot.
    static void WriteEmptyArchive(const std::string& path);
    // Adds each listed file, or folder tree with every file in it, under names relative to
    // `rootFolder`. Missing items are skipped. The archive file is replaced once, at the end,
    // by a complete archive. A source that cannot be opened raises EFOpenError; the archive
    // then keeps the entries added before it. Returns true.
    bool AddPaths(const std::vector<std::string>& paths, const std::string& rootFolder,
                  bool withSubfolders);
    // Writes every entry below `targetFolder`, all or nothing. First every entry is checked,
    // alone and as a set: names that would land outside the folder (or outside its subfolder
    // `onlyIn` when one is given), that Windows cannot hold or would take for another
    // (case, trailing dot or blank), duplicates, a name that is both a file and a folder,
    // entries whose data overlap or run past the archive, a total beyond 1 GiB or the free
    // space of the disk. Then every file that differs from the local one is decoded into the
    // staging folder ".~kzstage" of `targetFolder` and checked (size, CRC-32). Only then are
    // the files put in place, each swapped in with its original kept until all are in; if
    // one cannot be, all are put back. Files already holding the same bytes are not touched.
    // Any failure raises its error with the target folder as it was. A journal
    // (".~kzjournal") lets RecoverExtraction finish the work after a crash.
    // With a selection, only the chosen entries are written, under the names it gives, and
    // its removals are part of the same commit.
    void ExtractAllTo(const std::string& targetFolder, const std::string& onlyIn = {},
                      const TExtractSelection* selection = nullptr);
    // Finishes an extraction into `targetFolder` that the process did not live to complete;
    // ExtractAllTo does so itself first. False when it could not (the journal stays).
    // `what`, when given, says what was found: no unfinished extraction, one completed, or
    // one taken back.
    enum class TRecovery { Nothing, Completed, RolledBack };
    static bool RecoverExtraction(const std::string& targetFolder, TRecovery* what = nullptr);

    bool IsZipFile() const;
    // The archive has no directory and was read by scanning its local headers (cut short).
    bool HasBadEntries() const;
    // The file has an end record but its directory fails the checks: IsZipFile() is false,
    // yet this is a damaged archive, not some other kind of file.
    bool IsDamaged() const;
    bool Active() const { return IsZipFile(); }
    // Nothing while FileName() is empty; else true opens FileName(), false closes.
    void SetActive(bool active);
    const std::string& FileName() const;
    // The archive's comment (its last bytes); a change is written by the next AddPaths.
    const std::string& Comment() const;
    void SetComment(const std::string& comment);
    std::vector<TZipEntryInfo> Entries() const;
    // The same, one entry at a time: memory stays flat whatever the archive holds.
    void ForEachEntry(const std::function<void(const TZipEntryInfo&)>& visit) const;

    TZipSaveMethod SaveMethod = TZipSaveMethod::FastSave;
    bool StoreRelativePath = true;
    bool StoreFolders = true;
    TZipCompressionType CompressionType() const;
    void SetCompressionType(TZipCompressionType type);  // ctUnknown stores ctNormal
    bool UseTempFiles = false;
    // True when the open archive file carries the read-only attribute (opened for reading).
    bool ReadOnly() const;
    bool ApplyAtributes = true;
    static constexpr const char* ComponentVersion = "2.0";

    // Optional events, called on the thread that runs the operation.
    std::function<void(int changeKind)> OnZipChange;
    std::function<void(const std::string& itemName)> OnAddItem;

    struct Impl;

  private:
    void notify(int changeKind);
    void addTree(const std::string& folder, const std::string& root, bool withSubfolders);
    void addFile(const std::string& source, const std::string& relative, std::uint32_t attributes,
                 std::uint32_t dosDateTime);
    void addFolderChain(const std::string& relative, std::uint32_t attributes,
                        std::uint32_t dosDateTime);
    void beginBatch();
    void commitBatch();
    void discardBatch();

    std::unique_ptr<Impl> impl_;
};

}  // namespace kondral

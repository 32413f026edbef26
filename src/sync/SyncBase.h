// The base: the address book as it was last synced, kept in the data folder beside the archive
// (never in AddrBook, so it is never uploaded). A download and an upload merge the server's
// copy and the local book against it, file by file, so that an edit on either side is kept.
//
// For the transfer code (FTP and HTTP jobs):
// - TServerIdentity is how the server copy last synced is recognised: `generation` is the
//   random id each upload writes into the archive's comment (ReadGeneration reads it from the
//   archive's last bytes, kGenerationTail of them are enough); `size`, `modified` and `etag`
//   are what the server told about that copy (SIZE/MDTM, Content-Length/Last-Modified/ETag),
//   a quick first check before the id is read. Fill what the server gives, leave the rest.
// - An upload (BookMerge.h): UploadIsDue; fetch what is needed of the server copy; then
//   PrepareUpload(job, fetched, identity, generation): when identity.generation equals the
//   base's, nothing needs fetching; otherwise (someone else uploaded, or no base) the copy must
//   have been read whole into `fetched`, and it is merged first (MergeServerCopy, also the entry
//   point for any other caller holding a downloaded copy). Then send, and RecordUpload with the
//   identity of what was sent (the generation PrepareUpload gave, the rest as read back where
//   that is cheap).
// - A download: fetch whole, then MergeServerCopy with the identity the server gave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kondral::sync {

// The server copy's identity, as the server gives it.
struct TServerIdentity {
    std::string generation;  // from the archive's comment; empty: none (an older uploader)
    long long size = -1;     // bytes; -1: unknown
    std::string modified;    // server's last-change time as it gave it (MDTM, Last-Modified)
    std::string etag;        // strong ETag, quotes included; empty: none
};

// One file of a book: its bytes' size and CRC-32.
struct TFileState {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const TFileState& o) const { return size == o.size && crc == o.crc; }
    bool operator!=(const TFileState& o) const { return !(*this == o); }
};

// A book's files, by archive name ("AddrBook/..."), keyed as Windows compares names.
struct TBookFiles {
    struct Item {
        std::string name;  // archive form, as spelt
        TFileState state;
    };
    std::map<std::string, Item> byKey;  // key: zip name key (case folded)
    void add(const std::string& name, TFileState state);
    const Item* find(const std::string& name) const;
    std::size_t size() const { return byKey.size(); }
    bool sameAs(const TBookFiles& other) const;
};

struct TSyncBase {
    TBookFiles files;
    TServerIdentity server;
    // The generations the server copy was merged from, newest first (its comment tells).
    std::vector<std::string> lineage;
    // Where the server copy lies (server, folder, user): a base of another place is no base,
    // so that pointing the settings elsewhere merges as a first sync, deleting nothing.
    std::string location;

    // Any thread. nullopt: no base yet (a new installation, or an unreadable one, which is
    // taken for none: nothing is deleted without a base), or one of another `location`
    // (empty: any).
    static std::optional<TSyncBase> Load(const std::string& dataFolder,
                                         const std::string& location = {});
    // Any thread. Written beside and renamed over, so the base is whole or the previous one;
    // raises EFCreateError when it cannot.
    void Save(const std::string& dataFolder) const;
};

std::string syncBasePath(const std::string& dataFolder);

// Any thread. Size and CRC-32 of one file; false when it cannot be read whole.
bool ReadFileState(const std::string& path, TFileState& state);
// Any thread. The files under the data folder's AddrBook, read now (CRC-32 of each).
TBookFiles ScanBook(const std::string& dataFolder);
// Any thread. True when the local book is not exactly the base (no base: any file at all).
bool BookDiffersFromBase(const std::string& dataFolder, const std::string& location = {});

// The generation id: a new random one, its form in the archive's comment, and reading it.
// The comment also names the generations the copy was merged from (its lineage, newest first,
// at most kLineageKept), so that a copy that does not descend from the one this installation
// last synced (an upload that overwrote another, an installation of an older version) is
// told apart: its missing files are not taken for deletions, its older bytes not for edits.
constexpr std::size_t kGenerationTail = 64;
constexpr std::size_t kLineageKept = 16;
constexpr std::size_t kCommentTail = 2048;
std::string NewGeneration();
std::string GenerationComment(const std::string& generation,
                              const std::vector<std::string>& lineage = {});
// The lineage from an archive's comment or last bytes; empty when it names none.
std::vector<std::string> ReadLineage(const std::string& tailOrComment);
// An archive file's last bytes (up to kCommentTail), where its comment is.
std::string ReadArchiveTail(const std::string& path, std::size_t bytes = kCommentTail);
// From an archive's comment, or from its last bytes (the comment ends the file); empty if
// there is none.
std::string ReadGeneration(const std::string& tailOrComment);
// Of a local archive file: its last bytes.
std::string ReadArchiveGeneration(const std::string& path);

}  // namespace kondral::sync

// The server's copy of the archive as an upload needs to know it: is there one, and is it
// still the copy this installation last synced? Every upload writes a random generation id
// into the archive's comment, so the last bytes of the server's file tell for certain; its
// size is the quick first check on FTP (a different size needs no further look), and on HTTP
// one ranged GET gives the end, the size and the entity tag together. Where the end cannot be
// read alone the whole file is fetched, and then kept for the merge.
//
// Threads: the job's (the worker, or the main thread for the exit upload); the clients'
// synchronous calls do the rest on their owner thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sync/SyncBase.h"

namespace kondral::net {
class TFtpClient;
class THttpClient;
}  // namespace kondral::net

namespace kondral::sync {

// How many bytes of the end are read: the end-of-archive record (22 bytes) and a comment
// of the size an upload writes (its generation and lineage), with room to spare.
constexpr std::int64_t kCopyEndBytes = std::int64_t(kCommentTail);

struct TServerCopy {
    bool exists = false;       // a non-empty file (an empty one is a cleared copy: none)
    std::int64_t size = -1;    // -1 when the server did not say
    bool endOnly = false;      // the server sent the end alone (REST, or a byte range)
    bool endRead = false;      // the last bytes were read: `comment` and `endCrc` hold
    std::string comment;       // the archive's comment; "" when it has none or is no archive
    std::string generation;    // the generation id the comment carries; "" when none
    std::uint32_t endCrc = 0;  // CRC-32 of the last min(size, kCopyEndBytes) bytes
    std::string etag;          // HTTP: the entity tag, strong form (no "W/"); "" when none
    std::string wholePath;     // the whole file when it was fetched whole; "" otherwise
};

enum class TServerCopyState {
    NoCopy,      // nothing (or an empty file) under the archive's name
    SameAsBase,  // the copy this installation last synced
    Different,   // another copy, or one that cannot be told apart: merge before sending
};

// The comment of a ZIP archive from its last bytes: the end-of-archive record must end
// exactly where the bytes end. nullopt when there is no such record.
std::optional<std::string> zipCommentFromEnd(const std::string& end);

// What the server holds compared with the last synced copy, known by its generation id
// (`baseGeneration`, "" with no base) and its size (-1 when unknown). A copy whose end was not
// read (the sizes already differ) is different; so is any copy when there is no base, and one
// without a generation id (written by an installation that writes none).
TServerCopyState compareWithBase(const TServerCopy& copy, const std::string& baseGeneration,
                                 std::int64_t baseSize);

// Whether two looks at the server found the same copy: both none, or the same size and end
// (the comment, or the end's bytes when the comment is empty).
bool sameCopy(const TServerCopy& a, const TServerCopy& b);

// An entity tag in its strong form, without "W/" (what If-Match compares).
std::string strongETag(const std::string& etag);

// Fills size, endRead, comment, generation and endCrc from a whole archive at `path` (a download);
// leaves `copy` as it is when the file cannot be read.
void readCopyEnd(TServerCopy& copy, const std::string& path);

// FTP: the last request failed because the server has no such file (550), and not because
// the session was lost.
bool ftpNoSuchFile(const net::TFtpClient& ftp);

// FTP, on a session that is logged in, in the folder, in binary type. Looks at `name`:
// SIZE, then (unless `knownSize` is given and differs) REST + RETR of the end into
// `scratchPath`; without SIZE or REST the whole file into `scratchPath` (wholePath set).
// Raises Exception(kGetFailed) when the server cannot be asked.
TServerCopy QueryFtpCopy(net::TFtpClient& ftp, const std::string& name,
                         const std::string& scratchPath, std::int64_t knownSize = -1);

// HTTP, with the client's URL and credentials set: GET with "Range: bytes=-N" into
// `scratchPath`. 206 gives the end and the size; 200 (the range ignored) the whole file;
// 404 or 416 (an empty file), or an empty body, no copy. Raises EHttpException for any other
// status outside 2xx and for the client's own failures.
TServerCopy QueryHttpCopy(net::THttpClient& http, const std::string& scratchPath);

}  // namespace kondral::sync

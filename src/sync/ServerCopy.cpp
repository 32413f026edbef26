/*
 * Finds out what the server holds without always fetching the whole archive. QueryFtpCopy and
 * QueryHttpCopy write the last kCopyEndBytes bytes into a scratch file. When FTP cannot resume,
 * the whole file is fetched instead; for HTTP, the whole file comes when the reply is not 206.
 * takeEnd reads the zip end record's comment from those bytes, takes the generation from it, and
 * keeps a CRC of the tail. compareWithBase judges a copy against the last synced base, and
 * sameCopy judges two queries against each other. A missing file yields an empty TServerCopy;
 * other failures throw.
 */
#include "sync/ServerCopy.h"

#include <algorithm>

#include "archive/ZipStreams.h"
#include "base/Exception.h"
#include "net/FtpClient.h"
#include "net/HttpClient.h"
#include "platform/Files.h"
#include "sync/FileStream.h"
#include "sync/JobSupport.h"

namespace kondral::sync {

namespace {

// The zip end record without its comment is 22 bytes long; the comment's length is in its last two
// bytes, at offset 20.
constexpr std::size_t kEndRecordSize = 22;

// The caller keeps at + 1 inside `s`; zipCommentFromEnd does so because a full record always fits
// after `at`.
std::uint32_t littleU16(const std::string& s, std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(s[at])) |
           std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 8;
}

// Takes `end`, the last bytes of the copy.
void takeEnd(TServerCopy& copy, const std::string& end) {
    copy.endRead = true;
    // When no matching record is found, the comment is empty, and the generation is read from that
    // empty text.
    copy.comment = zipCommentFromEnd(end).value_or("");
    copy.generation = ReadGeneration(copy.comment);
    // The CRC covers the whole tail, so copies without a comment can still be told apart in
    // sameCopy.
    copy.endCrc = zip::crc32Update(0, end.data(), end.size());
}

// Returns at most the last `fromEnd` bytes and sets *size to the full file size. For example, a
// 100-byte file read with a larger `fromEnd` returns all 100 bytes.
std::optional<std::string> readFile(const std::string& path, std::int64_t fromEnd,
                                    std::int64_t* size) {
    platform::File file;
    if (file.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                  platform::FileShare::Read) != platform::FileStatus::Ok) {
        return std::nullopt;
    }
    *size = file.size();
    if (*size < 0) {
        return std::nullopt;
    }
    const std::int64_t count = std::min(*size, fromEnd);
    std::string bytes(std::size_t(count), '\0');
    if (count > 0 && file.readAt(std::uint64_t(*size - count), bytes.data(), bytes.size()) !=
                         std::int64_t(count)) {
        return std::nullopt;
    }
    return bytes;
}

// "bytes 90-99/100": the total after the slash; -1 when it is "*" or unreadable.
std::int64_t totalOfContentRange(const std::string& value) {
    const auto slash = value.rfind('/');
    if (slash == std::string::npos || slash + 1 >= value.size()) {
        return -1;
    }
    std::int64_t total = 0;
    for (std::size_t i = slash + 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t') {
            break;
        }
        // The bound stops the total before multiplying by ten could pass about 2^53, so a long run
        // of digits gives -1.
        if (c < '0' || c > '9' || total > (std::int64_t(1) << 53) / 10) {
            return -1;
        }
        total = total * 10 + (c - '0');
    }
    return total;
}

}  // namespace

std::optional<std::string> zipCommentFromEnd(const std::string& end) {
    if (end.size() < kEndRecordSize) {
        return std::nullopt;
    }
    // From the end backwards: the first record whose comment reaches exactly to the end.
    for (std::size_t at = end.size() - kEndRecordSize + 1; at-- > 0;) {
        if (end.compare(at, 4, "PK\x05\x06") != 0) {
            continue;
        }
        const std::size_t length = littleU16(end, at + 20);
        if (at + kEndRecordSize + length == end.size()) {
            return end.substr(at + kEndRecordSize);
        }
    }
    return std::nullopt;
}

TServerCopyState compareWithBase(const TServerCopy& copy, const std::string& baseGeneration,
                                 std::int64_t baseSize) {
    if (!copy.exists) {
        return TServerCopyState::NoCopy;
    }
    // Only a known, matching generation can prove that the copies are the same; an unread end is
    // always Different.
    if (baseGeneration.empty() || !copy.endRead || copy.generation != baseGeneration) {
        return TServerCopyState::Different;
    }
    // The sizes are compared only when both are known; a -1 from an unreadable Content-Range skips
    // this check.
    if (baseSize >= 0 && copy.size >= 0 && baseSize != copy.size) {
        return TServerCopyState::Different;
    }
    return TServerCopyState::SameAsBase;
}

std::string strongETag(const std::string& etag) {
    // "W/\"a\"" becomes "\"a\"", so weak and strong tags compare equal.
    return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
}

bool sameCopy(const TServerCopy& a, const TServerCopy& b) {
    if (!a.exists || !b.exists) {
        return a.exists == b.exists;
    }
    if (!a.endRead || !b.endRead || a.size != b.size || a.comment != b.comment) {
        return false;
    }
    // With equal non-empty comments, size and comment are enough; with empty comments the tail
    // CRCs must also match.
    return !a.comment.empty() || a.endCrc == b.endCrc;
}

void readCopyEnd(TServerCopy& copy, const std::string& path) {
    std::int64_t size = -1;
    const auto end = readFile(path, kCopyEndBytes, &size);
    if (!end) {
        return;
    }
    copy.size = size;
    takeEnd(copy, *end);
}

bool ftpNoSuchFile(const net::TFtpClient& ftp) {
    // Only the server's own 550: the client gives 550 to failures of this side too (a lost
    // connection, a blocked data port, a local file it cannot write).
    return ftp.ErrorOrigin() == net::ftpErrServer && ftp.StatusCode() == 550;
}

TServerCopy QueryFtpCopy(net::TFtpClient& ftp, const std::string& name,
                         const std::string& scratchPath, std::int64_t knownSize) {
    TServerCopy copy;
    ftp.HostFileName = name;
    ftp.LocalFileName = scratchPath;
    bool whole = false;
    // A file of size 0 counts as absent. A size that differs from knownSize returns without
    // fetching, with endRead false, so compareWithBase says Different.
    if (ftp.Size()) {
        copy.size = ftp.SizeResult();
        copy.exists = copy.size > 0;
        if (!copy.exists || (knownSize >= 0 && knownSize != copy.size)) {
            return copy;
        }
        // When the file is shorter than kCopyEndBytes, the resume point is 0 and the whole file
        // arrives.
        ftp.ResumeAt = std::max<std::int64_t>(0, copy.size - kCopyEndBytes);
        if (!ftp.RestGet()) {
            // Restarting refused (or the file went meanwhile): the whole file tells.
            whole = true;
        }
    } else if (ftpNoSuchFile(ftp)) {
        return copy;
    } else {
        whole = true;
    }
    if (whole) {
        if (!ftp.Get()) {
            if (ftpNoSuchFile(ftp)) {
                return TServerCopy{};
            }
            // Only the server's own 550 means absent; any other failed Get throws.
            throw Exception(kGetFailed);
        }
        readCopyEnd(copy, scratchPath);
        copy.exists = copy.size > 0;
        copy.wholePath = copy.exists ? scratchPath : "";
        return copy;
    }
    std::int64_t got = -1;
    const auto end = readFile(scratchPath, kCopyEndBytes, &got);
    if (!end) {
        throw EFOpenError("Cannot open file " + scratchPath);
    }
    copy.endOnly = true;
    // The scratch file holds as much as the server reported, so the restart began at 0 and the
    // archive came whole.
    if (got == copy.size) {
        copy.wholePath = scratchPath;  // short enough to come whole
    }
    takeEnd(copy, *end);
    return copy;
}

TServerCopy QueryHttpCopy(net::THttpClient& http, const std::string& scratchPath) {
    TServerCopy copy;
    std::int64_t received = 0;
    {
        TFileStream body(scratchPath, TFileStream::fmCreate);
        http.RcvdStream = &body;
        // The request asks for a range, so a 206 reply holds only the tail.
        http.ContentRangeEnd = std::to_string(kCopyEndBytes);
        try {
            http.Get();
        } catch (const EHttpException& e) {
            // The stream pointer is reset before the rethrow, because `body` is destroyed when the
            // block ends.
            http.RcvdStream = nullptr;
            // The server's own answer that nothing is there; a failure of the client (no
            // connection) is 404 too, but without any header.
            const bool answered = !http.RcvdHeader().empty();
            // 416 means the range could not be served, which happens for a file with nothing in
            // it.
            if (answered && (e.errorCode() == 404 || e.errorCode() == 416)) {
                return copy;
            }
            throw;
        }
        http.RcvdStream = nullptr;
        const int status = http.StatusCode();
        if (status < 200 || status > 299) {
            throw EHttpException(http.ReasonPhrase(), status);
        }
        received = body.Size();
        body.Close();
        copy.etag = strongETag(http.ETag());
        if (status == 206) {
            copy.endOnly = true;
            // The total may be -1 when the Content-Range is unreadable; such a copy still counts
            // as existing when bytes arrived.
            copy.size = totalOfContentRange(http.ContentRange());
        } else {
            copy.size = received;
            copy.wholePath = received > 0 ? scratchPath : "";
        }
    }
    copy.exists = received > 0 && copy.size != 0;
    if (!copy.exists) {
        return TServerCopy{};
    }
    std::int64_t got = -1;
    const auto end = readFile(scratchPath, kCopyEndBytes, &got);
    if (!end) {
        throw EFOpenError("Cannot open file " + scratchPath);
    }
    // A 206 whose range covered the whole file also gives a usable whole copy.
    if (got == copy.size) {
        copy.wholePath = scratchPath;
    }
    takeEnd(copy, *end);
    return copy;
}

}  // namespace kondral::sync

// The HTTP jobs: PUT of the packed address book, GET of the server's copy and its unpacking,
// and PUT of an empty body to clear the server's copy.
#include <exception>
#include <string>

#include "base/Exception.h"
#include "base/Stream.h"
#include "net/HttpClient.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"
#include "sync/FileStream.h"
#include "sync/JobSupport.h"
#include "sync/KondralDm.h"
#include "sync/KondralThread.h"

namespace kondral::sync {

namespace {

const char* const kHttpClearSentence =
    "Becky2 plug-in Kondral HttpClear でクリアエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";
const char* const kHttpDownloadSentence =
    "Becky2 plug-in Kondral　でダウンロードエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";
const char* const kHttpUploadSentence =
    "Becky2 plug-in Kondral HttpUpload でアップロードエラーが発生しました。\r\n"
    "サーバ、パスなどを確認し再度やり直してみてください。\r\n";

// A line break in a field would end the request line or a header early: refused before
// anything is sent.
void checkFields(const TJobSettings& s) {
    if (hasLineBreak(s.server) || hasLineBreak(s.path)) {
        throw Exception(kBadPath);
    }
    if (hasLineBreak(s.user)) {
        throw Exception(kBadUser);
    }
    if (hasLineBreak(s.password)) {
        throw Exception(kBadPassword);
    }
}

std::string archiveUrl(const TJobSettings& s) {
    return "http://" + s.server + s.path + kArchiveName;
}

// Upload and clear send the window's credentials too, not those of the last download.
void prepare(net::THttpClient& http, const TJobSettings& s) {
    checkFields(s);
    http.Abort();
    http.URL = archiveUrl(s);
    http.Username = s.user;
    http.Password = s.password;
}

// Only a 2xx reply is a success; the client itself raises for 400 and above but lets
// 401/407 (wrong credentials) and relocations it did not follow through.
void checkStatus(const net::THttpClient& http) {
    const int status = http.StatusCode();
    if (status < 200 || status > 299) {
        throw EHttpException(http.ReasonPhrase(), status);
    }
}

// PUT of `body` to the archive's URL. The client lets go of the body before the body ends,
// also on failure: the error box that follows pumps messages.
void put(net::THttpClient& http, const TJobSettings& s, TStream& body) {
    prepare(http, s);
    http.SendStream = &body;
    try {
        http.Put();
    } catch (...) {
        http.SendStream = nullptr;
        throw;
    }
    http.SendStream = nullptr;
    checkStatus(http);
}

// The closing step of every job: no request or connection outlives it.
void finish(net::THttpClient& http) noexcept {
    try {
        http.Abort();
    } catch (...) {
    }
    http.SendStream = nullptr;
    http.RcvdStream = nullptr;
}

}  // namespace

bool HttpClear(TJobContext& job) {
    net::THttpClient& http = *job.dm->HttpB2;
    bool done = false;
    try {
        TMemoryStream empty;
        put(http, job.settings, empty);
        done = true;
    } catch (const std::exception& e) {
        reportJobError(job, kHttpClearSentence, e);
    }
    finish(http);
    return done;
}

bool HttpUpload(TJobContext& job) {
    net::THttpClient& http = *job.dm->HttpB2;
    if (!PackAddrBook(*job.dm->ZipB2, job.dataFolder, addrBookFolder(job.dataFolder))) {
        return false;
    }
    bool done = false;
    try {
        TFileStream archive(archivePath(job.dataFolder), TFileStream::fmOpenRead);
        put(http, job.settings, archive);
        done = true;
    } catch (const std::exception& e) {
        reportJobError(job, kHttpUploadSentence, e);
    }
    finish(http);
    return done;
}

bool HttpDownload(TJobContext& job) {
    net::THttpClient& http = *job.dm->HttpB2;
    const std::string partial = downloadPath(job.dataFolder);
    bool received = false;
    bool done = false;
    try {
        prepare(http, job.settings);
        // Into a file of its own: the archive is replaced only by a whole, successful reply.
        TFileStream body(partial, TFileStream::fmCreate);
        http.RcvdStream = &body;
        http.Get();
        http.RcvdStream = nullptr;
        checkStatus(http);
        const bool empty = body.Size() == 0;
        body.Close();
        if (empty) {
            // A cleared server copy: nothing to apply.
            platform::deleteFile(partial);
            done = true;
        } else if (!platform::renameFile(partial, archivePath(job.dataFolder))) {
            throw EFCreateError("Cannot create file " + archivePath(job.dataFolder));
        } else {
            received = true;
        }
    } catch (const std::exception& e) {
        http.RcvdStream = nullptr;
        reportJobError(job, kHttpDownloadSentence, e);
    }
    finish(http);
    platform::deleteFile(partial);
    // A stopped download applies nothing, however far its transfer came.
    if (received && !StoppedByExit(job)) {
        job.dm->BeginOwnChanges();
        UnpackAddrBook(*job.dm->ZipB2, job.dataFolder, job.dataFolder);
        job.dm->EndOwnChanges();
        done = true;
    }
    return done;
}

}  // namespace kondral::sync

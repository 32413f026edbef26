// The HTTP jobs: PUT of the packed address book, GET of the server's copy and its unpacking,
// and PUT of an empty body to clear the server's copy.
#include <exception>
#include <string>

#include "base/Exception.h"
#include "base/Stream.h"
#include "net/HttpClient.h"
#include "platform/Files.h"
#include "sync/AddrBookArchive.h"
#include "sync/BookMerge.h"
#include "sync/FileStream.h"
#include "sync/JobSupport.h"
#include "sync/KondralDm.h"
#include "sync/KondralThread.h"
#include "sync/ServerCopy.h"
#include "sync/UploadRounds.h"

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
    return (s.tls ? "https://" : "http://") + s.server + s.path + kArchiveName;
}

// Upload and clear send the window's credentials too, not those of the last download.
void prepare(net::THttpClient& http, const TJobSettings& s) {
    checkFields(s);
    http.Abort();
    http.URL = archiveUrl(s);
    http.Username = s.user;
    http.Password = s.password;
    http.TlsOptions = TlsOptionsFor(s);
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

// What the client knew of its failure: the socket error behind it.
TNetFailure heard(const net::THttpClient& http) {
    return {"", http.RequestDoneError(), http.TlsProblem(), http.TlsPeer(), ""};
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
        reportJobError(job, kHttpClearSentence, e, heard(http));
    }
    finish(http);
    return done;
}

namespace {

// GET of the server copy into `partial`, a file of its own: true when the server has a copy
// with bytes in it (an empty body is a cleared copy). With `missingIsNone`, 404 is no copy.
bool fetchServerCopy(net::THttpClient& http, const TJobSettings& s, const std::string& partial,
                     bool missingIsNone) {
    prepare(http, s);
    TFileStream body(partial, TFileStream::fmCreate);
    http.RcvdStream = &body;
    try {
        http.Get();
        http.RcvdStream = nullptr;
        checkStatus(http);
    } catch (const EHttpException& e) {
        http.RcvdStream = nullptr;
        // Only the server's own 404 says there is none; the client's failures are 404 too.
        if (missingIsNone && e.errorCode() == 404 && !http.RcvdHeader().empty())
            return false;
        throw;
    } catch (...) {
        http.RcvdStream = nullptr;
        throw;
    }
    const bool any = body.Size() > 0;
    body.Close();
    return any;
}

}  // namespace

namespace {

// The HTTP side of an upload: one ranged GET looks at the server's copy, and the PUT carries
// If-Match with the tag of the copy merged with, so a server that keeps tags (Apache) refuses
// it with 412 when someone uploaded in between.
class HttpUploadTransport final : public TUploadTransport {
  public:
    HttpUploadTransport(TJobContext& job, net::THttpClient& http)
        : job_(job), http_(http), scratch_(downloadPath(job.dataFolder)) {}

    TServerCopy LookAtCopy(std::int64_t) override {
        prepare(http_, job_.settings);
        TServerCopy copy = QueryHttpCopy(http_, scratch_);
        finish(http_);
        if (copy.exists) {
            rangesIgnored_ = !copy.endOnly;
        }
        return copy;
    }

    std::string FetchWhole(TServerCopy& copy) override {
        if (!copy.wholePath.empty()) {
            return copy.wholePath;
        }
        if (!fetchServerCopy(http_, job_.settings, scratch_, true)) {
            throw Exception(kGetFailed);  // gone since the look
        }
        copy.etag = strongETag(http_.ETag());
        finish(http_);
        readCopyEnd(copy, scratch_);
        return scratch_;
    }

    TSendResult Send(const std::string& archive, const TServerCopy& merged,
                     TServerIdentity& sent) override {
        const std::string tag = merged.exists ? merged.etag : "";
        if (!put(archive, tag, sent)) {
            // 412. Someone uploaded, unless the copy is still the one merged with: then the
            // server never matches its tags (weak ones compared strictly) and the condition
            // cannot be had there.
            if (!sameCopy(LookAtCopy(-1), merged) || !put(archive, "", sent)) {
                return TSendResult::ServerChanged;
            }
        }
        // Read back where a range makes it cheap: the copy there now must be this one.
        if (!rangesIgnored_) {
            const TServerCopy back = LookAtCopy(-1);
            if (!back.exists || back.generation != sent.generation) {
                return TSendResult::ServerChanged;
            }
            sent.size = back.size;
            sent.etag = back.etag;
        }
        return TSendResult::Sent;
    }

  private:
    // PUT of `archive`, on the condition of `tag` when there is one; false for 412.
    bool put(const std::string& archive, const std::string& tag, TServerIdentity& sent) {
        {
            TFileStream body(archive, TFileStream::fmOpenRead);
            sent.size = body.Size();
            prepare(http_, job_.settings);
            http_.IfMatch = tag;
            http_.SendStream = &body;
            try {
                http_.Put();
            } catch (const EHttpException& e) {
                http_.SendStream = nullptr;
                if (e.errorCode() == 412) {
                    return false;
                }
                throw;
            } catch (...) {
                http_.SendStream = nullptr;
                throw;
            }
            http_.SendStream = nullptr;
            checkStatus(http_);
        }
        finish(http_);
        return true;
    }

    TJobContext& job_;
    net::THttpClient& http_;
    std::string scratch_;
    bool rangesIgnored_ = false;
};

}  // namespace

bool HttpUpload(TJobContext& job) {
    if (!UploadIsDue(job)) {
        return true;
    }
    net::THttpClient& http = *job.dm->HttpB2;
    bool done = false;
    try {
        HttpUploadTransport transport(job, http);
        done = UploadMergedBook(job, transport);
    } catch (const std::exception& e) {
        reportJobError(job, kHttpUploadSentence, e, heard(http));
    }
    finish(http);
    platform::deleteFile(downloadPath(job.dataFolder));
    return done;
}

namespace {

// The server copy into `partial` unless it is the one last synced, which a look at its end
// tells. A cleared copy (an empty body) has nothing to apply.
TFetched fetchNewCopy(net::THttpClient& http, const TJobContext& job, const std::string& partial) {
    if (const std::optional<TSyncBase> base = LastSynced(job)) {
        prepare(http, job.settings);
        const TServerCopy copy = QueryHttpCopy(http, partial);
        if (const std::optional<TFetched> found = FetchedByLook(copy, *base)) {
            return *found;
        }
    }
    return fetchServerCopy(http, job.settings, partial, false) ? TFetched::Copy : TFetched::None;
}

}  // namespace

bool HttpDownload(TJobContext& job) {
    net::THttpClient& http = *job.dm->HttpB2;
    const std::string partial = downloadPath(job.dataFolder);
    bool received = false;
    bool done = false;
    try {
        const TFetched fetched = fetchNewCopy(http, job, partial);
        received = fetched == TFetched::Copy;
        done = !received;
        job.noServerCopy = fetched == TFetched::None;  // said in the status line
        if (fetched == TFetched::Unchanged) {
            RequestUploadIfChanged(job);
        }
    } catch (const std::exception& e) {
        reportJobError(job, kHttpDownloadSentence, e, heard(http));
    }
    finish(http);
    // A stopped download applies nothing, however far its transfer came.
    if (received && !StoppedByExit(job)) {
        bool uploadDue = false;
        const TMergeResult result = MergeServerCopy(job, partial, {}, &uploadDue);
        if (result == TMergeResult::Merged && uploadDue) {
            job.dm->RequestUpload();
        }
        done = result != TMergeResult::Failed;
    }
    platform::deleteFile(partial);
    return done;
}

bool HttpTest(TJobContext& job) {
    net::THttpClient& http = *job.dm->HttpB2;
    bool found = false;
    bool done = false;
    try {
        prepare(http, job.settings);
        // The archive's first byte: the server, the credentials and the path are all tried,
        // and nothing is written there.
        TMemoryStream first;
        http.RcvdStream = &first;
        http.ContentRangeBegin = "0";
        http.ContentRangeEnd = "0";
        try {
            http.Get();
            http.RcvdStream = nullptr;
            checkStatus(http);
            found = true;
        } catch (const EHttpException& e) {
            http.RcvdStream = nullptr;
            if (e.errorCode() != 404) {
                throw;
            }
        }
        done = true;
    } catch (const std::exception& e) {
        http.RcvdStream = nullptr;
        reportJobError(job, kTestSentence, e, heard(http));
    }
    finish(http);
    if (done) {
        showJobSuccess(std::string("接続テストに成功しました。\r\n") + archiveUrl(job.settings) +
                       (found ? " にアドレス帳があります。"
                              : " にはまだアドレス帳がありません。\r\n"
                                "最初のアップロードの前に、パスのフォルダがサーバにあることを"
                                "確認してください。"));
    }
    return done;
}

}  // namespace kondral::sync

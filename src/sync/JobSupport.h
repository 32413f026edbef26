// What the FTP and the HTTP jobs share: the field sentences, the check for line breaks that
// would let a field end a command or header early, and the job's error box.
#pragma once

#include <exception>
#include <string>

#include "platform/Tls.h"
#include "sync/KondralThread.h"

namespace kondral::sync {

extern const char* const kOpenFailed;   // "Ftpサーバのオープンに失敗しました。"
extern const char* const kBadUser;      // "設定されたユーザが不正です。"
extern const char* const kBadPassword;  // "設定されたパスワードが不正です。"
extern const char* const kBadPath;      // "設定されたパスが不正です。"
extern const char* const kPutFailed;  // "アップロード中にエラーが発生しました。"
extern const char* const kGetFailed;  // "ダウンロード中にエラーが発生しました。"
// The connection test's failure sentence.
extern const char* const kTestSentence;

bool hasLineBreak(const std::string& text);

// What the network client knew of a failure: the FTP server's last reply (or the client's
// own text), and the socket error behind it (a WSA code; 10060 for a time-out; 0 for none).
struct TNetFailure {
    std::string reply;
    int socketError = 0;
    // Why TLS refused the server, and its certificate.
    platform::tls::Problem tls = platform::tls::Problem::None;
    platform::tls::PeerInfo peer;
    std::string command;  // FTP: the verb the failing reply answered ("AUTH")
};

// Shows the job's sentence, the reason in one Japanese sentence and the error's description in
// the plug-in's box (nothing for a job that the host's closing stopped, StoppedByExit), and
// keeps the reason for the status line. A button job refused only because the certificate's
// issuer is unknown asks instead whether to trust that certificate for this server (No by
// default); Yes stores it (TlsPin) and sets job.pinStored.
void reportJobError(const TJobContext& job, const std::string& sentence, const std::exception& e,
                    const TNetFailure& net = {});

// One Japanese sentence saying what failed and where (the server or the URL): the name
// cannot be found, the connection is refused, no answer in time, the login is refused, the
// folder does not exist, the file is refused, an HTTP status. Read from the codes: the socket
// error, the HTTP status, the job's step sentence and the exception's type.
std::string failureReason(const TJobSettings& s, const std::exception& e,
                          const TNetFailure& net = {});

// A button job's success box, with the information icon.
void showJobSuccess(const std::string& text);

// The text up to its first line break.
std::string firstLine(const std::string& text);

}  // namespace kondral::sync

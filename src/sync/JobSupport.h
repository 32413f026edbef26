// What the FTP and the HTTP jobs share: the field sentences, the check for line breaks that
// would let a field end a command or header early, and the job's error box.
#pragma once

#include <exception>
#include <string>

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

// Shows the job's sentence followed by the error's description in the plug-in's box; nothing
// for a job that the host's closing stopped (StoppedByExit).
void reportJobError(const TJobContext& job, const std::string& sentence, const std::exception& e,
                    const std::string& detail = "");

// One Japanese sentence saying what failed and where (the server or the URL): the name
// cannot be found, the connection is refused, no answer in time, the login is refused, the
// folder does not exist, the file is refused, an HTTP status.
// `detail`, when given, is what the client last heard (the FTP client's error message).
std::string failureReason(const TJobSettings& s, const std::exception& e,
                          const std::string& detail = "");

// A job's failure box, with the error icon: recorded for the status line, and shown unless
// an automatic job repeats the failure last shown since a job succeeded.
void showJobFailure(const TJobContext& job, const std::string& text);

// A button job's success box, with the information icon.
void showJobSuccess(const std::string& text);

// The text up to its first line break.
std::string firstLine(const std::string& text);

}  // namespace kondral::sync

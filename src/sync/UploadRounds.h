// An upload that never overwrites what it has not seen: look at the server's copy; when it is
// not the copy last synced (or there is no base and the server has one), fetch it whole and
// merge it into the book first; pack the book with a new generation id; send it so that the
// server's copy is replaced whole or not at all, and only if it is still the copy merged with;
// then record the base. Someone uploading in between sends it round again, three rounds at
// most. The FTP and HTTP jobs each give the transport.
//
// Thread: the job's (the worker, or the main thread for the exit upload).
#pragma once

#include <cstdint>
#include <string>

#include "sync/KondralThread.h"
#include "sync/ServerCopy.h"
#include "sync/SyncBase.h"

namespace kondral::sync {

enum class TSendResult {
    Sent,           // the server holds the archive; `sent` says how it knows it
    ServerChanged,  // the server's copy is no longer the one merged with: nothing replaced
};

class TUploadTransport {
  public:
    virtual ~TUploadTransport() = default;
    // The server's copy; `knownSize` is the base's (-1 without), enough to tell a change.
    virtual TServerCopy LookAtCopy(std::int64_t knownSize) = 0;
    // The whole copy in a file of the data folder: the one the look brought, or downloaded.
    virtual std::string FetchWhole(TServerCopy& copy) = 0;
    // Sends `archive`; fills `sent` (its generation is set) with what the server says of it.
    virtual TSendResult Send(const std::string& archive, const TServerCopy& merged,
                             TServerIdentity& sent) = 0;
};

constexpr int kUploadRounds = 3;
// "サーバ上のアドレス帳が更新され続けているため、アップロードできませんでした。"
extern const char* const kServerKeepsChanging;

// The server's identity of a copy as the base keeps it.
TServerIdentity IdentityOf(const TServerCopy& copy);

// True when the upload ended as it should (sent, or skipped by a guard, which has said so);
// false when a merge or the packing failed (each has shown its box). Raises what the transport
// raises, and Exception(kServerKeepsChanging) after kUploadRounds rounds lost to others.
bool UploadMergedBook(TJobContext& job, TUploadTransport& transport);

}  // namespace kondral::sync

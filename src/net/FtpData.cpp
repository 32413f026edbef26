// The data-connection half of TFtpClient: PASV or PORT, RETR and STOR with their two replies,
// the data socket's events, and the local file.
#include "net/FtpClient.h"

#include <algorithm>

#include "net/AsyncSocketNames.h"

namespace kondral::net {

namespace sock = platform::sock;

namespace {

// What one data-sent event may hand to the socket before the loop serves others again.
constexpr std::int64_t kSendPerEvent = std::int64_t(4) << 20;
constexpr int kUploadSendBuffer = 4 << 20;
// Each data-available event takes at most 4096 bytes, but one read notification offers the
// socket's waiting bytes in several events (the socket's receive loop): one notification per
// 4 KB made a 20 MB download three times slower than curl's.
constexpr TAsyncSocketOptions kDataSocketOptions = 0;

}  // namespace

// ---- The local file -----------------------------------------------------------------------

std::unique_ptr<FtpLocalFile> FtpLocalFile::create(const std::string& path,
                                                   platform::FileShare share) {
    auto f = std::unique_ptr<FtpLocalFile>(new FtpLocalFile());
    if (f->file_.open(path, platform::FileAccess::Write, platform::FileDisposition::CreateAlways,
                      share) != platform::FileStatus::Ok) {
        throw EFCreateError("Cannot create file " + path);
    }
    f->writing_ = true;
    return f;
}

std::unique_ptr<FtpLocalFile> FtpLocalFile::openRead(const std::string& path,
                                                     platform::FileShare share) {
    auto f = std::unique_ptr<FtpLocalFile>(new FtpLocalFile());
    if (f->file_.open(path, platform::FileAccess::Read, platform::FileDisposition::OpenExisting,
                      share) != platform::FileStatus::Ok) {
        throw EFOpenError("Cannot open file " + path);
    }
    f->size_ = f->file_.size();
    if (f->size_ < 0) {
        throw EFOpenError("Cannot open file " + path);
    }
    return f;
}

bool FtpLocalFile::flush() {
    if (!writing_) {
        return true;
    }
    if (used_ > 0 && !failed_) {
        failed_ = !file_.write(buffer_.get(), used_);
    }
    used_ = 0;
    return !failed_;
}

bool FtpLocalFile::write(const char* data, std::size_t size) {
    if (used_ + size > kBufferSize && !flush()) {
        return false;
    }
    if (size >= kBufferSize) {
        failed_ = failed_ || !file_.write(data, size);
        return !failed_;
    }
    std::copy(data, data + size, buffer_.get() + used_);
    used_ += size;
    return !failed_;
}

std::int64_t FtpLocalFile::read(char* data, std::size_t size) {
    if (taken_ == used_ && size >= kBufferSize) {
        // A large block goes straight from the file: the buffer would only copy it.
        const std::int64_t n = file_.read(data, size);
        if (n > 0) {
            consumed_ += n;
        }
        return n < 0 ? -1 : n;
    }
    if (taken_ == used_) {
        const std::int64_t n = file_.read(buffer_.get(), kBufferSize);
        if (n < 0) {
            return -1;
        }
        used_ = std::size_t(n);
        taken_ = 0;
    }
    const std::size_t n = std::min(size, used_ - taken_);
    std::copy(buffer_.get() + taken_, buffer_.get() + taken_ + n, data);
    taken_ += n;
    consumed_ += std::int64_t(n);
    return std::int64_t(n);
}

std::int64_t FtpLocalFile::remaining() const {
    return size_ - consumed_;
}

bool FtpLocalFile::close() {
    const bool flushed = flush();
    return file_.close() && flushed;
}

// ---- Closing ------------------------------------------------------------------------------

// Drops the transfer's data socket; nothing it does is reported any more.
void TFtpClient::closeDataSocket() {
    dataPhase_ = DataPhase::None;
    speedTimer_->setEnabled(false);
    if (data_->State() != wsClosed) {
        data_->Abort();
    }
}

// False when what was written could not be kept (a delayed write error, a full disk).
bool TFtpClient::closeLocalFile() {
    if (!localFile_) {
        return true;
    }
    const bool ok = localFile_->close();
    localFile_.reset();
    return ok;
}

void TFtpClient::failTransfer(int code, const std::string& response, TFtpErrorOrigin origin,
                              int socketError) {
    closeLocalFile();
    closeDataSocket();
    failRequest(code, response, origin, socketError);
}

void TFtpClient::failOnReply() {
    failTransfer(statusCode_, lastResponse_, ftpErrServer);
}

// Where the data connection goes, or may come from: the control connection's peer.
std::string TFtpClient::controlPeer() {
    const std::string peer = control_->GetPeerAddr();
    return peer == "error" ? controlPeer_ : peer;
}

// ---- The data connection ------------------------------------------------------------------

// Over IPv6 neither a 227 reply nor PORT can name the address: EPSV and EPRT only.
bool TFtpClient::controlIsIpv6() {
    return controlPeer().find(':') != std::string::npos;
}

// Active mode: listens where the control connection is, the address the PORT (over IPv6:
// EPRT) command names.
std::string TFtpClient::portCommandText() {
    std::string local = control_->GetXAddr();
    if (local == "error") {
        local = "0.0.0.0";
    }
    const std::uint16_t port = listenForData(local);
    if (controlIsIpv6()) {
        return extendedPortCommand(local, port);
    }
    return controlPeer() == "127.0.0.1" ? portCommand("127.0.0.1", port) : portCommand(local, port);
}

// Listens on `bindAddr` and a port of the range (any port when both ends are 0); the port.
std::uint16_t TFtpClient::listenForData(const std::string& bindAddr) {
    const auto listenOn = [&](unsigned port) {
        data_->SetProto("tcp");
        data_->SetAddr(bindAddr);
        data_->SetPort(std::to_string(port));
        data_->SetLingerOnOff(wsLingerOn);
        data_->SetLingerTimeout(10);
        dataPhase_ = DataPhase::Listening;
        data_->Listen();
    };
    const auto bindFailed = [&] {
        dataPhase_ = DataPhase::None;
        const int error = data_->LastError();
        if (data_->State() != wsClosed) {
            data_->Abort();
        }
        return error;
    };
    const unsigned start = dataPortRangeStart_, end = dataPortRangeEnd_;
    if (start == 0 && end == 0) {
        try {
            listenOn(0);
        } catch (const ESocketException&) {
            refuse("Data connection winsock bind failed - " + WSocketErrorText(bindFailed()));
        }
        return std::uint16_t(std::stoul(data_->GetXPort()));
    }
    if (end < start) {
        refuse("DataPortRangeEnd must be greater than DataPortRangeStart");
    }
    if (nextPort_ < start || nextPort_ > end) {
        nextPort_ = start;
    }
    const unsigned first = nextPort_;
    for (;;) {
        const unsigned port = nextPort_;
        nextPort_ = port >= end ? start : port + 1;
        try {
            listenOn(port);
            return std::uint16_t(port);
        } catch (const ESocketException&) {
            const int error = bindFailed();
            if (error != 10048) {
                refuse("Data connection winsock bind failed - " + WSocketErrorText(error));
            }
            if (nextPort_ == first) {
                refuse("All ports in DataPortRange are in use");
            }
        }
    }
}

// Reads the port of an accepted 229 or 227 reply, once. A 227's address is not used: a server
// cannot send the client to another host (and one behind NAT that names its inner address still
// works). False when the reply cannot be read: the request has failed, before any local file
// was touched.
bool TFtpClient::keepDataPort() {
    std::optional<std::uint16_t> port;
    if (statusCode_ == 229) {
        port = parseExtendedPassiveReply(lastResponse_);
    } else if (statusCode_ == 227) {
        if (const auto named = parsePassiveReply(lastResponse_)) {
            port = named->port;
            const std::string peer = controlPeer();
            if (named->addr != peer) {
                display("! Passive reply names " + named->addr + ", connecting to " + peer);
            }
        }
    }
    if (!port) {
        const bool named = statusCode_ == 227 || statusCode_ == 229;
        failTransfer(
            550, "550 Malformed passive reply: " + (named ? lastResponse_ : std::string("(none)")));
        return false;
    }
    passivePort_ = *port;
    setState(ftpPassiveReady);
    return true;
}

// Passive mode: connects to the control connection's peer at the port the passive reply
// named. False when the request has failed.
bool TFtpClient::connectPassive(bool download) {
    try {
        data_->SetProto("tcp");
        data_->SetAddr(controlPeer());
        data_->SetPort(std::to_string(passivePort_));
        data_->SetLocalAddr(LocalAddr);
        data_->SetLingerOnOff(wsLingerOff);
        data_->SetLingerTimeout(0);
        data_->SetComponentOptions(kDataSocketOptions);
        dataPhase_ = DataPhase::Connecting;
        data_->Connect();
    } catch (const std::exception& e) {
        failTransfer(download ? 550 : 426,
                     (download ? "550 " : "426 ") + className(e) + ": " + e.what());
        return false;
    }
    return true;
}

// ---- Retrieve -----------------------------------------------------------------------------

void TFtpClient::resetTransfer(const char* verb) {
    dataVerb_ = verb;
    ++transfer_;
    transferReply_ = TransferReply::Preliminary;
    sending_ = Sending::NotStarted;
    localFileFailed_ = false;
    dataCloseError_ = 0;
    dataConnectError_.clear();
    dataConnectCode_ = 0;
    byteCount_ = 0;
    announcedSize_ = -1;
    startTime_ = nowMs();
}

// Before RETR or STOR goes out: the local file (created for a download, opened for an upload)
// and, in passive mode, the data connection. False when the request has failed.
bool TFtpClient::openTransfer() {
    const bool download = dataVerb_ == "RETR";
    if (!download && OnReadyToTransmit) {
        bool cancel = false;
        OnReadyToTransmit(*this, cancel);
        if (cancel) {
            failTransfer(426, "426 Transmit cancelled by application");
            return false;
        }
    }
    closeLocalFile();
    try {
        localFile_ = download ? FtpLocalFile::create(LocalFileName, fileShare())
                              : FtpLocalFile::openRead(LocalFileName, fileShare());
    } catch (const std::exception& e) {
        const std::string text = "Unable to open local file " + LocalFileName + ": " + e.what();
        if (!download) {
            display("! " + text);
        }
        failTransfer(download ? 550 : 426, text);
        return false;
    }
    if (!download) {
        display("! Upload Size " + std::to_string(localFile_->remaining()));
    }
    return !passive_ || connectPassive(download);
}

// ---- The transfer: replies x data connection ----------------------------------------------

// The reply side of the transfer: preliminary awaited -> final awaited -> done.
void TFtpClient::transferReply() {
    const bool retrieve = dataVerb_ == "RETR";
    const CommandRow& r = row(current_);
    switch (transferReply_) {
        case TransferReply::Preliminary:
            if (!r.preliminary.accepts(statusCode_)) {
                failOnReply();
                return;
            }
            if (!dataConnectError_.empty()) {
                // The server sends; our side cannot take it.
                failTransfer(550, dataConnectError_, ftpErrLocal, dataConnectCode_);
                return;
            }
            transferReply_ = TransferReply::Final;
            if (retrieve) {
                announcedSize_ = announcedSize(lastResponse_).value_or(-1);
            }
            transferStep();
            return;
        case TransferReply::Final:
            if (!r.accepted.accepts(statusCode_)) {
                display(r.failedNote);
                failOnReply();
                return;
            }
            transferReply_ = TransferReply::Done;
            awaiting_ = false;
            transferStep();
            return;
        case TransferReply::Done:
            return;
    }
}

// The one place that acts on both halves: an upload starts sending once its data connection
// is open and the server has said it listens; a transfer ends once the final reply and the
// data connection's close have both come, in either order.
void TFtpClient::transferStep() {
    if (dataPhase_ == DataPhase::Securing && transferReply_ != TransferReply::Preliminary &&
        !data_->TlsActive()) {
        data_->StartTls(tlsContext_, HostName);
    }
    if (dataVerb_ == "STOR" && dataPhase_ == DataPhase::Open &&
        transferReply_ != TransferReply::Preliminary && sending_ == Sending::NotStarted) {
        sending_ = Sending::Sending;
        window_->post(WM_FTP_SENDDATA, transfer_);
    }
    if (transferReply_ == TransferReply::Done && dataPhase_ == DataPhase::Closed) {
        finishTransfer();
    }
}

// ---- Data socket events -------------------------------------------------------------------

// Active mode: the server connects to the listening socket. Only the control connection's peer
// may: anyone else is closed and ignored, and the socket goes on listening.
void TFtpClient::DataSessionAvailable(TAsyncSocket& sender, std::uint16_t) {
    if (dataPhase_ != DataPhase::Listening || requestDone_) {
        return;
    }
    const TSocket handle = sender.Accept();
    if (handle == INVALID_SOCKET) {
        return;
    }
    sock::SockAddr peer;
    const std::string expected = controlPeer();
    if (sock::getpeername(handle, &peer) != 0 || detail::addressText(peer) != expected) {
        display("! Data connection from " + detail::addressText(peer) + " refused");
        sock::closesocket(handle);
        return;
    }
    dataPhase_ = DataPhase::None;  // the listener's close is not the transfer's
    sender.Close();
    sender.SetComponentOptions(kDataSocketOptions);
    dataPhase_ = DataPhase::Open;
    sender.Dup(handle);
    if (dataVerb_ == "STOR") {
        sender.SetLingerOnOff(wsLingerOff);
        sender.SetLingerTimeout(10);
        sender.SetLingerOption();
    }
    if (UseTls) {
        secureData();
        return;
    }
    dataSessionOpened();
    transferStep();
}

// Passive mode: the connection to the server's data port is up (or failed).
void TFtpClient::DataSessionConnected(TAsyncSocket&, std::uint16_t error) {
    if (dataPhase_ != DataPhase::Connecting || requestDone_) {
        return;
    }
    if (error != 0) {
        const std::string text = "Unable to establish data connection - " + WSocketErrorText(error);
        // RETR went out before the connection was up: a server that refuses it (550) closes
        // its listener, and the reset of the connection it had queued may come first. Its
        // reply, bounded by the time-out, says which it was. (A refused connection is no such
        // case: nothing listened, and a server waiting for the connection would not reply.)
        if (error == sock::kWsaEconnreset && dataVerb_ == "RETR" && awaiting_ &&
            transferReply_ == TransferReply::Preliminary) {
            dataConnectError_ = text;
            dataConnectCode_ = error;
            dataPhase_ = DataPhase::None;
            closeDataSocket();
            return;
        }
        failTransfer(550, text, ftpErrLocal, error);
        return;
    }
    if (UseTls) {
        secureData();
        if (dataVerb_ == "STOR") {
            sendCurrent();  // the server begins its side of the handshake on STOR
        }
        return;
    }
    dataPhase_ = DataPhase::Open;
    dataSessionOpened();
    if (dataVerb_ == "STOR") {
        sendCurrent();  // STOR waited for its data connection
    }
}

// The data connection in TLS, resuming the control connection's session (servers refuse a
// data connection that does not: it proves the same client is at both ends). The handshake
// begins once the server has also said it is ready for the transfer (its preliminary reply):
// servers take the data connection's TLS up only then, and one that connected early (active
// mode) may drop a handshake that came before.
void TFtpClient::secureData() {
    dataPhase_ = DataPhase::Securing;
    transferStep();
}

// A data connection in TLS that failed before the transfer could run on it. A server that
// refuses the connection says why on the control connection (522 when the session was not
// resumed): until its first reply to the transfer has come, bounded by the time-out, the
// failure is held for it.
void TFtpClient::securedDataFailed(const std::string& reason, int code) {
    const std::string text = (dataVerb_ == "RETR" ? "550 " : "426 ") + reason;
    display("! " + text);
    if (awaiting_ && transferReply_ == TransferReply::Preliminary) {
        dataConnectError_ = text;
        dataConnectCode_ = code;
        closeDataSocket();
        return;
    }
    failTransfer(dataVerb_ == "RETR" ? 550 : 426, text, ftpErrLocal, code);
}

void TFtpClient::DataTlsDone(TAsyncSocket& sender, std::uint16_t error) {
    if (dataPhase_ != DataPhase::Securing || requestDone_) {
        return;
    }
    if (error != 0) {
        tlsProblem_ = sender.TlsProblem();
        tlsPeer_ = sender.TlsPeer();
        securedDataFailed("TLS on the data connection failed: " + TlsProblemText(tlsProblem_) +
                              " - " + sender.TlsDetail(),
                          kTlsFailed);
        return;
    }
    dataPhase_ = DataPhase::Open;
    dataSessionOpened();
    transferStep();
}

void TFtpClient::dataSessionOpened() {
    if (dataVerb_ == "STOR") {
        // A large send buffer lets the network run longer between two send events (each one a
        // hop from the socket's notification thread to this one). Best effort.
        sock::setOption(data_->HSocket(), sock::Option::SendBuffer, kUploadSendBuffer);
    }
    byteCount_ = 0;
    startTime_ = nowMs();
    startSpeedWindow();
}

void TFtpClient::DataDataAvailable(TAsyncSocket& sender, std::uint16_t) {
    if (dataPhase_ != DataPhase::Open || dataVerb_ != "RETR") {
        // Not ours to keep, or a server talking on an upload: dropped.
        char discard[2048];
        sender.Receive(discard, sizeof discard);
        return;
    }
    progress();
    if (dataPhase_ != DataPhase::Open) {
        return;  // aborted by the progress handler
    }
    char* const buffer = ioBuffer_.get();
    const int n = sender.Receive(buffer, kIoBlock);
    if (n > 0) {
        if (DownloadLimit > 0 && byteCount_ + n > DownloadLimit) {
            const std::string text =
                "Download larger than " + std::to_string(DownloadLimit) + " bytes refused";
            display("! " + text);
            failTransfer(550, "550 " + text);
            return;
        }
        byteCount_ += n;
        speedCheckpoint();
        if (state_ == ftpAborting) {
            display("! Data ignored while aborting");
        } else if (!localFile_ || !localFile_->write(buffer, std::size_t(n))) {
            display("! Error writing local file");
            failTransfer(550, "550 Error writing local file " + LocalFileName);
        }
        return;
    }
    if (n < 0 && sender.LastError() != sock::kWsaEwouldblock && sender.State() == wsConnected) {
        const std::string text = WSocketErrorText(sender.LastError());
        display("! Data: Receive Error - " + text);
        failTransfer(550, "550 Data: Receive Error - " + text, ftpErrLocal, sender.LastError());
    }
}

void TFtpClient::DataDataSent(TAsyncSocket&, std::uint16_t error) {
    if (dataPhase_ != DataPhase::Open || dataVerb_ != "STOR" || sending_ == Sending::NotStarted) {
        return;
    }
    if (error != 0) {
        const std::string text = WSocketErrorText(error);
        display("! Error sending data - " + text);
        failTransfer(426, "426 Error sending data - " + text, ftpErrLocal, error);
        return;
    }
    if (sending_ == Sending::EndOfFile) {
        closeDown();
        return;
    }
    sendBlock();
}

void TFtpClient::DataSessionClosed(TAsyncSocket&, std::uint16_t error) {
    if (dataPhase_ == DataPhase::Securing && !data_->TlsActive() && !requestDone_) {
        // Closed while its TLS waited for the server's preliminary reply.
        const int code = error != 0 ? error : sock::kWsaEconnreset;
        securedDataFailed("Data connection closed before its TLS handshake - " +
                              WSocketErrorText(code),
                          code);
        return;
    }
    if (dataPhase_ != DataPhase::Open) {
        return;
    }
    dataPhase_ = DataPhase::Closed;
    if (!closeLocalFile() && dataVerb_ == "RETR") {
        display("! Error writing local file");
        localFileFailed_ = true;
    }
    dataCloseError_ = error;
    transferStep();
}

// ---- Sending ------------------------------------------------------------------------------

// Per data-sent event, as much as the socket takes at once: blocks go out until one stays
// queued (the next data-sent event follows when it has gone) or the file ends, at most
// kSendPerEvent bytes, so that the control connection and the timers are served between.
void TFtpClient::sendBlock() {
    progress();
    if (data_->BufferedByteCount() > 0) {
        return;  // a notification posted before the last block was queued
    }
    const std::uintptr_t transfer = transfer_;
    std::int64_t handed = 0;
    while (dataPhase_ == DataPhase::Open && sending_ == Sending::Sending && transfer == transfer_) {
        const std::int64_t n = localFile_ ? localFile_->read(ioBuffer_.get(), kIoBlock) : -1;
        if (n < 0) {
            const std::string text = "Error reading file " + LocalFileName;
            display("! " + text);
            failTransfer(426, "426 " + text);
            return;
        }
        if (n == 0) {
            sending_ = Sending::EndOfFile;
            window_->post(WM_FTP_CLOSEDOWN, transfer_);
            return;
        }
        byteCount_ += n;
        speedCheckpoint();
        data_->Send(ioBuffer_.get(), int(n));  // may close the data connection (a reset)
        handed += n;
        if (data_->BufferedByteCount() > 0 || handed >= kSendPerEvent) {
            return;
        }
    }
}

// Shuts the sending side down once every queued byte has gone to the network: the data-sent
// event that says so calls again. Never before, nor after a deadline: the server would take
// the end of a cut file for the end of the file and answer 226. A drain that stalls ends on
// the low-speed limit instead. Waiting costs nothing (no polling).
void TFtpClient::closeDown() {
    if (sending_ != Sending::EndOfFile || data_->BufferedByteCount() > 0) {
        return;
    }
    data_->ShutDown(sock::kSdSend);
    sending_ = Sending::ShutDown;
}

// ---- Finishing ----------------------------------------------------------------------------

// Both halves are done: the statistics, then what the bytes say.
void TFtpClient::finishTransfer() {
    display(transferStatistics(std::uint64_t(byteCount_),
                               std::uint32_t(std::max<std::int64_t>(0, nowMs() - startTime_))));
    if (localFileFailed_) {
        failTransfer(550, "550 Error writing local file " + LocalFileName);
        return;
    }
    if (dataCloseError_ != 0) {
        failTransfer(dataCloseError_,
                     "Data connection closed - " + WSocketErrorText(dataCloseError_), ftpErrLocal,
                     dataCloseError_);
        return;
    }
    // A data connection that ended early is no whole file, whatever the reply says.
    if (dataVerb_ == "STOR" && sending_ != Sending::EndOfFile && sending_ != Sending::ShutDown) {
        failTransfer(426, "426 Data connection closed after " + std::to_string(byteCount_) +
                              " bytes, before the whole file was sent");
        return;
    }
    // After REST a server may announce the whole file or what is left of it: either adds up.
    const std::int64_t from = requestType_ == ftpRestGetRequest ? ResumeAt : 0;
    if (dataVerb_ == "RETR" && announcedSize_ >= 0 && byteCount_ != announcedSize_ &&
        from + byteCount_ != announcedSize_) {
        failTransfer(426, "426 Data connection closed after " + std::to_string(byteCount_) +
                              " of " + std::to_string(announcedSize_) + " bytes");
        return;
    }
    requestResult_ = 0;
    requestDone(0);
}

}  // namespace kondral::net

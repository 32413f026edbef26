// TFtpClient: the FTP client the jobs drive: Open (name resolution, connect, greeting), USER,
// PASS, CWD, TYPE, DELE, SIZE, RNFR/RNTO, and RETR (from the start, or from an offset after
// REST) and STOR over a passive or active data connection, each ending in one request
// completion. No QUIT is ever sent: a session ends with Abort.
//
// Threads. The thread that constructs the client owns it, its two sockets and its window: every
// event runs there while that thread pumps. The synchronous operations (Open, User, Pass, Cwd,
// TypeSet, Get, RestGet, Put, Dele, Size, RenFrom, RenTo, Abort) may be called from any
// thread, one at a time:
//   - on the owner they start the request and pump until it has completed;
//   - on another thread they hand the start to the owner's window and sleep until the owner
//     signals the completion, waking at once (no polling).
// Either way the result and ErrorMessage are the same, and Timeout is honoured on the owner
// (a silent server aborts the request with "426 Timeout"). The asynchronous twins (OpenAsync,
// ...) and the events belong to the owner thread. The properties are set only while no request
// runs (any thread, before the call); ErrorMessage may be read from any thread.
//
// Errors. A twin refuses a request it cannot start by raising FtpException; a request that starts
// ends in its completion, with request result 0 or a failure code and ErrorMessage holding the
// first failing reply. The synchronous operations never raise: every failure is false, and a
// refusal leaves its text in ErrorMessage.
//
// Events fire on the owner thread. OnRequestDone arrives from the loop after the completion and
// may abort or destroy the client; the other handlers may read the client and, for OnProgress,
// ask for an abort through its flag, but must not destroy it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "base/Exception.h"
#include "net/AsyncSocket.h"
#include "net/FtpProtocol.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/MessageLoop.h"

namespace kondral::net {

enum TFtpOption : unsigned {
    ftpAcceptLF = 1u << 0,          // a bare LF ends a reply line
    ftpNoAutoResumeAt = 1u << 1,    // restart facility; not built
    ftpWaitUsingSleep = 1u << 2,    // the waits here never poll; kept for the settings
    ftpBandwidthControl = 1u << 3,  // throttling; not built
};
using TFtpOptions = unsigned;

enum TFtpShareMode {
    ftpShareCompat,
    ftpShareExclusive,
    ftpShareDenyWrite,
    ftpShareDenyRead,
    ftpShareDenyNone
};
enum TFtpConnectionType { ftpDirect, ftpProxy, ftpSocks4, ftpSocks4A, ftpSocks5 };

enum TFtpState {
    ftpReady,
    ftpInternalReady,
    ftpPassiveReady,
    ftpResolving,
    ftpWaitingGreeting,
    ftpConnected,
    ftpWaitingResponse,
    ftpNotConnected,
    ftpAborting
};

enum TFtpRequest {
    ftpNoRequest,
    ftpOpenRequest,
    ftpUserRequest,
    ftpPassRequest,
    ftpCwdRequest,
    ftpTypeSetRequest,
    ftpGetRequest,
    ftpPutRequest,
    ftpDeleRequest,
    ftpAbortRequest,
    ftpSizeRequest,
    ftpRenFromRequest,
    ftpRenToRequest,
    ftpRestGetRequest
};

// Where a request's failure came from: a reply of the server, or this side (a local file, the
// data connection, a time-out, a refusal, a transfer that did not add up).
enum TFtpErrorOrigin { ftpErrNone, ftpErrServer, ftpErrLocal };

// The local file of a transfer, through a 64 KB buffer: a download writes into it, an upload
// reads from it. Owner thread.
class FtpLocalFile {
  public:
    static constexpr std::size_t kBufferSize = 65536;
    // Creates (or truncates) `path` for writing; EFCreateError when it cannot.
    static std::unique_ptr<FtpLocalFile> create(const std::string& path, platform::FileShare share);
    // Opens `path` for reading; EFOpenError when it cannot.
    static std::unique_ptr<FtpLocalFile> openRead(const std::string& path,
                                                  platform::FileShare share);
    bool write(const char* data, std::size_t size);   // false on a write error
    std::int64_t read(char* data, std::size_t size);  // 0 at the end, -1 on error
    std::int64_t remaining() const;                   // bytes from the position to the end
    bool close();                                     // writes what is buffered; false on error

  private:
    bool flush();

    platform::File file_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
    std::size_t used_ = 0;       // writing: bytes held; reading: bytes held
    std::size_t taken_ = 0;      // reading: bytes of the held ones handed out
    std::int64_t consumed_ = 0;  // reading: bytes handed out in all
    std::int64_t size_ = 0;
    bool writing_ = false;  // a file opened for reading is never written, not even on close
    bool failed_ = false;
};

class TFtpClient {
  public:
    // Private messages of the client's window.
    static constexpr unsigned WM_FTP_REQUEST_DONE = platform::kUserMessage + 1;
    static constexpr unsigned WM_FTP_SENDDATA = platform::kUserMessage + 2;
    static constexpr unsigned WM_FTP_CLOSEDOWN = platform::kUserMessage + 3;
    static constexpr unsigned WM_FTP_CALL = platform::kUserMessage + 4;  // from another thread

    using TFtpDisplay = std::function<void(TFtpClient& Sender, const std::string& Msg)>;
    using TFtpCommandEvent = std::function<void(TFtpClient& Sender, std::string& Cmd)>;
    using TFtpNotify = std::function<void(TFtpClient& Sender)>;
    using TFtpRequestDone =
        std::function<void(TFtpClient& Sender, TFtpRequest RqType, int ErrCode)>;
    using TFtpSessionEvent = std::function<void(TFtpClient& Sender, int ErrCode)>;
    using TFtpProgress = std::function<void(TFtpClient& Sender, std::int64_t Count, bool& Abort)>;
    using TFtpReadyToTransmit = std::function<void(TFtpClient& Sender, bool& Cancel)>;

    TFtpClient();   // the calling thread becomes the owner
    ~TFtpClient();  // owner thread
    TFtpClient(const TFtpClient&) = delete;
    TFtpClient& operator=(const TFtpClient&) = delete;

    // ---- Synchronous operations (any thread, one at a time). True when the request ended
    // with request result 0; false on a refusal, a failing reply, a time-out or any error.
    bool Open();
    bool User();
    bool Pass();
    bool Cwd();
    bool TypeSet();
    bool Get();
    bool Put();
    bool Dele();
    // SIZE of HostFileName: true only for a 213 reply with a byte count, kept in SizeResult.
    bool Size();
    // RNFR of HostFileName (only 350 is success) and RNTO of RenameToFileName (250), as a pair.
    bool RenFrom();
    bool RenTo();
    // Get from byte ResumeAt: REST right before RETR; a refused REST fails before the local
    // file is touched.
    bool RestGet();
    bool Abort();  // drops both connections; the result of the request before it

    // ---- Asynchronous twins (owner thread): start the request or raise FtpException.
    void OpenAsync();
    void UserAsync();
    void PassAsync();
    void CwdAsync();
    void TypeSetAsync();
    void GetAsync();
    void PutAsync();
    void DeleAsync();
    void SizeAsync();
    void RenFromAsync();
    void RenToAsync();
    void RestGetAsync();
    void AbortAsync();

    // ---- Properties (any thread while no request runs).
    std::string HostName;
    std::string Port = "ftp";
    std::string UserName;
    std::string PassWord;
    std::string HostDirName;
    std::string HostFileName;
    std::string LocalFileName;
    std::string RenameToFileName;  // argument of RNTO
    std::int64_t ResumeAt = 0;     // argument of REST (RestGet)
    bool Binary = true;            // TYPE I; false: TYPE A
    // Seconds a synchronous call may wait for the server: for each reply, and for the silence
    // within a transfer (every data block re-arms it). 0 or less waits for ever.
    int Timeout = 15;
    // A transfer fails when fewer than LowSpeedLimit bytes move in LowSpeedTime seconds, however
    // often a byte arrives (either 0: no such limit).
    int LowSpeedLimit = 1024;
    int LowSpeedTime = 60;
    // Explicit TLS: AUTH TLS right after the greeting (a refusal fails Open; nothing goes in
    // clear after it), then PBSZ 0 and PROT P; every data connection in TLS, resuming the
    // control connection's session. The certificate must be valid for HostName (see
    // platform/Tls.h); TlsOptions adds a CA file or a pin.
    bool UseTls = false;
    platform::tls::ContextOptions TlsOptions;
    // A download fails before it writes a byte past this many (0: no limit).
    std::int64_t DownloadLimit = std::int64_t(256) << 20;
    TFtpOptions Options = ftpAcceptLF;
    TFtpConnectionType ConnectionType = ftpDirect;  // only ftpDirect is built
    std::string LocalAddr = "0.0.0.0";  // local address of the control and passive sockets
    bool MultiThreaded = false;         // the waits never poll either way
    bool DisplayFileFlag = false;       // not built
    int BandwidthLimit = 10000;         // not built (ftpBandwidthControl)
    int BandwidthSampling = 1000;
    // Set by the host's exit: a synchronous call waiting when it is signalled aborts as on a
    // time-out. Not owned; may stay unset.
    platform::Waitable* StopEvent = nullptr;

    bool Passive() const { return passive_; }
    void SetPassive(bool value) { passive_ = ConnectionType == ftpDirect ? value : true; }
    TFtpShareMode ShareMode() const;
    void SetShareMode(TFtpShareMode value);
    unsigned DataPortRangeStart() const { return dataPortRangeStart_; }
    void SetDataPortRangeStart(unsigned value);  // FtpException above 65535
    unsigned DataPortRangeEnd() const { return dataPortRangeEnd_; }
    void SetDataPortRangeEnd(unsigned value);

    // ---- Results (any thread, after a call returns).
    std::string ErrorMessage() const;
    // The status of the last reply the call's request read (its own text for a failure of
    // this side, as ErrorMessage), and SIZE's byte count (-1 until a Size succeeds): as the
    // call left them, so that a job on another thread reads them without touching the
    // owner's state.
    int StatusCode() const;
    std::int64_t SizeResult() const;
    // Owner thread.
    TFtpState State() const { return state_; }
    int RequestResult() const { return requestResult_; }
    const std::string& LastResponse() const { return lastResponse_; }
    bool Connected() const { return connected_; }
    std::int64_t ByteCount() const { return byteCount_; }
    // Of the failure ErrorMessage tells (any thread, after a call returns): where it came from,
    // and for a server's reply the verb of the command it answered ("RETR", "CWD", ...).
    TFtpErrorOrigin ErrorOrigin() const;
    std::string FailedCommand() const;
    // The socket error (a WSA code) behind that failure: 11001 for a name not found, 10061 for
    // a refused connection, 10060 for a time-out or a transfer too slow; 0 when none was.
    int ErrorSocketCode() const;
    // Of that failure, when TLS refused it (any thread, after a call returns): why, and the
    // server's certificate (also after a successful Open, for the record).
    platform::tls::Problem TlsProblem() const;
    platform::tls::PeerInfo TlsPeer() const;
    // How names go to the server of this session (owner thread, after Open): UTF-8 when its FEAT
    // lists UTF8 (OPTS UTF8 ON is then sent), otherwise code page 932, what earlier clients of
    // such servers sent and what they store Japanese names in.
    bool Utf8Names() const { return utf8Names_; }

    // ---- Events (owner thread; assigned before use).
    TFtpDisplay OnDisplay;       // "> " commands, "< " reply lines, "! " notes
    TFtpCommandEvent OnCommand;  // may change a command before it is sent
    TFtpDisplay OnResponse;      // each reply line
    TFtpRequestDone OnRequestDone;
    TFtpNotify OnStateChange;
    TFtpSessionEvent OnSessionConnected;
    TFtpSessionEvent OnSessionClosed;
    TFtpProgress OnProgress;
    TFtpReadyToTransmit OnReadyToTransmit;

  private:
    // Every command the client sends; each has one row in the command table (FtpClient.cpp).
    enum class Command : std::uint8_t {
        Features,
        Utf8On,
        User,
        Pass,
        Cwd,
        Type,
        Dele,
        Size,
        RenameFrom,
        RenameTo,
        ExtendedPassive,
        Passive,
        Port,
        ExtendedPort,
        Restart,
        Retrieve,
        Store,
        AuthTls,
        ProtectionBufferSize,
        ProtectionLevel
    };
    // What a final reply the row accepts leads to.
    enum class Then : std::uint8_t {
        Next,       // the request's next command, or its completion after the last
        Features,   // read the list: OPTS UTF8 ON where UTF8 is listed, else done
        SizeValue,  // keep the byte count, then as Next
        DataPort,   // keep the port of the passive reply, then as Next
        Transfer,   // RETR or STOR: the transfer's replies (preliminary, then final)
        StartTls    // the TLS handshake on the control connection, then as Next
    };
    // What a final reply the row does not accept does.
    enum class Refused : std::uint8_t {
        Fail,       // the request fails with the server's reply
        Ignore,     // taken as accepted (FEAT, OPTS: the server just lacks the feature)
        UsePassive  // EPSV: PASV instead, and not EPSV again on this session
    };
    struct CommandRow {
        Command command;
        const char* verb;
        FtpAcceptedReplies preliminary;  // Transfer rows only
        FtpAcceptedReplies accepted;     // final replies that mean success
        Refused refused;
        Then then;
        const char* failedNote;  // shown when a transfer's final reply refuses it
    };
    static const CommandRow kCommands[];
    static const CommandRow& row(Command command);
    static constexpr std::size_t kMaxPlan = 5;

    // A transfer is two small machines side by side, and ends well only when both have: the
    // data connection (None -> Listening or Connecting -> Open -> Closed; its events are
    // ignored in None) and the replies to RETR or STOR (preliminary awaited -> final awaited
    // -> done). An upload's sending runs while the data connection is open.
    enum class DataPhase { None, Listening, Connecting, Securing, Open, Closed };
    enum class TransferReply { Preliminary, Final, Done };
    enum class Sending { NotStarted, Sending, EndOfFile, ShutDown };
    enum class AbortReason { Request, Timeout };

    // The synchronous calls.
    struct SyncStart {
        bool started = false;  // a request runs: wait for completion `seq`
        std::uint64_t seq = 0;
        bool result = false;  // otherwise the result at once
    };
    struct OwnerCall;
    bool runSync(void (TFtpClient::*twin)());
    SyncStart startOnOwner(void (TFtpClient::*twin)());
    bool waitOnOwner(std::uint64_t seq);
    bool waitElsewhere(std::uint64_t seq);
    bool postCall(OwnerCall& call);
    bool finished(std::uint64_t seq, bool* result);
    void handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

    // Owner thread: the control side (FtpClient.cpp).
    static std::int64_t nowMs();
    static std::string className(const std::exception& e);
    void assertOwner() const;
    void guarded(void (TFtpClient::*handler)(TAsyncSocket&, std::uint16_t), TAsyncSocket& sender,
                 std::uint16_t error);
    platform::FileShare fileShare() const;
    void setState(TFtpState state);
    void display(const std::string& line);
    [[noreturn]] void refuse(const std::string& msg);
    void checkReady();
    void checkConnected();
    void beginRequest(TFtpRequest type);
    void startRequest(TFtpRequest type, std::initializer_list<Command> plan);
    Command dataConnectionCommand();
    std::string commandText(Command command) const;
    void advance();
    void startCommand(Command command);
    void sendCurrent();
    void sendCommand(const std::string& command);
    void setErrorMessage(TFtpErrorOrigin origin = ftpErrLocal, int socketError = 0);
    void forceErrorMessage(const std::string& text, TFtpErrorOrigin origin = ftpErrLocal,
                           int socketError = 0);
    void refusalMessage(const std::string& text);
    void failRequest(int code, const std::string& response, TFtpErrorOrigin origin = ftpErrLocal,
                     int socketError = 0);
    void requestDone(int code);
    void publishCompletion();
    void publishResults();  // caller holds mutex_
    void abortOnOwner(AbortReason reason);
    void armTimeout();
    void extendTimeout();
    void progress();
    void TimerTimer();
    void startSpeedWindow();
    void speedCheckpoint();
    void SpeedTimerTimer();

    void ControlDnsLookupDone(TAsyncSocket& sender, std::uint16_t error);
    void ControlSessionConnected(TAsyncSocket& sender, std::uint16_t error);
    void ControlDataAvailable(TAsyncSocket& sender, std::uint16_t error);
    void ControlSessionClosed(TAsyncSocket& sender, std::uint16_t error);
    void ControlTlsDone(TAsyncSocket& sender, std::uint16_t error);
    void tlsRefused(const std::string& response, int socketError);
    void handleLine(const FtpReplyBuffer::Line& line);
    void handleGreeting(const std::string& line);
    void finalReply();
    void readFeatures();

    // Owner thread: the data side (FtpData.cpp).
    std::string portCommandText();
    bool controlIsIpv6();
    std::uint16_t listenForData(const std::string& bindAddr);
    bool keepDataPort();
    bool connectPassive(bool download);
    void resetTransfer(const char* verb);
    bool openTransfer();
    void transferReply();
    void transferStep();
    void finishTransfer();
    void DataSessionAvailable(TAsyncSocket& sender, std::uint16_t error);
    void DataSessionConnected(TAsyncSocket& sender, std::uint16_t error);
    void DataDataAvailable(TAsyncSocket& sender, std::uint16_t error);
    void DataDataSent(TAsyncSocket& sender, std::uint16_t error);
    void DataSessionClosed(TAsyncSocket& sender, std::uint16_t error);
    void DataTlsDone(TAsyncSocket& sender, std::uint16_t error);
    void secureData();
    void securedDataFailed(const std::string& reason, int code);
    void dataSessionOpened();
    void sendBlock();
    void closeDown();
    void failTransfer(int code, const std::string& response, TFtpErrorOrigin origin = ftpErrLocal,
                      int socketError = 0);
    void failOnReply();  // the current reply fails the request
    void closeDataSocket();
    bool closeLocalFile();
    std::string controlPeer();

    const platform::ThreadId owner_;
    bool passive_ = false;
    unsigned shareBits_ = 0x10;
    unsigned dataPortRangeStart_ = 0, dataPortRangeEnd_ = 0;

    std::unique_ptr<TAsyncSocket> control_;
    std::unique_ptr<TAsyncSocket> data_;
    std::unique_ptr<platform::MessageWindow> window_;
    std::unique_ptr<platform::WindowTimer> timer_;
    std::unique_ptr<platform::WindowTimer> speedTimer_;  // runs while a data connection is open

    // The request (owner thread).
    TFtpState state_ = ftpReady;
    TFtpRequest requestType_ = ftpNoRequest;
    bool connected_ = false;
    int statusCode_ = 0;
    int requestResult_ = 0;
    std::string lastResponse_;
    std::string replyLog_;     // the reply lines since the last command, while under 64 KB
    bool requestDone_ = true;  // the current request has completed (or none was started)
    // The request's commands in order, and the one whose final reply is awaited.
    Command plan_[kMaxPlan] = {};
    std::size_t planSize_ = 0;
    std::size_t planNext_ = 0;
    Command current_ = Command::Features;
    bool awaiting_ = false;          // a final reply to current_ is awaited
    std::string portCommand_;        // the PORT (or EPRT) command of the current transfer
    std::uint16_t passivePort_ = 0;  // the port the passive reply named
    std::int64_t sizeResult_ = -1;
    FtpReplyBuffer replies_;
    FtpReplyReader replyReader_;
    std::string commandVerb_;    // of the command the next reply answers
    bool epsv_ = false;          // the server lists EPSV: passive mode asks it first
    bool utf8Names_ = true;      // names go out in UTF-8, else in code page 932
    std::string controlPeer_;    // the address the control connection was opened to
    std::shared_ptr<platform::tls::Context> tlsContext_;  // this session's, shared by its data
    platform::tls::Problem tlsProblem_ = platform::tls::Problem::None;  // of the request
    platform::tls::PeerInfo tlsPeer_;
    bool syncWait_ = false;      // a synchronous call waits: the time-out runs
    std::int64_t deadline_ = 0;  // ms, steady clock

    // The transfer (owner thread).
    DataPhase dataPhase_ = DataPhase::None;
    std::uintptr_t transfer_ = 0;  // numbers the transfers, so stale posted messages are dropped
    std::unique_ptr<FtpLocalFile> localFile_;
    // Transfers move in large blocks: the per-event cost, not the network, bounded small ones.
    static constexpr int kIoBlock = 262144;
    std::unique_ptr<char[]> ioBuffer_ = std::make_unique<char[]>(kIoBlock);  // a data block
    std::int64_t byteCount_ = 0;
    std::int64_t announcedSize_ = -1;  // what the 150/125 reply to RETR said it would send
    std::int64_t startTime_ = 0;
    std::int64_t speedStart_ = 0;  // ms: the low-speed window began
    std::int64_t speedMark_ = 0;   // the byte count when it began
    std::string dataVerb_ = "RETR";
    int dataCloseError_ = 0;
    // A passive RETR's data connection that failed before the server's first reply to RETR:
    // held until that reply, which may be the server's refusal and the true cause.
    std::string dataConnectError_;
    int dataConnectCode_ = 0;  // its socket error
    TransferReply transferReply_ = TransferReply::Preliminary;
    Sending sending_ = Sending::NotStarted;
    bool localFileFailed_ = false;  // the download's file could not keep what came
    unsigned nextPort_ = 0;

    // Shared with callers on other threads.
    mutable std::mutex mutex_;
    std::string errorMessage_;                              // under mutex_
    TFtpErrorOrigin errorOrigin_ = ftpErrNone;              // under mutex_
    std::string failedCommand_;                             // under mutex_
    int errorSocketCode_ = 0;                               // under mutex_
    int calledStatus_ = 0;                                  // under mutex_: StatusCode()
    std::int64_t calledSize_ = -1;                          // under mutex_: SizeResult()
    platform::tls::Problem calledTlsProblem_ = platform::tls::Problem::None;  // under mutex_
    platform::tls::PeerInfo calledTlsPeer_;                                   // under mutex_
    bool failureKept_ = false;  // under mutex_: the request's first failure is recorded
    platform::Event signal_{platform::Event::Reset::Auto};  // a call or a request ended
    std::uint64_t startedSeq_ = 0;                          // owner thread
    std::uint64_t finishedSeq_ = 0;                         // under mutex_
    bool finishedOk_ = false;                               // under mutex_, for finishedSeq_
};

}  // namespace kondral::net

// THttpClient: GET and PUT of one URL over TAsyncSocket, with relocation and Basic and NTLM
// authentication.
//
// Threads. The thread that constructs the client owns it and its socket: every event of the
// request runs there while that thread pumps. Abort, Get and Put may be called from any thread
// (one at a time): from the owner they start the request and pump until it ends; from another
// thread they hand the start to the owner's window and sleep until the owner signals the end,
// waking at once (or at StopEvent). The properties are set only while no request runs (any thread,
// before the call); the results (StatusCode, ReasonPhrase, ...) are read after it returns.
//
// Errors. Get and Put raise EHttpException for a final status of 400 and above other than 401
// and 407, with the reason phrase and the status as code; the client's own failures (no
// connection, a broken response, a silent server, Abort) are status 404 with a reason of
// their own. Every other status returns normally.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Stream.h"
#include "net/AsyncSocket.h"
#include "net/HttpParser.h"
#include "net/HttpUrl.h"
#include "net/Ntlm.h"
#include "platform/Event.h"
#include "platform/MessageLoop.h"

namespace kondral::net {

enum THttpRequest { httpABORT, httpGET, httpPOST, httpPUT, httpHEAD, httpCLOSE };
enum THttpState {
    httpReady,
    httpNotConnected,
    httpConnected,
    httpDnsLookup,
    httpDnsLookupDone,
    httpWaitingHeader,
    httpWaitingBody,
    httpBodyReceived,
    httpWaitingProxyConnect,
    httpClosing,
    httpAborting
};
enum THttpBasicState { basicAuthNone, basicAuthSent, basicAuthAccepted };
enum THttpNTLMState { ntlmNone, ntlmNegotiateSent, ntlmAuthenticateSent, ntlmAccepted };
enum THttpClientOption : unsigned {
    httpoNoBasicAuth = 1u << 0,
    httpoNoNTLMAuth = 1u << 1,
    httpoBandwidthControl = 1u << 2,
    httpoEnableContentCoding = 1u << 3,
    httpoUseQuality = 1u << 4,
};
using THttpClientOptions = unsigned;

class THttpClient {
  public:
    // Private messages of the client's window.
    static constexpr unsigned WM_HTTP_REQUEST_DONE = platform::kUserMessage + 1;
    static constexpr unsigned WM_HTTP_SET_READY = platform::kUserMessage + 2;
    static constexpr unsigned WM_HTTP_LOGIN = platform::kUserMessage + 3;
    static constexpr unsigned WM_HTTP_CALL =
        platform::kUserMessage + 4;  // a call from another thread

    explicit THttpClient(std::string name = "HttpB2");  // the calling thread becomes the owner
    ~THttpClient();                                     // owner thread
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // ---- Operations (any thread, one at a time).
    void Abort();
    void Get();
    void Put();

    // ---- Properties (any thread while no request runs).
    const std::string& Name() const { return name_; }
    std::string URL;
    std::string Username, Password;
    std::string LocalAddr = "0.0.0.0";
    std::string Proxy, ProxyPort = "80";  // no proxy is supported; kept for the settings
    std::string Agent = "Mozilla/4.0 (compatible; Kondral)";
    std::string Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    std::string ContentTypePost = "application/x-www-form-urlencoded";
    std::string Connection, ProxyConnection, Sender, Reference, AcceptLanguage, Cookie;
    bool NoCache = false;
    std::string ContentRangeBegin, ContentRangeEnd;  // cleared after every request
    // An entity tag, quotes included: the request applies only while the resource still has
    // it (412 otherwise). Cleared after every request.
    std::string IfMatch;
    bool FollowRelocation = true;
    int LocationChangeMaxCount = 5;
    bool MultiThreaded = false;
    THttpClientOptions Options = 0;
    // Seconds a request may go without a byte sent or received before it is aborted; 0 or
    // less waits for ever.
    int Timeout = 15;
    // A request fails when fewer than LowSpeedLimit bytes move in LowSpeedTime seconds, however
    // often a byte comes (either 0: no such limit).
    int LowSpeedLimit = 1024;
    int LowSpeedTime = 60;
    // For https:// URLs: one more CA file, or a pin (see platform/Tls.h). The certificate must
    // be valid for the URL's host; nothing goes to the server before it has been checked.
    platform::tls::ContextOptions TlsOptions;
    // A response body fails before a byte past this many is stored (0: no limit).
    std::int64_t DownloadLimit = std::int64_t(256) << 20;
    // Set by the host's exit: a synchronous call waiting when it is signalled aborts its
    // request and returns (the request fails as aborted). Not owned; may stay unset.
    platform::Waitable* StopEvent = nullptr;
    TStream* SendStream = nullptr;  // request body of PUT, from its position; not owned
    TStream* RcvdStream = nullptr;  // response body; not owned; none: the body is dropped

    const std::string& RequestVer() const { return requestVer_; }
    void SetRequestVer(const std::string& value);  // "1.0" or "1.1", else EHttpException 5

    // ---- Results (after a call returns).
    int StatusCode() const { return statusCode_; }
    const std::string& ReasonPhrase() const { return reasonPhrase_; }
    int RequestDoneError() const { return requestDoneError_; }  // 0, 3 aborted, or a socket error
    const std::vector<std::string>& RcvdHeader() const { return response_.headerLines; }
    std::int64_t ContentLength() const { return response_.contentLength; }
    const std::string& ContentType() const { return response_.contentType; }
    const std::string& TransferEncoding() const { return response_.transferEncoding; }
    const std::string& ContentRange() const { return response_.contentRange; }
    const std::string& ETag() const { return response_.etag; }  // "" when none came
    const std::vector<std::string>& AuthenticateValues() const { return response_.authenticate; }
    const std::string& Location() const { return location_; }  // the last relocation target
    int LocationChangeCurCount() const { return locationChangeCurCount_; }
    THttpState State() const { return state_; }
    // Of the last https connection: why TLS refused it (None when it did not), and the
    // server's certificate.
    platform::tls::Problem TlsProblem() const { return tlsProblem_; }
    const platform::tls::PeerInfo& TlsPeer() const { return tlsPeer_; }

  private:
    // A request as a whole: the start, the wait and the result.
    void runSync(THttpRequest kind);
    void callOnOwner(void (THttpClient::*fn)(), std::uint64_t* seq);
    bool finished(std::uint64_t seq);
    template <class Ready>
    void sleepUntil(Ready ready, bool abortOnStop);
    void handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);

    // Owner thread: the request's steps.
    void startGet() { startRequest(httpGET); }
    void startPut() { startRequest(httpPUT); }
    void abortOnOwner();
    void startRequest(THttpRequest kind);
    bool canReuse(const THttpUrl& target) const;
    void login();  // connect, or send on the open connection
    void sendRequest();
    void sendBodyPiece();
    void SocketDnsLookupDone(TAsyncSocket& sender, std::uint16_t error);
    void SocketSessionConnected(TAsyncSocket& sender, std::uint16_t error);
    void SocketDataAvailable(TAsyncSocket& sender, std::uint16_t error);
    void SocketDataSent(TAsyncSocket& sender, std::uint16_t error);
    void SocketSessionClosed(TAsyncSocket& sender, std::uint16_t error);
    void SocketTlsDone(TAsyncSocket& sender, std::uint16_t error);
    void responseEnded();
    void locationChange();
    bool countRelocation();
    void fail(int status, const std::string& reason, int doneError = 0);
    void endRequest();
    void authenticateOrEnd();
    bool authenticationStep();  // true: the request is repeated
    void repeatRequest();
    void requestDone(std::exception_ptr error = nullptr);
    void dropConnection();
    std::string authorizationValue() const;
    void activity(std::int64_t bytes = 0);
    void armTimer();
    void TimerTimer();
    bool running() const { return state_ != httpReady; }

    const std::string name_;
    const platform::ThreadId owner_;
    std::string requestVer_ = "1.0";

    std::unique_ptr<TAsyncSocket> socket_;
    std::unique_ptr<platform::MessageWindow> window_;
    std::unique_ptr<platform::WindowTimer> timer_;

    // The request (owner thread while it runs).
    THttpState state_ = httpReady;
    THttpRequest kind_ = httpGET;
    THttpUrl target_;              // scheme, host, port, path and credentials of this request
    THttpUrl connection_;          // scheme, host and port of the open connection
    std::string connectionValue_;  // the request's Connection field
    THttpResponseParser parser_;
    THttpResponse response_;
    std::string location_;
    int statusCode_ = 0;
    std::string reasonPhrase_;
    int requestDoneError_ = 0;
    int locationChangeCurCount_ = 0;
    // Sessions are resumed across the requests of a client while its TLS options stay.
    std::shared_ptr<platform::tls::Context> tlsContext_;
    platform::tls::ContextOptions tlsContextOptions_;
    platform::tls::Problem tlsProblem_ = platform::tls::Problem::None;
    platform::tls::PeerInfo tlsPeer_;
    THttpBasicState basicState_ = basicAuthNone;
    THttpNTLMState ntlmState_ = ntlmNone;
    std::string ntlmAuthenticate_;   // the Authenticate message, Base64
    bool reusedConnection_ = false;  // the request went out on a connection kept from before
    bool sendingBody_ = false;
    std::int64_t bodySent_ = 0;
    std::int64_t sendStart_ = 0, rcvdStart_ = 0;  // stream positions to rewind to
    std::uint64_t generation_ = 0;                // ends stale posted restarts
    std::int64_t lastActivity_ = 0;               // ms, steady clock
    std::int64_t speedStart_ = 0;                 // ms: the low-speed window began
    std::int64_t speedBytes_ = 0;                 // bytes moved within it
    // The body goes out, and the answer comes in, in large blocks: the per-event cost, not the
    // network, bounded small ones.
    static constexpr std::size_t kIoBlock = 262144;
    std::unique_ptr<char[]> ioBuffer_ = std::make_unique<char[]>(kIoBlock);       // a body piece
    std::unique_ptr<char[]> receiveBuffer_ = std::make_unique<char[]>(kIoBlock);  // what arrives

    // The hand-over between a caller on another thread and the owner.
    std::mutex mutex_;
    platform::Event signal_{platform::Event::Reset::Auto};  // a call or a request ended
    std::uint64_t startedSeq_ = 0;                          // owner thread
    std::uint64_t finishedSeq_ = 0;                         // under mutex_
    std::exception_ptr requestError_;                       // under mutex_, for finishedSeq_
};

}  // namespace kondral::net

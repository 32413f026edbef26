#include "net/HttpClient.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <chrono>
#include <limits>

#include "net/Base64.h"
#include "net/HttpRequest.h"
#include "platform/Socket.h"

namespace kondral::net {

namespace {

// What one data-sent event may hand to the socket before the loop serves others again.
constexpr std::int64_t kSendPerEvent = std::int64_t(4) << 20;
// Room made in the receive stream for a declared body is capped: the length is the server's
// word, the bytes may never come.
constexpr std::int64_t kLargestReserve = std::int64_t(64) << 20;
constexpr int kAborted = 3;
constexpr int kTimedOut = platform::sock::kWsaEtimedout;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An authentication offer names its scheme as a whole token: "Basic realm=x" offers Basic,
// "BasicX" does not. Compared without regard to case.
bool offersScheme(const std::string& offer, const char* scheme) {
    std::size_t i = 0;
    for (; scheme[i]; ++i) {
        if (i >= offer.size() ||
            std::tolower(static_cast<unsigned char>(offer[i])) != std::tolower(scheme[i])) {
            return false;
        }
    }
    return i == offer.size() || offer[i] == ' ' || offer[i] == '\t' || offer[i] == ',';
}

const char* methodName(THttpRequest kind) {
    switch (kind) {
        case httpPUT:
            return "PUT";
        case httpPOST:
            return "POST";
        case httpHEAD:
            return "HEAD";
        default:
            return "GET";
    }
}

// The workstation named in the NTLM Authenticate message; empty when it cannot be had.
std::string localHostName() {
    std::string name;
    if (platform::sock::getHostName(&name) != 0)
        return "";
    return name;
}

std::string socketErrorReason(int error) {
    return WSocketErrorDesc(error) + " (Error #" + std::to_string(error) + ")";
}

}  // namespace

THttpClient::THttpClient(std::string name)
    : name_(std::move(name)), owner_(platform::currentThreadId()) {
    socket_ = std::make_unique<TAsyncSocket>();
    // A failure inside a step ends the request; it never leaves the socket's handler.
    auto guarded = [this](void (THttpClient::*step)(TAsyncSocket&, std::uint16_t)) {
        return [this, step](TAsyncSocket& sender, std::uint16_t error) {
            try {
                (this->*step)(sender, error);
            } catch (const std::exception& e) {
                if (running())
                    fail(404, e.what());
            }
        };
    };
    socket_->OnDnsLookupDone = guarded(&THttpClient::SocketDnsLookupDone);
    socket_->OnSessionConnected = guarded(&THttpClient::SocketSessionConnected);
    socket_->OnDataAvailable = guarded(&THttpClient::SocketDataAvailable);
    socket_->OnDataSent = guarded(&THttpClient::SocketDataSent);
    socket_->OnSessionClosed = guarded(&THttpClient::SocketSessionClosed);
    socket_->OnTlsDone = guarded(&THttpClient::SocketTlsDone);
    window_ = std::make_unique<platform::MessageWindow>(
        [this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) -> std::intptr_t {
            handleMessage(msg, wParam, lParam);
            return 0;
        });
    timer_ = std::make_unique<platform::WindowTimer>([this] { TimerTimer(); });
}

THttpClient::~THttpClient() {
    timer_.reset();
    window_.reset();
    socket_->OnSessionClosed = nullptr;
    socket_->OnDnsLookupDone = nullptr;
    socket_->Abort();
    socket_.reset();
}

void THttpClient::SetRequestVer(const std::string& value) {
    if (value != "1.0" && value != "1.1")
        throw EHttpException("Insupported HTTP version", 5);
    requestVer_ = value;
}

// ---- The synchronous calls.

void THttpClient::Abort() {
    std::uint64_t seq = 0;
    callOnOwner(&THttpClient::abortOnOwner, &seq);
}

void THttpClient::Get() {
    runSync(httpGET);
}
void THttpClient::Put() {
    runSync(httpPUT);
}

// A caller that is not the owner sleeps here until `ready` holds (looked at under mutex_). A
// stop request, if one is set, aborts the request first; the wait then ends with it.
template <class Ready>
void THttpClient::sleepUntil(Ready ready, bool abortOnStop) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready())
                return;
        }
        std::vector<platform::Waitable*> objects{&signal_};
        if (abortOnStop && StopEvent)
            objects.push_back(StopEvent);
        if (platform::waitAny(objects, platform::kWaitForever) == 1) {
            abortOnStop = false;
            Abort();
        }
    }
}

void THttpClient::runSync(THttpRequest kind) {
    std::uint64_t seq = 0;
    callOnOwner(kind == httpPUT ? &THttpClient::startPut : &THttpClient::startGet, &seq);
    if (platform::currentThreadId() == owner_) {
        // The owner drives the request itself, in its message handlers.
        bool stopSeen = false;
        while (!finished(seq)) {
            platform::processMessages();
            if (finished(seq))
                break;
            if (StopEvent && !stopSeen) {
                if (platform::waitAny({StopEvent}, platform::kWaitForever,
                                      platform::WaitFor::ObjectsOrMessages) == 0) {
                    stopSeen = true;
                    abortOnOwner();
                }
            } else {
                platform::waitMessage(platform::kInfinite);
            }
        }
    } else {
        sleepUntil([&] { return finishedSeq_ >= seq; }, true);
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = requestError_;
    }
    if (error)
        std::rethrow_exception(error);
    if (statusCode_ >= 400 && statusCode_ != 401 && statusCode_ != 407) {
        throw EHttpException(reasonPhrase_, statusCode_);
    }
}

bool THttpClient::finished(std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishedSeq_ >= seq;
}

namespace {

// One call handed to the owner thread; lives on the caller's stack until `done`.
struct OwnerCall {
    THttpClient* client;
    void (THttpClient::*fn)();
    std::uint64_t* seq;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

void THttpClient::callOnOwner(void (THttpClient::*fn)(), std::uint64_t* seq) {
    if (platform::currentThreadId() == owner_) {
        (this->*fn)();
        *seq = startedSeq_;
        return;
    }
    OwnerCall call{this, fn, seq, false, nullptr};
    if (!window_->post(WM_HTTP_CALL, reinterpret_cast<std::uintptr_t>(&call))) {
        throw EHttpException("HTTP component " + name_ + " cannot reach its thread", 1);
    }
    sleepUntil([&] { return call.done; }, false);
    if (call.error)
        std::rethrow_exception(call.error);
}

void THttpClient::handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t) {
    switch (msg) {
        case WM_HTTP_CALL: {
            auto* call = reinterpret_cast<OwnerCall*>(wParam);
            std::exception_ptr error;
            try {
                (this->*(call->fn))();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            *call->seq = startedSeq_;
            call->error = error;
            call->done = true;
            signal_.set();
            return;
        }
        case WM_HTTP_LOGIN:
            if (wParam != generation_ || !running())
                return;
            try {
                login();
            } catch (const std::exception& e) {
                if (running())
                    fail(404, e.what());
            }
            return;
        default:
            return;
    }
}

// ---- Owner thread: the request.

void THttpClient::abortOnOwner() {
    assert(platform::currentThreadId() == owner_);
    if (running()) {
        state_ = httpAborting;
        ++generation_;
        dropConnection();
        statusCode_ = 404;
        reasonPhrase_ = "Connection aborted on request";
        requestDoneError_ = kAborted;
        state_ = httpReady;
        requestDone();
        return;
    }
    ++startedSeq_;
    dropConnection();
    statusCode_ = 200;
    reasonPhrase_ = "OK";
    requestDoneError_ = 0;
    requestDone();
}

void THttpClient::startRequest(THttpRequest kind) {
    assert(platform::currentThreadId() == owner_);
    if (running())
        throw EHttpException("HTTP component " + name_ + " is busy", 1);
    if ((kind == httpPUT || kind == httpPOST) && !SendStream) {
        throw EHttpException("HTTP component has nothing to post or put", 2);
    }
    ++startedSeq_;
    ++generation_;
    kind_ = kind;
    response_ = THttpResponse{};
    requestDoneError_ = 0;
    statusCode_ = 0;
    reasonPhrase_.clear();
    location_ = URL;
    locationChangeCurCount_ = 0;
    connectionValue_ = Connection;
    tlsProblem_ = platform::tls::Problem::None;
    target_ = splitUrl(URL);
    if (!target_.hasCredentials) {
        target_.user = Username;
        target_.password = Password;
    }
    basicState_ = basicAuthNone;
    ntlmState_ = ntlmNone;
    ntlmAuthenticate_.clear();
    sendStart_ = SendStream ? SendStream->Position() : 0;
    rcvdStart_ = RcvdStream ? RcvdStream->Size() : 0;
    state_ = httpNotConnected;
    activity();
    speedStart_ = lastActivity_;
    speedBytes_ = 0;
    armTimer();
    if (hasControlCharacter(URL)) {
        fail(404, "URL with a control character refused");
        return;
    }
    if (hasControlCharacter(IfMatch)) {
        fail(404, "If-Match with a control character refused");
        return;
    }
    login();
}

// A request to `target` goes out on the open connection when that one leads to the same
// scheme, host and port; otherwise on a new one.
bool THttpClient::canReuse(const THttpUrl& target) const {
    return socket_->State() == wsConnected && sameOrigin(connection_, target);
}

void THttpClient::login() {
    assert(platform::currentThreadId() == owner_);
    response_ = THttpResponse{};
    statusCode_ = 0;
    reasonPhrase_.clear();
    bodySent_ = 0;
    sendingBody_ = false;
    reusedConnection_ = canReuse(target_);
    if (reusedConnection_) {
        sendRequest();
        return;
    }
    dropConnection();
    state_ = httpDnsLookup;
    try {
        socket_->DnsLookup(target_.host);  // a dotted address answers at once
    } catch (const std::exception& e) {
        if (state_ == httpDnsLookup)
            fail(404, e.what());
    }
}

void THttpClient::SocketDnsLookupDone(TAsyncSocket&, std::uint16_t error) {
    if (state_ != httpDnsLookup)
        return;
    if (error != 0) {
        fail(404, "can't resolve hostname to IP address", error);
        return;
    }
    state_ = httpDnsLookupDone;
    connection_ = target_;
    if (target_.scheme != "http" && target_.scheme != "https") {
        fail(501, "Protocol \"" + target_.scheme + "\" not implemented");
        return;
    }
    try {
        socket_->SetAddrList(socket_->DnsResultList());  // each address in turn
        socket_->SetPort(target_.port);
        socket_->SetProto("tcp");
        socket_->SetLocalAddr(LocalAddr);
        socket_->Connect();
    } catch (const std::exception& e) {
        // A refusal before any system call (a port that is no number or service) has no
        // socket error: its own text says what is wrong.
        int code = socket_->LastError();
        if (state_ == httpDnsLookupDone)
            fail(404, "can't connect: " + (code != 0 ? socketErrorReason(code) : e.what()), code);
    }
}

void THttpClient::SocketSessionConnected(TAsyncSocket&, std::uint16_t error) {
    if (state_ != httpDnsLookupDone)
        return;
    if (error != 0) {
        fail(404, socketErrorReason(error), error);
        return;
    }
    if (target_.scheme == "https") {
        // Made at the first https connection (the trust store is not free), and kept while the
        // options stay, so that later requests resume the session.
        if (tlsContext_ == nullptr || TlsOptions.caFile != tlsContextOptions_.caFile ||
            TlsOptions.pin != tlsContextOptions_.pin) {
            tlsContext_ = platform::tls::Context::create(TlsOptions);
            tlsContextOptions_ = TlsOptions;
        }
        socket_->StartTls(tlsContext_, target_.host);
        return;  // SocketTlsDone goes on
    }
    state_ = httpConnected;
    sendRequest();
}

void THttpClient::SocketTlsDone(TAsyncSocket& sender, std::uint16_t error) {
    if (state_ != httpDnsLookupDone)
        return;
    tlsPeer_ = sender.TlsPeer();
    if (error != 0) {
        tlsProblem_ = sender.TlsProblem();
        fail(404, "TLS: " + TlsProblemText(tlsProblem_) + " - " + sender.TlsDetail(), error);
        return;
    }
    state_ = httpConnected;
    sendRequest();
}

std::string THttpClient::authorizationValue() const {
    switch (ntlmState_) {
        case ntlmNegotiateSent:
            return "NTLM " + base64Encode(ntlm::negotiateMessage());
        case ntlmAuthenticateSent:
            return "NTLM " + ntlmAuthenticate_;
        default:
            break;
    }
    if ((basicState_ == basicAuthSent || basicState_ == basicAuthAccepted) &&
        !target_.user.empty()) {
        return "Basic " + base64Encode(target_.user + ":" + target_.password);
    }
    return "";
}

void THttpClient::sendRequest() {
    state_ = httpWaitingHeader;
    parser_.reset(requestVer_, kind_ == httpHEAD, [this](const char* data, std::size_t size) {
        if (RcvdStream)
            RcvdStream->Write(data, size);
    });
    bool hasBody = kind_ == httpPUT || kind_ == httpPOST;
    bool negotiating = ntlmState_ == ntlmNegotiateSent;
    THttpRequestHeader h;
    h.method = methodName(kind_);
    h.path = encodePath(target_.path);
    h.version = requestVer_;
    h.sender = Sender;
    h.accept = Accept;
    h.reference = Reference;
    h.connection = connectionValue_;
    h.acceptLanguage = AcceptLanguage;
    h.contentType = ContentTypePost;
    h.agent = Agent;
    h.scheme = target_.scheme;
    h.host = target_.host;
    h.port = target_.port;
    h.noCache = NoCache;
    h.proxyConnection = ProxyConnection;
    h.hasBody = hasBody;
    h.contentLength = hasBody && !negotiating ? SendStream->Size() - SendStream->Position() : 0;
    h.authorization = authorizationValue();
    h.cookie = Cookie;
    h.rangeBegin = ContentRangeBegin;
    h.rangeEnd = ContentRangeEnd;
    h.ifMatch = IfMatch;
    sendingBody_ = hasBody && !negotiating;
    parser_.setBodyLimit(DownloadLimit > 0 ? DownloadLimit : std::int64_t(1) << 62);
    activity();
    socket_->SendStr(composeRequestHeader(h));
}

// As much as the socket takes at once: pieces go out until one stays queued (the next
// data-sent event follows when it has gone) or the body ends, at most kSendPerEvent bytes.
void THttpClient::sendBodyPiece() {
    if (socket_->BufferedByteCount() > 0)
        return;  // a notification posted before the last piece was queued
    const std::uint64_t generation = generation_;
    std::int64_t handed = 0;
    while (sendingBody_ && generation == generation_ && socket_->State() == wsConnected) {
        std::size_t n = SendStream->Read(ioBuffer_.get(), kIoBlock);
        if (n == 0) {
            sendingBody_ = false;
            return;
        }
        bodySent_ += std::int64_t(n);
        activity(std::int64_t(n));
        socket_->Send(ioBuffer_.get(), int(n));  // may end the request (an early answer, a reset)
        handed += std::int64_t(n);
        if (socket_->BufferedByteCount() > 0 || handed >= kSendPerEvent)
            return;
    }
}

void THttpClient::SocketDataSent(TAsyncSocket&, std::uint16_t) {
    if (state_ != httpWaitingHeader && state_ != httpWaitingBody)
        return;
    activity();
    if (sendingBody_)
        sendBodyPiece();
}

void THttpClient::SocketDataAvailable(TAsyncSocket& sender, std::uint16_t) {
    int n = sender.Receive(receiveBuffer_.get(), int(kIoBlock));
    if (n <= 0)
        return;
    if (state_ != httpWaitingHeader && state_ != httpWaitingBody)
        return;  // nothing asked
    activity(n);
    try {
        parser_.feed(receiveBuffer_.get(), std::size_t(n));
    } catch (const std::exception& e) {  // the receive stream refused the body
        fail(404, e.what());
        return;
    }
    switch (parser_.phase()) {
        case THttpResponseParser::Phase::Body:
            if (state_ == httpWaitingHeader && RcvdStream) {
                std::int64_t length = parser_.response().contentLength;
                if (length > 0)
                    RcvdStream->Reserve(RcvdStream->Size() + std::min(length, kLargestReserve));
            }
            state_ = httpWaitingBody;
            break;
        case THttpResponseParser::Phase::Done:
            responseEnded();
            break;
        case THttpResponseParser::Phase::Failed:
            fail(404, parser_.error());
            break;
        default:
            break;
    }
}

void THttpClient::SocketSessionClosed(TAsyncSocket&, std::uint16_t error) {
    if (state_ != httpWaitingHeader && state_ != httpWaitingBody)
        return;
    if (reusedConnection_ && !parser_.receivedAny()) {
        // The server let the kept connection go as the request went out: once more, on a new
        // connection (which is never retried).
        reusedConnection_ = false;
        dropConnection();
        repeatRequest();
        return;
    }
    if (error != 0) {
        // A server may refuse a request whose body is still on its way (413, 401) and reset
        // the connection: its status, when it came whole before the reset, is the answer.
        const int status = parser_.response().statusCode;
        if (parser_.phase() == THttpResponseParser::Phase::Body && status >= 400 && status != 401 &&
            status != 407) {
            responseEnded();
            return;
        }
        fail(404, socketErrorReason(error), error);
        return;
    }
    parser_.finish();
    if (parser_.phase() == THttpResponseParser::Phase::Failed) {
        fail(404, parser_.error());
    } else {
        responseEnded();
    }
}

// An answer came whole. What follows it is decided here, in this order: a relocation the
// request follows (not a PUT's, and at most LocationChangeMaxCount), another round of
// authentication (a 401 with an offer the credentials can answer), or the end of the request
// with this answer.
void THttpClient::responseEnded() {
    response_ = parser_.response();
    statusCode_ = response_.statusCode;
    reasonPhrase_ = response_.reasonPhrase;
    state_ = httpBodyReceived;
    if (response_.closeAfterResponse)
        socket_->Close();
    if (response_.hasLocation)
        location_ = response_.location;
    if (response_.hasLocation && kind_ != httpPUT && FollowRelocation) {
        locationChange();
    } else {
        authenticateOrEnd();
    }
}

// Counts one relocation; false when that is one too many (the answer then ends the request).
bool THttpClient::countRelocation() {
    ++locationChangeCurCount_;
    return locationChangeCurCount_ <= LocationChangeMaxCount;
}

// The request again at the relocation's target: on the open connection when it leads there.
void THttpClient::locationChange() {
    if (!countRelocation()) {
        endRequest();
        return;
    }
    if (hasControlCharacter(response_.location)) {
        fail(404, "Relocation to a URL with a control character refused");
        return;
    }
    THttpUrl next = resolveLocation(target_, response_.location);
    if (target_.scheme == "https" && next.scheme != "https") {
        // What was asked for encrypted (a body, credentials) never goes on in clear.
        fail(404, "Relocation from https to " + next.scheme + " refused");
        return;
    }
    // From http to https on the same host is the same server asking for encryption: the
    // credentials, which would have gone in clear, go encrypted.
    const bool upgrade =
        target_.scheme == "http" && next.scheme == "https" && sameHost(next, target_);
    if (!next.hasCredentials && !sameOrigin(next, target_) && !upgrade) {
        // Credentials are for the server that was asked, not for wherever it points.
        next.user.clear();
        next.password.clear();
        basicState_ = basicAuthNone;
        ntlmState_ = ntlmNone;
    }
    const bool reuse = canReuse(next);
    target_ = next;
    if (kind_ == httpPOST)
        kind_ = httpGET;
    if (!reuse) {
        dropConnection();
        if (!countRelocation()) {
            endRequest();
            return;
        }
    }
    repeatRequest();
}

void THttpClient::repeatRequest() {
    if (RcvdStream) {
        RcvdStream->SetSize(rcvdStart_);
        RcvdStream->SetPosition(rcvdStart_);
    }
    if (SendStream)
        SendStream->SetPosition(sendStart_);
    state_ = httpNotConnected;
    window_->post(WM_HTTP_LOGIN, std::uintptr_t(generation_));
}

void THttpClient::fail(int status, const std::string& reason, int doneError) {
    state_ = httpClosing;
    dropConnection();
    statusCode_ = status;
    reasonPhrase_ = reason;
    requestDoneError_ = doneError;
    endRequest();
}

void THttpClient::endRequest() {
    state_ = httpReady;
    requestDone();
}

void THttpClient::authenticateOrEnd() {
    state_ = httpReady;
    bool repeat = false;
    try {
        repeat = authenticationStep();
    } catch (...) {
        requestDone(std::current_exception());
        return;
    }
    if (repeat) {
        state_ = httpNotConnected;
        repeatRequest();
    } else {
        requestDone();
    }
}

bool THttpClient::authenticationStep() {
    int status = statusCode_;
    bool refusedNow = status == 401 || status == 407;
    if (ntlmState_ == ntlmAuthenticateSent && !refusedNow)
        ntlmState_ = ntlmAccepted;
    if (ntlmState_ == ntlmAccepted && status == 401)
        ntlmState_ = ntlmNone;
    if (basicState_ == basicAuthSent && !refusedNow)
        basicState_ = basicAuthAccepted;
    if (basicState_ == basicAuthAccepted && status == 401)
        basicState_ = basicAuthNone;

    std::vector<std::string>& offers = response_.authenticate;
    if (status != 401 || offers.empty() || target_.user.empty())
        return false;
    auto find = [&offers](const char* scheme) -> const std::string* {
        for (auto it = offers.rbegin(); it != offers.rend(); ++it) {
            if (offersScheme(*it, scheme))
                return &*it;
        }
        return nullptr;
    };
    const std::string* ntlmOffer = (Options & httpoNoNTLMAuth) ? nullptr : find("NTLM");
    if (ntlmOffer && basicState_ == basicAuthNone) {
        switch (ntlmState_) {
            case ntlmNone: {
                ntlmState_ = ntlmNegotiateSent;
                basicState_ = basicAuthNone;
                const std::string& server = response_.serverVersion;
                if (requestVer_ == "1.0" || server == "1.0" || server.empty()) {
                    connectionValue_ = "Keep-alive";
                }
                return true;
            }
            case ntlmNegotiateSent: {
                std::string text = ntlmOffer->size() > 5 ? ntlmOffer->substr(5) : "";
                while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                    text.pop_back();
                while (!text.empty() && (text[0] == ' ' || text[0] == '\t'))
                    text.erase(0, 1);
                auto message = base64Decode(text);
                auto challenge = message ? ntlm::readChallenge(*message) : std::nullopt;
                if (!challenge) {
                    // A challenge that cannot be read ends the exchange with the refusal.
                    offers.clear();
                    ntlmState_ = ntlmNone;
                    return false;
                }
                ntlmState_ = ntlmAuthenticateSent;
                ntlmAuthenticate_ = base64Encode(ntlm::authenticateMessage(
                    target_.user, localHostName(), target_.password, *challenge));
                return true;
            }
            case ntlmAuthenticateSent:
                offers.clear();
                ntlmState_ = ntlmNone;
                return false;
            default:
                throw EHttpException("Unexpected AuthNTLMState", 6);
        }
    }
    const std::string* basicOffer = (Options & httpoNoBasicAuth) ? nullptr : find("Basic");
    if (basicOffer && ntlmState_ == ntlmNone) {
        switch (basicState_) {
            case basicAuthNone:
                basicState_ = basicAuthSent;
                ntlmState_ = ntlmNone;
                return true;
            case basicAuthSent:
                offers.clear();
                basicState_ = basicAuthNone;
                return false;
            default:
                throw EHttpException("Unexpected AuthBasicState", 6);
        }
    }
    return false;
}

void THttpClient::requestDone(std::exception_ptr error) {
    timer_->setEnabled(false);
    ContentRangeBegin.clear();
    ContentRangeEnd.clear();
    IfMatch.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    requestError_ = error;
    finishedSeq_ = startedSeq_;
    signal_.set();
}

void THttpClient::dropConnection() {
    sendingBody_ = false;
    if (socket_->State() != wsClosed)
        socket_->Abort();
    else
        socket_->CancelDnsLookup();
}

// A byte re-arms the silence time-out, so a trickle would hold the request for ever: the
// low-speed window, restarted whenever LowSpeedLimit bytes have moved in it, bounds that.
void THttpClient::activity(std::int64_t bytes) {
    lastActivity_ = nowMs();
    speedBytes_ += bytes;
    if (speedBytes_ >= LowSpeedLimit) {
        speedStart_ = lastActivity_;
        speedBytes_ = 0;
    }
}

// Runs the timer until the earlier of the silence deadline and the low-speed deadline.
void THttpClient::armTimer() {
    const bool speedLimit = LowSpeedLimit > 0 && LowSpeedTime > 0;
    if (Timeout <= 0 && !speedLimit) {
        timer_->setEnabled(false);
        return;
    }
    const std::int64_t now = nowMs();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    if (Timeout > 0)
        next = lastActivity_ + std::int64_t(Timeout) * 1000 - now;
    if (speedLimit)
        next = std::min(next, speedStart_ + std::int64_t(LowSpeedTime) * 1000 - now);
    timer_->setInterval(unsigned(std::max<std::int64_t>(next, 1)));  // restarts it
    timer_->setEnabled(true);
}

void THttpClient::TimerTimer() {
    if (!running()) {
        timer_->setEnabled(false);
        return;
    }
    const std::int64_t now = nowMs();
    if (Timeout > 0 && now - lastActivity_ >= std::int64_t(Timeout) * 1000) {
        ++generation_;
        fail(404, "Timeout: the server was silent for " + std::to_string(Timeout) + " seconds",
             kTimedOut);
        return;
    }
    if (LowSpeedLimit > 0 && LowSpeedTime > 0 &&
        now - speedStart_ >= std::int64_t(LowSpeedTime) * 1000) {
        ++generation_;
        fail(404,
             "Transfer too slow: fewer than " + std::to_string(LowSpeedLimit) + " bytes in " +
                 std::to_string(LowSpeedTime) + " seconds",
             kTimedOut);
        return;
    }
    armTimer();
}

}  // namespace kondral::net

#include "net/AsyncSocket.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "net/AsyncSocketNames.h"

namespace kondral::net {

namespace sock = platform::sock;

namespace {

constexpr int kChunkSize = 1460;
// Reads offered per read notification before the loop yields to other messages; the rest of
// the data is announced again by the next notification.
constexpr int kReceiveLoopLimit = 64;
// Chunks handed to the network in one gathering send.
constexpr int kGatherLimit = 256;

// Handlers run from a copy: one that destroys the socket destroys the original with it.
template <class Event, class... Args>
void fire(const Event& event, Args&&... args) {
    if (event) {
        Event copy = event;
        copy(std::forward<Args>(args)...);
    }
}

bool isCloseError(int err) {
    return err == sock::kWsaEconnreset || err == sock::kWsaEnotsock || err == sock::kWsaEnotconn ||
           err == sock::kWsaEinval || err == sock::kWsaEconnaborted;
}

}  // namespace

TAsyncSocket::TAsyncSocket() : owner_(platform::currentThreadId()) {
    window_ = std::make_unique<platform::MessageWindow>(
        [this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) -> std::intptr_t {
            dispatch(msg, wParam, lParam);
            return 0;
        });
    if (window_->nativeHandle() == nullptr) {
        throw ESocketException("Cannot create a hidden window for TAsyncSocket");
    }
}

TAsyncSocket::~TAsyncSocket() {
    assertOwner();
    destroying_ = true;
    // The owner may be half destroyed itself: nothing is reported from here.
    OnDnsLookupDone = nullptr;
    OnSessionConnected = nullptr;
    OnSessionAvailable = nullptr;
    OnDataAvailable = nullptr;
    OnDataSent = nullptr;
    OnSessionClosed = nullptr;
    OnChangeState = nullptr;
    OnSendData = nullptr;
    OnError = nullptr;
    OnBgException = nullptr;
    try {
        cancelLookup();
        if (hSocket_ != INVALID_SOCKET) {
            internalClose(false, 0);
        }
    } catch (...) {
        // A failing close cannot be reported from a destructor; the handle is gone anyway.
    }
    dropHandle();
    *alive_ = false;  // for the frames of a handler that destroyed the socket
}

void TAsyncSocket::assertOwner() const {
    assert(platform::currentThreadId() == owner_ && "TAsyncSocket used off its owner thread");
}

// ---- Properties ---------------------------------------------------------------------------

// Addr, Port and Proto change only while closed; a changed value is resolved again.
void TAsyncSocket::setEndpointPart(const char* name, std::string& field, bool& assigned,
                                   bool& resolved, const std::string& value) {
    assertOwner();
    const std::string text = detail::trim(value);
    if (assigned && text == field) {
        return;
    }
    if (state_ != wsClosed) {
        RaiseException(std::string("Cannot change ") + name + " if not closed");
        return;
    }
    field = text;
    assigned = !text.empty();
    resolved = false;
}

void TAsyncSocket::SetAddr(const std::string& value) {
    setEndpointPart("Addr", addr_, addrAssigned_, addrResolved_, value);
    if (state_ == wsClosed && !addrAlternatives_.empty()) {
        addrAlternatives_.clear();
        addrResolved_ = false;  // what was resolved held them too
    }
}

void TAsyncSocket::SetAddrList(const std::vector<std::string>& Addresses) {
    assertOwner();
    SetAddr(Addresses.empty() ? std::string() : Addresses.front());
    if (state_ == wsClosed && Addresses.size() > 1) {
        addrAlternatives_.assign(Addresses.begin() + 1, Addresses.end());
        addrResolved_ = false;
    }
}

void TAsyncSocket::SetPort(const std::string& value) {
    setEndpointPart("Port", port_, portAssigned_, portResolved_, value);
}

void TAsyncSocket::SetProto(const std::string& value) {
    setEndpointPart("Proto", proto_, protoAssigned_, protoResolved_, value);
}

void TAsyncSocket::SetLocalAddr(const std::string& value) {
    assertOwner();
    if (state_ != wsClosed) {
        RaiseException("Cannot change LocalAddr if not closed");
        return;
    }
    localAddr_ = value.empty() ? "0.0.0.0" : value;
    localAddrResolved_ = false;
}

void TAsyncSocket::SetLocalPort(const std::string& value) {
    assertOwner();
    if (state_ != wsClosed) {
        RaiseException("Cannot change LocalPort if not closed");
        return;
    }
    localPort_ = value;
    localPortResolved_ = false;
}

std::uint8_t TAsyncSocket::ReqVerLow() const {
    return static_cast<std::uint8_t>(sock::requestedVersion() & 0xFF);
}

std::uint8_t TAsyncSocket::ReqVerHigh() const {
    return static_cast<std::uint8_t>(sock::requestedVersion() >> 8);
}

void TAsyncSocket::SetReqVerLow(std::uint8_t value) {
    assertOwner();
    if (value == ReqVerLow()) {
        return;
    }
    if (!sock::setRequestedVersion(static_cast<std::uint16_t>(value | (ReqVerHigh() << 8)))) {
        socketError("SetReqVerLow: WinSock version can't be changed now");
    }
}

void TAsyncSocket::SetReqVerHigh(std::uint8_t value) {
    assertOwner();
    if (value == ReqVerHigh()) {
        return;
    }
    if (!sock::setRequestedVersion(static_cast<std::uint16_t>(ReqVerLow() | (value << 8)))) {
        socketError("SetReqVerHigh: WinSock version can't be changed now");
    }
}

// ---- Error path ---------------------------------------------------------------------------

void TAsyncSocket::RaiseException(const std::string& Msg) {
    if (OnError) {
        fire(OnError, *this);
        return;
    }
    throw ESocketException(Msg);
}

void TAsyncSocket::socketError(const std::string& callName) {
    socketErrorCode(sock::lastError(), callName);
}

void TAsyncSocket::socketErrorCode(int code, const std::string& callName) {
    lastError_ = code;
    const std::string message =
        WSocketErrorDesc(code) + " (#" + std::to_string(code) + " in " + callName + ")";
    if ((code == sock::kWsaEconnreset || code == sock::kWsaEnotconn) &&
        hSocket_ != INVALID_SOCKET) {
        dropHandle();
        const bool wasClosed = state_ == wsClosed;
        const auto token = alive_;
        setState(wsClosed);
        if (!alive(token)) {
            return;
        }
        if (!wasClosed && !closeReported_) {
            raiseSessionClosed(code);
            if (!alive(token)) {
                return;
            }
        }
    }
    RaiseException(message);
}

void TAsyncSocket::setState(TSocketState state) {
    if (state == state_) {
        return;
    }
    const TSocketState old = state_;
    state_ = state;
    if (OnChangeState) {
        fire(OnChangeState, *this, old, state);
    }
}

void TAsyncSocket::raiseSessionClosed(int error) {
    closeReported_ = true;
    if (OnSessionClosed) {
        fire(OnSessionClosed, *this, static_cast<std::uint16_t>(error));
    }
}

// ---- Name resolution ----------------------------------------------------------------------

void TAsyncSocket::cancelLookup() {
    if (dnsRequest_ != 0) {
        sock::cancelAsyncRequest(dnsRequest_);
        dnsRequest_ = 0;
    }
}

void TAsyncSocket::DnsLookup(const std::string& HostName) {
    assertOwner();
    const auto token = alive_;
    if (HostName.empty()) {
        sock::setLastError(sock::kWsaEinval);
        RaiseException("DNS lookup: invalid host name.");
        if (alive(token) && OnDnsLookupDone) {
            fire(OnDnsLookupDone, *this, sock::kWsaEinval);
        }
        return;
    }
    cancelLookup();
    dnsResult_.clear();
    dnsResultList_.clear();
    const std::string name = detail::trim(HostName);
    sock::SockAddr literal;
    if (detail::parseAddress(name, &literal)) {
        dnsResult_ = detail::addressText(literal);
        dnsResultList_.push_back(dnsResult_);
        if (OnDnsLookupDone) {
            fire(OnDnsLookupDone, *this, 0);
        }
        return;
    }
    dnsRequest_ = sock::asyncGetHostByName(window_->nativeHandle(), WM_ASYNCGETHOSTBYNAME, name);
    if (dnsRequest_ == 0) {
        RaiseException(HostName + ": can't start DNS lookup - " +
                       WSocketErrorText(sock::lastError()));
    }
}

void TAsyncSocket::CancelDnsLookup() {
    assertOwner();
    if (dnsRequest_ == 0) {
        return;
    }
    cancelLookup();
    if (OnDnsLookupDone) {
        fire(OnDnsLookupDone, *this, sock::kWsaEintr);
    }
}

void TAsyncSocket::handleDnsResult(std::uintptr_t request, std::intptr_t lParam) {
    // Taken in every case, so an answer nobody waits for any more is not kept.
    const std::vector<sock::SockAddr> addresses = sock::takeHostResult(request);
    if (request != dnsRequest_ || dnsRequest_ == 0) {
        return;
    }
    dnsRequest_ = 0;
    const int err = sock::selectError(lParam);
    if (err == 0) {
        for (const sock::SockAddr& address : addresses) {
            dnsResultList_.push_back(detail::addressText(address));
        }
        if (!dnsResultList_.empty()) {
            dnsResult_ = dnsResultList_.front();
        }
    }
    if (OnDnsLookupDone) {
        fire(OnDnsLookupDone, *this, static_cast<std::uint16_t>(err));
    }
}

// ---- Opening ------------------------------------------------------------------------------

// Resolves what is not resolved yet; throws ESocketException with the resolver's text.
void TAsyncSocket::resolveAll(bool forConnect) {
    if (!protoResolved_) {
        protoNum_ = detail::resolveProto(proto_);
        socketType_ = protoNum_ == sock::kIpProtoTcp   ? sock::kSockStream
                      : protoNum_ == sock::kIpProtoUdp ? sock::kSockDgram
                                                       : sock::kSockRaw;
        protoResolved_ = true;
    }
    if (!portResolved_) {
        remotePort_ = detail::resolvePort(port_, proto_);
        portResolved_ = true;
    }
    if (forConnect && !localPortResolved_) {
        localPortNum_ = detail::resolvePort(localPort_.empty() ? "0" : localPort_, proto_);
        localPortResolved_ = true;
    }
    if (forConnect && !localAddrResolved_) {
        localAddress_ = detail::resolveHost(localAddr_).front();
        localAddrResolved_ = true;
    }
    if (!addrResolved_) {
        addresses_ = detail::resolveHost(addr_);
        for (const std::string& other : addrAlternatives_) {
            const auto more = detail::resolveHost(other);
            addresses_.insert(addresses_.end(), more.begin(), more.end());
        }
        addrResolved_ = true;
    }
}

void TAsyncSocket::openSession() {
    ++sessions_;
    session_ = std::make_unique<platform::MessageWindow>(
        [this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) -> std::intptr_t {
            dispatch(msg, wParam, lParam);
            return 0;
        });
    closeReported_ = false;
    paused_ = false;
    readCount_ = 0;
    tls_.reset();
    tlsOpen_ = tlsEnded_ = tlsShutdownPending_ = tlsUserSent_ = tlsReadAnnounced_ = false;
    tlsWriteLost_ = false;
    tlsNetError_ = 0;
    tlsHeld_.clear();
    tlsProblem_ = platform::tls::Problem::None;
    tlsDetail_.clear();
    tlsPeer_ = {};
}

bool TAsyncSocket::selectEvents(unsigned events, const char* callName) {
    selectEvents_ = events;
    if (sock::asyncSelect(hSocket_, session_->nativeHandle(), WM_ASYNCSELECT, events) != 0) {
        socketError(callName);
        return false;
    }
    return true;
}

void TAsyncSocket::SetLingerOption() {
    assertOwner();
    if (lingerOnOff_ == wsLingerNoSet) {
        return;
    }
    if (hSocket_ == INVALID_SOCKET) {
        RaiseException("Cannot set linger option at this time");
        return;
    }
    if (sock::setLinger(hSocket_, lingerOnOff_ == wsLingerOn, lingerTimeout_) != 0) {
        socketError("setsockopt(SO_LINGER)");
    }
}

// Opens a handle of the target's family and its connection's window; the failure, if any.
TAsyncSocket::AttemptFailure TAsyncSocket::openHandle(const sock::SockAddr& target) {
    hSocket_ = sock::socket(target.family, socketType_, protoNum_);
    if (hSocket_ == INVALID_SOCKET) {
        return {sock::lastError(), "Connect (socket)", true};
    }
    openSession();
    if (sock::getOption(hSocket_, sock::Option::SendBuffer, &sndBufSize_) != 0) {
        return {sock::lastError(), "getsockopt(SO_SNDBUF)", true};
    }
    if (sock::getOption(hSocket_, sock::Option::ReceiveBuffer, &rcvBufSize_) != 0) {
        return {sock::lastError(), "getsockopt(SO_RCVBUF)", true};
    }
    return {};
}

// The options, the local binding, the notifications and the connect call of one attempt on
// the open handle; the failure, if any (a would-block connect is none: the outcome follows).
TAsyncSocket::AttemptFailure TAsyncSocket::startConnect(const sock::SockAddr& target) {
    if (socketType_ == sock::kSockStream) {
        if (sock::setOption(hSocket_, sock::Option::ReuseAddr, 1) != 0) {
            return {sock::lastError(), "setsockopt(SO_REUSEADDR)", true};
        }
        if ((options_ & wsoTcpNoDelay) &&
            sock::setOption(hSocket_, sock::Option::TcpNoDelay, 1) != 0) {
            return {sock::lastError(), "setsockopt(IPPROTO_TCP, TCP_NODELAY)", true};
        }
        if (lingerOnOff_ != wsLingerNoSet &&
            sock::setLinger(hSocket_, lingerOnOff_ == wsLingerOn, lingerTimeout_) != 0) {
            return {sock::lastError(), "setsockopt(SO_LINGER)", true};
        }
        // Custom keep-alive timing is not offered; both "on" settings use the system's.
        if (keepAliveOnOff_ != wsKeepAliveOff &&
            sock::setOption(hSocket_, sock::Option::KeepAlive, 1) != 0) {
            return {sock::lastError(), "setsockopt(SO_KEEPALIVE)", true};
        }
    }
    // The local address "0.0.0.0" stands for any address of either family.
    sock::SockAddr local = localAddress_;
    if (local.isAny()) {
        local = sock::SockAddr{};
        local.family = target.family;
    }
    if (localPortNum_ != 0 || !local.isAny()) {
        local.port = localPortNum_;
        if (local.family != target.family) {
            return {sock::kWsaEafnosupport,
                    "Bind socket failed - " + WSocketErrorText(sock::kWsaEafnosupport), false};
        }
        if (sock::bind(hSocket_, local) != 0) {
            const int err = sock::lastError();
            return {err, "Bind socket failed - " + WSocketErrorText(err), false};
        }
        sock::SockAddr bound;
        if (sock::getsockname(hSocket_, &bound) != 0) {
            const int err = sock::lastError();
            return {err, "Winsock get socket name failed - " + WSocketErrorText(err), false};
        }
        localPort_ = std::to_string(sock::netToHost16(bound.port));
    }
    selectEvents_ =
        sock::kFdRead | sock::kFdWrite | sock::kFdAccept | sock::kFdConnect | sock::kFdClose;
    if (sock::asyncSelect(hSocket_, session_->nativeHandle(), WM_ASYNCSELECT, selectEvents_) != 0) {
        return {sock::lastError(), "WSAAsyncSelect", true};
    }
    sock::SockAddr remote = target;
    remote.port = remotePort_;
    if (sock::connect(hSocket_, remote) != 0 && sock::lastError() != sock::kWsaEwouldblock) {
        return {sock::lastError(), "Connect", true};
    }
    return {};
}

// The error path for a failed attempt, as each step reports it.
void TAsyncSocket::reportAttempt(const AttemptFailure& failure) {
    if (failure.withCallName) {
        socketErrorCode(failure.code, failure.text);
    } else {
        lastError_ = failure.code;
        RaiseException(failure.text);
    }
}

// Moves on to the next address after the current one failed with `error`: true when an
// attempt is under way again, false when none is left (or none could start; `error` is then
// the last attempt's).
bool TAsyncSocket::connectNextAddress(int& error) {
    while (attempt_ + 1 < addresses_.size()) {
        ++attempt_;
        dropHandle();
        const sock::SockAddr& target = addresses_[attempt_];
        AttemptFailure failure = openHandle(target);
        if (failure.code == 0) {
            failure = startConnect(target);
        }
        if (failure.code == 0) {
            armAttemptLimit();
            return true;
        }
        error = failure.code;
    }
    return false;
}

// While other addresses remain, an attempt that stays silent fails with a time-out of its own:
// the timer posts that outcome to the attempt's window, as the network would, so that it takes
// the refused attempt's path (and is dropped with the window once the attempt has moved on).
void TAsyncSocket::armAttemptLimit() {
    if (AttemptLimitMs == 0 || attempt_ + 1 >= addresses_.size()) {
        if (attemptTimer_) {
            attemptTimer_->setEnabled(false);
        }
        return;
    }
    if (!attemptTimer_) {
        attemptTimer_ = std::make_unique<platform::WindowTimer>([this] {
            attemptTimer_->setEnabled(false);
            if (session_ && state_ == wsConnecting) {
                session_->post(
                    WM_ASYNCSELECT, hSocket_,
                    std::intptr_t((unsigned(sock::kWsaEtimedout) << 16) | sock::kFdConnect));
            }
        });
    }
    attemptTimer_->setEnabled(false);
    attemptTimer_->setInterval(AttemptLimitMs);
    attemptTimer_->setEnabled(true);
}

void TAsyncSocket::Connect() {
    assertOwner();
    if (hSocket_ != INVALID_SOCKET && state_ != wsClosed) {
        RaiseException("Connect: Socket already in use");
        return;
    }
    if (!portAssigned_) {
        RaiseException("Connect: No Port Specified");
        return;
    }
    if (!addrAssigned_) {
        RaiseException("Connect: No IP Address Specified");
        return;
    }
    if (!protoAssigned_) {
        RaiseException("Connect: No Protocol Specified");
        return;
    }
    lastError_ = 0;  // an earlier connection's error is not this connect's
    try {
        resolveAll(true);
    } catch (const ESocketException& e) {
        RaiseException(std::string("connect: ") + e.what());
        return;
    }
    deleteBufferedData();
    attempt_ = 0;
    const auto token = alive_;
    // Each address in turn: one that cannot even be tried (a family the system lacks, no
    // route) gives way to the next at once; the last one's failure is the one reported.
    for (;;) {
        const sock::SockAddr& target = addresses_[attempt_];
        const bool last = attempt_ + 1 >= addresses_.size();
        AttemptFailure failure = openHandle(target);
        if (failure.code == 0 && state_ != wsOpened) {
            setState(wsOpened);
            if (!alive(token)) {
                return;
            }
            if (state_ != wsOpened) {
                sock::setLastError(sock::kWsaEinval);
                socketError("Connect (Invalid operation in OnChangeState)");
                return;
            }
        }
        if (failure.code == 0) {
            failure = startConnect(target);
        }
        if (failure.code == 0) {
            break;
        }
        if (last) {
            reportAttempt(failure);
            return;
        }
        dropHandle();
        ++attempt_;
    }
    armAttemptLimit();
    setState(wsConnecting);
}

void TAsyncSocket::Listen() {
    assertOwner();
    if (!portAssigned_) {
        sock::setLastError(sock::kWsaEinval);
        socketError("listen: port not assigned");
        return;
    }
    if (!protoAssigned_) {
        sock::setLastError(sock::kWsaEinval);
        socketError("listen: protocol not assigned");
        return;
    }
    if (!addrAssigned_) {
        sock::setLastError(sock::kWsaEinval);
        socketError("listen: address not assigned");
        return;
    }
    try {
        resolveAll(false);
    } catch (const ESocketException& e) {
        RaiseException(std::string("Listen: ") + e.what());
        return;
    }
    deleteBufferedData();
    sock::SockAddr local = addresses_.front();
    local.port = remotePort_;
    hSocket_ = sock::socket(local.family, socketType_, protoNum_);
    if (hSocket_ == INVALID_SOCKET) {
        socketError("socket");
        return;
    }
    openSession();
    if (sock::bind(hSocket_, local) != 0) {
        const int err = sock::lastError();
        dropHandle();
        const auto token = alive_;
        setState(wsClosed);
        if (!alive(token)) {
            return;
        }
        socketErrorCode(err, "Bind");
        return;
    }
    const auto token = alive_;
    setState(wsBound);
    if (!alive(token)) {
        return;
    }
    if (socketType_ == sock::kSockStream) {
        if (sock::listen(hSocket_, listenBacklog_) != 0) {
            socketError("Listen");
            return;
        }
        setState(wsListening);
        if (!alive(token)) {
            return;
        }
    }
    selectEvents(sock::kFdAccept | sock::kFdClose, "WSAASyncSelect");
}

TSocket TAsyncSocket::Accept() {
    assertOwner();
    if (state_ != wsListening) {
        sock::setLastError(sock::kWsaEinval);
        socketError("not a listening socket");
        return INVALID_SOCKET;
    }
    const TSocket accepted = sock::accept(hSocket_, nullptr);
    if (accepted == INVALID_SOCKET) {
        socketError("Accept");
        return INVALID_SOCKET;
    }
    return accepted;
}

void TAsyncSocket::Dup(TSocket handle) {
    assertOwner();
    if (handle == 0 || handle == INVALID_SOCKET) {
        sock::setLastError(sock::kWsaEinval);
        socketError("Dup");
        return;
    }
    const auto token = alive_;
    if (hSocket_ != INVALID_SOCKET) {
        const TSocket old = hSocket_;
        sock::asyncSelect(old, session_->nativeHandle(), WM_ASYNCSELECT, 0);
        hSocket_ = INVALID_SOCKET;
        session_.reset();
        if (sock::closesocket(old) != 0) {
            socketError("Dup (closesocket)");
            return;
        }
        setState(wsClosed);
        if (!alive(token)) {
            return;
        }
    }
    hSocket_ = handle;
    openSession();
    sock::getOption(hSocket_, sock::Option::SendBuffer, &sndBufSize_);
    sock::getOption(hSocket_, sock::Option::ReceiveBuffer, &rcvBufSize_);
    SetLingerOption();
    if (!selectEvents(sock::kFdRead | sock::kFdWrite | sock::kFdClose, "WSAAsyncSelect")) {
        return;
    }
    setState(wsConnected);
}

// ---- Sending ------------------------------------------------------------------------------

void TAsyncSocket::putDataInSendBuffer(const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    if (sendQueue_.empty()) {
        sendQueue_.push_back(std::make_unique<TBuffer>(kChunkSize));
    }
    bufferedByteCount_ += length;
    int taken = sendQueue_.back()->Write(p, length);
    while (taken < length) {
        sendQueue_.push_back(std::make_unique<TBuffer>(kChunkSize));
        taken += sendQueue_.back()->Write(p + taken, length - taken);
    }
}

void TAsyncSocket::deleteBufferedData() {
    sendQueue_.clear();
    bufferedByteCount_ = 0;
    allSent_ = true;
}

void TAsyncSocket::tryToSend() {
    if (hSocket_ == INVALID_SOCKET || sendQueue_.empty()) {
        allSent_ = true;
        return;
    }
    const auto token = alive_;
    std::array<sock::SendSlice, kGatherLimit> slices;
    while (true) {
        // The chunks go out together: one system call per socket buffer, not per chunk.
        int count = 0;
        for (const auto& chunk : sendQueue_) {
            const char* data = nullptr;
            const int length = chunk->Peek(&data);
            if (length > 0) {
                slices[count++] = {data, length};
            }
            if (count == kGatherLimit) {
                break;
            }
        }
        if (count == 0) {
            while (sendQueue_.size() > 1) {
                sendQueue_.pop_front();
            }
            allSent_ = true;  // the last chunk stays, to be filled again in place
            if (tlsShutdownPending_) {
                tlsShutdownPending_ = false;  // close_notify has gone: now the end of sending
                sock::shutdown(hSocket_, sock::kSdSend);
            }
            return;
        }
        const int sent = sock::sendGather(hSocket_, slices.data(), count,
                                          sendFlags_ == wsSendUrgent ? sock::kMsgOob : 0);
        if (sent > 0) {
            int left = sent;
            while (left > 0) {
                TBuffer& first = *sendQueue_.front();
                const int taken = std::min(left, first.Count());
                first.Remove(taken);
                left -= taken;
                if (first.Count() == 0) {
                    if (sendQueue_.size() == 1) {
                        break;
                    }
                    sendQueue_.pop_front();
                }
            }
            bufferedByteCount_ = std::max<std::int64_t>(0, bufferedByteCount_ - sent);
            if (OnSendData) {
                fire(OnSendData, *this, sent);
                if (!alive(token) || hSocket_ == INVALID_SOCKET) {
                    return;
                }
            }
            // A partial send is tried again at once: only a send that would block promises
            // the write notification that resumes sending.
            continue;
        }
        const int err = sock::lastError();
        if (err == sock::kWsaEwouldblock) {
            return;
        }
        if (isCloseError(err)) {
            // What the peer sent before the reset (an early answer to a request still being
            // sent, such as a 413) is offered first, as on a close notification.
            const TSocket handle = hSocket_;
            receiveLoop(err, true);
            if (!alive(token) || hSocket_ != handle) {
                return;
            }
            lastError_ = err;
            closeReported_ = true;
            internalClose(false, err);
            if (alive(token) && OnSessionClosed) {
                fire(OnSessionClosed, *this, static_cast<std::uint16_t>(err));
            }
            return;
        }
        socketError("TryToSend failed");
        return;
    }
}

int TAsyncSocket::Send(const void* Data, int Len) {
    assertOwner();
    if (state_ != wsConnected && state_ != wsSocksConnected) {
        sock::setLastError(sock::kWsaEnotconn);
        socketError("Send");
        return -1;
    }
    if (tls_ != nullptr) {
        if (tls_->state() == platform::tls::State::Failed || tlsProblem_ != platform::tls::Problem::None) {
            sock::setLastError(kTlsFailed);
            socketError("Send");
            return -1;
        }
        if (!tlsOpen_) {
            tlsHeld_.append(static_cast<const char*>(Data), static_cast<std::size_t>(std::max(Len, 0)));
            return Len;
        }
        if (Len > 0 && tls_->state() == platform::tls::State::Closed) {
            // After close_notify (the peer's or ours) nothing more is carried: what is sent
            // now is lost, and the session's end says so (a server that ended an upload early
            // must not pass for one that took it whole).
            tlsWriteLost_ = true;
        } else if (Len > 0) {
            tls_->write(static_cast<const char*>(Data), static_cast<std::size_t>(Len));
            tlsQueue();
        }
        tlsUserSent_ = true;
    } else if (Len > 0) {
        putDataInSendBuffer(Data, Len);
    }
    allSent_ = false;
    const auto token = alive_;
    tryToSend();
    if (alive(token) && allSent_ && session_ != nullptr) {
        // OnDataSent is told from the loop, never from inside Send.
        session_->post(WM_ASYNCSELECT, hSocket_, sock::kFdWrite);
    }
    return Len;
}

int TAsyncSocket::SendStr(const std::string& Str) {
    if (Str.empty()) {
        return 0;
    }
    return Send(Str.data(), static_cast<int>(Str.size()));
}

// ---- Receiving ----------------------------------------------------------------------------

int TAsyncSocket::Receive(void* Buffer, int BufferSize) {
    assertOwner();
    if (tls_ != nullptr) {
        if (!tlsOpen_) {
            lastError_ = tlsProblem_ != platform::tls::Problem::None ? kTlsFailed
                                                                     : sock::kWsaEwouldblock;
            return -1;
        }
        if (tls_->pending() == 0) {
            tlsPull();
            if (bufferedByteCount_ > 0 && session_ != nullptr) {
                // What the engine answered (close_notify, a key update) goes from the loop.
                session_->post(WM_ASYNCSELECT, hSocket_, sock::kFdWrite);
            }
        }
        const std::size_t n = tls_->read(static_cast<char*>(Buffer),
                                         static_cast<std::size_t>(std::max(BufferSize, 0)));
        if (n > 0) {
            readCount_ += n;
            if (tls_->pending() > 0) {
                tlsAnnounceRead();  // as the system does after a read that left bytes
            }
            return static_cast<int>(n);
        }
        if (tls_->state() == platform::tls::State::Failed) {
            tlsFailed();
            lastError_ = kTlsFailed;
            return -1;
        }
        if (tlsNetError_ != 0) {
            lastError_ = tlsNetError_;
            return -1;
        }
        if (tlsEnded_ || tls_->peerClosed()) {
            return 0;
        }
        lastError_ = sock::kWsaEwouldblock;
        return -1;
    }
    const int n = sock::recv(hSocket_, Buffer, BufferSize, 0);
    if (n < 0) {
        lastError_ = sock::lastError();
    } else {
        readCount_ += static_cast<std::uint64_t>(n);
    }
    return n;
}

std::string TAsyncSocket::ReceiveStr() {
    assertOwner();
    std::string text;
    if (tls_ != nullptr) {
        char buffer[16384];
        int n = 0;
        while ((n = Receive(buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    unsigned long waiting = 0;
    if (hSocket_ == INVALID_SOCKET || sock::bytesReadable(hSocket_, &waiting) != 0 ||
        waiting == 0) {
        return text;
    }
    text.resize(waiting);
    const int n = Receive(text.data(), static_cast<int>(waiting));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

void TAsyncSocket::receiveLoop(int error, bool offerAll) {
    const auto token = alive_;
    const TSocket handle = hSocket_;
    for (int round = 0; offerAll || round < kReceiveLoopLimit; ++round) {
        lastError_ = 0;
        const std::uint64_t before = readCount_;
        if (OnDataAvailable) {
            fire(OnDataAvailable, *this, static_cast<std::uint16_t>(error));
            if (!alive(token) || hSocket_ != handle) {
                return;
            }
        } else {
            char discard[1024];
            if (Receive(discard, sizeof discard) < 0 && lastError_ == sock::kWsaEwouldblock) {
                lastError_ = 0;
                return;
            }
        }
        if ((options_ & wsoNoReceiveLoop) && !offerAll) {
            break;
        }
        if (lastError_ != 0 || readCount_ == before) {
            // An error, or a handler that took nothing: offering the same bytes again would
            // spin. They are announced again once the handler reads.
            return;
        }
        if (tls_ != nullptr && tls_->pending() > 0) {
            continue;
        }
        unsigned long waiting = 0;
        if (sock::bytesReadable(hSocket_, &waiting) != 0 || waiting == 0) {
            return;
        }
    }
}

// The system announces again what waits in the socket, but not what waits in the engine: a
// read that leaves plaintext there announces it, once until that announcement is handled (a
// handler that takes nothing is not offered the same plaintext again and again).
void TAsyncSocket::tlsAnnounceRead() {
    if (!tlsReadAnnounced_ && session_ != nullptr) {
        tlsReadAnnounced_ = true;
        session_->post(WM_ASYNCSELECT, hSocket_, sock::kFdRead);
    }
}

// ---- Notifications ------------------------------------------------------------------------

void TAsyncSocket::dispatch(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    const auto token = alive_;
    try {
        handleMessage(msg, wParam, lParam);
    } catch (const std::exception& e) {
        if (!alive(token)) {
            return;
        }
        bool canClose = true;
        if (OnBgException) {
            try {
                fire(OnBgException, *this, e, canClose);
            } catch (...) {
            }
        }
        if (alive(token) && canClose) {
            try {
                Abort();
            } catch (...) {
            }
        }
    }
}

void TAsyncSocket::handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (msg) {
        case WM_ASYNCSELECT:
            handleNetworkEvent(wParam, lParam);
            break;
        case WM_ASYNCGETHOSTBYNAME:
            handleDnsResult(wParam, lParam);
            break;
        case WM_CLOSE_DELAYED:
            Close();
            break;
        case WM_TRIGGER_EXCEPTION:
            throw ESocketException("Test exception in AsyncSocket");
        default:
            break;
    }
}

void TAsyncSocket::handleNetworkEvent(std::uintptr_t wParam, std::intptr_t lParam) {
    if (wParam != hSocket_ || paused_) {
        return;
    }
    const unsigned events = sock::selectEvent(lParam);
    const int err = sock::selectError(lParam);
    const auto token = alive_;
    TSocket handle = hSocket_;
    std::uint64_t session = sessions_;
    // After each event: stop if a handler destroyed, closed or replaced the socket (a new
    // connection may get the old one's handle number: the session tells them apart).
    const auto stillHere = [&] {
        return alive(token) && hSocket_ == handle && sessions_ == session;
    };
    // The connect's outcome to the handlers: false when one destroyed, closed or replaced it.
    const auto tellConnected = [&](int code) {
        setState(wsConnected);
        if (!stillHere()) {
            return false;
        }
        if (OnSessionConnected) {
            fire(OnSessionConnected, *this, static_cast<std::uint16_t>(code));
            if (!stillHere()) {
                return false;
            }
        }
        return true;
    };

    if ((events & sock::kFdConnect) && err != 0 && state_ == wsConnecting) {
        // This address failed: the next one is tried, unheard by the handlers. When none is
        // left the last failure is told as the connect's outcome, with or without a handle.
        int last = err;
        if (connectNextAddress(last)) {
            return;
        }
        handle = hSocket_;
        session = sessions_;
        if (hSocket_ == INVALID_SOCKET || last != err) {
            lastError_ = last;
            if (!tellConnected(last)) {
                return;
            }
            if (!closeReported_ && state_ != wsClosed) {
                if (hSocket_ != INVALID_SOCKET) {
                    internalClose(true, last);
                } else {
                    raiseSessionClosed(last);
                    if (stillHere() && state_ != wsClosed) {
                        internalClose(false, last);
                    }
                }
            }
            return;
        }
    }
    if (events & sock::kFdConnect) {
        if (state_ != wsConnected) {
            if (!tellConnected(err)) {
                return;
            }
            if (err != 0 && state_ != wsClosed) {
                internalClose(true, err);
                return;
            }
        }
    }
    if (events & sock::kFdRead) {
        tlsReadAnnounced_ = false;
        if (state_ != wsConnected) {
            if (!tellConnected(err)) {
                return;
            }
        }
        if (tls_ != nullptr && !tlsHandshakeEnded(stillHere)) {
            return;
        }
        receiveLoop(err, false);
        if (!stillHere()) {
            return;
        }
    }
    if (events & sock::kFdWrite) {
        tryToSend();
        if (!stillHere()) {
            return;
        }
        // Under TLS the engine's own records (handshake, alerts) are no send of the handlers.
        if (allSent_ && OnDataSent && (tls_ == nullptr || tlsUserSent_)) {
            tlsUserSent_ = false;
            fire(OnDataSent, *this, static_cast<std::uint16_t>(err));
            if (!stillHere()) {
                return;
            }
        }
    }
    if (events & sock::kFdAccept) {
        if (OnSessionAvailable) {
            fire(OnSessionAvailable, *this, static_cast<std::uint16_t>(err));
            if (!stillHere()) {
                return;
            }
        }
    }
    if (events & sock::kFdClose) {
        if (state_ == wsConnecting || hSocket_ == INVALID_SOCKET) {
            return;
        }
        if (tls_ != nullptr && !tlsOpen_) {
            tlsHandshakeEnded(stillHere);  // the end comes during the handshake: its failure
            if (!stillHere()) {
                return;
            }
        }
        receiveLoop(err, true);
        if (!stillHere()) {
            return;
        }
        int closeError = err;
        if (tls_ != nullptr && tlsOpen_) {
            // The answer to the peer's close_notify goes out before the close; an end without
            // close_notify may be an attacker's cut, never the genuine end of the data.
            tlsQueue();
            tryToSend();
            if (!stillHere()) {
                return;
            }
            if (closeError == 0 && (!tls_->peerClosed() || tlsWriteLost_)) {
                closeError = sock::kWsaEconnreset;
            }
        }
        if (!closeReported_) {
            raiseSessionClosed(closeError);
            if (!stillHere()) {
                return;
            }
        }
        if (state_ != wsClosed) {
            internalClose(true, closeError);
        }
    }
}

// ---- Closing ------------------------------------------------------------------------------

// Closes the handle without ceremony and drops this connection's window (and with it every
// notification still queued for the connection).
void TAsyncSocket::dropHandle() {
    if (hSocket_ != INVALID_SOCKET) {
        if (session_ != nullptr) {
            sock::asyncSelect(hSocket_, session_->nativeHandle(), WM_ASYNCSELECT, 0);
        }
        sock::closesocket(hSocket_);
    }
    hSocket_ = INVALID_SOCKET;
    session_.reset();
}

void TAsyncSocket::restoreDefaults() {
    proto_ = "tcp";
    protoAssigned_ = true;
    protoResolved_ = false;
    localAddr_ = "0.0.0.0";
    localAddrResolved_ = false;
    localPort_ = "0";
    localPortResolved_ = false;
    localAddress_ = sock::SockAddr{};
    localPortNum_ = 0;
    addrAlternatives_.clear();
    lingerOnOff_ = wsLingerOn;
    lingerTimeout_ = 0;
    flushTimeout_ = 60;
    readCount_ = 0;
    addrAssigned_ = false;
    addrResolved_ = false;
    portAssigned_ = false;
    portResolved_ = false;
}

void TAsyncSocket::internalClose(bool shutdownSend, int error) {
    const auto token = alive_;
    if (hSocket_ != INVALID_SOCKET && state_ != wsClosed) {
        if (shutdownSend) {
            if (tls_ != nullptr && tlsOpen_) {
                tls_->close();
                tlsQueue();
                sendBeforeClose();
            }
            sock::shutdown(hSocket_, sock::kSdSend);
        }
        const TSocket handle = hSocket_;
        if (session_ != nullptr) {
            sock::asyncSelect(handle, session_->nativeHandle(), WM_ASYNCSELECT, 0);
        }
        int closeError = 0;
        while (sock::closesocket(handle) != 0) {
            closeError = sock::lastError();
            if (closeError != sock::kWsaEwouldblock) {
                break;
            }
            // A lingering close on a non-blocking handle: the system asks to be called again.
            closeError = 0;
            platform::processMessages();
            platform::waitMessage(50);
            if (!alive(token)) {
                return;
            }
        }
        hSocket_ = INVALID_SOCKET;
        session_.reset();
        if (closeError != 0) {
            lastError_ = closeError;
        }
        setState(wsClosed);
        if (!alive(token)) {
            return;
        }
        if (!destroying_ && !closeReported_) {
            raiseSessionClosed(error);
            if (!alive(token)) {
                return;
            }
        }
        restoreDefaults();
        if (closeError != 0 && closeError != sock::kWsaNotInitialised) {
            socketErrorCode(closeError, "Disconnect (closesocket)");
        }
        return;
    }
    if (state_ != wsClosed) {
        dropHandle();
        setState(wsClosed);
        if (!alive(token)) {
            return;
        }
    }
    restoreDefaults();
}

void TAsyncSocket::Close() {
    assertOwner();
    internalClose(true, 0);
}

void TAsyncSocket::Abort() {
    assertOwner();
    const auto token = alive_;
    if (dnsRequest_ != 0) {
        cancelLookup();
        if (!destroying_ && OnDnsLookupDone) {
            fire(OnDnsLookupDone, *this, sock::kWsaEintr);
            if (!alive(token)) {
                return;
            }
        }
    }
    deleteBufferedData();
    if (state_ == wsConnected && socketType_ == sock::kSockStream && hSocket_ != INVALID_SOCKET) {
        lingerOnOff_ = wsLingerOff;
        SetLingerOption();
    }
    internalClose(false, 0);
}

void TAsyncSocket::CloseDelayed() {
    assertOwner();
    if (session_ != nullptr) {
        session_->post(WM_CLOSE_DELAYED);
    }
}

void TAsyncSocket::ShutDown(int How) {
    assertOwner();
    if (hSocket_ == INVALID_SOCKET) {
        return;
    }
    if (tls_ != nullptr && tlsOpen_ && How != sock::kSdReceive) {
        // close_notify first, so that the peer knows the end is genuine; the sending side is
        // shut once it has gone (at once when nothing waits before it).
        tls_->close();
        tlsQueue();
        if (bufferedByteCount_ > 0) {
            tlsShutdownPending_ = true;
            if (session_ != nullptr) {
                session_->post(WM_ASYNCSELECT, hSocket_, sock::kFdWrite);
            }
            if (How == sock::kSdBoth) {
                sock::shutdown(hSocket_, sock::kSdReceive);
            }
            return;
        }
    }
    sock::shutdown(hSocket_, How);
}

void TAsyncSocket::Pause() {
    assertOwner();
    paused_ = true;
    if (hSocket_ != INVALID_SOCKET && session_ != nullptr) {
        sock::asyncSelect(hSocket_, session_->nativeHandle(), WM_ASYNCSELECT, 0);
    }
}

void TAsyncSocket::Resume() {
    assertOwner();
    paused_ = false;
    if (hSocket_ != INVALID_SOCKET && session_ != nullptr) {
        selectEvents(selectEvents_, "WSAAsyncSelect");
        if (tls_ != nullptr && tlsOpen_ && tls_->pending() > 0) {
            tlsReadAnnounced_ = false;  // an announcement during the pause was dropped
            tlsAnnounceRead();
        }
    }
}

// ---- Names of the open handle -------------------------------------------------------------

int TAsyncSocket::GetSockName(sock::SockAddr& Name) {
    assertOwner();
    if (sock::getsockname(hSocket_, &Name) != 0) {
        socketError("GetSockName");
        return -1;
    }
    return 0;
}

std::string TAsyncSocket::GetXAddr() {
    sock::SockAddr name;
    if (hSocket_ == INVALID_SOCKET || sock::getsockname(hSocket_, &name) != 0) {
        return "error";
    }
    return detail::addressText(name);
}

std::string TAsyncSocket::GetXPort() {
    sock::SockAddr name;
    if (hSocket_ == INVALID_SOCKET || sock::getsockname(hSocket_, &name) != 0) {
        return "error";
    }
    return std::to_string(sock::netToHost16(name.port));
}

std::string TAsyncSocket::GetPeerAddr() {
    sock::SockAddr name;
    if (hSocket_ == INVALID_SOCKET || sock::getpeername(hSocket_, &name) != 0) {
        return "error";
    }
    return detail::addressText(name);
}

std::string TAsyncSocket::GetPeerPort() {
    sock::SockAddr name;
    if (hSocket_ == INVALID_SOCKET || sock::getpeername(hSocket_, &name) != 0) {
        return "error";
    }
    return std::to_string(sock::netToHost16(name.port));
}

// ---- TLS ----------------------------------------------------------------------------------

void TAsyncSocket::StartTls(std::shared_ptr<platform::tls::Context> Context,
                            const std::string& ServerName) {
    assertOwner();
    if (state_ != wsConnected || hSocket_ == INVALID_SOCKET || session_ == nullptr) {
        sock::setLastError(sock::kWsaEnotconn);
        socketError("StartTls");
        return;
    }
    tls_ = platform::tls::Engine::client(std::move(Context), ServerName);
    tlsQueue();  // the ClientHello
    // From the loop: the ClientHello goes, and what has arrived is read (an engine that could
    // not start says so there, as a failed handshake does).
    session_->post(WM_ASYNCSELECT, hSocket_, sock::kFdWrite | sock::kFdRead);
}

// Feeds the engine what the network holds, a bounded amount a time (the rest is announced
// again), and queues what the engine answers.
void TAsyncSocket::tlsPull() {
    if (hSocket_ == INVALID_SOCKET || tlsEnded_) {
        return;
    }
    char buffer[16384];
    for (int round = 0; round < 16; ++round) {
        const int n = sock::recv(hSocket_, buffer, sizeof buffer, 0);
        if (n > 0) {
            tls_->feed(buffer, static_cast<std::size_t>(n));
            if (n < static_cast<int>(sizeof buffer)) {
                break;
            }
            continue;
        }
        if (n == 0) {
            tlsEnded_ = true;
        } else if (sock::lastError() != sock::kWsaEwouldblock) {
            tlsEnded_ = true;
            tlsNetError_ = sock::lastError();
        }
        break;
    }
    tlsQueue();
}

void TAsyncSocket::tlsQueue() {
    tlsOut_.clear();
    tls_->takeOutgoing(tlsOut_);
    if (!tlsOut_.empty()) {
        putDataInSendBuffer(tlsOut_.data(), static_cast<int>(tlsOut_.size()));
        allSent_ = false;
    }
}

void TAsyncSocket::tlsFailed() {
    if (tlsProblem_ == platform::tls::Problem::None) {
        tlsProblem_ = tls_->problem() != platform::tls::Problem::None
                          ? tls_->problem()
                          : platform::tls::Problem::Protocol;
        tlsDetail_ = tls_->detail();
        if (tlsPeer_.fingerprint.empty()) {
            tlsPeer_ = tls_->peer();
        }
    }
}

// Drives the handshake with what has arrived and tells its end once. True when plaintext may
// flow and the handlers left the connection as it was.
bool TAsyncSocket::tlsHandshakeEnded(const std::function<bool()>& stillHere) {
    if (tlsOpen_) {
        return true;
    }
    if (tlsProblem_ != platform::tls::Problem::None) {
        return false;  // failed, and told
    }
    tlsPull();
    const platform::tls::State state = tls_->state();
    if (state == platform::tls::State::Handshaking && !tlsEnded_) {
        tryToSend();
        return false;
    }
    // Closed without a problem: the peer's close_notify came with the handshake's end (an
    // empty download): a handshake that succeeded, and a session already at its end.
    if (state == platform::tls::State::Open ||
        (state == platform::tls::State::Closed && tls_->problem() == platform::tls::Problem::None)) {
        tlsOpen_ = true;
        tlsPeer_ = tls_->peer();
        if (!tlsHeld_.empty()) {
            tls_->write(tlsHeld_.data(), tlsHeld_.size());
            tlsHeld_.clear();
            tlsQueue();
        }
        tryToSend();
        if (!stillHere()) {
            return false;
        }
        fire(OnTlsDone, *this, 0);
        return stillHere();
    }
    tlsFailed();
    if (state == platform::tls::State::Handshaking) {
        tlsDetail_ = tlsNetError_ != 0 ? "the connection failed during the TLS handshake - " +
                                             WSocketErrorText(tlsNetError_)
                                       : "the server ended the connection during the TLS handshake";
    }
    tryToSend();  // the alert, if the engine wrote one
    if (!stillHere()) {
        return false;
    }
    lastError_ = kTlsFailed;
    fire(OnTlsDone, *this, static_cast<std::uint16_t>(kTlsFailed));
    return false;
}

// Best effort and without events, for a connection being closed: what is queued goes now or
// not at all.
void TAsyncSocket::sendBeforeClose() {
    for (const auto& chunk : sendQueue_) {
        const char* data = nullptr;
        int length = chunk->Peek(&data);
        while (length > 0) {
            const int n = sock::send(hSocket_, data, length, 0);
            if (n <= 0) {
                return;
            }
            chunk->Remove(n);
            length = chunk->Peek(&data);
        }
    }
}

void TAsyncSocket::ProcessMessages() {
    platform::processMessages();
}

}  // namespace kondral::net

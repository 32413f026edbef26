#include "net/FtpClient.h"

#include <cassert>
#include <cctype>
#include <chrono>

#include "platform/Text.h"

namespace kondral::net {

namespace {

const char* const kTimeoutText = "426 Timeout";
const char* const kAbortedText = "426 Operation aborted.";

}  // namespace

std::int64_t TFtpClient::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string TFtpClient::className(const std::exception& e) {
    const auto* ours = dynamic_cast<const Exception*>(&e);
    return ours ? ours->className() : "Exception";
}

TFtpClient::TFtpClient() : owner_(platform::currentThreadId()) {
    control_ = std::make_unique<TAsyncSocket>();
    data_ = std::make_unique<TAsyncSocket>();
    // The handlers capture `this` alone (the socket copies them for every event). A failure
    // inside one ends the request; it never reaches the socket's own exception handling.
    control_->OnDnsLookupDone = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::ControlDnsLookupDone, s, e);
    };
    control_->OnSessionConnected = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::ControlSessionConnected, s, e);
    };
    control_->OnDataAvailable = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::ControlDataAvailable, s, e);
    };
    control_->OnSessionClosed = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::ControlSessionClosed, s, e);
    };
    data_->OnSessionAvailable = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataSessionAvailable, s, e);
    };
    data_->OnSessionConnected = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataSessionConnected, s, e);
    };
    data_->OnDataAvailable = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataDataAvailable, s, e);
    };
    data_->OnDataSent = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataDataSent, s, e);
    };
    data_->OnSessionClosed = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataSessionClosed, s, e);
    };
    window_ = std::make_unique<platform::MessageWindow>(
        [this](unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) -> std::intptr_t {
            handleMessage(msg, wParam, lParam);
            return 0;
        });
    timer_ = std::make_unique<platform::WindowTimer>([this] { TimerTimer(); });
    speedTimer_ = std::make_unique<platform::WindowTimer>([this] { SpeedTimerTimer(); });
}

TFtpClient::~TFtpClient() {
    assertOwner();
    speedTimer_.reset();
    timer_.reset();
    window_.reset();
    dataPhase_ = DataPhase::None;
    state_ = ftpAborting;  // the closes below report nothing
    localFile_.reset();
    for (TAsyncSocket* s : {data_.get(), control_.get()}) {
        s->OnDnsLookupDone = nullptr;
        s->OnSessionClosed = nullptr;
        try {
            s->Abort();
        } catch (...) {
        }
    }
}

void TFtpClient::assertOwner() const {
    assert(platform::currentThreadId() == owner_);
}

void TFtpClient::guarded(void (TFtpClient::*handler)(TAsyncSocket&, std::uint16_t),
                         TAsyncSocket& sender, std::uint16_t error) {
    try {
        (this->*handler)(sender, error);
    } catch (const std::exception& e) {
        if (!requestDone_) {
            failTransfer(550, e.what());
        }
    }
}

// ---- Properties ---------------------------------------------------------------------------

TFtpShareMode TFtpClient::ShareMode() const {
    switch (shareBits_) {
        case 0x00:
            return ftpShareCompat;
        case 0x20:
            return ftpShareDenyWrite;
        case 0x30:
            return ftpShareDenyRead;
        case 0x40:
            return ftpShareDenyNone;
        default:
            return ftpShareExclusive;
    }
}

void TFtpClient::SetShareMode(TFtpShareMode value) {
    static constexpr unsigned bits[] = {0x00, 0x10, 0x20, 0x30, 0x40};
    shareBits_ = unsigned(value) < 5 ? bits[value] : 0x10;
}

platform::FileShare TFtpClient::fileShare() const {
    switch (ShareMode()) {
        case ftpShareCompat:
        case ftpShareDenyNone:
            return platform::FileShare::ReadWrite;
        case ftpShareDenyWrite:
            return platform::FileShare::Read;
        default:  // exclusive; deny-read has no write-only sharing here, so it is exclusive too
            return platform::FileShare::None;
    }
}

void TFtpClient::SetDataPortRangeStart(unsigned value) {
    if (value > 65535) {
        throw FtpException("DataPortRangeStart must be in the range 0..65535");
    }
    dataPortRangeStart_ = value;
}

void TFtpClient::SetDataPortRangeEnd(unsigned value) {
    if (value > 65535) {
        throw FtpException("DataPortRangeEnd must be in the range 0..65535");
    }
    dataPortRangeEnd_ = value;
}

std::string TFtpClient::ErrorMessage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorMessage_;
}

TFtpErrorOrigin TFtpClient::ErrorOrigin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorOrigin_;
}

std::string TFtpClient::FailedCommand() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failedCommand_;
}

// The first failure of a request wins.
void TFtpClient::setErrorMessage(TFtpErrorOrigin origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (errorMessage_.empty()) {
        errorMessage_ = lastResponse_;
        errorOrigin_ = origin;
        failedCommand_ = origin == ftpErrServer ? commandVerb_ : "";
    }
}

void TFtpClient::forceErrorMessage(const std::string& text, TFtpErrorOrigin origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorMessage_ = text;
    errorOrigin_ = text.empty() ? ftpErrNone : origin;
    failedCommand_ = text.empty() || origin != ftpErrServer ? "" : commandVerb_;
}

// ---- Synchronous calls --------------------------------------------------------------------

bool TFtpClient::Open() {
    return runSync(&TFtpClient::OpenAsync);
}
bool TFtpClient::User() {
    return runSync(&TFtpClient::UserAsync);
}
bool TFtpClient::Pass() {
    return runSync(&TFtpClient::PassAsync);
}
bool TFtpClient::Cwd() {
    return runSync(&TFtpClient::CwdAsync);
}
bool TFtpClient::TypeSet() {
    return runSync(&TFtpClient::TypeSetAsync);
}
bool TFtpClient::Get() {
    return runSync(&TFtpClient::GetAsync);
}
bool TFtpClient::Put() {
    return runSync(&TFtpClient::PutAsync);
}
bool TFtpClient::Dele() {
    return runSync(&TFtpClient::DeleAsync);
}
bool TFtpClient::Size() {
    return runSync(&TFtpClient::SizeAsync);
}
bool TFtpClient::RenFrom() {
    return runSync(&TFtpClient::RenFromAsync);
}
bool TFtpClient::RenTo() {
    return runSync(&TFtpClient::RenToAsync);
}
bool TFtpClient::RestGet() {
    return runSync(&TFtpClient::RestGetAsync);
}
bool TFtpClient::Abort() {
    return runSync(&TFtpClient::AbortAsync);
}

// One start handed to the owner thread; lives on the caller's stack until `done`.
struct TFtpClient::OwnerCall {
    void (TFtpClient::*twin)() = nullptr;  // none: abort request `stopSeq` as on a time-out
    std::uint64_t stopSeq = 0;
    SyncStart start;    // written by the owner before `done`
    bool done = false;  // under mutex_
};

bool TFtpClient::runSync(void (TFtpClient::*twin)()) {
    try {
        if (platform::currentThreadId() == owner_) {
            const SyncStart start = startOnOwner(twin);
            return start.started ? waitOnOwner(start.seq) : start.result;
        }
        OwnerCall call;
        call.twin = twin;
        if (!postCall(call)) {
            forceErrorMessage("FTP component cannot reach its thread");
            return false;
        }
        return call.start.started ? waitElsewhere(call.start.seq) : call.start.result;
    } catch (const std::exception& e) {
        forceErrorMessage(e.what());
        return false;
    }
}

// Owner thread: starts the twin with the time-out running. A twin that refuses, or one that
// starts no request (Abort), gives its result at once.
TFtpClient::SyncStart TFtpClient::startOnOwner(void (TFtpClient::*twin)()) {
    assertOwner();
    SyncStart start;
    const std::uint64_t before = startedSeq_;
    syncWait_ = true;
    armTimeout();
    try {
        (this->*twin)();
    } catch (const std::exception& e) {
        syncWait_ = false;
        timer_->setEnabled(false);
        // The refusal's text stays readable; the error path left the message empty.
        forceErrorMessage(e.what());
        return start;
    }
    if (startedSeq_ == before) {
        syncWait_ = false;
        timer_->setEnabled(false);
        start.result = requestResult_ == 0;
        return start;
    }
    start.started = true;
    start.seq = startedSeq_;
    return start;
}

bool TFtpClient::finished(std::uint64_t seq, bool* result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishedSeq_ < seq) {
        return false;
    }
    *result = finishedOk_;
    return true;
}

// Owner thread: the request runs in this thread's handlers while it pumps.
bool TFtpClient::waitOnOwner(std::uint64_t seq) {
    bool result = false;
    bool stopSeen = false;
    while (!finished(seq, &result)) {
        platform::processMessages();
        if (finished(seq, &result)) {
            break;
        }
        if (StopEvent && !stopSeen) {
            if (platform::waitAny({StopEvent}, platform::kWaitForever,
                                  platform::WaitFor::ObjectsOrMessages) == 0) {
                stopSeen = true;
                if (startedSeq_ == seq && !requestDone_) {
                    abortOnOwner(AbortReason::Timeout);
                }
            }
        } else {
            platform::waitMessage(platform::kInfinite);
        }
    }
    return result;
}

// Another thread: sleeps until the owner signals the completion (or the stop event).
bool TFtpClient::waitElsewhere(std::uint64_t seq) {
    bool result = false;
    bool watchStop = StopEvent != nullptr;
    for (;;) {
        if (finished(seq, &result)) {
            return result;
        }
        std::vector<platform::Waitable*> objects{&signal_};
        if (watchStop) {
            objects.push_back(StopEvent);
        }
        if (platform::waitAny(objects, platform::kWaitForever) == 1) {
            watchStop = false;
            OwnerCall stop;
            stop.stopSeq = seq;
            postCall(stop);
        }
    }
}

// Another thread: hands `call` to the owner and sleeps until the owner has run it.
bool TFtpClient::postCall(OwnerCall& call) {
    if (!window_->post(WM_FTP_CALL, reinterpret_cast<std::uintptr_t>(&call))) {
        return false;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (call.done) {
                return true;
            }
        }
        platform::waitAny({&signal_}, platform::kWaitForever);
    }
}

void TFtpClient::handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (msg) {
        case WM_FTP_CALL: {
            auto* call = reinterpret_cast<OwnerCall*>(wParam);
            if (call->twin == nullptr) {
                if (startedSeq_ == call->stopSeq && !requestDone_) {
                    abortOnOwner(AbortReason::Timeout);
                }
            } else {
                call->start = startOnOwner(call->twin);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            call->done = true;
            signal_.set();
            return;
        }
        case WM_FTP_REQUEST_DONE:
            if (OnRequestDone) {
                OnRequestDone(*this, TFtpRequest(wParam), int(lParam));
            }
            return;
        case WM_FTP_SENDDATA:
            if (wParam == transfer_ && dataPhase_ == DataPhase::Open && !requestDone_) {
                startTime_ = nowMs();
                sendBlock();
            }
            return;
        case WM_FTP_CLOSEDOWN:
            if (wParam == transfer_ && dataPhase_ == DataPhase::Open && !requestDone_) {
                closeDown();
            }
            return;
        default:
            return;
    }
}

// ---- Time-out -----------------------------------------------------------------------------

void TFtpClient::armTimeout() {
    if (Timeout <= 0) {
        timer_->setEnabled(false);
        return;
    }
    const std::int64_t limit = std::int64_t(Timeout) * 1000;
    deadline_ = nowMs() + limit;
    timer_->setInterval(unsigned(limit));  // restarts an enabled timer
    timer_->setEnabled(true);
}

// Each data block re-arms the time-out; the timer finds out when it fires.
void TFtpClient::progress() {
    if (syncWait_ && Timeout > 0) {
        deadline_ = nowMs() + std::int64_t(Timeout) * 1000;
    }
    if (OnProgress) {
        bool abort = false;
        OnProgress(*this, byteCount_, abort);
        if (abort) {
            abortOnOwner(AbortReason::Request);
        }
    }
}

void TFtpClient::TimerTimer() {
    if (!syncWait_ || requestDone_ || Timeout <= 0) {
        timer_->setEnabled(false);
        return;
    }
    const std::int64_t left = deadline_ - nowMs();
    if (left > 0) {
        timer_->setInterval(unsigned(left));
        return;
    }
    abortOnOwner(AbortReason::Timeout);
}

// A trickle keeps the silence time-out from ever firing: the low-speed window bounds it. The
// window restarts whenever LowSpeedLimit bytes have moved within it.
void TFtpClient::startSpeedWindow() {
    speedStart_ = nowMs();
    speedMark_ = byteCount_;
    if (LowSpeedLimit > 0 && LowSpeedTime > 0) {
        speedTimer_->setInterval(unsigned(LowSpeedTime) * 1000u);
        speedTimer_->setEnabled(true);
    }
}

void TFtpClient::speedCheckpoint() {
    if (byteCount_ - speedMark_ >= LowSpeedLimit) {
        speedStart_ = nowMs();
        speedMark_ = byteCount_;
    }
}

void TFtpClient::SpeedTimerTimer() {
    if (dataPhase_ != DataPhase::Open || requestDone_ || LowSpeedLimit <= 0 || LowSpeedTime <= 0) {
        speedTimer_->setEnabled(false);
        return;
    }
    const std::int64_t left = speedStart_ + std::int64_t(LowSpeedTime) * 1000 - nowMs();
    if (left > 0) {
        speedTimer_->setInterval(unsigned(left));
        return;
    }
    const std::string text = "Transfer too slow: fewer than " + std::to_string(LowSpeedLimit) +
                             " bytes in " + std::to_string(LowSpeedTime) + " seconds";
    display("! " + text);
    failTransfer(426, "426 " + text);
}

// ---- Starting requests and commands -------------------------------------------------------

void TFtpClient::setState(TFtpState state) {
    if (state_ == state) {
        return;
    }
    state_ = state;
    if (OnStateChange) {
        OnStateChange(*this);
    }
}

void TFtpClient::display(const std::string& line) {
    if (OnDisplay) {
        OnDisplay(*this, line);
    }
}

// The error path of a refusal: nothing of the request is kept.
void TFtpClient::refuse(const std::string& msg) {
    pendingSteps_ = 0;
    previousStep_ = 0;
    lastResponse_.clear();
    forceErrorMessage("");
    sequencing_ = false;
    throw FtpException(msg);
}

void TFtpClient::checkReady() {
    if (state_ != ftpReady && state_ != ftpInternalReady && state_ != ftpPassiveReady) {
        refuse("FTP component not ready");
    }
}

void TFtpClient::checkConnected() {
    if (!connected_) {
        refuse("FTP component not connected");
    }
}

void TFtpClient::beginRequest(TFtpRequest type) {
    ++startedSeq_;
    requestType_ = type;
}

void TFtpClient::startCommand(TFtpRequest type, const std::string& command,
                              FtpAcceptedReplies accepted) {
    checkReady();
    checkConnected();
    // A value with a line break would smuggle a second command onto the connection.
    if (command.find_first_of("\r\n") != std::string::npos) {
        refuse("FTP command with a line break refused");
    }
    if (!sequencing_) {
        beginRequest(type);
    }
    accepted_ = accepted;
    requestDone_ = false;
    next_ = NextReply::Check;
    forceErrorMessage("");
    replyLog_.clear();
    setState(ftpWaitingResponse);
    sendCommand(command);
}

void TFtpClient::sendCommand(const std::string& command) {
    std::string text = command;
    if (OnCommand) {
        OnCommand(*this, text);
    }
    display("> " + text);
    commandVerb_ = text.substr(0, text.find(' '));
    if (control_->State() == wsConnected) {
        if (utf8Names_) {
            control_->SendStr(text + "\r\n");
            return;
        }
        if (const auto bytes = platform::utf8ToCp932(text)) {
            control_->SendStr(*bytes + "\r\n");
            return;
        }
        // Sending a stand-in character would name another file.
        sequencing_ = false;
        pendingSteps_ = 0;
        failTransfer(500, "500 " + commandVerb_ + ": name cannot be written in code page 932");
        return;
    }
    sequencing_ = false;
    pendingSteps_ = 0;
    connected_ = false;
    failRequest(550, "550 not connected");
}

void TFtpClient::failRequest(int code, const std::string& response, TFtpErrorOrigin origin) {
    lastResponse_ = response;
    statusCode_ = code;
    requestResult_ = code;
    setErrorMessage(origin);
    next_ = NextReply::None;
    requestDone(code);
}

void TFtpClient::UserAsync() {
    assertOwner();
    if (UserName.empty()) {
        refuse("UserName empty");
    }
    startCommand(ftpUserRequest, "USER " + UserName, {331, 230});
}

void TFtpClient::PassAsync() {
    assertOwner();
    if (PassWord.empty()) {
        refuse("Password empty");
    }
    startCommand(ftpPassRequest, "PASS " + PassWord, {230, 332});
}

void TFtpClient::CwdAsync() {
    assertOwner();
    if (HostDirName.empty()) {
        refuse("HostDirName empty");
    }
    startCommand(ftpCwdRequest, "CWD " + HostDirName, {200, 250, 257});
}

void TFtpClient::TypeSetAsync() {
    assertOwner();
    startCommand(ftpTypeSetRequest, std::string("TYPE ") + (Binary ? 'I' : 'A'), {200});
}

void TFtpClient::DeleAsync() {
    assertOwner();
    startCommand(ftpDeleRequest, "DELE " + HostFileName, {200, 250, 257});
}

void TFtpClient::SizeAsync() {
    assertOwner();
    sizeResult_ = -1;
    startCommand(ftpSizeRequest, "SIZE " + HostFileName, {213});
}

// A rename is two commands; anything but 350 to the first means the server will not take the
// second as its pair.
void TFtpClient::RenFromAsync() {
    assertOwner();
    startCommand(ftpRenFromRequest, "RNFR " + HostFileName, {350});
}

void TFtpClient::RenToAsync() {
    assertOwner();
    startCommand(ftpRenToRequest, "RNTO " + RenameToFileName, {250});
}

void TFtpClient::RestGetAsync() {
    assertOwner();
    checkReady();
    if (LocalFileName.empty()) {
        refuse("LocalFileName empty");
    }
    if (ResumeAt < 0) {
        refuse("ResumeAt must not be negative");
    }
    startSequence(ftpRestGetRequest, stepDataConnection | stepRestart | stepRetrieve);
}

void TFtpClient::GetAsync() {
    assertOwner();
    checkReady();
    if (LocalFileName.empty()) {
        refuse("LocalFileName empty");
    }
    startSequence(ftpGetRequest, stepDataConnection | stepRetrieve);
}

void TFtpClient::PutAsync() {
    assertOwner();
    checkReady();
    if (LocalFileName.empty()) {
        refuse("LocalFileName empty");
    }
    startSequence(ftpPutRequest, stepDataConnection | stepStore);
}

void TFtpClient::AbortAsync() {
    assertOwner();
    abortOnOwner(AbortReason::Request);
}

// ---- Open ---------------------------------------------------------------------------------

void TFtpClient::OpenAsync() {
    assertOwner();
    checkReady();
    if (connected_) {
        refuse("FTP component already connected");
    }
    beginRequest(ftpOpenRequest);
    requestDone_ = false;
    sequencing_ = false;
    replies_.clear();
    replyReader_.clear();
    commandVerb_.clear();
    replies_.setAcceptLF((Options & ftpAcceptLF) != 0);
    requestResult_ = 0;
    statusCode_ = 0;
    lastResponse_.clear();
    replyLog_.clear();
    controlPeer_.clear();
    // A message left by an earlier session must not stand for this one's failure.
    forceErrorMessage("");
    setState(ftpResolving);
    try {
        control_->DnsLookup(HostName);  // a dotted address answers at once
    } catch (const std::exception& e) {
        if (state_ == ftpResolving && !requestDone_) {
            failRequest(500, std::string("500 DNS lookup error - ") + e.what());
        }
    }
}

void TFtpClient::ControlDnsLookupDone(TAsyncSocket& sender, std::uint16_t error) {
    if (state_ != ftpResolving || requestDone_) {
        return;
    }
    if (error != 0) {
        lastResponse_ = "500 DNS lookup error - " + WSocketErrorText(error);
        statusCode_ = 500;
        requestResult_ = 500;
        setErrorMessage();
        requestDone(error);
        return;
    }
    controlPeer_ = sender.DnsResult();
    setState(ftpWaitingGreeting);
    try {
        sender.SetAddrList(sender.DnsResultList());  // each address in turn
        sender.SetLocalAddr(LocalAddr);
        sender.SetProto("tcp");
        sender.SetPort(Port);
        sender.Connect();
    } catch (const std::exception& e) {
        if (!requestDone_) {
            failRequest(500, "500 " + className(e) + ": " + e.what());
        }
        if (sender.State() != wsClosed) {
            sender.Abort();
        }
    }
}

void TFtpClient::ControlSessionConnected(TAsyncSocket& sender, std::uint16_t error) {
    if (state_ != ftpWaitingGreeting || requestDone_) {
        return;
    }
    if (error == 0) {
        connected_ = true;  // the greeting is awaited
        return;
    }
    lastResponse_ = "500 Connect error - " + WSocketErrorText(error);
    statusCode_ = 500;
    requestResult_ = 500;
    setErrorMessage();
    sequencing_ = false;
    requestDone(error);
    sender.Close();
    setState(ftpReady);
}

// ---- Replies ------------------------------------------------------------------------------

void TFtpClient::ControlDataAvailable(TAsyncSocket& sender, std::uint16_t) {
    const int n = sender.Receive(replies_.space(), int(replies_.spaceLeft()));
    if (n <= 0) {
        return;
    }
    replies_.commit(std::size_t(n));
    while (auto line = replies_.nextLine()) {
        handleLine(*line);
        if (sender.State() != wsConnected) {
            return;  // closed on a reply (or aborted): the rest stays unread
        }
    }
}

void TFtpClient::handleLine(const FtpReplyBuffer::Line& raw) {
    // A server that takes names in code page 932 answers in it too.
    const FtpReplyBuffer::Line line{utf8Names_ ? raw.text : platform::cp932ToUtf8(raw.text),
                                    raw.overlong};
    lastResponse_ = line.text;
    if (replyLog_.size() < 65536) {
        replyLog_ += line.text + "\r\n";
    }
    if (OnResponse) {
        OnResponse(*this, line.text);
    }
    display("< " + line.text);
    if (line.overlong) {
        // The rest of that line is dropped by the reply buffer; the request cannot trust what
        // it would have said.
        if (!requestDone_ && (state_ == ftpWaitingGreeting || state_ == ftpWaitingResponse)) {
            lastResponse_ = "500 Reply line longer than " +
                            std::to_string(FtpReplyBuffer::kCapacity) + " bytes";
            statusCode_ = 500;
            if (state_ == ftpWaitingGreeting) {
                requestResult_ = 500;
                setErrorMessage();
                control_->Close();  // completes through the session-closed path
            } else {
                failTransfer(500, lastResponse_);
            }
        }
        return;
    }
    switch (state_) {
        case ftpWaitingGreeting:
            handleGreeting(line.text);
            return;
        case ftpWaitingResponse:
            if (replyReader_.isFinal(line.text)) {
                statusCode_ = replyStatus(line.text);
                handleFinalReply();
            }
            return;
        default:
            replyReader_.isFinal(line.text);  // only displayed, but a multi-line reply is followed
            return;
    }
}

void TFtpClient::handleGreeting(const std::string& line) {
    if (!replyReader_.isFinal(line)) {
        return;  // unnumbered lines and the intermediate lines of a multi-line greeting
    }
    statusCode_ = replyStatus(line);
    if (statusCode_ == 220) {
        setState(ftpConnected);
        if (OnSessionConnected) {
            OnSessionConnected(*this, 0);
        }
        requestResult_ = 0;
        // Before any name goes out: how the server wants names written.
        utf8Names_ = true;
        replyLog_.clear();
        setState(ftpWaitingResponse);
        next_ = NextReply::Features;
        sendCommand("FEAT");
        return;
    }
    requestResult_ = statusCode_;
    commandVerb_.clear();
    setErrorMessage(ftpErrServer);
    control_->Close();  // completes through the session-closed path
}

// FEAT's reply lists one feature a line, each after a blank; a server that does not know the
// command (or lists no UTF8) gets its names in code page 932.
void TFtpClient::featuresReply() {
    bool utf8 = false;
    epsv_ = false;
    if (statusCode_ == 211) {
        for (const std::string& feature : featureList(replyLog_)) {
            utf8 = utf8 || feature == "UTF8";
            epsv_ = epsv_ || feature == "EPSV";
        }
    }
    if (!utf8) {
        utf8Names_ = false;
        openDone();
        return;
    }
    next_ = NextReply::Utf8On;
    sendCommand("OPTS UTF8 ON");
}

void TFtpClient::openDone() {
    next_ = NextReply::None;
    requestResult_ = 0;
    requestDone(0);
}

void TFtpClient::handleFinalReply() {
    switch (next_) {
        case NextReply::Check:
            finalReplyCheck();
            return;
        case NextReply::Features:
            featuresReply();
            return;
        case NextReply::Utf8On:
            openDone();  // a server that lists UTF8 takes it whatever it says to OPTS
            return;
        case NextReply::Transfer:
            transferReply();
            return;
        case NextReply::ExtendedPassive:
            extendedPassiveReply();
            return;
        case NextReply::None:
            return;  // a reply nothing asked for (after a transfer's final one): shown only
    }
}

void TFtpClient::finalReplyCheck() {
    if (accepted_.accepts(statusCode_)) {
        requestResult_ = 0;
    } else {
        requestResult_ = statusCode_;
        setErrorMessage(ftpErrServer);
    }
    if (passive_ && statusCode_ == 227) {
        setState(ftpPassiveReady);
        passiveReply_ = lastResponse_;
    }
    if (requestType_ == ftpSizeRequest && requestResult_ == 0) {
        sizeResult_ = sizeReplyValue(lastResponse_);
        if (sizeResult_ < 0) {
            requestResult_ = 500;
            setErrorMessage();
        }
    }
    next_ = NextReply::None;
    requestDone(requestResult_);
}

void TFtpClient::ControlSessionClosed(TAsyncSocket&, std::uint16_t error) {
    const bool wasConnected = connected_;
    connected_ = false;
    if (state_ == ftpAborting) {
        return;
    }
    if (OnSessionClosed) {
        OnSessionClosed(*this, error);
    }
    if (wasConnected) {
        setState(ftpNotConnected);
    }
    setState(ftpInternalReady);
    if (requestDone_) {
        setState(ftpReady);
        return;
    }
    if (error != 0) {
        failTransfer(500, "500 Control connection closed - " + WSocketErrorText(error));
    } else if (requestResult_ != 0) {
        closeLocalFile();
        requestDone(requestResult_);
    } else {
        // Closed before the reply the request waits for: that is no success.
        failTransfer(500, "500 Control connection closed");
    }
}

// ---- Completion and the high-level sequence -----------------------------------------------

void TFtpClient::requestDone(int code) {
    if (requestDone_) {
        return;
    }
    requestDone_ = true;
    if (code == 0 && sequencing_) {
        if (state_ != ftpAborting && state_ != ftpPassiveReady) {
            setState(ftpInternalReady);
        }
        runSequencer(false);
        return;
    }
    setState(ftpReady);
    next_ = NextReply::None;
    sequencing_ = false;
    pendingSteps_ = 0;
    closeLocalFile();
    closeDataSocket();
    publishCompletion();
    window_->post(WM_FTP_REQUEST_DONE, std::uintptr_t(requestType_), std::intptr_t(code));
}

void TFtpClient::publishCompletion() {
    syncWait_ = false;
    timer_->setEnabled(false);
    std::lock_guard<std::mutex> lock(mutex_);
    finishedSeq_ = startedSeq_;
    finishedOk_ = requestResult_ == 0;
    signal_.set();
}

void TFtpClient::startSequence(TFtpRequest type, unsigned steps) {
    beginRequest(type);
    lastResponse_.clear();
    requestResult_ = 0;
    finalResult_ = 0;
    forceErrorMessage("");
    previousStep_ = 0;
    pendingSteps_ = steps;
    try {
        runSequencer(true);
    } catch (...) {
        // The first step refused: no request runs, and no waiter is left behind.
        sequencing_ = false;
        pendingSteps_ = 0;
        requestDone_ = true;
        closeDataSocket();
        std::lock_guard<std::mutex> lock(mutex_);
        finishedSeq_ = startedSeq_;
        finishedOk_ = false;
        throw;
    }
}

// Starts the next pending step, or completes the request when none is left. A refusal of the
// first step goes to the caller of the twin; a later one fails the request.
void TFtpClient::runSequencer(bool first) {
    if (state_ == ftpAborting) {
        pendingSteps_ = 0;
        finalResult_ = 426;
        lastResponse_ = kAbortedText;
        setErrorMessage();
    }
    sequencing_ = true;
    if (requestResult_ != 0) {
        finalResult_ = requestResult_;
        pendingSteps_ = 0;
    }
    if (pendingSteps_ == 0) {
        sequencing_ = false;
        requestDone_ = false;
        requestDone(finalResult_);
        return;
    }
    const unsigned step = pendingSteps_ & (~pendingSteps_ + 1);  // the lowest bit first
    pendingSteps_ &= ~step;
    previousStep_ = step;
    requestDone_ = false;
    try {
        switch (step) {
            case stepDataConnection:
                dataConnectionStep();
                break;
            case stepRestart:
                startCommand(ftpNoRequest, "REST " + std::to_string(ResumeAt), {350});
                break;
            case stepRetrieve:
                retrieveStep();
                break;
            case stepStore:
                storeStep();
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        if (first) {
            throw;
        }
        if (!requestDone_) {
            sequencing_ = false;
            failTransfer(550, e.what());
        }
    }
}

// ---- Abort --------------------------------------------------------------------------------

void TFtpClient::abortOnOwner(AbortReason reason) {
    assertOwner();
    const bool pending = !requestDone_;
    setState(ftpAborting);
    ++transfer_;
    closeLocalFile();
    closeDataSocket();
    control_->Abort();  // a pending look-up is cancelled; nothing is reported while aborting
    connected_ = false;
    replies_.clear();
    replyReader_.clear();
    if (!pending) {
        setState(ftpReady);
        return;
    }
    sequencing_ = false;
    pendingSteps_ = 0;
    statusCode_ = 426;
    requestResult_ = 426;
    if (reason == AbortReason::Timeout) {
        // The time-out names itself, whatever failed before it.
        lastResponse_ = kTimeoutText;
        forceErrorMessage(kTimeoutText);
    } else {
        lastResponse_ = kAbortedText;
        setErrorMessage();
    }
    next_ = NextReply::None;
    requestDone(426);
}

}  // namespace kondral::net

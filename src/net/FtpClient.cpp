#include "net/FtpClient.h"

#include <cassert>
#include <cctype>
#include <chrono>

#include "platform/Text.h"

namespace kondral::net {

namespace sock = platform::sock;

namespace {

const char* const kTimeoutText = "426 Timeout";
const char* const kAbortedText = "426 Operation aborted.";

}  // namespace

// Every command the client sends, one row each: the replies that may come first (transfers
// only), the final replies that mean success, what any other final reply does, and what
// follows success. A request is a plan of these rows, taken in order.
// clang-format off
const TFtpClient::CommandRow TFtpClient::kCommands[] = {
//   command                    verb    preliminary  accepted         refused              then
    {Command::Features,         "FEAT", {},          {211},           Refused::Ignore,     Then::Features,  nullptr},
    {Command::Utf8On,           "OPTS", {},          {200},           Refused::Ignore,     Then::Next,      nullptr},
    {Command::User,             "USER", {},          {331, 230},      Refused::Fail,       Then::Next,      nullptr},
    {Command::Pass,             "PASS", {},          {230, 332},      Refused::Fail,       Then::Next,      nullptr},
    {Command::Cwd,              "CWD",  {},          {200, 250, 257}, Refused::Fail,       Then::Next,      nullptr},
    {Command::Type,             "TYPE", {},          {200},           Refused::Fail,       Then::Next,      nullptr},
    {Command::Dele,             "DELE", {},          {200, 250, 257}, Refused::Fail,       Then::Next,      nullptr},
    {Command::Size,             "SIZE", {},          {213},           Refused::Fail,       Then::SizeValue, nullptr},
    // Anything but 350 means the server will not take the RNTO that follows as its pair.
    {Command::RenameFrom,       "RNFR", {},          {350},           Refused::Fail,       Then::Next,      nullptr},
    {Command::RenameTo,         "RNTO", {},          {250},           Refused::Fail,       Then::Next,      nullptr},
    {Command::ExtendedPassive,  "EPSV", {},          {229},           Refused::UsePassive, Then::DataPort,  nullptr},
    {Command::Passive,          "PASV", {},          {200, 227},      Refused::Fail,       Then::DataPort,  nullptr},
    {Command::Port,             "PORT", {},          {200, 227},      Refused::Fail,       Then::Next,      nullptr},
    {Command::ExtendedPort,     "EPRT", {},          {200},           Refused::Fail,       Then::Next,      nullptr},
    // REST must come right before the RETR it is for.
    {Command::Restart,          "REST", {},          {350},           Refused::Fail,       Then::Next,      nullptr},
    {Command::Retrieve,         "RETR", {125, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159},
                                                     {125, 226, 250}, Refused::Fail,       Then::Transfer,  "! RETR/LIST/NLST Failed"},
    {Command::Store,            "STOR", {125, 150},  {226, 250},      Refused::Fail,       Then::Transfer,  "! STOR Failed"},
    {Command::AuthTls,          "AUTH", {},          {234},           Refused::Fail,       Then::StartTls,  nullptr},
    {Command::ProtectionBufferSize, "PBSZ", {},      {200},           Refused::Fail,       Then::Next,      nullptr},
    {Command::ProtectionLevel,  "PROT", {},          {200},           Refused::Fail,       Then::Next,      nullptr},
};
// clang-format on

const TFtpClient::CommandRow& TFtpClient::row(Command command) {
    const CommandRow& r = kCommands[std::size_t(command)];
    assert(r.command == command);
    return r;
}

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
    control_->OnTlsDone = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::ControlTlsDone, s, e);
    };
    data_->OnTlsDone = [this](TAsyncSocket& s, std::uint16_t e) {
        guarded(&TFtpClient::DataTlsDone, s, e);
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

int TFtpClient::StatusCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calledStatus_;
}

std::int64_t TFtpClient::SizeResult() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calledSize_;
}

int TFtpClient::ErrorSocketCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorSocketCode_;
}

platform::tls::Problem TFtpClient::TlsProblem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calledTlsProblem_;
}

platform::tls::PeerInfo TFtpClient::TlsPeer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calledTlsPeer_;
}

// The first failure of a request wins.
void TFtpClient::setErrorMessage(TFtpErrorOrigin origin, int socketError) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failureKept_) {
        failureKept_ = true;
        errorMessage_ = lastResponse_;
        errorOrigin_ = origin;
        failedCommand_ = origin == ftpErrServer ? commandVerb_ : "";
        errorSocketCode_ = socketError;
    }
}

void TFtpClient::forceErrorMessage(const std::string& text, TFtpErrorOrigin origin,
                                   int socketError) {
    std::lock_guard<std::mutex> lock(mutex_);
    failureKept_ = !text.empty();
    errorMessage_ = text;
    errorOrigin_ = text.empty() ? ftpErrNone : origin;
    failedCommand_ = text.empty() || origin != ftpErrServer ? "" : commandVerb_;
    errorSocketCode_ = text.empty() ? 0 : socketError;
}

// The text of a call refused at its start. A request that runs meanwhile keeps its own first
// failure: the refusal does not stand for it.
void TFtpClient::refusalMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requestDone_ || !failureKept_) {
        errorMessage_ = text;
        errorOrigin_ = ftpErrLocal;
        failedCommand_.clear();
        errorSocketCode_ = 0;
        failureKept_ = requestDone_;
    }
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
    try {
        (this->*twin)();
    } catch (const std::exception& e) {
        // The refusal's text stays readable; a request running meanwhile keeps its time-out.
        refusalMessage(e.what());
        std::lock_guard<std::mutex> lock(mutex_);
        publishResults();
        return start;
    }
    if (startedSeq_ == before) {
        start.result = requestResult_ == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        publishResults();
        return start;
    }
    // Events run only while this thread pumps: the time-out starts with the request's wait.
    if (!requestDone_) {
        syncWait_ = true;
        armTimeout();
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

// Each command sent and each data block re-arms the time-out; the timer finds out when it fires.
void TFtpClient::extendTimeout() {
    if (syncWait_ && Timeout > 0) {
        deadline_ = nowMs() + std::int64_t(Timeout) * 1000;
    }
}

void TFtpClient::progress() {
    extendTimeout();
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
    failTransfer(426, "426 " + text, ftpErrLocal, sock::kWsaEtimedout);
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
    if (requestDone_) {  // a request that runs is left as it is
        planSize_ = planNext_ = 0;
        awaiting_ = false;
        lastResponse_.clear();
        forceErrorMessage("");
    }
    throw FtpException(msg);
}

// Between two commands of a request (a passive upload waiting for its data connection) the
// state may read as ready: the request still runs.
void TFtpClient::checkReady() {
    if (!requestDone_ ||
        (state_ != ftpReady && state_ != ftpInternalReady && state_ != ftpPassiveReady)) {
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
    tlsProblem_ = platform::tls::Problem::None;
}

// Starts a request on a connected session: its commands go out one after another, each when
// the one before it has been answered. A refusal of the first one goes to the twin's caller.
void TFtpClient::startRequest(TFtpRequest type, std::initializer_list<Command> plan) {
    checkReady();
    checkConnected();
    assert(plan.size() <= kMaxPlan);
    for (const Command command : plan) {
        // A value with a line break would smuggle a second command onto the connection.
        if (command != Command::Port && command != Command::ExtendedPort &&
            commandText(command).find_first_of("\r\n") != std::string::npos) {
            refuse("FTP command with a line break refused");
        }
    }
    planSize_ = 0;
    for (const Command command : plan) {
        plan_[planSize_++] = command;
    }
    planNext_ = 0;
    beginRequest(type);
    requestDone_ = false;
    requestResult_ = 0;
    lastResponse_.clear();
    forceErrorMessage("");
    if (type == ftpGetRequest || type == ftpRestGetRequest || type == ftpPutRequest) {
        closeDataSocket();
        // Some servers connect as soon as they have the PORT command: the transfer starts here.
        resetTransfer(type == ftpPutRequest ? "STOR" : "RETR");
    }
    try {
        advance();
    } catch (...) {
        // The first command refused: no request runs, and no waiter is left behind.
        planSize_ = planNext_ = 0;
        awaiting_ = false;
        requestDone_ = true;
        closeLocalFile();
        closeDataSocket();
        std::lock_guard<std::mutex> lock(mutex_);
        finishedSeq_ = startedSeq_;
        finishedOk_ = false;
        throw;
    }
}

TFtpClient::Command TFtpClient::dataConnectionCommand() {
    const bool ipv6 = controlIsIpv6();
    if (!passive_) {
        return ipv6 ? Command::ExtendedPort : Command::Port;
    }
    // EPSV names only a port: it works where a 227 cannot say the address (IPv6, NAT), and
    // some servers take nothing else.
    return epsv_ || ipv6 ? Command::ExtendedPassive : Command::Passive;
}

std::string TFtpClient::commandText(Command command) const {
    const std::string verb = row(command).verb;
    switch (command) {
        case Command::Utf8On:
            return "OPTS UTF8 ON";
        case Command::User:
            return verb + " " + UserName;
        case Command::Pass:
            return verb + " " + PassWord;
        case Command::Cwd:
            return verb + " " + HostDirName;
        case Command::Type:
            return verb + (Binary ? " I" : " A");
        case Command::Dele:
        case Command::Size:
        case Command::RenameFrom:
        case Command::Store:
            return verb + " " + HostFileName;
        case Command::RenameTo:
            return verb + " " + RenameToFileName;
        case Command::Port:
        case Command::ExtendedPort:
            return portCommand_;
        case Command::Restart:
            return verb + " " + std::to_string(ResumeAt);
        case Command::Retrieve:
            return HostFileName.empty() ? verb : verb + " " + HostFileName;
        case Command::AuthTls:
            return verb + " TLS";
        case Command::ProtectionBufferSize:
            return verb + " 0";
        case Command::ProtectionLevel:
            return verb + " P";  // private: the data connections in TLS too
        case Command::Features:
        case Command::ExtendedPassive:
        case Command::Passive:
            return verb;
    }
    return verb;
}

// The request's next command, or its completion after the last.
void TFtpClient::advance() {
    if (planNext_ >= planSize_) {
        awaiting_ = false;
        requestResult_ = 0;
        requestDone(0);
        return;
    }
    startCommand(plan_[planNext_++]);
}

// What a command needs before it goes out, then the command. A transfer's command opens the
// local file first (and in passive mode the data connection); STOR in passive mode goes out
// only once its data connection is up (DataSessionConnected).
void TFtpClient::startCommand(Command command) {
    current_ = command;
    switch (command) {
        case Command::Port:
        case Command::ExtendedPort:
            portCommand_ = portCommandText();
            break;
        case Command::Retrieve:
        case Command::Store:
            if (!openTransfer() || (command == Command::Store && passive_)) {
                return;
            }
            break;
        default:
            break;
    }
    sendCurrent();
}

void TFtpClient::sendCurrent() {
    extendTimeout();  // each reply has the whole time-out, not what the commands before left
    awaiting_ = true;
    replyLog_.clear();
    setState(ftpWaitingResponse);
    sendCommand(commandText(current_));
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
        failTransfer(500, "500 " + commandVerb_ + ": name cannot be written in code page 932");
        return;
    }
    connected_ = false;
    failTransfer(550, "550 not connected");
}

void TFtpClient::failRequest(int code, const std::string& response, TFtpErrorOrigin origin,
                             int socketError) {
    lastResponse_ = response;
    statusCode_ = code;
    requestResult_ = code;
    setErrorMessage(origin, socketError);
    awaiting_ = false;
    requestDone(code);
}

void TFtpClient::UserAsync() {
    assertOwner();
    if (UserName.empty()) {
        refuse("UserName empty");
    }
    startRequest(ftpUserRequest, {Command::User});
}

void TFtpClient::PassAsync() {
    assertOwner();
    if (PassWord.empty()) {
        refuse("Password empty");
    }
    startRequest(ftpPassRequest, {Command::Pass});
}

void TFtpClient::CwdAsync() {
    assertOwner();
    if (HostDirName.empty()) {
        refuse("HostDirName empty");
    }
    startRequest(ftpCwdRequest, {Command::Cwd});
}

void TFtpClient::TypeSetAsync() {
    assertOwner();
    startRequest(ftpTypeSetRequest, {Command::Type});
}

void TFtpClient::DeleAsync() {
    assertOwner();
    startRequest(ftpDeleRequest, {Command::Dele});
}

void TFtpClient::SizeAsync() {
    assertOwner();
    sizeResult_ = -1;
    startRequest(ftpSizeRequest, {Command::Size});
}

void TFtpClient::RenFromAsync() {
    assertOwner();
    startRequest(ftpRenFromRequest, {Command::RenameFrom});
}

void TFtpClient::RenToAsync() {
    assertOwner();
    startRequest(ftpRenToRequest, {Command::RenameTo});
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
    startRequest(ftpRestGetRequest, {dataConnectionCommand(), Command::Restart, Command::Retrieve});
}

void TFtpClient::GetAsync() {
    assertOwner();
    checkReady();
    if (LocalFileName.empty()) {
        refuse("LocalFileName empty");
    }
    startRequest(ftpGetRequest, {dataConnectionCommand(), Command::Retrieve});
}

void TFtpClient::PutAsync() {
    assertOwner();
    checkReady();
    if (LocalFileName.empty()) {
        refuse("LocalFileName empty");
    }
    startRequest(ftpPutRequest, {dataConnectionCommand(), Command::Store});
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
    planSize_ = planNext_ = 0;
    awaiting_ = false;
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
        setErrorMessage(ftpErrLocal, error);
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
            // An attempt that could not even start (an address family this system lacks).
            failRequest(500, "500 " + className(e) + ": " + e.what(), ftpErrLocal,
                        sender.LastError());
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
    setErrorMessage(ftpErrLocal, error);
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
                finalReply();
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
        planSize_ = 0;
        if (UseTls) {
            // Before anything else: the login must not go in clear.
            plan_[planSize_++] = Command::AuthTls;
            plan_[planSize_++] = Command::ProtectionBufferSize;
            plan_[planSize_++] = Command::ProtectionLevel;
        }
        plan_[planSize_++] = Command::Features;
        plan_[planSize_++] = Command::Utf8On;
        planNext_ = 0;
        advance();
        return;
    }
    requestResult_ = statusCode_;
    commandVerb_.clear();
    setErrorMessage(ftpErrServer);
    control_->Close();  // completes through the session-closed path
}

// A final reply to the command in flight, read by its row.
void TFtpClient::finalReply() {
    if (!awaiting_ || requestDone_) {
        return;  // a reply nothing asked for (after a transfer's final one): shown only
    }
    const CommandRow& r = row(current_);
    if (r.then == Then::Transfer) {
        transferReply();
        return;
    }
    if (!r.accepted.accepts(statusCode_)) {
        switch (r.refused) {
            case Refused::Fail:
                failOnReply();
                return;
            case Refused::UsePassive:
                // Only a refusal of the command itself (5xx) is answered with PASV: a 421 (the
                // server is closing) is the failure, as is any refusal over IPv6, where PASV
                // cannot name the address.
                if (controlIsIpv6() || statusCode_ < 500 || statusCode_ > 599) {
                    failOnReply();
                    return;
                }
                epsv_ = false;  // not for this server after all
                current_ = Command::Passive;
                sendCurrent();
                return;
            case Refused::Ignore:
                break;
        }
    }
    awaiting_ = false;
    switch (r.then) {
        case Then::Features:
            readFeatures();
            break;
        case Then::SizeValue:
            sizeResult_ = sizeReplyValue(lastResponse_);
            if (sizeResult_ < 0) {
                requestResult_ = 500;
                setErrorMessage();
                requestDone(500);
                return;
            }
            break;
        case Then::DataPort:
            if (!keepDataPort()) {
                return;
            }
            break;
        case Then::StartTls:
            if (replies_.held() > 0) {
                // Bytes behind the 234 came in clear: taken after the handshake they would
                // pass for the encrypted server's replies (an injection). Refused.
                replies_.clear();
                tlsRefused("500 TLS: the server sent more in clear after 234", 0);
                return;
            }
            tlsContext_ = platform::tls::Context::create(TlsOptions);
            extendTimeout();  // the handshake has a reply's time
            control_->StartTls(tlsContext_, HostName);
            return;  // ControlTlsDone goes on
        case Then::Next:
        case Then::Transfer:
            break;
    }
    advance();
}

void TFtpClient::ControlTlsDone(TAsyncSocket& sender, std::uint16_t error) {
    if (requestDone_ || current_ != Command::AuthTls) {
        return;
    }
    tlsPeer_ = sender.TlsPeer();
    if (error == 0) {
        display("! TLS " + tlsPeer_.version + ", " + tlsPeer_.subject + ", SHA-256 " +
                tlsPeer_.fingerprint);
        advance();
        return;
    }
    tlsProblem_ = sender.TlsProblem();
    tlsRefused("500 TLS: " + TlsProblemText(tlsProblem_) + " - " + sender.TlsDetail(),
               kTlsFailed);
}

// Open fails on the control connection's TLS, and the connection goes without a word more,
// in clear or not.
void TFtpClient::tlsRefused(const std::string& response, int socketError) {
    lastResponse_ = response;
    statusCode_ = 500;
    requestResult_ = 500;
    display("! " + lastResponse_);
    setErrorMessage(ftpErrLocal, socketError);
    requestDone(500);
    control_->Abort();
}

// FEAT's reply lists one feature a line, each after a blank; a server that does not know the
// command (or lists no UTF8) gets its names in code page 932, and no OPTS UTF8 ON.
void TFtpClient::readFeatures() {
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
        planNext_ = planSize_;
    }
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
        failTransfer(500, "500 Control connection closed - " + WSocketErrorText(error),
                     ftpErrLocal, error);
    } else if (requestResult_ != 0) {
        closeLocalFile();
        requestDone(requestResult_);
    } else {
        // Closed before the reply the request waits for: that is no success.
        failTransfer(500, "500 Control connection closed");
    }
}

// ---- Completion ---------------------------------------------------------------------------

void TFtpClient::requestDone(int code) {
    if (requestDone_) {
        return;
    }
    requestDone_ = true;
    awaiting_ = false;
    planSize_ = planNext_ = 0;
    setState(ftpReady);
    closeLocalFile();
    closeDataSocket();
    publishCompletion();
    window_->post(WM_FTP_REQUEST_DONE, std::uintptr_t(requestType_), std::intptr_t(code));
}

void TFtpClient::publishCompletion() {
    syncWait_ = false;
    timer_->setEnabled(false);
    std::lock_guard<std::mutex> lock(mutex_);
    publishResults();
    finishedSeq_ = startedSeq_;
    finishedOk_ = requestResult_ == 0;
    signal_.set();
}

void TFtpClient::publishResults() {
    calledStatus_ = statusCode_;
    calledSize_ = sizeResult_;
    calledTlsProblem_ = tlsProblem_;
    calledTlsPeer_ = tlsPeer_;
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
    statusCode_ = 426;
    requestResult_ = 426;
    if (reason == AbortReason::Timeout) {
        // The time-out names itself, whatever failed before it.
        lastResponse_ = kTimeoutText;
        forceErrorMessage(kTimeoutText, ftpErrLocal, sock::kWsaEtimedout);
    } else {
        lastResponse_ = kAbortedText;
        setErrorMessage();
    }
    requestDone(426);
}

}  // namespace kondral::net

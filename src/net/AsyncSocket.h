// TAsyncSocket: a non-blocking TCP socket component whose outcomes arrive as events raised from
// its hidden windows' message handlers on the owner thread.
//
// Threads. The thread that constructs the socket owns it. Every member, property and event is
// used on the owner thread only (debug builds assert it); the owner must pump its messages
// (platform::processMessages / waitMessage) for events to arrive. Other threads reach a socket
// only through its owner (post to the owner's window and wait).
//
// Events. Raised only while the owner pumps, never from inside the call that caused them,
// with these exceptions, which fire synchronously inside the call:
//   - OnDnsLookupDone inside DnsLookup for a dotted address, and inside CancelDnsLookup/Abort;
//   - OnChangeState on every state change;
//   - OnSessionClosed inside Close/Abort (once per connection), and inside Send when the
//     network reports the connection reset or aborted (after OnDataAvailable for the bytes
//     that arrived before the reset).
// OnDataSent never fires inside Send: when Send has handed everything to the network it posts
// a write notification, and OnDataSent follows from the loop.
// One network notification raises its events in this order: connect, read, write, accept,
// close. OnSessionClosed fires at most once per connection, after every byte still waiting
// has been offered through OnDataAvailable. A refused connection gives OnSessionConnected with
// the error, then OnSessionClosed with the same error.
//
// Handlers may Close, Abort, reconnect or destroy the socket (delete it) from inside any
// event; nothing of the socket is touched after a handler that destroyed it. Events of a
// connection never reach the socket once it is closed or reconnected: each connection has its
// own hidden window, destroyed on close with whatever was pending for it.
//
// Errors. Operations report failure through OnError when it is assigned (the operation then
// returns, -1 where it has a result), otherwise by throwing ESocketException. A failure seen in
// a notification is not thrown: it arrives as the ErrCode of the event. An exception thrown by
// an event handler while a notification is handled goes to OnBgException (CanClose = true) and
// then, unless the handler cleared CanClose, aborts the socket; it never leaves the pump.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "net/SendBuffer.h"
#include "platform/MessageLoop.h"
#include "platform/Socket.h"
#include "platform/Tls.h"

namespace kondral::net {

using TSocket = platform::sock::Socket;
constexpr TSocket INVALID_SOCKET = platform::sock::kInvalidSocket;

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed
};
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TSocketKeepAliveOnOff { wsKeepAliveOff, wsKeepAliveOnCustom, wsKeepAliveOnSystem };
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TAsyncSocketOption : unsigned {
    wsoNoReceiveLoop = 1u << 0,  // one OnDataAvailable per read notification
    wsoTcpNoDelay = 1u << 1,     // disable send coalescing
    wsoSIO_RCVALL = 1u << 2,     // raw sockets only; not used
};
using TAsyncSocketOptions = unsigned;  // a set of TAsyncSocketOption bits

// The error of a connection whose TLS failed (its handshake, its check of the certificate, or a
// record that does not decrypt); the socket's TlsProblem and TlsDetail say which.
constexpr int kTlsFailed = 20001;

// What a TLS problem means, in a few English words ("the certificate has expired").
std::string TlsProblemText(platform::tls::Problem problem);

// The table text of a Winsock error code ("Connection refused"; "Not a WinSock error").
std::string WSocketErrorDesc(int code);
// Table text + " (#" + code + ")", the form the clients put into their messages.
std::string WSocketErrorText(int code);

class TAsyncSocket {
  public:
    using TSocketEvent = std::function<void(TAsyncSocket& Sender, std::uint16_t ErrCode)>;
    using TChangeStateEvent =
        std::function<void(TAsyncSocket& Sender, TSocketState OldState, TSocketState NewState)>;
    using TSendDataEvent = std::function<void(TAsyncSocket& Sender, int BytesSent)>;
    using TNotifyEvent = std::function<void(TAsyncSocket& Sender)>;
    using TBgExceptionEvent =
        std::function<void(TAsyncSocket& Sender, const std::exception& E, bool& CanClose)>;

    // Private messages of the socket's windows: kUserMessage + n.
    static constexpr unsigned WM_ASYNCSELECT = platform::kUserMessage + 1;
    static constexpr unsigned WM_ASYNCGETHOSTBYNAME = platform::kUserMessage + 2;
    static constexpr unsigned WM_CLOSE_DELAYED = platform::kUserMessage + 4;
    static constexpr unsigned WM_TRIGGER_EXCEPTION = platform::kUserMessage + 6;

    TAsyncSocket();   // the calling thread becomes the owner; loads nothing yet
    ~TAsyncSocket();  // owner thread, also from inside the socket's own event handlers
    TAsyncSocket(const TAsyncSocket&) = delete;
    TAsyncSocket& operator=(const TAsyncSocket&) = delete;

    // ---- Properties (owner thread). Setters other than the options refuse unless closed.
    const std::string& Addr() const { return addr_; }
    void SetAddr(const std::string& value);  // IPv4 or IPv6 address, or host name
    // Addr := the first; Connect tries each in turn (as a name's addresses), the next when one
    // cannot be reached, and reports the last one's failure. SetAddr forgets the others.
    void SetAddrList(const std::vector<std::string>& Addresses);
    const std::string& Port() const { return port_; }
    void SetPort(const std::string& value);  // decimal number or service name ("ftp")
    const std::string& Proto() const { return proto_; }
    void SetProto(const std::string& value);  // "tcp" (default), "udp", a number or a name
    const std::string& LocalAddr() const { return localAddr_; }
    void SetLocalAddr(const std::string& value);  // empty stores "0.0.0.0"
    const std::string& LocalPort() const { return localPort_; }
    void SetLocalPort(const std::string& value);  // after a bind: the port bound

    TSocketState State() const { return state_; }
    TSocket HSocket() const { return hSocket_; }
    int LastError() const { return lastError_; }
    void SetLastError(int code) { lastError_ = code; }
    const std::string& DnsResult() const { return dnsResult_; }
    const std::vector<std::string>& DnsResultList() const { return dnsResultList_; }

    TSocketLingerOnOff LingerOnOff() const { return lingerOnOff_; }
    void SetLingerOnOff(TSocketLingerOnOff value) { lingerOnOff_ = value; }
    int LingerTimeout() const { return lingerTimeout_; }  // seconds
    void SetLingerTimeout(int value) { lingerTimeout_ = value; }
    TSocketKeepAliveOnOff KeepAliveOnOff() const { return keepAliveOnOff_; }
    void SetKeepAliveOnOff(TSocketKeepAliveOnOff value) { keepAliveOnOff_ = value; }
    int KeepAliveTime() const { return keepAliveTime_; }
    void SetKeepAliveTime(int ms) { keepAliveTime_ = ms; }
    int KeepAliveInterval() const { return keepAliveInterval_; }
    void SetKeepAliveInterval(int ms) { keepAliveInterval_ = ms; }
    TAsyncSocketOptions ComponentOptions() const { return options_; }
    void SetComponentOptions(TAsyncSocketOptions value) { options_ = value; }
    int ListenBacklog() const { return listenBacklog_; }
    void SetListenBacklog(int value) { listenBacklog_ = value; }
    bool MultiThreaded() const { return multiThreaded_; }
    void SetMultiThreaded(bool value) { multiThreaded_ = value; }
    TSocketSendFlags SendFlags() const { return sendFlags_; }
    void SetSendFlags(TSocketSendFlags value) { sendFlags_ = value; }
    int FlushTimeout() const { return flushTimeout_; }
    void SetFlushTimeout(int seconds) { flushTimeout_ = seconds; }
    // The socket-library version asked for at load time (one pair for all sockets); refused
    // once the library is loaded.
    std::uint8_t ReqVerLow() const;
    void SetReqVerLow(std::uint8_t value);
    std::uint8_t ReqVerHigh() const;
    void SetReqVerHigh(std::uint8_t value);

    // Bytes queued by Send and not yet taken by the network.
    std::int64_t BufferedByteCount() const { return bufferedByteCount_; }
    bool AllSent() const { return allSent_; }
    std::uint64_t ReadCount() const { return readCount_; }  // bytes received on this connection
    int SendBufferSize() const { return sndBufSize_; }      // read from the socket when opened
    int ReceiveBufferSize() const { return rcvBufSize_; }

    // ---- Operations (owner thread).
    // Resolves `HostName` without blocking; OnDnsLookupDone tells the outcome, at once (before
    // returning) for a dotted address, from the loop otherwise. A pending look-up is dropped.
    void DnsLookup(const std::string& HostName);
    void CancelDnsLookup();  // a pending look-up ends with OnDnsLookupDone(10004)
    // Starts connecting to Addr:Port; OnSessionConnected tells the outcome. Names given as
    // Addr or Port are looked up here, blocking (resolve with DnsLookup first to avoid it).
    // Several addresses (a name's, or SetAddrList's) are tried in turn: a refused or
    // unreachable one closes quietly and the next is tried; only the last one's outcome is
    // told. The socket's family is the address's (IPv4 or IPv6). An address that has not
    // answered within AttemptLimitMs while others remain gives way to the next as if it had
    // refused (the silent kind: an IPv6 route that drops every packet).
    void Connect();
    unsigned AttemptLimitMs = 3000;  // owner thread; 0: each waits as long as it takes
    // Binds to Addr:Port (Addr "0.0.0.0" for all) and listens; OnSessionAvailable tells each
    // incoming connection, which Accept takes.
    void Listen();
    TSocket Accept();          // the new connection's handle, for another socket's Dup; -1 on error
    void Dup(TSocket handle);  // drives an already connected handle (from Accept)
    // Queues `Len` bytes and sends what the network takes now; the length, or -1 when not
    // connected. OnDataSent follows (from the loop) once everything has been handed over.
    int Send(const void* Data, int Len);
    int SendStr(const std::string& Str);  // 0 for an empty string
    // Reads at most `BufferSize` bytes that have arrived: the count, 0 when the peer has closed,
    // -1 on error with LastError set (10035 when nothing is waiting).
    int Receive(void* Buffer, int BufferSize);
    std::string ReceiveStr();  // everything waiting now, as bytes
    void ShutDown(int How);    // 0 receive, 1 send, 2 both; nothing without a handle
    void Close();              // orderly: shut down sending, then close
    void Abort();              // immediate: cancel a look-up, drop unsent data, close
    void CloseDelayed();       // Close from the loop, unless the connection has ended before
    void Pause();              // no events for this socket until Resume
    void Resume();
    void SetLingerOption();  // applies LingerOnOff/LingerTimeout to the open handle
    int GetSockName(platform::sock::SockAddr& Name);  // 0, or the error path's -1
    // Local address of the handle, dotted or IPv6 text ("error" when unknown).
    std::string GetXAddr();
    std::string GetXPort();  // local port of the handle ("error" when unknown)
    std::string GetPeerAddr();
    std::string GetPeerPort();
    // Dispatches every message waiting for the calling thread.
    void ProcessMessages();
    // Raises OnError or throws ESocketException with `Msg` (the operations' error path).
    void RaiseException(const std::string& Msg);

    // ---- TLS (owner thread).
    // Starts a TLS client on this connected socket for `ServerName` (sent for SNI; the name
    // the certificate must carry). Bytes already exchanged stay as they were (FTP asks for TLS
    // in clear). From then on Send takes plaintext (held until the handshake ends), Receive
    // gives plaintext, OnDataAvailable tells of plaintext and ReadCount counts it; nothing the
    // handshake carries reaches the handlers. OnTlsDone tells the outcome once, from the loop:
    // 0, or kTlsFailed with TlsProblem and TlsDetail saying why (the connection is then of no
    // use; close it). Afterwards ShutDown(1) and Close send close_notify first, and the peer's
    // end without close_notify (a cut connection), or after plaintext was sent past a
    // close_notify (lost), closes the session with 10054.
    void StartTls(std::shared_ptr<platform::tls::Context> Context, const std::string& ServerName);
    bool TlsActive() const { return tls_ != nullptr; }
    // Of this connection's TLS (kept after its close, until the next connection).
    platform::tls::Problem TlsProblem() const { return tlsProblem_; }
    const std::string& TlsDetail() const { return tlsDetail_; }
    const platform::tls::PeerInfo& TlsPeer() const { return tlsPeer_; }

    // ---- Events.
    TSocketEvent OnTlsDone;
    TSocketEvent OnDnsLookupDone;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnSessionAvailable;  // a listening socket has a connection to Accept
    TSocketEvent OnDataAvailable;     // read with Receive; unread bytes are offered again
    TSocketEvent OnDataSent;          // everything queued has been handed to the network
    TSocketEvent OnSessionClosed;
    TChangeStateEvent OnChangeState;
    TSendDataEvent OnSendData;  // after each block the network takes
    TNotifyEvent OnError;       // replaces the exception of the error path
    TBgExceptionEvent OnBgException;

  private:
    void assertOwner() const;
    void setEndpointPart(const char* name, std::string& field, bool& assigned, bool& resolved,
                         const std::string& value);
    void handleMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);
    void handleNetworkEvent(std::uintptr_t wParam, std::intptr_t lParam);
    void handleDnsResult(std::uintptr_t request, std::intptr_t lParam);
    void dispatch(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam);
    void setState(TSocketState state);
    void socketError(const std::string& callName);
    void socketErrorCode(int code, const std::string& callName);
    void receiveLoop(int error, bool offerAll);
    void tryToSend();
    void putDataInSendBuffer(const void* data, int length);
    void deleteBufferedData();
    void internalClose(bool shutdownSend, int error);
    void dropHandle();
    void openSession();
    bool selectEvents(unsigned events, const char* callName);
    void cancelLookup();
    void resolveAll(bool forConnect);
    struct AttemptFailure {
        int code = 0;  // 0: no failure
        std::string text;
        bool withCallName = true;  // text is a call name, else the whole message
    };
    AttemptFailure openHandle(const platform::sock::SockAddr& target);
    AttemptFailure startConnect(const platform::sock::SockAddr& target);
    void reportAttempt(const AttemptFailure& failure);
    bool connectNextAddress(int& error);
    void armAttemptLimit();
    void applyOptions();
    void restoreDefaults();
    void raiseSessionClosed(int error);
    bool alive(const std::shared_ptr<bool>& token) const { return *token; }
    void tlsPull();
    void tlsQueue();
    void tlsFailed();
    bool tlsHandshakeEnded(const std::function<bool()>& stillHere);
    void sendBeforeClose();
    void tlsAnnounceRead();

    platform::sock::LibraryUser libraryUser_;  // first in, last out: the library outlives all
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::ThreadId owner_;
    std::unique_ptr<platform::MessageWindow> window_;   // look-ups and posted requests
    std::unique_ptr<platform::MessageWindow> session_;  // one connection's notifications
    std::uint64_t sessions_ = 0;                        // counts the sessions opened
    TSocket hSocket_ = INVALID_SOCKET;
    TSocketState state_ = wsClosed;

    std::string addr_, port_, proto_ = "tcp", localAddr_ = "0.0.0.0", localPort_ = "0";
    bool addrAssigned_ = false, portAssigned_ = false, protoAssigned_ = true;
    bool addrResolved_ = false, portResolved_ = false, protoResolved_ = false;
    bool localAddrResolved_ = false, localPortResolved_ = false;
    std::vector<std::string> addrAlternatives_;        // SetAddrList's after the first
    std::vector<platform::sock::SockAddr> addresses_;  // what Addr resolved to, and those
    std::size_t attempt_ = 0;                          // the one being connected to
    std::unique_ptr<platform::WindowTimer> attemptTimer_;  // made when a list is first tried
    std::uint16_t remotePort_ = 0;                     // network order
    platform::sock::SockAddr localAddress_;
    std::uint16_t localPortNum_ = 0;  // network order
    int protoNum_ = 6;
    int socketType_ = platform::sock::kSockStream;
    unsigned selectEvents_ = 0;

    int lastError_ = 0;
    std::string dnsResult_;
    std::vector<std::string> dnsResultList_;
    platform::sock::AsyncRequest dnsRequest_ = 0;

    TSocketLingerOnOff lingerOnOff_ = wsLingerOn;
    int lingerTimeout_ = 0;
    TSocketKeepAliveOnOff keepAliveOnOff_ = wsKeepAliveOnSystem;
    int keepAliveTime_ = 30000;
    int keepAliveInterval_ = 1000;
    TAsyncSocketOptions options_ = 0;
    int listenBacklog_ = 5;
    bool multiThreaded_ = false;
    TSocketSendFlags sendFlags_ = wsSendNormal;
    int flushTimeout_ = 60;

    std::deque<std::unique_ptr<TBuffer>> sendQueue_;
    std::int64_t bufferedByteCount_ = 0;
    bool allSent_ = true;
    bool closeReported_ = false;
    bool paused_ = false;
    bool destroying_ = false;
    std::uint64_t readCount_ = 0;
    int sndBufSize_ = 0;
    int rcvBufSize_ = 0;

    std::unique_ptr<platform::tls::Engine> tls_;  // this connection's, once StartTls ran
    bool tlsOpen_ = false;                         // the handshake has ended well
    bool tlsEnded_ = false;                        // the network said end (or failed) under it
    bool tlsShutdownPending_ = false;              // ShutDown(1) waits for close_notify to go
    bool tlsUserSent_ = false;                     // plaintext queued since the last OnDataSent
    bool tlsWriteLost_ = false;                    // plaintext sent after close_notify
    bool tlsReadAnnounced_ = false;                // an FD_READ for the engine's plaintext waits
    int tlsNetError_ = 0;                          // the network's error under the engine
    std::string tlsOut_;                           // records on their way to the send queue
    std::string tlsHeld_;                          // plaintext sent during the handshake
    platform::tls::Problem tlsProblem_ = platform::tls::Problem::None;
    std::string tlsDetail_;
    platform::tls::PeerInfo tlsPeer_;
};

}  // namespace kondral::net

// Sockets in the shape of Windows Sockets 1.1: the calls the socket component makes, error codes
// as WSA numbers on every system, readiness reported as posted window messages
// (asyncSelect) and host names resolved without blocking (asyncGetHostByName).
// Win32: "wsock32.dll", loaded at the first call and released when the last user goes.
// POSIX: non-blocking BSD sockets; one poller thread posts the notifications with Winsock's
// re-enabling rules, resolver threads post the look-up results, errno values become WSA codes.
//
// Threads: every call may be made on any thread, but one socket is driven by one thread at a
// time (the socket component's owner). Failing calls return kSocketError (or kInvalidSocket)
// and leave the code in lastError(), which is per thread as WSAGetLastError is.
// Library loading failures are thrown as ESocketException with the system's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kondral::platform::sock {

using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket(0);
constexpr int kSocketError = -1;

// Address families, socket types and protocols, with Winsock's numbers.
constexpr int kAfInet = 2;
constexpr int kAfInet6 = 23;
constexpr int kSockStream = 1;
constexpr int kSockDgram = 2;
constexpr int kSockRaw = 3;
constexpr int kIpProtoTcp = 6;
constexpr int kIpProtoUdp = 17;
constexpr int kIpProtoRaw = 255;

// send/recv flags and shutdown directions.
constexpr int kMsgOob = 1;
constexpr int kSdReceive = 0;
constexpr int kSdSend = 1;
constexpr int kSdBoth = 2;

// Network event bits of asyncSelect and of the notification's lParam (low word).
constexpr unsigned kFdRead = 0x01;
constexpr unsigned kFdWrite = 0x02;
constexpr unsigned kFdOob = 0x04;
constexpr unsigned kFdAccept = 0x08;
constexpr unsigned kFdConnect = 0x10;
constexpr unsigned kFdClose = 0x20;

// Winsock error codes used by name.
constexpr int kWsaEintr = 10004;
constexpr int kWsaEbadf = 10009;
constexpr int kWsaEinval = 10022;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEinprogress = 10036;
constexpr int kWsaEnotsock = 10038;
constexpr int kWsaEafnosupport = 10047;
constexpr int kWsaEconnaborted = 10053;
constexpr int kWsaEconnreset = 10054;
constexpr int kWsaEnotconn = 10057;
constexpr int kWsaEshutdown = 10058;
constexpr int kWsaEtimedout = 10060;
constexpr int kWsaEconnrefused = 10061;
constexpr int kWsaNotInitialised = 10093;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

// The notification messages carry (error << 16) | event, as WSAMAKESELECTREPLY and
// WSAMAKEASYNCREPLY do.
inline unsigned selectEvent(std::intptr_t lParam) {
    return static_cast<unsigned>(lParam) & 0xFFFFu;
}
inline int selectError(std::intptr_t lParam) {
    return static_cast<int>((static_cast<unsigned>(lParam) >> 16) & 0xFFFFu);
}

// An IPv4 or IPv6 address and port (sockaddr_in / sockaddr_in6 without the system's layout):
// the address bytes and the port in network byte order, an IPv4 address in the first four
// bytes; the scope names the interface of a link-local IPv6 address (0 for none).
struct SockAddr {
    int family = kAfInet;
    std::uint16_t port = 0;
    std::uint8_t bytes[16] = {};
    std::uint32_t scopeId = 0;

    static SockAddr ipv4(std::uint32_t addressNetworkOrder, std::uint16_t portNetworkOrder = 0);
    std::uint32_t ipv4() const;  // network order; 0 for an IPv6 address
    bool isAny() const;          // 0.0.0.0 or ::
};

// Socket options the component uses; value options are ints, linger has its own call.
enum class Option { ReuseAddr, KeepAlive, TcpNoDelay, SendBuffer, ReceiveBuffer };

// Last error of the calling thread (WSAGetLastError / WSASetLastError).
int lastError();
void setLastError(int code);

// `af` is kAfInet or kAfInet6 (10047 for any other, or where the system lacks IPv6).
Socket socket(int af, int type, int protocol);
int bind(Socket s, const SockAddr& address);
int listen(Socket s, int backlog);
// The accepted socket has no notifications until asyncSelect is called for it.
Socket accept(Socket s, SockAddr* peer);
int connect(Socket s, const SockAddr& address);
int send(Socket s, const void* data, int length, int flags);
// Sends the slices in order as one piece of the stream, as far as the network takes them
// now: the bytes taken (which may end inside any slice), or kSocketError. A would-block result
// re-enables FD_WRITE as send's does. Winsock 1.1 has no gathering send: the Win32 backend
// takes WSASend from "ws2_32.dll" (loaded beside "wsock32.dll" on first use, released with it)
// and, where there is none, sends slice after slice until one is not taken whole.
struct SendSlice {
    const void* data;
    int length;
};
int sendGather(Socket s, const SendSlice* slices, int count, int flags);
int recv(Socket s, void* buffer, int length, int flags);
int shutdown(Socket s, int how);
int closesocket(Socket s);
int setOption(Socket s, Option option, int value);
int getOption(Socket s, Option option, int* value);
int setLinger(Socket s, bool on, int seconds);
int getsockname(Socket s, SockAddr* address);
int getpeername(Socket s, SockAddr* address);
int bytesReadable(Socket s, unsigned long* count);  // ioctlsocket(FIONREAD)

// Byte order.
std::uint16_t hostToNet16(std::uint16_t value);
std::uint16_t netToHost16(std::uint16_t value);

// Dotted text to a network-order address; 0xFFFFFFFF (INADDR_NONE) when it is not one.
std::uint32_t inetAddr(const std::string& dotted);
std::string inetNtoa(std::uint32_t address);

// Blocking look-ups. Each returns 0 or a WSA code (also left in lastError()).
int getServicePort(const std::string& service, const std::string& protocol,
                   std::uint16_t* portNetworkOrder);
int getProtocolNumber(const std::string& name, int* number);
// Every IPv4 and IPv6 address of `name` (ports 0), in the resolver's order, without repeats.
// Win32: getaddrinfo from "ws2_32.dll" where it has one, else gethostbyname (IPv4 only).
int getHostByName(const std::string& name, std::vector<SockAddr>* addresses);
// This machine's host name (gethostname); 0 or a WSA code.
int getHostName(std::string* name);

// Makes the socket non-blocking and asks for `events` as message `msg` to `window` (a
// MessageWindow's nativeHandle()): wParam = socket, lParam = (error << 16) | one event bit.
// Winsock's rules: FD_CONNECT once with the connect result; FD_READ again only after the next
// recv; FD_WRITE once connected and again after a send that would block; FD_ACCEPT again after
// accept; FD_CLOSE once, with 0 for an orderly close and the error otherwise. A new call
// replaces the previous request and evaluates every condition afresh; events 0 stops them.
// Messages already posted stay queued: the caller tells stale ones apart.
int asyncSelect(Socket s, void* window, unsigned msg, unsigned events);

// Starts resolving `name` to its IPv4 and IPv6 addresses without blocking. When done, posts `msg`
// to `window` with wParam = the request and lParam = error << 16 (0 for success). 0 when it cannot
// start (lastError() tells why). The addresses stay with the layer until takeHostResult() or
// cancelAsyncRequest(), so a message that is never delivered costs nothing but the record.
// Win32: getaddrinfo on a thread of its own, which keeps the module it runs in loaded until it
// returns; WSAAsyncGetHostByName (IPv4 only) where "ws2_32.dll" has no getaddrinfo.
using AsyncRequest = std::uintptr_t;
AsyncRequest asyncGetHostByName(void* window, unsigned msg, const std::string& name);
int cancelAsyncRequest(AsyncRequest request);
// Any thread, once the request's message arrived: its addresses, in the resolver's order, and
// forgets the request.
std::vector<SockAddr> takeHostResult(AsyncRequest request);

// The library is loaded by the first call that needs it and released when the last user goes.
// Each socket component is a user for its whole life; a utility call outside one takes a
// user for its duration. `version` is the word asked of WSAStartup (low byte major).
class LibraryUser {
  public:
    LibraryUser();
    ~LibraryUser();
    LibraryUser(const LibraryUser&) = delete;
    LibraryUser& operator=(const LibraryUser&) = delete;
};
// The version word asked of WSAStartup (low byte major, high byte minor; 1.1 by default).
// Changing it while the library is loaded is refused (false).
bool setRequestedVersion(std::uint16_t version);
std::uint16_t requestedVersion();
bool libraryLoaded();  // for tests: the library (POSIX: the poller) is running
// For tests: how often the notifying thread has woken since the process started (POSIX: the
// poller's returns from its wait; Win32, where the system notifies: 0).
std::uint64_t notifierWakeups();

}  // namespace kondral::platform::sock

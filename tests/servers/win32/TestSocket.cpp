/*
 * Winsock backend of TestSocket with the same contract as the POSIX one. handle_ holds a SOCKET
 * cast to intptr_t (-1 when empty), closed by the destructor, by close() or by a move into the
 * object. Every socket comes from newSocket(), which runs WSAStartup once before the first socket
 * is created. Waits use select in 20 ms slices so that the owner's stop flag ends them quickly.
 */
#include "servers/TestSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kondral::test {

namespace {

// Constructed once, from newSocket(), to request Winsock 2.2 before any socket call.
struct Startup {
    Startup() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

// Converts the stored intptr_t back to a SOCKET for the Winsock calls.
SOCKET sock(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

sockaddr_in makeAddr(const std::string& addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_addr parses dotted decimal text; the port is stored in network byte order.
    sa.sin_addr.s_addr = inet_addr(addr.c_str());
    return sa;
}

// Waits in short slices so that a stop request is seen quickly.
bool waitFor(std::intptr_t handle, int ms, const std::atomic<bool>& stop) {
    // As in the POSIX backend, waited counts 20 ms slices rather than real time. Winsock ignores
    // select's first argument. Any select error, the stop flag or running out of slices returns
    // false.
    for (int waited = 0; waited < ms && !stop; waited += 20) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(sock(handle), &set);
        timeval tv{0, 20000};
        const int n = ::select(0, &set, nullptr, nullptr, &tv);
        if (n > 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
    return false;
}

// The function-local static is initialised once, thread-safely, on first use. INVALID_SOCKET maps
// to -1, so valid() means the same as on POSIX.
std::intptr_t newSocket() {
    static Startup startup;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

}  // namespace

TestSocket::~TestSocket() {
    close();
}

TestSocket& TestSocket::operator=(TestSocket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

TestSocket TestSocket::listen(const std::string& addr, std::uint16_t port) {
    TestSocket s(newSocket());
    if (!s.valid()) {
        return s;
    }
    const sockaddr_in sa = makeAddr(addr, port);
    // Set before bind, as in the POSIX backend.
    BOOL on = TRUE;
    ::setsockopt(sock(s.handle_), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                 sizeof on);
    if (::bind(sock(s.handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(sock(s.handle_), 8) != 0) {
        s.close();
    }
    return s;
}

TestSocket TestSocket::connect(const std::string& addr, std::uint16_t port,
                               const std::string& fromAddr) {
    TestSocket s(newSocket());
    if (!s.valid()) {
        return s;
    }
    if (!fromAddr.empty()) {
        const sockaddr_in from = makeAddr(fromAddr, 0);
        if (::bind(sock(s.handle_), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            s.close();
            return s;
        }
    }
    const sockaddr_in sa = makeAddr(addr, port);
    // A failed connect closes the socket, so the caller sees an invalid object.
    if (::connect(sock(s.handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        s.close();
    }
    return s;
}

std::uint16_t TestSocket::localPort() const {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(sock(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

std::string TestSocket::peerAddr() const {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getpeername(sock(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return "";
    }
    // inet_ntoa's text is copied into the returned string before another call can reuse its
    // buffer.
    return inet_ntoa(sa.sin_addr);
}

TestSocket TestSocket::accept(int ms, const std::atomic<bool>& stop) {
    if (!valid() || !waitFor(handle_, ms, stop)) {
        return TestSocket();
    }
    const SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
    return s == INVALID_SOCKET ? TestSocket() : TestSocket(static_cast<std::intptr_t>(s));
}

bool TestSocket::waitReadable(int ms, const std::atomic<bool>& stop) {
    return valid() && waitFor(handle_, ms, stop);
}

long TestSocket::recv(char* buffer, std::size_t size) {
    // size is narrowed to int for Winsock; returns 0 at end of stream and SOCKET_ERROR, which is
    // -1, on error.
    return ::recv(sock(handle_), buffer, static_cast<int>(size), 0);
}

bool TestSocket::sendAll(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        // Winsock raises no signal for a closed peer, so no flag is needed here; a failed send
        // returns false.
        const int n =
            ::send(sock(handle_), data.data() + at, static_cast<int>(data.size() - at), 0);
        if (n <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void TestSocket::setNoDelay() {
    BOOL on = TRUE;
    ::setsockopt(sock(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void TestSocket::shutdownSend() {
    ::shutdown(sock(handle_), SD_SEND);
}

void TestSocket::close() {
    if (handle_ != -1) {
        ::closesocket(sock(handle_));
        handle_ = -1;
    }
}

void TestSocket::reset() {
    if (handle_ != -1) {
        // A zero-timeout linger makes closesocket send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(sock(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                     sizeof l);
        close();
    }
}

}  // namespace kondral::test

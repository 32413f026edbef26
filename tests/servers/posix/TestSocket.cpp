/*
 * POSIX backend of TestSocket. Each object owns one file descriptor in handle_ (-1 when empty),
 * which is closed by the destructor, by close() or when another socket is moved in. listen() and
 * connect() return an invalid object when any step fails instead of reporting an error. accept()
 * and waitReadable() go through waitFor(), so the owner's stop flag ends them promptly.
 */
#include "servers/TestSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kondral::test {

namespace {

// Builds an IPv4 socket address from dotted text and a port given in host byte order.
sockaddr_in makeAddr(const std::string& addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
}

// Polls in short slices so that a stop request is seen quickly.
bool waitFor(int fd, int ms, const std::atomic<bool>& stop) {
    // waited counts slice lengths, not real time, so ms is rounded up to whole 20 ms slices, e.g.
    // ms 30 allows two polls. A poll interrupted by a signal simply goes on to the next slice. Any
    // other error, the stop flag or running out of slices returns false.
    for (int waited = 0; waited < ms && !stop; waited += 20) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 20);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return TestSocket();
    }
    // From here s owns fd, so every failure path below closes it through s.
    TestSocket s(fd);
    // Reuse: a port whose last connection is still in TIME_WAIT can be taken again.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in sa = makeAddr(addr, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, 8) != 0) {
        s.close();
    }
    return s;
}

TestSocket TestSocket::connect(const std::string& addr, std::uint16_t port,
                               const std::string& fromAddr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return TestSocket();
    }
    TestSocket s(fd);
    // Binding to fromAddr with port 0 fixes the source address and leaves the port to the system;
    // a failed bind returns an invalid socket without connecting.
    if (!fromAddr.empty()) {
        const sockaddr_in from = makeAddr(fromAddr, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            s.close();
            return s;
        }
    }
    const sockaddr_in sa = makeAddr(addr, port);
    // A blocking connect with no timeout of its own; on failure the socket is closed and returned
    // invalid.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        s.close();
    }
    return s;
}

// Returns 0 when getsockname fails, e.g. on an invalid socket.
std::uint16_t TestSocket::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return 0;
    }
    return ntohs(sa.sin_port);
}

std::string TestSocket::peerAddr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return "";
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

TestSocket TestSocket::accept(int ms, const std::atomic<bool>& stop) {
    if (!valid() || !waitFor(static_cast<int>(handle_), ms, stop)) {
        return TestSocket();
    }
    // Called only after the listener polled readable; the peer address is not requested.
    const int fd = ::accept(static_cast<int>(handle_), nullptr, nullptr);
    return fd < 0 ? TestSocket() : TestSocket(fd);
}

bool TestSocket::waitReadable(int ms, const std::atomic<bool>& stop) {
    return valid() && waitFor(static_cast<int>(handle_), ms, stop);
}

long TestSocket::recv(char* buffer, std::size_t size) {
    return static_cast<long>(::recv(static_cast<int>(handle_), buffer, size, 0));
}

bool TestSocket::sendAll(const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, so sendAll
        // returns false. A partial send continues from at.
        const ssize_t n =
            ::send(static_cast<int>(handle_), data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

void TestSocket::setNoDelay() {
    int on = 1;
    ::setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TestSocket::shutdownSend() {
    ::shutdown(static_cast<int>(handle_), SHUT_WR);
}

void TestSocket::close() {
    if (handle_ != -1) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

void TestSocket::reset() {
    if (handle_ != -1) {
        // Linger on with a zero timeout makes close() drop unsent data and send a reset instead of
        // an orderly end.
        linger l{1, 0};
        ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
}

}  // namespace kondral::test

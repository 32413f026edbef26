// Winsock-shaped sockets over BSD sockets. One poller thread (epoll) turns readiness into the
// notifications asyncSelect promises, with Winsock's re-enabling rules; resolver threads run
// getaddrinfo and post the results; errno and resolver codes are mapped onto WSA codes.
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/MessageLoop.h"
#include "platform/common/NativeSockAddr.h"
#include "platform/common/NoDestructor.h"

namespace kondral::platform::sock {
namespace {

using systemaddr::collectAddresses;
using systemaddr::fromNative;
using systemaddr::NativeAddr;
using systemaddr::toNative;

// The error code is kept per thread, so one thread's failure does not overwrite another's code
// before lastError reads it.
thread_local int tlsLastError = 0;

// This maps errno onto the Winsock numbers. Any errno not listed gets the same code as EINVAL.
int wsaFromErrno(int e) {
    switch (e) {
        case 0:
            return 0;
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
        case EPERM:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        case EAGAIN:
        case EINPROGRESS:
            return kWsaEwouldblock;  // a non-blocking connect says would-block, as Winsock
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return 10045;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        case EPIPE:
            return 10054;  // a reset after the peer's end of stream reads as EPIPE
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETOOMANYREFS:
            return 10059;
        case ETIMEDOUT:
            return 10060;
        case ECONNREFUSED:
            return 10061;
        case ELOOP:
            return 10062;
        case ENAMETOOLONG:
            return 10063;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        case ENOTEMPTY:
            return 10066;
        case EUSERS:
            return 10068;
        case EDQUOT:
            return 10069;
        case ESTALE:
            return 10070;
        case EREMOTE:
            return 10071;
        default:
            return 10022;
    }
}

// This maps getaddrinfo codes. EAI_SYSTEM reads errno, which getaddrinfo sets in that case. Codes
// the platform does not define are left out by the #ifdef guards. Anything unknown maps to
// kWsaNoRecovery.
int wsaFromResolver(int code) {
    switch (code) {
        case 0:
            return 0;
        case EAI_NONAME:
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return kWsaNoData;
#endif
        case EAI_MEMORY:
            return 10055;
        case EAI_SYSTEM:
            return wsaFromErrno(errno);
        default:
            return kWsaNoRecovery;
    }
}

// It records the code for lastError and returns kSocketError, so callers can write return
// fail(...).
int fail(int wsa) {
    tlsLastError = wsa;
    return kSocketError;
}

int failErrno() {
    return fail(wsaFromErrno(errno));
}

int fdOf(Socket s) {
    // A value above INT_MAX becomes -1, so the system call fails with EBADF instead of working on
    // a truncated descriptor.
    return s > 0x7FFFFFFF ? -1 : static_cast<int>(s);
}

// ---- Notifications -------------------------------------------------------------------------

// What asyncSelect asked for on one descriptor and which of those events may be posted now.
struct Watch {
    // A null window means no notifications are wanted; update then removes the descriptor from
    // epoll.
    void* window = nullptr;
    unsigned msg = 0;
    // The events bit set holds what asyncSelect asked for; armed is always a subset of it.
    unsigned events = 0;
    unsigned armed = 0;       // events that may be posted (Winsock's "enabled")
    bool connecting = false;  // FD_CONNECT still owed
    bool connected = false;
    bool listening = false;
    bool sendShut = false;  // our own shutdown(SD_SEND): a later send says 10058
    // The generation goes into each epoll tag; a report whose tag generation differs from the
    // record's is dropped in run.
    std::uint32_t generation = 0;
    // The value ~0u is also used briefly by asyncSelect to force a modify.
    std::uint32_t interest = 0;  // what epoll watches now (0: not registered)
};

// Posts are collected under mutex_ and sent only after it is released, so postMessage never runs
// with the poller locked.
struct Post {
    void* window;
    unsigned msg;
    Socket s;
    unsigned event;
    int error;
};

class Poller {
  public:
    // Held across starting and stopping the thread (taken before mutex_), so a stop that is
    // joining cannot meet a start.
    std::mutex lifecycle_;
    // Under mutex_: descriptors known to the layer (connected, listening or watched).
    std::mutex mutex_;
    std::unordered_map<int, Watch> watches_;
    // The count of live LibraryUser objects; the thread stops when it reaches 0.
    int users_ = 0;

    // Caller holds mutex_. The descriptor's record, made fresh when there is none.
    Watch& watch(int fd) {
        // A new record gets a new generation, so a report left over from an earlier descriptor
        // with the same number cannot match it.
        const auto [it, made] = watches_.try_emplace(fd);
        if (made) {
            it->second.generation = nextGeneration();
        }
        return it->second;
    }

    // Caller holds mutex_. Starts the thread on first need.
    void ensureRunning() {
        if (epoll_ >= 0) {
            return;
        }
        // The eventfd is registered with all bits set as its tag. A real tag has the descriptor in
        // its low 32 bits, and a descriptor is never 0xFFFFFFFF, so the two cannot be confused.
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = ~std::uint64_t(0);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        // The thread gets the epoll descriptor by value, because finishStop later sets epoll_ to
        // -1.
        thread_ = std::thread([this, epoll = epoll_] { run(epoll); });
    }

    bool running() {
        std::lock_guard lock(mutex_);
        return epoll_ >= 0;
    }

    // Caller holds mutex_; the thread is joined after the lock is released.
    std::thread stopLocked() {
        // The thread is woken through the eventfd and handed back to be joined after mutex_ is
        // released. Joining while holding the lock would deadlock, since run takes mutex_ on each
        // wake.
        if (epoll_ < 0) {
            return {};
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        std::thread t = std::move(thread_);
        stopping_ = true;
        watches_.clear();
        return t;
    }

    void finishStop() {
        std::lock_guard lock(mutex_);
        // The descriptors are closed only after the thread has been joined, so run never waits on
        // a closed epoll.
        if (stopping_) {
            ::close(epoll_);
            ::close(wake_);
            epoll_ = -1;
            wake_ = -1;
            stopping_ = false;
        }
    }

    // Caller holds mutex_. Brings epoll's interest in line with what may be posted.
    void update(int fd, Watch& w) {
        // A worked case: for a connected socket armed with read and write, want is
        // EPOLLIN|EPOLLOUT. After FD_READ is posted and its arm bit cleared, want becomes EPOLLOUT
        // and a MOD is issued.
        std::uint32_t want = 0;
        if (w.window != nullptr && epoll_ >= 0) {
            if (w.connecting) {
                // A pending connect is finished when the socket turns writable, whether it
                // succeeded or failed.
                want = EPOLLOUT;
            } else if (w.listening) {
                want = (w.armed & kFdAccept) ? std::uint32_t(EPOLLIN) : 0u;
            } else {
                // Readable data is watched only while FD_READ may be posted: epoll is
                // level-triggered, so data the owner has not read yet would wake the thread
                // again and again. The peer's end of stream has its own bit.
                if (w.armed & kFdRead) {
                    want |= EPOLLIN;
                }
                if (w.armed & kFdClose) {
                    want |= EPOLLRDHUP;
                }
                if ((w.armed & kFdWrite) && w.connected) {
                    want |= EPOLLOUT;
                }
                if (!w.connected && !w.listening) {
                    want = 0;  // nothing to wait for before connect or listen
                }
            }
        }
        if (want == w.interest) {
            return;
        }
        epoll_event ev{};
        ev.events = want;
        // The tag holds the generation in the high half and the descriptor in the low half:
        // generation 3 and descriptor 7 give 0x0000000300000007.
        ev.data.u64 = (std::uint64_t(w.generation) << 32) | std::uint32_t(fd);
        if (want == 0) {
            // Not even "no events": epoll reports hang-ups regardless, which would spin.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        } else if (w.interest == 0) {
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        } else {
            epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        w.interest = want;
    }

    void forget(int fd) {
        std::lock_guard lock(mutex_);
        const auto it = watches_.find(fd);
        if (it == watches_.end()) {
            return;
        }
        // The descriptor leaves epoll before closesocket closes it; a closed descriptor cannot be
        // removed by number afterwards.
        if (it->second.interest != 0 && epoll_ >= 0) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        }
        watches_.erase(it);
    }

    // Generations are shared by all descriptors and grow by one per new record or asyncSelect
    // call; the 32-bit counter wraps after 2^32.
    std::uint32_t nextGeneration() { return ++generation_; }

    // The count grows on each return from epoll_wait, including stop wakes and EINTR;
    // notifierWakeups reads it.
    std::atomic<std::uint64_t> wakeups_{0};

  private:
    void run(int epoll) {
        epoll_event events[64];
        std::vector<Post> posts;
        while (true) {
            // The wait blocks with no timeout and takes at most 64 reports per pass; any more are
            // reported on the next pass.
            const int n = epoll_wait(epoll, events, 64, -1);
            wakeups_.fetch_add(1, std::memory_order_relaxed);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // Any other wait error ends the thread; the epoll and eventfd descriptors stay
                // open until finishStop.
                return;
            }
            posts.clear();
            {
                std::lock_guard lock(mutex_);
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.u64 == ~std::uint64_t(0)) {
                        return;  // stop request; the joiner closes the descriptors
                    }
                    const int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
                    const auto it = watches_.find(fd);
                    if (it == watches_.end() ||
                        it->second.generation != std::uint32_t(events[i].data.u64 >> 32)) {
                        continue;  // closed (and maybe reused) since epoll reported it
                    }
                    handle(fd, it->second, events[i].events, posts);
                    // The interest is recomputed after each report, so an event just posted and
                    // disarmed stops waking the thread.
                    update(fd, it->second);
                }
            }
            for (const Post& p : posts) {
                postMessage(p.window, p.msg, p.s,
                            static_cast<std::intptr_t>((unsigned(p.error) << 16) | p.event));
            }
        }
    }

    // SO_ERROR yields the socket's pending error and clears it. If the query itself fails, its
    // errno is mapped instead.
    static int socketError(int fd) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        return wsaFromErrno(err);
    }

    void handle(int fd, Watch& w, std::uint32_t ev, std::vector<Post>& posts) {
        const auto post = [&](unsigned event, int error) {
            if (w.events & event) {
                // An event is posted only if asyncSelect asked for it; the arm bits are cleared by
                // the caller whether or not anything was posted.
                posts.push_back({w.window, w.msg, Socket(fd), event, error});
            }
        };
        // Any report ends a pending connect. On failure every arm bit is cleared, so nothing more
        // is posted until a later call rearms it.
        if (w.connecting) {
            const int err = socketError(fd);
            w.connecting = false;
            post(kFdConnect, err);
            if (err == 0) {
                // The kFdWrite bit left armed by asyncSelect makes the next update wait for
                // EPOLLOUT, which gives the first FD_WRITE.
                w.connected = true;  // FD_WRITE follows when the socket takes data
            } else {
                w.armed = 0;
            }
            return;
        }
        if (w.listening) {
            // FD_ACCEPT is posted once, then disarmed until accept() rearms it.
            if ((ev & EPOLLIN) && (w.armed & kFdAccept)) {
                post(kFdAccept, 0);
                w.armed &= ~kFdAccept;
            }
            return;
        }
        if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            // A peek tells data from an orderly end from an error. A byte count would not:
            // the owner may have read the data since epoll reported it.
            char byte;
            const ssize_t peek = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const int peekErr = peek < 0 ? errno : 0;
            if (peek > 0 && (w.armed & kFdRead)) {
                post(kFdRead, 0);
                w.armed &= ~kFdRead;
            }
            // EAGAIN from the peek means no data yet, not an error.
            const bool failed = peek < 0 && peekErr != EAGAIN && peekErr != EWOULDBLOCK;
            if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || peek == 0 || failed) {
                if (w.armed & kFdClose) {
                    // A failed peek reports its own errno; otherwise the pending socket error is
                    // used, which is 0 after an orderly end.
                    post(kFdClose, failed ? wsaFromErrno(peekErr) : socketError(fd));
                    w.armed &= ~kFdClose;
                }
                if (peek <= 0) {
                    w.armed &= ~kFdRead;  // nothing more to read; the next recv arms it again
                }
            }
        }
        // An error or hang-up also counts as writable, so a writer waiting for FD_WRITE learns of
        // it on its next send.
        if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (w.armed & kFdWrite)) {
            post(kFdWrite, 0);
            w.armed &= ~kFdWrite;
        }
    }

    int epoll_ = -1;
    int wake_ = -1;
    bool stopping_ = false;
    std::thread thread_;
    std::uint32_t generation_ = 0;
};

Poller& poller() {
    static detail::NoDestructor<Poller> instance;
    return instance.get();
}

// Re-enables `events` after the call that Winsock names for them.
void rearm(int fd, unsigned events) {
    Poller& p = poller();
    std::lock_guard lock(p.mutex_);
    const auto it = p.watches_.find(fd);
    if (it == p.watches_.end() || it->second.window == nullptr) {
        return;
    }
    Watch& w = it->second;
    if ((w.armed & events & w.events) == (events & w.events)) {
        return;  // already armed: the common case of a receive loop costs no system call
    }
    w.armed |= events & w.events;
    p.update(fd, w);
}

// ---- Name resolution ----------------------------------------------------------------------

struct Lookup {
    // Both flags false means the lookup is running; done means the results wait for
    // takeHostResult; cancelled means the thread erases the entry when it finishes.
    bool done = false;
    bool cancelled = false;
    std::vector<SockAddr> addresses;
};

struct Resolver {
    std::mutex mutex;
    std::unordered_map<AsyncRequest, Lookup> requests;
    // Ids start at 1 because asyncGetHostByName returns 0 for failure.
    AsyncRequest next = 1;
};

Resolver& resolver() {
    static detail::NoDestructor<Resolver> instance;
    return instance.get();
}

// Both families, in the resolver's order (which ranks them by the system's preference).
int resolve(const std::string& name, std::vector<SockAddr>* out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return wsaFromResolver(rc);
    }
    collectAddresses(list, out);
    freeaddrinfo(list);
    return out->empty() ? kWsaNoData : 0;
}

}  // namespace

int lastError() {
    return tlsLastError;
}

void setLastError(int code) {
    tlsLastError = code;
}

Socket socket(int af, int type, int protocol) {
    // The family is checked first, so a call with a bad family and a bad type reports
    // kWsaEafnosupport. A bad type alone gives 10044, the code wsaFromErrno gives for
    // ESOCKTNOSUPPORT.
    const int nativeType = type == kSockStream  ? SOCK_STREAM
                           : type == kSockDgram ? SOCK_DGRAM
                           : type == kSockRaw   ? SOCK_RAW
                                                : -1;
    const int family = af == kAfInet ? AF_INET : af == kAfInet6 ? AF_INET6 : -1;
    if (family < 0 || nativeType < 0) {
        fail(family < 0 ? kWsaEafnosupport : 10044);
        return kInvalidSocket;
    }
    // The Socket value returned is the descriptor number itself; fdOf turns it back.
    const int fd = ::socket(family, nativeType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        failErrno();
        return kInvalidSocket;
    }
    return Socket(fd);
}

int bind(Socket s, const SockAddr& address) {
    const NativeAddr a = toNative(address);
    return ::bind(fdOf(s), a.get(), a.length) == 0 ? 0 : failErrno();
}

int listen(Socket s, int backlog) {
    if (::listen(fdOf(s), backlog) != 0) {
        return failErrno();
    }
    Poller& p = poller();
    std::lock_guard lock(p.mutex_);
    // The socket is marked listening; update registers it for EPOLLIN only once asyncSelect has
    // set a window and armed FD_ACCEPT.
    Watch& w = p.watch(fdOf(s));
    w.listening = true;
    p.update(fdOf(s), w);
    return 0;
}

Socket accept(Socket s, SockAddr* peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(fdOf(s), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    // errno is saved before rearm, whose system calls may change it. FD_ACCEPT is rearmed whether
    // or not a connection was taken.
    const int err = errno;
    rearm(fdOf(s), kFdAccept);
    if (fd < 0) {
        fail(wsaFromErrno(err));
        return kInvalidSocket;
    }
    if (peer != nullptr) {
        fromNative(reinterpret_cast<const sockaddr*>(&a), peer);
    }
    Poller& p = poller();
    std::lock_guard lock(p.mutex_);
    // The accepted socket gets a record marked connected but has no window, so it sends no
    // notifications until its own asyncSelect.
    Watch& w = p.watch(fd);
    w.connected = true;
    return Socket(fd);
}

int connect(Socket s, const SockAddr& address) {
    const int fd = fdOf(s);
    const NativeAddr a = toNative(address);
    const int rc = ::connect(fd, a.get(), a.length);
    const int err = rc == 0 ? 0 : errno;
    Poller& p = poller();
    std::unique_lock lock(p.mutex_);
    Watch& w = p.watch(fd);
    if (err == 0) {
        // An immediate success with a window still goes through connecting: the socket is already
        // writable, so the poller posts FD_CONNECT on its next wait.
        w.connected = true;
        if (w.window != nullptr) {
            // Done at once: the outcome is still told by notification, as Winsock does.
            w.connecting = true;
            p.update(fd, w);
        }
        return 0;
    }
    if (err == EINPROGRESS) {
        w.connecting = true;
        p.update(fd, w);
        return fail(kWsaEwouldblock);
    }
    // A refusal reported at once is posted directly as FD_CONNECT, and the call returns
    // would-block. The owner sees the same sequence as for a connect that fails later.
    if (w.window != nullptr && (w.events & kFdConnect) &&
        (err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT)) {
        // A refusal the system knew at once: Winsock would tell it as the connect's outcome.
        const Post post{w.window, w.msg, s, kFdConnect, wsaFromErrno(err)};
        // The lock is released before posting, as run does, so postMessage is not called under
        // mutex_.
        lock.unlock();
        postMessage(post.window, post.msg, post.s,
                    static_cast<std::intptr_t>((unsigned(post.error) << 16) | post.event));
        return fail(kWsaEwouldblock);
    }
    return fail(wsaFromErrno(err));
}

namespace {

// The outcome of a send or sendmsg call in Winsock's terms.
int sendResult(int fd, ssize_t n) {
    if (n >= 0) {
        return static_cast<int>(n);
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // A full send buffer rearms FD_WRITE, so the owner is told when the socket takes data
        // again.
        rearm(fd, kFdWrite);
        return fail(kWsaEwouldblock);
    }
    if (err == EPIPE) {
        Poller& p = poller();
        std::lock_guard lock(p.mutex_);
        const auto it = p.watches_.find(fd);
        // EPIPE after this side's own shutdown(SD_SEND) becomes kWsaEshutdown; otherwise the peer
        // has gone and it becomes kWsaEconnreset.
        const bool ownShutdown = it != p.watches_.end() && it->second.sendShut;
        return fail(ownShutdown ? kWsaEshutdown : kWsaEconnreset);
    }
    return fail(wsaFromErrno(err));
}

int sendFlags(int flags) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    return MSG_NOSIGNAL | ((flags & kMsgOob) ? MSG_OOB : 0);
}

}  // namespace

int send(Socket s, const void* data, int length, int flags) {
    const int fd = fdOf(s);
    return sendResult(fd, ::send(fd, data, std::size_t(length), sendFlags(flags)));
}

int sendGather(Socket s, const SendSlice* slices, int count, int flags) {
    // More slices than this gain nothing: the socket's buffer takes less in one call.
    constexpr int kMaxSlices = 256;
    iovec vectors[kMaxSlices];
    // Only the first 256 slices go out in one call. The return value is the byte count, which the
    // caller checks to send the rest.
    const int used = count < kMaxSlices ? count : kMaxSlices;
    for (int i = 0; i < used; ++i) {
        vectors[i].iov_base = const_cast<void*>(slices[i].data);
        vectors[i].iov_len = std::size_t(slices[i].length);
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = std::size_t(used);
    const int fd = fdOf(s);
    return sendResult(fd, ::sendmsg(fd, &message, sendFlags(flags)));
}

int recv(Socket s, void* buffer, int length, int flags) {
    const int fd = fdOf(s);
    const ssize_t n = ::recv(fd, buffer, std::size_t(length), (flags & kMsgOob) ? MSG_OOB : 0);
    // errno is saved before rearm. FD_READ is rearmed after every recv, as Winsock re-enables it
    // after a receive. A return of 0 means the peer's orderly end.
    const int err = errno;
    rearm(fd, kFdRead);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    return fail(wsaFromErrno(err));
}

int shutdown(Socket s, int how) {
    // kSdReceive maps to SHUT_RD and kSdSend to SHUT_WR; any other value shuts both ways.
    const int native = how == kSdReceive ? SHUT_RD : how == kSdSend ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fdOf(s), native) != 0) {
        return failErrno();
    }
    // Send-side shutdown is recorded only on a socket that already has a record, so sendResult can
    // tell it from the peer's reset.
    if (how != kSdReceive) {
        Poller& p = poller();
        std::lock_guard lock(p.mutex_);
        const auto it = p.watches_.find(fdOf(s));
        if (it != p.watches_.end()) {
            it->second.sendShut = true;
        }
    }
    return 0;
}

int closesocket(Socket s) {
    const int fd = fdOf(s);
    if (fd < 0) {
        return fail(kWsaEnotsock);
    }
    // Forgotten before the number can be reused by the next socket.
    poller().forget(fd);
    return ::close(fd) == 0 ? 0 : failErrno();
}

namespace {

bool nativeOption(Option option, int* level, int* name) {
    switch (option) {
        case Option::ReuseAddr:
            *level = SOL_SOCKET, *name = SO_REUSEADDR;
            return true;
        case Option::KeepAlive:
            *level = SOL_SOCKET, *name = SO_KEEPALIVE;
            return true;
        case Option::TcpNoDelay:
            *level = IPPROTO_TCP, *name = TCP_NODELAY;
            return true;
        case Option::SendBuffer:
            *level = SOL_SOCKET, *name = SO_SNDBUF;
            return true;
        case Option::ReceiveBuffer:
            *level = SOL_SOCKET, *name = SO_RCVBUF;
            return true;
    }
    // An option outside the switch gives false, which both callers report as kWsaEinval.
    return false;
}

}  // namespace

int setOption(Socket s, Option option, int value) {
    int level = 0;
    int name = 0;
    if (!nativeOption(option, &level, &name)) {
        return fail(kWsaEinval);
    }
    return setsockopt(fdOf(s), level, name, &value, sizeof value) == 0 ? 0 : failErrno();
}

int getOption(Socket s, Option option, int* value) {
    int level = 0;
    int name = 0;
    if (!nativeOption(option, &level, &name)) {
        return fail(kWsaEinval);
    }
    socklen_t len = sizeof *value;
    return getsockopt(fdOf(s), level, name, value, &len) == 0 ? 0 : failErrno();
}

int setLinger(Socket s, bool on, int seconds) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return setsockopt(fdOf(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : failErrno();
}

namespace {

template <class Call>
int nameOf(Call call, Socket s, SockAddr* address) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // This serves both getsockname and getpeername. An address that fromNative does not accept is
    // reported as kWsaEafnosupport.
    if (call(fdOf(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return failErrno();
    }
    if (!fromNative(reinterpret_cast<const sockaddr*>(&a), address)) {
        return fail(kWsaEafnosupport);
    }
    return 0;
}

}  // namespace

int getsockname(Socket s, SockAddr* address) {
    return nameOf(::getsockname, s, address);
}

int getpeername(Socket s, SockAddr* address) {
    return nameOf(::getpeername, s, address);
}

int bytesReadable(Socket s, unsigned long* count) {
    int n = 0;
    // FIONREAD gives the number of bytes that a recv could take now.
    if (ioctl(fdOf(s), FIONREAD, &n) != 0) {
        return failErrno();
    }
    *count = static_cast<unsigned long>(n);
    return 0;
}

std::uint16_t hostToNet16(std::uint16_t value) {
    return ::htons(value);
}

std::uint16_t netToHost16(std::uint16_t value) {
    return ::ntohs(value);
}

std::uint32_t inetAddr(const std::string& dotted) {
    // inet_addr returns the address in network byte order, and INADDR_NONE for text it cannot
    // parse.
    return ::inet_addr(dotted.c_str());
}

std::string inetNtoa(std::uint32_t address) {
    // The address is taken in network byte order, as inet_addr returns it.
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int getHostName(std::string* name) {
    char text[256] = {};
    // The zero-filled buffer and the byte held back keep the name terminated even when gethostname
    // truncates it.
    if (::gethostname(text, sizeof text - 1) != 0) {
        setLastError(kWsaEinval);
        return kWsaEinval;
    }
    *name = text;
    return 0;
}

int getServicePort(const std::string& service, const std::string& protocol,
                   std::uint16_t* portNetworkOrder) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    getservbyname_r(service.c_str(), protocol.c_str(), &entry, buffer, sizeof buffer, &found);
    if (found == nullptr) {
        tlsLastError = kWsaNoData;
        return kWsaNoData;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(found->s_port);
    return 0;
}

int getProtocolNumber(const std::string& name, int* number) {
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    getprotobyname_r(name.c_str(), &entry, buffer, sizeof buffer, &found);
    if (found == nullptr) {
        tlsLastError = kWsaNoData;
        return kWsaNoData;
    }
    *number = found->p_proto;
    return 0;
}

int getHostByName(const std::string& name, std::vector<SockAddr>* addresses) {
    addresses->clear();
    const int err = resolve(name, addresses);
    // The last error is set even on success, where it becomes 0.
    tlsLastError = err;
    return err;
}

int asyncSelect(Socket s, void* window, unsigned msg, unsigned events) {
    const int fd = fdOf(s);
    const int flags = fcntl(fd, F_GETFL);
    // Every socket given to asyncSelect is made non-blocking, as Winsock does, even when events is
    // 0.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return failErrno();
    }
    Poller& p = poller();
    std::unique_lock<std::mutex> life;
    // The lifecycle lock is taken before mutex_, the same order LibraryUser's destructor uses, and
    // only when the thread may need starting.
    if (events != 0) {
        life = std::unique_lock(p.lifecycle_);
    }
    std::lock_guard lock(p.mutex_);
    if (events != 0) {
        p.ensureRunning();
    }
    Watch& w = p.watch(fd);
    // A new request starts afresh: every condition that holds now is told again.
    w.window = events != 0 ? window : nullptr;
    w.msg = msg;
    w.events = events;
    // FD_CONNECT is not armed here, because it is owed only after a connect call sets connecting.
    w.armed = events & ~kFdConnect;
    // The new generation drops reports queued for the previous request.
    w.generation = p.nextGeneration();
    if (w.interest != 0) {
        // The generation changed: register anew so stale reports are told apart.
        w.interest = ~0u;  // forces the update below to modify
    }
    p.update(fd, w);
    return 0;
}

AsyncRequest asyncGetHostByName(void* window, unsigned msg, const std::string& name) {
    Resolver& r = resolver();
    AsyncRequest id;
    {
        std::lock_guard lock(r.mutex);
        id = r.next++;
        r.requests[id] = Lookup{};
    }
    try {
        std::thread([window, msg, name, id] {
            std::vector<SockAddr> addresses;
            // The lookup runs without the lock; the lock is held only to store the result.
            const int err = resolve(name, &addresses);
            Resolver& r = resolver();
            {
                std::lock_guard lock(r.mutex);
                const auto it = r.requests.find(id);
                // The entry is gone when takeHostResult took the request before the lookup
                // finished.
                if (it == r.requests.end()) {
                    return;
                }
                if (it->second.cancelled) {
                    r.requests.erase(it);
                    return;
                }
                it->second.done = true;
                it->second.addresses = std::move(addresses);
            }
            // wParam carries the request id and the high 16 bits of lParam carry the error. The
            // addresses wait for takeHostResult.
            if (!postMessage(window, msg, id, static_cast<std::intptr_t>(unsigned(err) << 16))) {
                std::lock_guard lock(r.mutex);
                r.requests.erase(id);  // nobody is left to take it
            }
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(r.mutex);
        r.requests.erase(id);
        // A thread that cannot start is reported with the code used for ENOMEM, and 0 is returned.
        fail(10055);
        return 0;
    }
    return id;
}

int cancelAsyncRequest(AsyncRequest request) {
    Resolver& r = resolver();
    std::lock_guard lock(r.mutex);
    const auto it = r.requests.find(request);
    if (it == r.requests.end()) {
        // An unknown or already taken request gives kWsaEinval.
        return fail(kWsaEinval);
    }
    if (it->second.done) {
        r.requests.erase(it);  // answered already; its message is dropped by the receiver
    } else {
        // A lookup still running is only flagged; its thread erases it and posts nothing.
        it->second.cancelled = true;
    }
    return 0;
}

std::vector<SockAddr> takeHostResult(AsyncRequest request) {
    Resolver& r = resolver();
    std::lock_guard lock(r.mutex);
    const auto it = r.requests.find(request);
    if (it == r.requests.end()) {
        return {};
    }
    // The results can be taken only once; a second call finds nothing and returns an empty list.
    auto addresses = std::move(it->second.addresses);
    r.requests.erase(it);
    return addresses;
}

LibraryUser::LibraryUser() {
    Poller& p = poller();
    std::lock_guard life(p.lifecycle_);
    std::lock_guard lock(p.mutex_);
    // Counting a user does not start the thread; asyncSelect starts it on first need.
    ++p.users_;
}

LibraryUser::~LibraryUser() {
    Poller& p = poller();
    // The lifecycle lock is held across the join, so asyncSelect cannot start a new thread while
    // the old one is ending.
    std::lock_guard life(p.lifecycle_);
    std::thread stopped;
    {
        std::lock_guard lock(p.mutex_);
        // Only the last user stops the thread. The join happens after mutex_ is released, because
        // run takes mutex_.
        if (--p.users_ < 1) {
            stopped = p.stopLocked();
        }
    }
    if (stopped.joinable()) {
        stopped.join();
        p.finishStop();
    }
}

namespace {
std::atomic<std::uint16_t> version{0x0101};
}  // namespace

// Kept for the component's property; the POSIX sockets have no version to ask for.
bool setRequestedVersion(std::uint16_t value) {
    // The value is refused while the poller thread runs and is otherwise only stored.
    if (libraryLoaded()) {
        return false;
    }
    version = value;
    return true;
}

std::uint16_t requestedVersion() {
    return version;
}

bool libraryLoaded() {
    // This is true only while the epoll descriptor is open, from the first asyncSelect with events
    // until the last LibraryUser is gone.
    return poller().running();
}

std::uint64_t notifierWakeups() {
    return poller().wakeups_.load(std::memory_order_relaxed);
}

}  // namespace kondral::platform::sock

// Windows Sockets 1.1 from "wsock32.dll", loaded at the first call that needs it (not in the
// import table), started with the requested version, each entry point looked up once by name,
// and released with everything it resolved when the last user goes.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Exception.h"
#include "platform/Socket.h"
#include "platform/common/NoDestructor.h"
#include "platform/win32/Wide.h"

namespace kondral::platform::sock {
namespace {

constexpr char kLibraryName[] = "wsock32.dll";

std::string systemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text) {
        LocalFree(text);
    }
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    return platform::detail::fromWide(message);
}

// The entry points used, in one table; each slot is filled on its first call.
enum Entry {
    eWSAStartup,
    eWSACleanup,
    eWSAGetLastError,
    eWSASetLastError,
    eWSAAsyncSelect,
    eWSAAsyncGetHostByName,
    eWSACancelAsyncRequest,
    eSocket,
    eBind,
    eListen,
    eAccept,
    eConnect,
    eSend,
    eRecv,
    eShutdown,
    eClosesocket,
    eSetsockopt,
    eGetsockopt,
    eGetsockname,
    eGetpeername,
    eIoctlsocket,
    eInetAddr,
    eGetservbyname,
    eGetprotobyname,
    eGethostbyname,
    eGethostname,
    eEntryCount
};

constexpr const char* kEntryNames[eEntryCount] = {
    "WSAStartup",
    "WSACleanup",
    "WSAGetLastError",
    "WSASetLastError",
    "WSAAsyncSelect",
    "WSAAsyncGetHostByName",
    "WSACancelAsyncRequest",
    "socket",
    "bind",
    "listen",
    "accept",
    "connect",
    "send",
    "recv",
    "shutdown",
    "closesocket",
    "setsockopt",
    "getsockopt",
    "getsockname",
    "getpeername",
    "ioctlsocket",
    "inet_addr",
    "getservbyname",
    "getprotobyname",
    "gethostbyname",
    "gethostname",
};

struct Library {
    std::mutex mutex;  // loading, unloading, the user count and the look-up buffers
    HMODULE module = nullptr;
    std::atomic<FARPROC> entries[eEntryCount] = {};
    int users = 0;
    std::uint16_t version = 0x0101;
    // Result areas of pending host look-ups, by request. A cancelled request's area is kept:
    // some implementations still write the answer after a cancel.
    std::unordered_map<HANDLE, std::unique_ptr<char[]>> lookups;
    std::vector<std::unique_ptr<char[]>> retired;
    // Sockets with notifications asked for: what they accept inherits the request.
    std::unordered_set<SOCKET> selecting;
    // The gathering send of Winsock 2, from "ws2_32.dll" loaded on its first use; without it
    // the slices go out one send each.
    HMODULE extension = nullptr;
    bool extensionTried = false;
    std::atomic<FARPROC> gatherSend{nullptr};
};

Library& library() {
    static platform::detail::NoDestructor<Library> instance;  // late users at process exit
    return instance.get();
}

// Caller holds the mutex.
FARPROC lookUp(Library& lib, Entry entry) {
    if (lib.module == nullptr) {
        HMODULE module = LoadLibraryA(kLibraryName);
        if (module == nullptr) {
            const DWORD code = GetLastError();
            throw ESocketException(std::string("Unable to load ") + kLibraryName + " - " +
                                   systemText(code) + " (#" + std::to_string(code) + ")");
        }
        auto startup = reinterpret_cast<decltype(&::WSAStartup)>(
            reinterpret_cast<void*>(GetProcAddress(module, "WSAStartup")));
        if (startup == nullptr) {
            const DWORD code = GetLastError();
            FreeLibrary(module);
            throw ESocketException(std::string("Procedure WSAStartup not found in ") +
                                   kLibraryName + " - " + systemText(code) + " (#" +
                                   std::to_string(code) + ")");
        }
        WSADATA data{};
        const int rc = startup(lib.version, &data);
        if (rc != 0) {
            FreeLibrary(module);
            throw ESocketException(std::string("Winsock startup error ") + kLibraryName + " - " +
                                   systemText(static_cast<DWORD>(rc)) + " (#" + std::to_string(rc) +
                                   ")");
        }
        // Host look-ups run on the system's worker threads inside Winsock 2, and a cancelled
        // one may still be running when the last socket releases the library: the code it
        // runs stays mapped for the life of the process.
        HMODULE winsock2 = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "ws2_32.dll", &winsock2);
        lib.module = module;
        lib.entries[eWSAStartup] = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(startup));
    }
    FARPROC proc = lib.entries[entry].load();
    if (proc == nullptr) {
        proc = GetProcAddress(lib.module, kEntryNames[entry]);
        if (proc == nullptr) {
            const DWORD code = GetLastError();
            throw ESocketException(std::string("Procedure ") + kEntryNames[entry] +
                                   " not found in " + kLibraryName + " - " + systemText(code) +
                                   " (#" + std::to_string(code) + ")");
        }
        lib.entries[entry] = proc;
    }
    return proc;
}

template <class F>
F fn(Entry entry) {
    Library& lib = library();
    FARPROC proc = lib.entries[entry].load(std::memory_order_acquire);
    if (proc == nullptr) {
        // The error of the call before may be read next, and finding this routine (the first
        // use since the library was loaded) must not change it: waiting for the lock when
        // another thread holds it can (a connection failed with "No Error" under Wine).
        const DWORD error = GetLastError();
        {
            std::lock_guard lock(lib.mutex);
            proc = lookUp(lib, entry);
        }
        SetLastError(error);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

#define WS(name, entry) fn<decltype(&::name)>(entry)

// Caller holds the mutex.
void unload(Library& lib) {
    if (lib.module == nullptr) {
        return;
    }
    if (auto cleanup = reinterpret_cast<decltype(&::WSACleanup)>(
            reinterpret_cast<void*>(GetProcAddress(lib.module, "WSACleanup")))) {
        cleanup();
    }
    FreeLibrary(lib.module);
    lib.module = nullptr;
    if (lib.extension != nullptr) {
        FreeLibrary(lib.extension);
        lib.extension = nullptr;
    }
    lib.extensionTried = false;
    lib.gatherSend = nullptr;
    for (auto& e : lib.entries) {
        e = nullptr;
    }
    for (auto& [request, area] : lib.lookups) {
        lib.retired.push_back(std::move(area));  // an answer may still be written there
    }
    lib.lookups.clear();
    lib.selecting.clear();
}

SOCKET native(Socket s) {
    return static_cast<SOCKET>(s);
}

sockaddr_in toNative(const SockAddrIn& a) {
    sockaddr_in n{};
    n.sin_family = AF_INET;
    n.sin_port = a.port;
    n.sin_addr.s_addr = a.addr;
    return n;
}

int result(int rc) {
    return rc == SOCKET_ERROR ? kSocketError : rc;
}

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
    return false;
}

std::vector<std::uint32_t> addressesOf(const hostent* h) {
    std::vector<std::uint32_t> out;
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4) {
        return out;
    }
    for (char** p = h->h_addr_list; *p != nullptr; ++p) {
        std::uint32_t a;
        std::memcpy(&a, *p, 4);
        out.push_back(a);
    }
    return out;
}

}  // namespace

int lastError() {
    return WS(WSAGetLastError, eWSAGetLastError)();
}

void setLastError(int code) {
    WS(WSASetLastError, eWSASetLastError)(code);
}

Socket socket(int af, int type, int protocol) {
    const SOCKET s = WS(socket, eSocket)(af, type, protocol);
    return s == INVALID_SOCKET ? kInvalidSocket : Socket(s);
}

int bind(Socket s, const SockAddrIn& address) {
    const sockaddr_in a = toNative(address);
    return result(WS(bind, eBind)(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

int listen(Socket s, int backlog) {
    return result(WS(listen, eListen)(native(s), backlog));
}

Socket accept(Socket s, SockAddrIn* peer) {
    sockaddr_in a{};
    int len = sizeof a;
    const SOCKET r = WS(accept, eAccept)(native(s), reinterpret_cast<sockaddr*>(&a), &len);
    if (r == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    // Winsock hands the listener's notification request on to the accepted socket; the layer
    // promises none until asyncSelect is called for it. (A plain listener's sockets stay
    // blocking: cancelling would make them non-blocking.)
    bool inherited;
    {
        Library& lib = library();
        std::lock_guard lock(lib.mutex);
        inherited = lib.selecting.count(native(s)) != 0;
    }
    if (inherited) {
        WS(WSAAsyncSelect, eWSAAsyncSelect)(r, nullptr, 0, 0);
    }
    if (peer != nullptr) {
        peer->port = a.sin_port;
        peer->addr = a.sin_addr.s_addr;
    }
    return Socket(r);
}

int connect(Socket s, const SockAddrIn& address) {
    const sockaddr_in a = toNative(address);
    return result(
        WS(connect, eConnect)(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a));
}

int send(Socket s, const void* data, int length, int flags) {
    return result(WS(send, eSend)(native(s), static_cast<const char*>(data), length,
                                  (flags & kMsgOob) ? MSG_OOB : 0));
}

namespace {

using GatherSend = int(WSAAPI*)(SOCKET, WSABUF*, DWORD, DWORD*, DWORD, WSAOVERLAPPED*,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE);

// WSASend, or null where the system has none.
GatherSend gatherSend() {
    Library& lib = library();
    FARPROC proc = lib.gatherSend.load(std::memory_order_acquire);
    if (proc == nullptr) {
        WS(send, eSend);  // wsock32 first: it starts the library both share
        std::lock_guard lock(lib.mutex);
        if (!lib.extensionTried && lib.module != nullptr) {
            lib.extensionTried = true;
            lib.extension = LoadLibraryA("ws2_32.dll");
            if (lib.extension != nullptr) {
                lib.gatherSend = GetProcAddress(lib.extension, "WSASend");
            }
        }
        proc = lib.gatherSend.load();
    }
    return reinterpret_cast<GatherSend>(reinterpret_cast<void*>(proc));
}

}  // namespace

int sendGather(Socket s, const SendSlice* slices, int count, int flags) {
    if (const GatherSend wsaSend = gatherSend()) {
        constexpr int kMaxSlices = 256;
        WSABUF buffers[kMaxSlices];
        const int used = count < kMaxSlices ? count : kMaxSlices;
        for (int i = 0; i < used; ++i) {
            buffers[i].len = static_cast<ULONG>(slices[i].length);
            buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(slices[i].data));
        }
        DWORD sent = 0;
        if (wsaSend(native(s), buffers, static_cast<DWORD>(used), &sent,
                    (flags & kMsgOob) ? MSG_OOB : 0, nullptr, nullptr) != 0) {
            return kSocketError;
        }
        return static_cast<int>(sent);
    }
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const int n = send(s, slices[i].data, slices[i].length, flags);
        if (n < 0) {
            return total > 0 ? total : n;  // the error comes back with the next call
        }
        total += n;
        if (n < slices[i].length) {
            break;
        }
    }
    return total;
}

int recv(Socket s, void* buffer, int length, int flags) {
    return result(WS(recv, eRecv)(native(s), static_cast<char*>(buffer), length,
                                  (flags & kMsgOob) ? MSG_OOB : 0));
}

int shutdown(Socket s, int how) {
    return result(WS(shutdown, eShutdown)(native(s), how));
}

int closesocket(Socket s) {
    const auto close = WS(closesocket, eClosesocket);
    {
        Library& lib = library();
        std::lock_guard lock(lib.mutex);
        lib.selecting.erase(native(s));
    }
    return result(close(native(s)));
}

int setOption(Socket s, Option option, int value) {
    int level = 0;
    int name = 0;
    if (!nativeOption(option, &level, &name)) {
        setLastError(kWsaEinval);
        return kSocketError;
    }
    return result(WS(setsockopt, eSetsockopt)(native(s), level, name,
                                              reinterpret_cast<const char*>(&value), sizeof value));
}

int getOption(Socket s, Option option, int* value) {
    int level = 0;
    int name = 0;
    if (!nativeOption(option, &level, &name)) {
        setLastError(kWsaEinval);
        return kSocketError;
    }
    int len = sizeof *value;
    return result(
        WS(getsockopt, eGetsockopt)(native(s), level, name, reinterpret_cast<char*>(value), &len));
}

int setLinger(Socket s, bool on, int seconds) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = static_cast<u_short>(seconds);
    return result(WS(setsockopt, eSetsockopt)(native(s), SOL_SOCKET, SO_LINGER,
                                              reinterpret_cast<const char*>(&l), sizeof l));
}

int getsockname(Socket s, SockAddrIn* address) {
    sockaddr_in a{};
    int len = sizeof a;
    if (WS(getsockname, eGetsockname)(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return kSocketError;
    }
    address->port = a.sin_port;
    address->addr = a.sin_addr.s_addr;
    return 0;
}

int getpeername(Socket s, SockAddrIn* address) {
    sockaddr_in a{};
    int len = sizeof a;
    if (WS(getpeername, eGetpeername)(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return kSocketError;
    }
    address->port = a.sin_port;
    address->addr = a.sin_addr.s_addr;
    return 0;
}

int bytesReadable(Socket s, unsigned long* count) {
    u_long n = 0;
    if (WS(ioctlsocket, eIoctlsocket)(native(s), FIONREAD, &n) != 0) {
        return kSocketError;
    }
    *count = n;
    return 0;
}

std::uint16_t hostToNet16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

std::uint16_t netToHost16(std::uint16_t value) {
    return hostToNet16(value);
}

std::uint32_t inetAddr(const std::string& dotted) {
    return WS(inet_addr, eInetAddr)(dotted.c_str());
}

std::string inetNtoa(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

int getHostName(std::string* name) {
    char text[256] = {};
    if (WS(gethostname, eGethostname)(text, int(sizeof text - 1)) != 0) {
        return lastError();
    }
    *name = text;
    return 0;
}

int getServicePort(const std::string& service, const std::string& protocol,
                   std::uint16_t* portNetworkOrder) {
    const servent* s = WS(getservbyname, eGetservbyname)(service.c_str(), protocol.c_str());
    if (s == nullptr) {
        const int err = lastError();
        return err != 0 ? err : kWsaNoData;
    }
    *portNetworkOrder = static_cast<std::uint16_t>(s->s_port);
    return 0;
}

int getProtocolNumber(const std::string& name, int* number) {
    const protoent* p = WS(getprotobyname, eGetprotobyname)(name.c_str());
    if (p == nullptr) {
        const int err = lastError();
        return err != 0 ? err : kWsaNoData;
    }
    *number = p->p_proto;
    return 0;
}

int getHostByName(const std::string& name, std::vector<std::uint32_t>* addresses) {
    const hostent* h = WS(gethostbyname, eGethostbyname)(name.c_str());
    if (h == nullptr) {
        const int err = lastError();
        return err != 0 ? err : kWsaHostNotFound;
    }
    *addresses = addressesOf(h);
    return addresses->empty() ? kWsaNoData : 0;
}

int asyncSelect(Socket s, void* window, unsigned msg, unsigned events) {
    const int rc = WS(WSAAsyncSelect, eWSAAsyncSelect)(native(s), static_cast<HWND>(window), msg,
                                                       static_cast<long>(events));
    if (rc == 0) {
        Library& lib = library();
        std::lock_guard lock(lib.mutex);
        if (events != 0) {
            lib.selecting.insert(native(s));
        } else {
            lib.selecting.erase(native(s));
        }
    }
    return result(rc);
}

AsyncRequest asyncGetHostByName(void* window, unsigned msg, const std::string& name) {
    const auto start = WS(WSAAsyncGetHostByName, eWSAAsyncGetHostByName);
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    auto area = std::make_unique<char[]>(MAXGETHOSTSTRUCT + 1);
    const HANDLE request =
        start(static_cast<HWND>(window), msg, name.c_str(), area.get(), MAXGETHOSTSTRUCT);
    if (request == nullptr) {
        return 0;
    }
    lib.lookups[request] = std::move(area);
    return reinterpret_cast<AsyncRequest>(request);
}

int cancelAsyncRequest(AsyncRequest request) {
    const auto cancel = WS(WSACancelAsyncRequest, eWSACancelAsyncRequest);
    const HANDLE handle = reinterpret_cast<HANDLE>(request);
    const int rc = cancel(handle);
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    const auto it = lib.lookups.find(handle);
    if (it != lib.lookups.end()) {
        lib.retired.push_back(std::move(it->second));
        lib.lookups.erase(it);
    }
    return result(rc);
}

std::vector<std::uint32_t> takeHostResult(AsyncRequest request) {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    const auto it = lib.lookups.find(reinterpret_cast<HANDLE>(request));
    if (it == lib.lookups.end()) {
        return {};
    }
    auto addresses = addressesOf(reinterpret_cast<const hostent*>(it->second.get()));
    lib.lookups.erase(it);
    return addresses;
}

LibraryUser::LibraryUser() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    ++lib.users;
}

LibraryUser::~LibraryUser() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (--lib.users < 1) {
        unload(lib);
    }
}

bool setRequestedVersion(std::uint16_t version) {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (lib.module != nullptr) {
        return false;
    }
    lib.version = version;
    return true;
}

std::uint16_t requestedVersion() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    return lib.version;
}

bool libraryLoaded() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    return lib.module != nullptr;
}

std::uint64_t notifierWakeups() {
    return 0;
}

}  // namespace kondral::platform::sock

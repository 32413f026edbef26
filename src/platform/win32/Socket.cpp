// Windows Sockets 1.1 from "wsock32.dll", loaded at the first call that needs it (not in the
// import table), started with the requested version, each entry point looked up once by name,
// and released with everything it resolved when the last user goes. What Winsock 1.1 lacks
// (the gathering send, getaddrinfo for IPv6 names) comes from "ws2_32.dll" where it has it.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Exception.h"
#include "platform/Socket.h"
#include "platform/common/NativeSockAddr.h"
#include "platform/common/NoDestructor.h"
#include "platform/win32/Wide.h"

namespace kondral::platform::sock {
namespace {

using systemaddr::collectAddresses;
using systemaddr::fromNative;
using systemaddr::NativeAddr;
using systemaddr::toNative;

constexpr char kLibraryName[] = "wsock32.dll";

// Turns a Windows or Winsock error code into the system's message text, with the trailing line
// breaks FormatMessageW appends removed. An unknown code gives an empty string.
std::string systemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // FormatMessageW allocated the buffer itself because of ALLOCATE_BUFFER, so the text is copied
    // out before LocalFree releases it.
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
    // Each value indexes both kEntryNames and Library::entries, so a new entry point needs its
    // name at the same position in kEntryNames.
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

// These are the exported names as GetProcAddress expects them, in Entry order.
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

// State of one getaddrinfo look-up. Its thread sets done when the answer is stored, and
// cancelAsyncRequest sets cancelled before that; whichever side acts second erases the entry.
struct Resolution {
    bool done = false;
    bool cancelled = false;
    std::vector<SockAddr> addresses;
};

struct Library {
    std::mutex mutex;  // loading, unloading, the user count and the look-up buffers
    HMODULE module = nullptr;
    // Atomic so that fn can read a filled slot without the mutex. Slots are written only while the
    // mutex is held.
    std::atomic<FARPROC> entries[eEntryCount] = {};
    // Counts live LibraryUser objects; the last one to go unloads everything.
    int users = 0;
    // Passed to WSAStartup on the next load. setRequestedVersion refuses to change it while a
    // module is loaded.
    std::uint16_t version = 0x0101;
    // Result areas of pending host look-ups, by request. A cancelled request's area is kept:
    // some implementations still write the answer after a cancel.
    std::unordered_map<HANDLE, std::unique_ptr<char[]>> lookups;
    // Areas of cancelled or unloaded look-ups. Nothing in this file frees them, so a late answer
    // still lands in memory that is still owned.
    std::vector<std::unique_ptr<char[]>> retired;
    // Sockets with notifications asked for: what they accept inherits the request.
    std::unordered_set<SOCKET> selecting;
    // Winsock 2's gathering send and name resolution, from "ws2_32.dll" loaded on the first
    // use of either; without them the slices go out one send each and names resolve to IPv4
    // addresses only.
    HMODULE extension = nullptr;
    // Set once ws2_32.dll has been tried, whether it was found or not, so the attempt happens once
    // per load. unload clears it.
    std::atomic<bool> extensionTried{false};
    std::atomic<FARPROC> gatherSend{nullptr};
    std::atomic<FARPROC> getAddrInfo{nullptr};
    std::atomic<FARPROC> freeAddrInfo{nullptr};
    // Look-ups run by getaddrinfo on threads of their own, by request.
    std::unordered_map<AsyncRequest, Resolution> resolutions;
    // Starts at 1 because 0 is the failure value of asyncGetHostByName.
    AsyncRequest nextResolution = 1;
};

// Returns the one Library, built on the first call; a function-local static is initialised once
// even when several threads call at the same moment.
Library& library() {
    static platform::detail::NoDestructor<Library> instance;  // late users at process exit
    return instance.get();
}

// Caller holds the mutex.
FARPROC lookUp(Library& lib, Entry entry) {
    // Loads, starts and records the module in that order. On each failure the module is freed
    // before throwing and lib.module stays null, so the next call starts again from scratch.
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
        // Recorded only after a successful startup, so a non-null module always means WSAStartup
        // succeeded and unload must call WSACleanup.
        lib.module = module;
        lib.entries[eWSAStartup] = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(startup));
    }
    // A slot is filled from GetProcAddress once and reused until unload clears it.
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
    // Fast path: once a slot is filled, the call needs no lock.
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

// decltype(&::name) takes the function pointer type from the Winsock header, so each call is
// checked against its declared signature.
#define WS(name, entry) fn<decltype(&::name)>(entry)

// Caller holds the mutex.
void unload(Library& lib) {
    // With nothing loaded there is nothing to release, so extra calls do no harm.
    if (lib.module == nullptr) {
        return;
    }
    // WSACleanup is looked up directly rather than through fn, which may try to take the mutex the
    // caller already holds.
    if (auto cleanup = reinterpret_cast<decltype(&::WSACleanup)>(
            reinterpret_cast<void*>(GetProcAddress(lib.module, "WSACleanup")))) {
        cleanup();
    }
    FreeLibrary(lib.module);
    lib.module = nullptr;
    // Dropping ws2_32.dll and its pointers, and clearing extensionTried, makes the next load look
    // for them again.
    if (lib.extension != nullptr) {
        FreeLibrary(lib.extension);
        lib.extension = nullptr;
    }
    lib.extensionTried = false;
    lib.gatherSend = nullptr;
    lib.getAddrInfo = nullptr;
    lib.freeAddrInfo = nullptr;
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

// Maps Winsock's SOCKET_ERROR to this layer's kSocketError and passes every other result through
// unchanged.
int result(int rc) {
    return rc == SOCKET_ERROR ? kSocketError : rc;
}

// Fills in the Winsock level and name for option. Any value not listed returns false, which
// setOption and getOption report as kWsaEinval.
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

std::vector<SockAddr> addressesOf(const hostent* h) {
    std::vector<SockAddr> out;
    // Only IPv4 answers are read. Any other family or address length gives an empty list, as does
    // a null hostent.
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4) {
        return out;
    }
    for (char** p = h->h_addr_list; *p != nullptr; ++p) {
        std::uint32_t a;
        // Each entry is copied bytewise because h_addr_list points into a char buffer with no
        // alignment promised. The four bytes keep the order in which they were stored.
        std::memcpy(&a, *p, 4);
        out.push_back(SockAddr::ipv4(a));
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

int bind(Socket s, const SockAddr& address) {
    const NativeAddr a = toNative(address);
    return result(WS(bind, eBind)(native(s), a.get(), a.length));
}

int listen(Socket s, int backlog) {
    return result(WS(listen, eListen)(native(s), backlog));
}

Socket accept(Socket s, SockAddr* peer) {
    // sockaddr_storage can hold either family, and len tells accept how much of it may be filled.
    sockaddr_storage a{};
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
        // The listener is looked up in the set that asyncSelect keeps, under the mutex, since
        // other threads change that set.
        inherited = lib.selecting.count(native(s)) != 0;
    }
    if (inherited) {
        // A null window with zero events cancels the inherited request, for the new socket only.
        WS(WSAAsyncSelect, eWSAAsyncSelect)(r, nullptr, 0, 0);
    }
    if (peer != nullptr) {
        fromNative(reinterpret_cast<const sockaddr*>(&a), peer);
    }
    return Socket(r);
}

int connect(Socket s, const SockAddr& address) {
    const NativeAddr a = toNative(address);
    return result(WS(connect, eConnect)(native(s), a.get(), a.length));
}

// Only kMsgOob is carried across; every other flag bit is dropped.
int send(Socket s, const void* data, int length, int flags) {
    return result(WS(send, eSend)(native(s), static_cast<const char*>(data), length,
                                  (flags & kMsgOob) ? MSG_OOB : 0));
}

namespace {

using GatherSend = int(WSAAPI*)(SOCKET, WSABUF*, DWORD, DWORD*, DWORD, WSAOVERLAPPED*,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE);

using GetAddrInfo = int(WSAAPI*)(const char*, const char*, const ADDRINFOA*, ADDRINFOA**);
using FreeAddrInfo = void(WSAAPI*)(ADDRINFOA*);

// Loads "ws2_32.dll" beside "wsock32.dll" (once per library load) and finds what it offers.
Library& extension() {
    Library& lib = library();
    if (!lib.extensionTried.load(std::memory_order_acquire)) {
        // Forces wsock32.dll in through fn, which may throw, before the lock is taken, because fn
        // takes the same mutex.
        WS(send, eSend);  // wsock32 first: it starts the library both share
        std::lock_guard lock(lib.mutex);
        // Checked again under the lock. Another thread may have finished in the meantime, or the
        // library may have been unloaded, in which case nothing is tried and a later call tries
        // again.
        if (!lib.extensionTried && lib.module != nullptr) {
            lib.extension = LoadLibraryA("ws2_32.dll");
            if (lib.extension != nullptr) {
                lib.gatherSend = GetProcAddress(lib.extension, "WSASend");
                FARPROC get = GetProcAddress(lib.extension, "getaddrinfo");
                FARPROC release = GetProcAddress(lib.extension, "freeaddrinfo");
                // The pair is only stored together, so a non-null getAddrInfo always has a
                // matching freeAddrInfo.
                if (get != nullptr && release != nullptr) {
                    lib.getAddrInfo = get;
                    lib.freeAddrInfo = release;
                }
            }
            // Set even when ws2_32.dll or its functions are missing, so the fallbacks are used
            // from then on without retrying.
            lib.extensionTried = true;
        }
    }
    return lib;
}

// WSASend, or null where the system has none.
GatherSend gatherSend() {
    return reinterpret_cast<GatherSend>(
        reinterpret_cast<void*>(extension().gatherSend.load(std::memory_order_acquire)));
}

}  // namespace

int sendGather(Socket s, const SendSlice* slices, int count, int flags) {
    if (const GatherSend wsaSend = gatherSend()) {
        // Slices past the 256th are not sent in this call. With 300 slices the result counts at
        // most the first 256, and the caller sees a short send.
        constexpr int kMaxSlices = 256;
        WSABUF buffers[kMaxSlices];
        const int used = count < kMaxSlices ? count : kMaxSlices;
        for (int i = 0; i < used; ++i) {
            buffers[i].len = static_cast<ULONG>(slices[i].length);
            buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(slices[i].data));
        }
        DWORD sent = 0;
        // With no overlapped structure WSASend completes synchronously, and sent holds the byte
        // count.
        if (wsaSend(native(s), buffers, static_cast<DWORD>(used), &sent,
                    (flags & kMsgOob) ? MSG_OOB : 0, nullptr, nullptr) != 0) {
            return kSocketError;
        }
        return static_cast<int>(sent);
    }
    int total = 0;
    // Fallback: one send per slice, stopping after the first short send so that no later slice
    // goes out past a gap. For slices of 100 and 50 bytes where the first send takes only 60, the
    // result is 60.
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
    // seconds is narrowed to u_short, the type of l_linger.
    l.l_linger = static_cast<u_short>(seconds);
    return result(WS(setsockopt, eSetsockopt)(native(s), SOL_SOCKET, SO_LINGER,
                                              reinterpret_cast<const char*>(&l), sizeof l));
}

namespace {

// Converts a filled-in address. A family that fromNative cannot represent is reported as
// kWsaEafnosupport.
int nameResult(const sockaddr_storage& a, SockAddr* address) {
    if (!fromNative(reinterpret_cast<const sockaddr*>(&a), address)) {
        setLastError(kWsaEafnosupport);
        return kSocketError;
    }
    return 0;
}

}  // namespace

int getsockname(Socket s, SockAddr* address) {
    sockaddr_storage a{};
    int len = sizeof a;
    // len starts at the full storage size. On failure Winsock's own error is left for lastError.
    if (WS(getsockname, eGetsockname)(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return kSocketError;
    }
    return nameResult(a, address);
}

int getpeername(Socket s, SockAddr* address) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (WS(getpeername, eGetpeername)(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return kSocketError;
    }
    return nameResult(a, address);
}

int bytesReadable(Socket s, unsigned long* count) {
    u_long n = 0;
    // FIONREAD reports how many bytes are queued for reading on the socket.
    if (WS(ioctlsocket, eIoctlsocket)(native(s), FIONREAD, &n) != 0) {
        return kSocketError;
    }
    *count = n;
    return 0;
}

std::uint16_t hostToNet16(std::uint16_t value) {
    // Swaps the two bytes unconditionally, matching the little-endian order Windows runs with:
    // 0x1234 becomes 0x3412.
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

std::uint16_t netToHost16(std::uint16_t value) {
    // A byte swap undoes itself, so the reverse conversion is the same function.
    return hostToNet16(value);
}

std::uint32_t inetAddr(const std::string& dotted) {
    // The result is in network byte order, as inet_addr returns it.
    return WS(inet_addr, eInetAddr)(dotted.c_str());
}

std::string inetNtoa(std::uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

int getHostName(std::string* name) {
    char text[256] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte always ends the
    // string.
    if (WS(gethostname, eGethostname)(text, int(sizeof text - 1)) != 0) {
        // Failures return the Winsock code rather than kSocketError, as the other look-ups below
        // also do.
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
        // A null result with no recorded error still counts as a failure, reported as kWsaNoData.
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

namespace {

// getaddrinfo's answer for both families, without repeats; 0 or a WSA code.
int resolveBoth(Library& lib, const std::string& name, std::vector<SockAddr>* out) {
    const auto get = reinterpret_cast<GetAddrInfo>(reinterpret_cast<void*>(lib.getAddrInfo.load()));
    const auto release =
        reinterpret_cast<FreeAddrInfo>(reinterpret_cast<void*>(lib.freeAddrInfo.load()));
    if (get == nullptr || release == nullptr) {
        return kWsaNotInitialised;  // the library went while the look-up waited to start
    }
    ADDRINFOA hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 together. Fixing the socket type keeps getaddrinfo from
    // listing each address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* list = nullptr;
    const int rc = get(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        return rc;  // Winsock's getaddrinfo answers with WSA codes
    }
    collectAddresses(list, out);
    release(list);
    // An answer with no usable address becomes kWsaNoData, so callers never see success with an
    // empty list.
    return out->empty() ? kWsaNoData : 0;
}

// Holds everything a look-up thread needs, and the thread owns it once CreateThread succeeds. self
// is a counted module reference that the thread gives back on exit.
struct ResolutionStart {
    HMODULE self;
    HWND window;
    unsigned msg;
    std::string name;
    AsyncRequest id;
};

// A look-up's own thread. It holds a reference to the module its code is in, so the plug-in
// stays mapped until the look-up has returned, even when the host unloads it meanwhile.
DWORD WINAPI resolutionThread(void* parameter) {
    std::unique_ptr<ResolutionStart> start(static_cast<ResolutionStart*>(parameter));
    const HMODULE self = start->self;
    {
        Library& lib = library();
        std::vector<SockAddr> addresses;
        const int err = resolveBoth(lib, start->name, &addresses);
        bool deliver = false;
        {
            std::lock_guard lock(lib.mutex);
            const auto it = lib.resolutions.find(start->id);
            // A missing entry means takeHostResult or cancelAsyncRequest already removed it, so
            // nothing is posted.
            if (it != lib.resolutions.end()) {
                if (it->second.cancelled) {
                    // The request was cancelled before the answer came, so this thread is the last
                    // to see the entry and removes it.
                    lib.resolutions.erase(it);
                } else {
                    it->second.done = true;
                    it->second.addresses = std::move(addresses);
                    deliver = true;
                }
            }
        }
        // The message carries the id in wParam and the error in the high word of lParam, the
        // layout that WSAAsyncGetHostByName replies use, so one handler serves both paths.
        if (deliver && !PostMessageW(start->window, start->msg, start->id,
                                     static_cast<LPARAM>(unsigned(err) << 16))) {
            std::lock_guard lock(lib.mutex);
            lib.resolutions.erase(start->id);  // nobody is left to take it
        }
        start.reset();
    }
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

}  // namespace

int getHostByName(const std::string& name, std::vector<SockAddr>* addresses) {
    addresses->clear();
    Library& lib = extension();
    // With getaddrinfo, both families are resolved and the last error is set to the result, 0
    // included.
    if (lib.getAddrInfo.load() != nullptr) {
        const int err = resolveBoth(lib, name, addresses);
        setLastError(err);
        return err;
    }
    // Fallback: gethostbyname, whose answer addressesOf reads as IPv4 only. A null result with no
    // recorded error becomes kWsaHostNotFound.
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
    // Only a call that Winsock accepted changes the record. A non-zero event mask marks the socket
    // so that accept cancels what its accepted sockets inherit; zero unmarks it.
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
    Library& lib = extension();
    if (lib.getAddrInfo.load() != nullptr) {
        HMODULE self = nullptr;
        // Without UNCHANGED_REFCOUNT this adds a reference to the module holding resolutionThread.
        // The thread drops it on exit, or the failure path below does.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCWSTR>(&resolutionThread), &self)) {
            setLastError(10055);
            return 0;
        }
        AsyncRequest id;
        {
            std::lock_guard lock(lib.mutex);
            // The id is registered before the thread starts, so the thread and cancelAsyncRequest
            // always find an entry to update.
            id = lib.nextResolution++;
            lib.resolutions[id] = Resolution{};
        }
        auto start = std::make_unique<ResolutionStart>(
            ResolutionStart{self, static_cast<HWND>(window), msg, name, id});
        const HANDLE thread = CreateThread(nullptr, 0, resolutionThread, start.get(), 0, nullptr);
        if (thread == nullptr) {
            FreeLibrary(self);
            std::lock_guard lock(lib.mutex);
            lib.resolutions.erase(id);
            setLastError(10055);
            return 0;
        }
        // start is only released after CreateThread succeeded; on failure it still owns the struct
        // and frees it.
        start.release();  // the thread's now
        // The thread runs detached, so its handle is closed at once.
        CloseHandle(thread);
        return id;
    }
    // Fetched before the lock is taken, because fn may take the same non-recursive mutex.
    const auto start = WS(WSAAsyncGetHostByName, eWSAAsyncGetHostByName);
    // Held across the call so that the area is in lookups before takeHostResult, which needs the
    // same lock, can look for it when the reply arrives.
    std::lock_guard lock(lib.mutex);
    // Only MAXGETHOSTSTRUCT bytes are offered to Winsock; the one extra byte is never handed over.
    auto area = std::make_unique<char[]>(MAXGETHOSTSTRUCT + 1);
    const HANDLE request =
        start(static_cast<HWND>(window), msg, name.c_str(), area.get(), MAXGETHOSTSTRUCT);
    if (request == nullptr) {
        // On failure the area is freed here, and Winsock's error is left for lastError.
        return 0;
    }
    lib.lookups[request] = std::move(area);
    // The Winsock handle doubles as the request id.
    return reinterpret_cast<AsyncRequest>(request);
}

int cancelAsyncRequest(AsyncRequest request) {
    {
        Library& lib = library();
        std::lock_guard lock(lib.mutex);
        const auto it = lib.resolutions.find(request);
        if (it != lib.resolutions.end()) {
            // A finished look-up has posted, or is posting, its message. Erasing it makes
            // takeHostResult for that id return an empty list.
            if (it->second.done) {
                lib.resolutions.erase(it);  // answered already; its message is dropped
            } else {
                // Still running: the thread sees the flag and removes the entry itself.
                it->second.cancelled = true;
            }
            return 0;
        }
    }
    // Fetched before any lock is held, because fn may take the mutex.
    const auto cancel = WS(WSACancelAsyncRequest, eWSACancelAsyncRequest);
    const HANDLE handle = reinterpret_cast<HANDLE>(request);
    const int rc = cancel(handle);
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    const auto it = lib.lookups.find(handle);
    // The area is retired whatever the cancel returned, since Winsock may still write into it.
    if (it != lib.lookups.end()) {
        lib.retired.push_back(std::move(it->second));
        lib.lookups.erase(it);
    }
    return result(rc);
}

std::vector<SockAddr> takeHostResult(AsyncRequest request) {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    // getaddrinfo results are checked first. The entry is removed when taken, so a second call for
    // the same id returns an empty list.
    if (const auto found = lib.resolutions.find(request); found != lib.resolutions.end()) {
        auto addresses = std::move(found->second.addresses);
        lib.resolutions.erase(found);
        return addresses;
    }
    const auto it = lib.lookups.find(reinterpret_cast<HANDLE>(request));
    if (it == lib.lookups.end()) {
        return {};
    }
    // The area holds the hostent that Winsock built there, with its pointers into the same buffer.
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
    // When the count drops below one the library is unloaded, so a later call loads and starts it
    // again.
    if (--lib.users < 1) {
        unload(lib);
    }
}

bool setRequestedVersion(std::uint16_t version) {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    // Once the library is loaded, the version WSAStartup received stays fixed until unload.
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
    // Always 0: this implementation keeps no wakeup count.
    return 0;
}

}  // namespace kondral::platform::sock

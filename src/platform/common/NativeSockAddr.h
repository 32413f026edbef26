// SockAddr to and from the system's sockaddr_in / sockaddr_in6, which both socket libraries
// lay out alike. Included by a backend after its own socket headers.
#pragma once

#include <cstring>
#include <vector>

#include "platform/Socket.h"

namespace kondral::platform::sock::systemaddr {

// The system's form of an address, and its length.
struct NativeAddr {
    sockaddr_storage storage{};
    int length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline NativeAddr toNative(const SockAddr& a) {
    NativeAddr n;
    if (a.family == kAfInet6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&n.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = a.port;
        std::memcpy(&in6->sin6_addr, a.bytes, 16);
        in6->sin6_scope_id = a.scopeId;
        n.length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&n.storage);
        in->sin_family = AF_INET;
        in->sin_port = a.port;
        std::memcpy(&in->sin_addr, a.bytes, 4);
        n.length = sizeof(sockaddr_in);
    }
    return n;
}

// False for a family the layer does not know.
inline bool fromNative(const sockaddr* n, SockAddr* a) {
    *a = SockAddr{};
    if (n->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n);
        a->family = kAfInet6;
        a->port = in6->sin6_port;
        std::memcpy(a->bytes, &in6->sin6_addr, 16);
        a->scopeId = in6->sin6_scope_id;
        return true;
    }
    if (n->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(n);
        a->family = kAfInet;
        a->port = in->sin_port;
        std::memcpy(a->bytes, &in->sin_addr, 4);
        return true;
    }
    return false;
}

// The addresses of a getaddrinfo answer, ports 0, each once, in the answer's order.
template <class AddrInfo>
void collectAddresses(const AddrInfo* list, std::vector<SockAddr>* out) {
    for (const AddrInfo* a = list; a != nullptr; a = a->ai_next) {
        SockAddr address;
        if (a->ai_addr == nullptr || !fromNative(a->ai_addr, &address)) {
            continue;
        }
        address.port = 0;
        bool seen = false;
        for (const SockAddr& known : *out) {
            seen = seen || (known.family == address.family && known.scopeId == address.scopeId &&
                            std::memcmp(known.bytes, address.bytes, sizeof known.bytes) == 0);
        }
        if (!seen) {
            out->push_back(address);
        }
    }
}

}  // namespace kondral::platform::sock::systemaddr

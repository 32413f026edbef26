// The system-free part of the socket address: the same on every backend.
#include <cstring>

#include "platform/Socket.h"

namespace kondral::platform::sock {

// The four bytes are copied as they lie in memory, so a network-order value lands in the address
// bytes in order on any host. scopeId stays 0.
SockAddr SockAddr::ipv4(std::uint32_t addressNetworkOrder, std::uint16_t portNetworkOrder) {
    SockAddr a;
    a.family = kAfInet;
    a.port = portNetworkOrder;
    std::memcpy(a.bytes, &addressNetworkOrder, 4);
    return a;
}

std::uint32_t SockAddr::ipv4() const {
    std::uint32_t address = 0;
    if (family == kAfInet) {
        std::memcpy(&address, bytes, 4);
    }
    return address;
}

bool SockAddr::isAny() const {
    // For an IPv4 address only the first four bytes count; any other family checks all sixteen.
    const std::size_t length = family == kAfInet ? 4 : 16;
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace kondral::platform::sock

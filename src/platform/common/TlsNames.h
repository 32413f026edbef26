// Small pieces both TLS engines share: the name to check, and the fingerprint's text.
#pragma once

#include <cstddef>
#include <string>

namespace kondral::platform::tls {

// "[::1]" -> "::1": the brackets belong to the URL, not to the name in the certificate.
inline std::string bareHost(const std::string& name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        return name.substr(1, name.size() - 2);
    }
    return name;
}

// An IPv4 dotted address or an IPv6 literal: checked against the certificate's addresses, and
// never sent as SNI.
inline bool isAddressLiteral(const std::string& host) {
    if (host.find(':') != std::string::npos) {
        return true;
    }
    int dots = 0;
    for (const char c : host) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// "AB:CD:...": upper-case hex pairs joined by ':', as certificate viewers show them.
inline std::string fingerprintText(const unsigned char* digest, std::size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace kondral::platform::tls

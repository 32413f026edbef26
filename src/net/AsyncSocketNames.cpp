// Error texts and the blocking resolution of host, port and protocol names.
#include "net/AsyncSocketNames.h"

#include <cctype>
#include <cstring>

#include "net/AsyncSocket.h"

namespace kondral::net {

namespace sock = platform::sock;

// A value matching none of the cases, such as one cast from an out-of-range number, leaves the
// switch and gets the generic text below.
std::string TlsProblemText(platform::tls::Problem problem) {
    using platform::tls::Problem;
    switch (problem) {
        case Problem::None:
            return "no problem";
        case Problem::Unavailable:
            return "TLS cannot be used here";
        case Problem::Protocol:
            return "no TLS 1.2 or later with the server";
        case Problem::NameMismatch:
            return "the certificate is for another name";
        case Problem::Expired:
            return "the certificate has expired or is not yet valid";
        case Problem::UntrustedIssuer:
            return "the certificate's issuer is not trusted";
        case Problem::PinMismatch:
            return "the certificate is not the one trusted for this server";
    }
    return "TLS failed";
}

// Maps a code to its table text; kTlsFailed sits beside the network codes so a TLS failure reads
// like any other error, and any unknown code gets the default text.
std::string WSocketErrorDesc(int code) {
    switch (code) {
        case 0:
            return "No Error";
        case kTlsFailed:
            return "TLS failed";
        case 10004:
            return "Interrupted system call";
        case 10009:
            return "Bad file number";
        case 10013:
            return "Permission denied";
        case 10014:
            return "Bad address";
        case 10022:
            return "Invalid argument";
        case 10024:
            return "Too many open files";
        case 10035:
            return "Operation would block";
        case 10036:
            return "Operation now in progress";
        case 10037:
            return "Operation already in progress";
        case 10038:
            return "Socket operation on non-socket";
        case 10039:
            return "Destination address required";
        case 10040:
            return "Message too long";
        case 10041:
            return "Protocol wrong type for socket";
        case 10042:
            return "Protocol not available";
        case 10043:
            return "Protocol not supported";
        case 10044:
            return "Socket type not supported";
        case 10045:
            return "Operation not supported on socket";
        case 10046:
            return "Protocol family not supported";
        case 10047:
            return "Address family not supported by protocol family";
        case 10048:
            return "Address already in use";
        case 10049:
            return "Address not available";
        case 10050:
            return "Network is down";
        case 10051:
            return "Network is unreachable";
        case 10052:
            return "Network dropped connection on reset";
        case 10053:
            return "Connection aborted";
        case 10054:
            return "Connection reset by peer";
        case 10055:
            return "No buffer space available";
        case 10056:
            return "Socket is already connected";
        case 10057:
            return "Socket is not connected";
        case 10058:
            return "Can't send after socket shutdown";
        case 10059:
            return "Too many references: can't splice";
        case 10060:
            return "Connection timed out";
        case 10061:
            return "Connection refused";
        case 10062:
            return "Too many levels of symbolic links";
        case 10063:
            return "File name too long";
        case 10064:
            return "Host is down";
        case 10065:
            return "No route to host";
        case 10066:
            return "Directory not empty";
        case 10067:
            return "Too many processes";
        case 10068:
            return "Too many users";
        case 10069:
            return "Disc quota exceeded";
        case 10070:
            return "Stale NFS file handle";
        case 10071:
            return "Too many levels of remote in path";
        case 10091:
            return "Network sub-system is unusable";
        case 10092:
            return "WinSock DLL cannot support this application";
        case 10093:
            return "WinSock not initialized";
        case 11001:
            return "Host not found";
        case 11002:
            return "Non-authoritative host not found";
        case 11003:
            return "Non-recoverable error";
        case 11004:
            return "No Data";
        default:
            return "Not a WinSock error";
    }
}

// For example, 10061 gives "Connection refused (#10061)" and 12345 gives "Not a WinSock error
// (#12345)".
std::string WSocketErrorText(int code) {
    return WSocketErrorDesc(code) + " (#" + std::to_string(code) + ")";
}

namespace detail {

// Whitespace is tested through an unsigned char cast so bytes above 127 stay in range for isspace;
// an empty or all-blank text returns empty because begin meets end.
std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool isDottedAddress(const std::string& text) {
    const std::string s = trim(text);
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        int value = 0;
        int digits = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            value = value * 10 + (s[i] - '0');
            // Stopping at a fourth digit keeps value at most 999, so it cannot overflow; leading
            // zeros such as "010" still count as three digits.
            if (++digits > 3) {
                return false;
            }
            ++i;
        }
        if (digits == 0 || value > 255) {
            return false;
        }
        if (++groups == 4) {
            return i == s.size();
        }
        if (i >= s.size() || s[i] != '.') {
            return false;
        }
        ++i;
    }
}

namespace {

// Looser than isDottedAddress: "1..2" or "999" pass, so resolveHost leaves such text to inetAddr
// rather than to a name lookup.
bool allDigitsAndDots(const std::string& s) {
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') {
            return false;
        }
    }
    return !s.empty();
}

}  // namespace

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "x:x:...", "::" once at most, an IPv4 tail in the last 32 bits; into 16 bytes.
bool parseIpv6(const std::string& s, std::uint8_t* bytes) {
    // Groups are collected as written; the zero groups that "::" stands for are only filled in
    // when the result is built.
    std::uint16_t groups[8] = {};
    int count = 0;
    int gap = -1;  // where "::" stands, in groups
    std::size_t i = 0;
    // A leading "::" marks the gap before group 0; a single leading colon, like an empty text, is
    // refused.
    if (s.compare(0, 2, "::") == 0) {
        gap = 0;
        i = 2;
    } else if (s.empty() || s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        // A ninth group is refused before it is parsed.
        if (count == 8) {
            return false;
        }
        const std::size_t end = s.find(':', i);
        // With no colon left, the npos length takes the rest of the text as the last part.
        const std::string part = s.substr(i, end == std::string::npos ? end : end - i);
        if (part.find('.') != std::string::npos) {
            // The dotted tail: last, and room for two groups.
            if (end != std::string::npos || count > 6 || !isDottedAddress(part)) {
                return false;
            }
            // The four address bytes are taken in memory order, the same order addressText copies
            // back out of bytes 12 to 15.
            const std::uint32_t v4 = platform::sock::inetAddr(part);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
            groups[count++] = std::uint16_t(b[0] << 8 | b[1]);
            groups[count++] = std::uint16_t(b[2] << 8 | b[3]);
            break;
        }
        // Each hex group holds one to four digits, so value never exceeds 0xFFFF.
        if (part.empty() || part.size() > 4) {
            return false;
        }
        unsigned value = 0;
        for (char c : part) {
            const int h = hexValue(c);
            if (h < 0) {
                return false;
            }
            value = value << 4 | unsigned(h);
        }
        groups[count++] = std::uint16_t(value);
        if (end == std::string::npos) {
            break;
        }
        i = end + 1;
        // A second colon right after a group marks the gap at the current count; a second "::" is
        // refused. A trailing "::" ends the loop here with the gap recorded.
        if (i < s.size() && s[i] == ':') {
            if (gap >= 0) {
                return false;
            }
            gap = count;
            ++i;
        } else if (i == s.size()) {
            return false;  // a single trailing colon
        }
    }
    // Without a gap exactly eight groups are needed; with one at most seven, since "::" must stand
    // for at least one zero group.
    if (gap < 0 ? count != 8 : count > 7) {
        return false;
    }
    std::uint16_t full[8] = {};
    // Groups after the gap move to the end and zeros fill between: for "1:2::8", groups {1,2,8},
    // gap 2 and tail 1 give 1 and 2 in front and 8 in the eighth group.
    const int tail = gap < 0 ? 0 : count - gap;
    for (int g = 0; g < count - tail; ++g) {
        full[g] = groups[g];
    }
    for (int g = 0; g < tail; ++g) {
        full[8 - tail + g] = groups[gap + g];
    }
    // Each group is written high byte first.
    for (int g = 0; g < 8; ++g) {
        bytes[2 * g] = std::uint8_t(full[g] >> 8);
        bytes[2 * g + 1] = std::uint8_t(full[g] & 0xFF);
    }
    return true;
}

}  // namespace

bool parseAddress(const std::string& text, sock::SockAddr* address) {
    const std::string s = trim(text);
    if (isDottedAddress(s)) {
        const std::uint32_t v4 = sock::inetAddr(s);
        // All ones is treated as inetAddr's failure value unless the text is literally the
        // broadcast address.
        if (v4 == 0xFFFFFFFFu && s != "255.255.255.255") {
            return false;
        }
        *address = sock::SockAddr::ipv4(v4);
        return true;
    }
    // Text without a colon (a host name) cannot be IPv6 and is refused here.
    if (s.find(':') == std::string::npos) {
        return false;
    }
    sock::SockAddr a;
    a.family = sock::kAfInet6;
    const std::size_t percent = s.find('%');
    if (percent != std::string::npos) {
        const std::string scope = s.substr(percent + 1);
        // Only up to nine decimal digits are allowed, so stoul cannot throw and the value fits in
        // 32 bits.
        if (scope.empty() || scope.size() > 9 ||
            scope.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        a.scopeId = std::uint32_t(std::stoul(scope));
    }
    // Without a percent sign the npos length passes the whole text.
    if (!parseIpv6(s.substr(0, percent), a.bytes)) {
        return false;
    }
    *address = a;
    return true;
}

std::string addressText(const sock::SockAddr& address) {
    if (address.family != sock::kAfInet6) {
        return sock::inetNtoa(address.ipv4());
    }
    std::uint16_t groups[8];
    for (int g = 0; g < 8; ++g) {
        groups[g] = std::uint16_t(address.bytes[2 * g] << 8 | address.bytes[2 * g + 1]);
    }
    std::string text;
    // An IPv4-mapped address (80 zero bits, then ffff) is written with a dotted tail, as
    // parseAddress accepts.
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) {
        std::uint32_t v4;
        std::memcpy(&v4, address.bytes + 12, 4);
        text = "::ffff:" + sock::inetNtoa(v4);
    } else {
        // The longest run of two or more zero groups (the first of equals) becomes "::".
        int bestAt = -1, bestLength = 1;
        for (int g = 0; g < 8;) {
            int length = 0;
            while (g + length < 8 && groups[g + length] == 0) {
                ++length;
            }
            if (length > bestLength) {
                bestAt = g;
                bestLength = length;
            }
            // A run is skipped as a whole; a non-zero group advances by one.
            g += length > 0 ? length : 1;
        }
        static const char* digits = "0123456789abcdef";
        for (int g = 0; g < 8; ++g) {
            if (g == bestAt) {
                text += "::";
                // Skips the collapsed run; the loop's own increment lands on the group after it.
                g += bestLength - 1;
                continue;
            }
            // A colon separates groups but is not added right after "::".
            if (!text.empty() && text.back() != ':') {
                text += ':';
            }
            bool leading = true;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const int digit = (groups[g] >> shift) & 0xF;
                // Leading zeros are dropped, but the last digit is always written, so a zero group
                // prints as "0".
                if (digit != 0 || shift == 0 || !leading) {
                    text += digits[digit];
                    leading = false;
                }
            }
        }
    }
    // The scope is appended as "%n" only when non-zero, the form parseAddress reads back.
    if (address.scopeId != 0) {
        text += "%" + std::to_string(address.scopeId);
    }
    return text;
}

std::vector<sock::SockAddr> resolveHost(const std::string& name) {
    // Empty names and names over 256 characters are refused before any lookup.
    if (name.empty() || name.size() > 256) {
        throw ESocketException("Winsock Resolve Host: '" + name + "' Invalid Hostname.");
    }
    // Text of only digits and dots never reaches the name lookup: inetAddr either accepts it or
    // the call throws.
    if (allDigitsAndDots(name)) {
        const std::uint32_t address = sock::inetAddr(name);
        if (address == 0xFFFFFFFFu && name != "255.255.255.255") {
            throw ESocketException("Winsock Resolve Host: '" + name + "' Invalid IP address.");
        }
        return {sock::SockAddr::ipv4(address)};
    }
    sock::SockAddr literal;
    // IPv6 literals and trimmed dotted text are returned as the single address without a lookup.
    if (parseAddress(name, &literal)) {
        return {literal};
    }
    std::vector<sock::SockAddr> addresses;
    // This lookup blocks; every address found is returned in order. Success with no addresses is
    // reported as kWsaNoData.
    const int err = sock::getHostByName(name, &addresses);
    if (err != 0 || addresses.empty()) {
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + name +
                               "' - " + WSocketErrorText(err != 0 ? err : sock::kWsaNoData));
    }
    return addresses;
}

std::uint16_t resolvePort(const std::string& port, const std::string& proto) {
    // Port and protocol texts of 32 characters or more are refused.
    if (port.empty() || port.size() >= 32) {
        throw ESocketException("Winsock Resolve Port: Invalid Port.");
    }
    if (proto.empty() || proto.size() >= 32) {
        throw ESocketException("Winsock Resolve Port: Invalid Proto.");
    }
    // A leading digit means a number: only the leading digits are read, so "80x" gives 80, and
    // anything above 65535 throws; the result is in network order, e.g. "8080" becomes
    // hostToNet16(8080).
    if (std::isdigit(static_cast<unsigned char>(port[0]))) {
        long value = 0;
        for (std::size_t i = 0;
             i < port.size() && std::isdigit(static_cast<unsigned char>(port[i])); ++i) {
            value = value * 10 + (port[i] - '0');
            if (value > 65535) {
                throw ESocketException("Winsock Resolve Port: Invalid Port.");
            }
        }
        return sock::hostToNet16(static_cast<std::uint16_t>(value));
    }
    std::uint16_t found = 0;
    // Service names are looked up for the given protocol, and the port found is returned
    // unchanged.
    const int err = sock::getServicePort(port, proto, &found);
    if (err != 0) {
        throw ESocketException("Winsock Resolve Port: Cannot convert port '" + port + "' - " +
                               WSocketErrorText(err));
    }
    return found;
}

int resolveProto(const std::string& value) {
    const std::string proto = trim(value);
    if (proto.empty() || proto.size() >= 32) {
        throw ESocketException("Winsock Resolve Proto: Invalid Protocol.");
    }
    // The digit loop stops at the first non-digit or once the number reaches 65536, which keeps
    // the int from overflowing.
    if (std::isdigit(static_cast<unsigned char>(proto[0]))) {
        int number = 0;
        for (std::size_t i = 0;
             i < proto.size() && std::isdigit(static_cast<unsigned char>(proto[i])) &&
             number < 65536;
             ++i) {
            number = number * 10 + (proto[i] - '0');
        }
        return number;
    }
    std::string lower;
    for (char c : proto) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // tcp, udp and raw are recognised in any letter case without a lookup; other names go to the
    // protocol lookup in their original case.
    if (lower == "tcp") {
        return sock::kIpProtoTcp;
    }
    if (lower == "udp") {
        return sock::kIpProtoUdp;
    }
    if (lower == "raw") {
        return sock::kIpProtoRaw;
    }
    int number = 0;
    const int err = sock::getProtocolNumber(proto, &number);
    if (err != 0) {
        throw ESocketException("Winsock Resolve Proto: Cannot convert protocol '" + proto + "' - " +
                               WSocketErrorText(err));
    }
    return number;
}

}  // namespace detail
}  // namespace kondral::net

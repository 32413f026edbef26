// Error texts and the blocking resolution of host, port and protocol names.
#include "net/AsyncSocketNames.h"

#include <cctype>

#include "net/AsyncSocket.h"

namespace kondral::net {

namespace sock = platform::sock;

std::string WSocketErrorDesc(int code) {
    switch (code) {
        case 0:
            return "No Error";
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

std::string WSocketErrorText(int code) {
    return WSocketErrorDesc(code) + " (#" + std::to_string(code) + ")";
}

namespace detail {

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

bool allDigitsAndDots(const std::string& s) {
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') {
            return false;
        }
    }
    return !s.empty();
}

}  // namespace

std::uint32_t resolveHost(const std::string& name) {
    if (name.empty() || name.size() > 256) {
        throw ESocketException("Winsock Resolve Host: '" + name + "' Invalid Hostname.");
    }
    if (allDigitsAndDots(name)) {
        const std::uint32_t address = sock::inetAddr(name);
        if (address == 0xFFFFFFFFu && name != "255.255.255.255") {
            throw ESocketException("Winsock Resolve Host: '" + name + "' Invalid IP address.");
        }
        return address;
    }
    std::vector<std::uint32_t> addresses;
    const int err = sock::getHostByName(name, &addresses);
    if (err != 0 || addresses.empty()) {
        throw ESocketException("Winsock Resolve Host: Cannot convert host address '" + name +
                               "' - " + WSocketErrorText(err != 0 ? err : sock::kWsaNoData));
    }
    return addresses.front();
}

std::uint16_t resolvePort(const std::string& port, const std::string& proto) {
    if (port.empty() || port.size() >= 32) {
        throw ESocketException("Winsock Resolve Port: Invalid Port.");
    }
    if (proto.empty() || proto.size() >= 32) {
        throw ESocketException("Winsock Resolve Port: Invalid Proto.");
    }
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

#include "net/HttpUrl.h"

#include <cctype>

namespace kondral::net {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

std::string_view dropFragment(std::string_view s) {
    return s.substr(0, s.find('#'));
}

}  // namespace

THttpUrl splitUrl(std::string_view url) {
    THttpUrl u;
    std::string_view rest = url;
    if (!url.empty() && url[0] == '/') {
        u.path = std::string(url);
    } else {
        std::size_t sep = url.find("://");
        if (sep != std::string_view::npos) {
            u.scheme = lower(url.substr(0, sep));
            rest = url.substr(sep + 3);
        }
        std::size_t pathAt = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, pathAt);
        if (pathAt != std::string_view::npos)
            u.path = std::string(rest.substr(pathAt));
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            std::size_t colon = userInfo.find(':');
            u.user = std::string(userInfo.substr(0, colon));
            if (colon != std::string_view::npos)
                u.password = std::string(userInfo.substr(colon + 1));
            u.hasCredentials = true;
            authority = authority.substr(at + 1);
        }
        // An IPv6 address stands in brackets, so that its colons are not the port's. A bracket
        // left open makes no address (nor a port out of its last group): its look-up fails.
        if (!authority.empty() && authority[0] == '[') {
            std::size_t close = authority.find(']');
            if (close != std::string_view::npos &&
                (close + 1 == authority.size() || authority[close + 1] == ':')) {
                u.host = std::string(authority.substr(1, close - 1));
                if (close + 1 < authority.size())
                    u.port = std::string(authority.substr(close + 2));
            } else {
                u.host = std::string(authority);
            }
        } else {
            std::size_t colon = authority.rfind(':');
            u.host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos)
                u.port = std::string(authority.substr(colon + 1));
        }
    }
    if (u.scheme.empty())
        u.scheme = "http";
    if (u.port.empty())
        u.port = defaultPort(u.scheme);
    if (u.path.empty())
        u.path = "/";
    // A path that begins with the query ("host?x") still needs its root.
    if (u.path[0] == '?')
        u.path.insert(0, "/");
    return u;
}

THttpUrl resolveLocation(const THttpUrl& current, std::string_view location) {
    location = dropFragment(location);
    THttpUrl target = current;
    if (startsWithNoCase(location, "http://") || startsWithNoCase(location, "https://")) {
        target = splitUrl(location);
        return target;
    }
    if (!location.empty() && location[0] == '/') {
        target.path = std::string(location);
    } else {
        std::string_view path = current.path;
        path = path.substr(0, path.find('?'));
        std::size_t slash = path.find_last_of("/:");
        target.path = std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
        if (target.path.empty())
            target.path = "/";
        target.path += location;
    }
    return target;
}

std::string hostForHeader(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool sameHost(const THttpUrl& a, const THttpUrl& b) {
    return lower(a.host) == lower(b.host);
}

bool sameOrigin(const THttpUrl& a, const THttpUrl& b) {
    return a.scheme == b.scheme && sameHost(a, b) && a.port == b.port;
}

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

std::string encodePath(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (c == ' ' || c >= 0x80) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace kondral::net

// URLs as the HTTP client reads them: splitting, the relocation target, and what may be sent.
// All functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace kondral::net {

struct THttpUrl {
    std::string scheme;  // lower-case; "http" when the URL names none
    std::string user, password;
    bool hasCredentials = false;  // the URL carried a user name
    std::string host;             // an IPv6 address without its brackets
    std::string port;  // the scheme's default port when the URL names none
    std::string path;  // with the query; "/" when the URL names none
};

// "scheme://user:password@host:port/path?query", the host an IPv6 address in brackets
// ("http://[::1]:8080/"); a URL beginning with "/" is a path alone.
THttpUrl splitUrl(std::string_view url);

// "443" for "https", "80" otherwise.
inline std::string defaultPort(const std::string& scheme) {
    return scheme == "https" ? "443" : "80";
}

// The host as a Host header or a URL writes it: an IPv6 address in brackets.
std::string hostForHeader(const std::string& host);

// The target of a Location value seen from `current`: an absolute "http://" or "https://"
// URL (with only its own credentials), a path from the root, or a name relative to the current
// path's folder (credentials kept). A fragment is dropped.
THttpUrl resolveLocation(const THttpUrl& current, std::string_view location);

// Same host (case-blind).
bool sameHost(const THttpUrl& a, const THttpUrl& b);

// Same scheme, host (case-blind) and port.
bool sameOrigin(const THttpUrl& a, const THttpUrl& b);

// True if the text holds a byte that must never reach a request line (CR, LF, TAB, NUL or
// another control character).
bool hasControlCharacter(std::string_view text);

// The path as it goes on the request line: blanks and bytes of 0x80 and above
// percent-encoded, everything else as given.
std::string encodePath(std::string_view path);

}  // namespace kondral::net

#include "net/HttpRequest.h"

#include "net/HttpUrl.h"

namespace kondral::net {

std::string composeRequestHeader(const THttpRequestHeader& h) {
    std::string out;
    auto line = [&out](const char* name, const std::string& value) {
        if (value.empty())
            return;
        out += name;
        out += value;
        out += "\r\n";
    };
    out += h.method + " " + h.path + " HTTP/" + h.version + "\r\n";
    line("From: ", h.sender);
    line("Accept: ", h.accept);
    line("Referer: ", h.reference);
    line("Connection: ", h.connection);
    line("Accept-Language: ", h.acceptLanguage);
    if (h.hasBody)
        line("Content-Type: ", h.contentType);
    line("User-Agent: ", h.agent);
    const std::string host = hostForHeader(h.host);
    line("Host: ", h.port.empty() || h.port == defaultPort(h.scheme) ? host : host + ":" + h.port);
    if (h.noCache)
        out += "Pragma: no-cache\r\n";
    line("Proxy-Connection: ", h.proxyConnection);
    if (h.hasBody)
        line("Content-Length: ", std::to_string(h.contentLength));
    line("Authorization: ", h.authorization);
    line("Cookie: ", h.cookie);
    if (!h.rangeBegin.empty() || !h.rangeEnd.empty()) {
        out += "Range: bytes=" + h.rangeBegin + "-" + h.rangeEnd + "\r\n";
    }
    line("If-Match: ", h.ifMatch);
    out += "\r\n";
    return out;
}

}  // namespace kondral::net

// The request header as the HTTP client sends it: its lines in their fixed order.
#pragma once

#include <cstdint>
#include <string>

namespace kondral::net {

struct THttpRequestHeader {
    std::string method;  // "GET", "PUT", "POST", "HEAD"
    std::string path;    // as it goes on the request line
    std::string version;
    std::string sender, accept, reference, connection, acceptLanguage;
    std::string contentType;  // sent with a body only
    std::string agent;
    std::string scheme = "http";  // the port that is its default is left out of Host
    std::string host, port;
    bool noCache = false;
    std::string proxyConnection;
    bool hasBody = false;  // PUT and POST: Content-Type and Content-Length go out
    std::int64_t contentLength = 0;
    std::string authorization;  // the whole value, "Basic ..." or "NTLM ..."
    std::string cookie;
    std::string rangeBegin, rangeEnd;
    std::string ifMatch;  // the whole value, quotes included
};

// Any thread. Every line ends in CR LF; an empty line ends the header.
std::string composeRequestHeader(const THttpRequestHeader& h);

}  // namespace kondral::net

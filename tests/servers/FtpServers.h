// The FTP servers the tests run against, as ftp_servers.py passes them (KONDRAL_FTP_SERVERS),
// the jobs' opening sequence on a client, and patterned test data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "net/FtpClient.h"
#include "net/FtpProtocol.h"

namespace kondral::test {

struct RealFtpServer {
    std::string name, address, user, password, wrongPassword, folder;
    bool tls = false;  // explicit TLS, by the name its certificate carries
};

// The entries of `variable` (KONDRAL_FTP_SERVERS, or KONDRAL_FTPS_SERVER for the vsftpd with
// TLS of ftp_servers.py --tls).
inline std::vector<RealFtpServer> realFtpServers(const char* variable = "KONDRAL_FTP_SERVERS") {
    std::vector<RealFtpServer> servers;
    const char* env = std::getenv(variable);
    std::stringstream all(env ? env : "");
    std::string entry;
    while (std::getline(all, entry, ';')) {
        std::stringstream fields(entry);
        RealFtpServer s;
        std::getline(fields, s.name, '|');
        std::getline(fields, s.address, '|');
        std::getline(fields, s.user, '|');
        std::getline(fields, s.password, '|');
        std::getline(fields, s.wrongPassword, '|');
        std::getline(fields, s.folder, '|');
        servers.push_back(s);
    }
    return servers;
}

// Points the client at `address` ("host:port", "[::1]:port") as the jobs do.
inline void ftpTarget(net::TFtpClient& ftp, const std::string& address, const std::string& user,
                      const std::string& password, const std::string& folder) {
    const net::FtpServerText parts = net::splitServerText(address);
    ftp.HostName = parts.host;
    ftp.Port = parts.port;
    ftp.UserName = user;
    ftp.PassWord = password;
    ftp.HostDirName = folder;
}

// The pyftpdlib on ::1 (KONDRAL_FTP_SERVER6), if the machine has IPv6: its name is "".
inline RealFtpServer ipv6FtpServer() {
    RealFtpServer s;
    const char* env = std::getenv("KONDRAL_FTP_SERVER6");
    std::stringstream fields(env ? env : "");
    std::getline(fields, s.address, '|');
    std::getline(fields, s.user, '|');
    std::getline(fields, s.password, '|');
    std::getline(fields, s.folder, '|');
    s.name = s.address.empty() ? "" : "pyftpdlib on ::1";
    return s;
}

// The jobs' opening sequence; the first step that fails, or "" when all succeeded.
inline std::string ftpOpening(net::TFtpClient& ftp) {
    ftp.Abort();
    if (!ftp.Open())
        return "Open";
    if (!ftp.User())
        return "User";
    if (!ftp.Pass())
        return "Pass";
    if (!ftp.Cwd())
        return "Cwd";
    if (!ftp.TypeSet())
        return "TypeSet";
    return "";
}

inline std::string patterned(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = char(x >> 24);
    }
    return data;
}

}  // namespace kondral::test

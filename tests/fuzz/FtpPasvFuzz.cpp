// The 227 and 229 replies' address and port, and the FEAT list, as a server may write them.
// Checks: an accepted 227 holds six numbers of at most three digits, each at most 255, and a
// port that is not zero, and the PORT argument made from the result says the same numbers.
#include <string>

#include "FuzzSupport.h"
#include "net/FtpProtocol.h"

using namespace kondral;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    // A 229's port, read the same when written plainly again; and a FEAT list never holds an
    // empty or lower-case feature.
    if (auto extended = net::parseExtendedPassiveReply(line)) {
        fuzzCheck(*extended != 0);
        auto again = net::parseExtendedPassiveReply("229 (|||" + std::to_string(*extended) + "|)");
        fuzzCheck(again == extended);
    }
    for (const std::string& feature : net::featureList(line)) {
        fuzzCheck(!feature.empty() && feature.find(' ') == std::string::npos);
        for (char c : feature)
            fuzzCheck(!(c >= 'a' && c <= 'z'));
    }
    auto passive = net::parsePassiveReply(line);
    if (!passive)
        return 0;
    fuzzCheck(passive->port != 0);
    unsigned numbers[4];
    int used = 0;
    fuzzCheck(std::sscanf(passive->addr.c_str(), "%u.%u.%u.%u%n", &numbers[0], &numbers[1],
                          &numbers[2], &numbers[3], &used) == 4);
    fuzzCheck(std::size_t(used) == passive->addr.size());
    for (unsigned n : numbers)
        fuzzCheck(n <= 255);
    const std::string port = net::portCommand(passive->addr, passive->port);
    unsigned hi = 0, lo = 0;
    fuzzCheck(std::sscanf(port.c_str(), "PORT %*u,%*u,%*u,%*u,%u,%u", &hi, &lo) == 2);
    fuzzCheck(hi * 256 + lo == passive->port);
    // The same numbers written plainly are read back as the same address.
    auto again = net::parsePassiveReply("227 Entering Passive Mode (" + port.substr(5) + ")");
    fuzzCheck(again && again->addr == passive->addr && again->port == passive->port);
    return 0;
}

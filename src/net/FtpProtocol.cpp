/*
 * Turns FTP control-connection bytes and reply texts into values the client acts on, with no
 * socket involved. FtpReplyBuffer collects received bytes in a fixed array and hands out whole
 * lines through nextLine. FtpReplyReader then decides, line by line, whether a reply has ended,
 * keeping the code of one open multi-line reply between calls. The free functions each read one
 * reply line (status, 227 and 229 addresses, 213 and announced sizes, FEAT lists) or write the
 * PORT, EPRT and statistics texts. Apart from FtpAcceptedReplies' fixed list, only FtpReplyBuffer
 * and FtpReplyReader keep state, so each must see a connection's lines in order.
 */
#include "net/FtpProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kondral::net {

namespace {

// Plain ASCII test that does not depend on the locale, unlike std::isdigit.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Drops the held bytes and any pending skip of an overlong line's tail, so the next byte begins a
// fresh line.
void FtpReplyBuffer::clear() {
    fill_ = 0;
    skipping_ = false;
}

void FtpReplyBuffer::commit(std::size_t count) {
    // Clamped to spaceLeft, so a count larger than the room left can never push fill_ past
    // kCapacity.
    fill_ += std::min(count, spaceLeft());
}

std::size_t FtpReplyBuffer::feed(std::string_view data) {
    // With 4000 bytes held, only 95 bytes of a 200-byte piece are taken; the caller must take
    // lines out before feeding the rest.
    const std::size_t count = std::min(data.size(), spaceLeft());
    std::memcpy(space(), data.data(), count);
    commit(count);
    return count;
}

void FtpReplyBuffer::consume(std::size_t count) {
    // Moves the unread bytes to the front so that space() stays one contiguous area after them;
    // count must not exceed fill_.
    std::memmove(buffer_, buffer_ + count, fill_ - count);
    fill_ -= count;
}

std::optional<FtpReplyBuffer::Line> FtpReplyBuffer::nextLine() {
    for (;;) {
        // memchr, not a string search: a zero byte from the server is an ordinary byte here.
        const char* lf = static_cast<const char*>(std::memchr(buffer_, '\n', fill_));
        const char* end = lf;
        // Without acceptLF_, the search starts at index 1 because an LF only ends a line when a CR
        // comes just before it; a lone LF stays in the text.
        if (!acceptLF_) {
            end = nullptr;
            for (std::size_t i = 1; i < fill_; ++i) {
                if (buffer_[i] == '\n' && buffer_[i - 1] == '\r') {
                    end = buffer_ + i;
                    break;
                }
            }
        }
        if (skipping_) {
            // The tail of an overlong line: dropped up to and with its end.
            if (end == nullptr) {
                // Keep a final CR: it may be the first half of the CR LF that ends the line.
                const bool keepCr = fill_ > 0 && buffer_[fill_ - 1] == '\r';
                // Nothing up to the line end has come yet: everything held is dropped, except a
                // final CR, which is kept in place 0.
                buffer_[0] = '\r';
                fill_ = keepCr ? 1 : 0;
                return std::nullopt;
            }
            skipping_ = false;
            // The +1 takes the LF itself; the loop then looks for a whole line in what follows.
            consume(static_cast<std::size_t>(end - buffer_) + 1);
            continue;
        }
        if (end == nullptr) {
            // Not full yet: more bytes may complete the line.
            if (fill_ < kCapacity) {
                return std::nullopt;
            }
            // Full with no line end: all 4095 bytes go out as one overlong line, and skipping_
            // makes later calls drop bytes up to its end.
            Line line{std::string(buffer_, fill_), true};
            // A CR in the last place may be the first half of the line's CR LF: kept, or the
            // LF that follows would not end the dropped tail and the next line would go too.
            const bool keepCr = buffer_[fill_ - 1] == '\r';
            buffer_[0] = '\r';
            fill_ = keepCr ? 1 : 0;
            skipping_ = true;
            return line;
        }
        // Example: "220 ok\r\n" has its LF at index 7, length 7 is trimmed to 6, giving "220 ok",
        // and 8 bytes are consumed.
        std::size_t length = static_cast<std::size_t>(end - buffer_);
        while (length > 0 && (buffer_[length - 1] == '\r' || buffer_[length - 1] == '\n')) {
            --length;
        }
        Line line{std::string(buffer_, length), false};
        consume(static_cast<std::size_t>(end - buffer_) + 1);
        return line;
    }
}

// Examples: "230-hi" is false, "230 ok" and "230" are true, "text" is false, and "1234-x" is false
// because the '-' follows all of the digits.
bool isFinalReplyLine(std::string_view line) {
    if (line.empty() || !isDigit(line[0])) {
        return false;
    }
    std::size_t i = 0;
    while (i < line.size() && isDigit(line[i])) {
        ++i;
    }
    return i == line.size() || line[i] != '-';
}

// Reads like atoi: " -12ab" gives -12. Once value reaches 100000000, further digits are read but
// not added, so "9999999999" gives 999999999 and int never overflows.
int replyStatus(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-')) {
        negative = line[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < line.size() && isDigit(line[i]); ++i) {
        if (value < 100000000) {
            value = value * 10 + (line[i] - '0');
        }
    }
    return negative ? -value : value;
}

// Codes past kMax are dropped. The closing 0 always fits because codes_ has kMax + 1 places, and a
// 0 inside the list ends it early for accepts.
FtpAcceptedReplies::FtpAcceptedReplies(std::initializer_list<int> codes) {
    std::size_t n = 0;
    for (int code : codes) {
        if (n == kMax) {
            break;
        }
        codes_[n++] = code;
    }
    codes_[n] = 0;
}

// With the empty list, 421 is accepted and 550 is not; with {226, 250}, 200 is refused.
bool FtpAcceptedReplies::accepts(int code) const {
    if (codes_[0] == 0) {
        return code < 500;
    }
    for (const int* p = codes_; *p != 0; ++p) {
        if (*p == code) {
            return true;
        }
    }
    return false;
}

// code holds the three leading digits, or 0. Example: "230-a", then "200 x", then "230 ok" return
// false, false, true, since only the open code followed by a space or nothing ends the reply.
bool FtpReplyReader::isFinal(std::string_view line) {
    const bool codeFirst =
        line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
    const int code = codeFirst ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
    if (open_ != 0) {
        if (code == open_ && (line.size() == 3 || line[3] == ' ')) {
            open_ = 0;
            return true;
        }
        return false;
    }
    // A hyphen must follow exactly three digits to open a reply; "1234-x" falls through to
    // isFinalReplyLine, which returns false without opening one.
    if (codeFirst && line.size() > 3 && line[3] == '-') {
        open_ = code;
        return false;
    }
    return isFinalReplyLine(line);
}

namespace {

// A run of comma-separated numbers starting at `i`: the six of a 227 reply, or nothing.
// `i` is left after the run, readable or not.
std::optional<FtpPassiveAddress> passiveRun(std::string_view line, std::size_t& i) {
    auto skipSpaces = [&] {
        while (i < line.size() && line[i] == ' ')
            ++i;
    };
    int numbers[6] = {};
    int count = 0;
    bool readable = true;
    for (;;) {
        skipSpaces();
        int value = 0;
        int digits = 0;
        while (i < line.size() && isDigit(line[i])) {
            if (digits < 4)
                value = value * 10 + (line[i] - '0');
            ++digits;
            ++i;
        }
        // Each number is counted even after the sixth but only the first six are stored, so a
        // seventh makes count 7 and the run unreadable. Four or more digits also make it
        // unreadable.
        if (digits == 0 || digits > 3 || value > 255 || count >= 6) {
            readable = false;
        } else {
            numbers[count] = value;
        }
        ++count;
        // Spaces after the last number are handed back, so the caller resumes right after the run.
        const std::size_t afterNumber = i;
        skipSpaces();
        if (i >= line.size() || line[i] != ',') {
            i = afterNumber;
            break;
        }
        ++i;
    }
    if (!readable || count != 6)
        return std::nullopt;
    FtpPassiveAddress result;
    result.addr = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                  std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    // Example: "19,137" gives 19*256+137 = 5001.
    result.port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
    if (result.port == 0)
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<FtpPassiveAddress> parsePassiveReply(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && isDigit(line[i]))
        ++i;  // the status code is not one of the numbers
    while (i < line.size()) {
        if (!isDigit(line[i])) {
            ++i;
            continue;
        }
        if (auto found = passiveRun(line, i))
            return found;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parseExtendedPassiveReply(std::string_view line) {
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos || open + 5 >= line.size()) {
        return std::nullopt;
    }
    const char d = line[open + 1];
    // The delimiter must be printable ASCII other than a digit, such as '|', and must appear three
    // times in a row.
    if (d < 33 || d > 126 || isDigit(d) || line[open + 2] != d || line[open + 3] != d) {
        return std::nullopt;
    }
    std::size_t i = open + 4;
    unsigned value = 0;
    std::size_t digits = 0;
    // Stopping at six digits keeps value small; six digits then fail the digits > 5 check.
    // Example: "(|||6446|)" gives 6446.
    while (i < line.size() && isDigit(line[i]) && digits < 6) {
        value = value * 10 + unsigned(line[i] - '0');
        ++digits;
        ++i;
    }
    if (digits == 0 || digits > 5 || value == 0 || value > 65535 || i + 1 >= line.size() ||
        line[i] != d || line[i + 1] != ')') {
        return std::nullopt;
    }
    return std::uint16_t(value);
}

std::vector<std::string> featureList(std::string_view replyLines) {
    std::vector<std::string> features;
    std::size_t at = 0;
    while (at < replyLines.size()) {
        // A text without a final CR LF still yields its last line, up to the end.
        std::size_t end = replyLines.find("\r\n", at);
        if (end == std::string_view::npos) {
            end = replyLines.size();
        }
        const std::string_view line = replyLines.substr(at, end - at);
        at = end + 2;
        if (line.empty() || line[0] != ' ') {
            continue;  // the first and the last line, or no feature
        }
        const std::size_t from = line.find_first_not_of(' ');
        if (from == std::string_view::npos) {
            continue;
        }
        // Only the first word is taken: " REST STREAM" gives "REST", and " mdtm" gives "MDTM".
        std::string feature(line.substr(from, line.find(' ', from) - from));
        for (char& c : feature) {
            c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        features.push_back(std::move(feature));
    }
    return features;
}

std::optional<std::int64_t> announcedSize(std::string_view line) {
    // The parentheses are tried from the last back to the first, so the rightmost "(N bytes)"
    // wins. Example: "150 Opening (1234 bytes)." gives 1234. Sixteen or more digits skip that
    // parenthesis, which keeps the int64 from overflowing.
    for (std::size_t open = line.rfind('('); open != std::string_view::npos;
         open = open == 0 ? std::string_view::npos : line.rfind('(', open - 1)) {
        std::size_t i = open + 1;
        std::int64_t value = 0;
        std::size_t digits = 0;
        while (i < line.size() && isDigit(line[i]) && digits < 16) {
            value = value * 10 + (line[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits >= 16)
            continue;
        const std::string_view rest = line.substr(i);
        if (rest.substr(0, 7) == " bytes)" || rest.substr(0, 7) == " Bytes)")
            return value;
    }
    return std::nullopt;
}

std::string portCommand(std::string_view dottedAddr, std::uint16_t port) {
    std::string command = "PORT ";
    for (char c : dottedAddr) {
        command += c == '.' ? ',' : c;
    }
    command += "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
    return command;
}

FtpServerText splitServerText(std::string_view server) {
    // "[::1]:2121" gives host "::1" and port "2121", and "[::1]" gives port "ftp". Any other text
    // after ']' returns the whole string as the host.
    if (!server.empty() && server[0] == '[') {
        const std::size_t close = server.find(']');
        if (close != std::string_view::npos) {
            const std::string_view after = server.substr(close + 1);
            if (after.empty()) {
                return {std::string(server.substr(1, close - 1)), "ftp"};
            }
            if (after[0] == ':') {
                return {std::string(server.substr(1, close - 1)), std::string(after.substr(1))};
            }
        }
        return {std::string(server), "ftp"};  // not an address: the look-up says so
    }
    // Two colons or more among hex digits (and dots, and a scope): an IPv6 address alone.
    const std::size_t scope = server.find('%');
    const std::string_view address = server.substr(0, scope);
    // Example: "fe80::1%3" counts as a bare IPv6 address because its scope is numeric, so it is
    // not split; "host:21" has one colon and splits into "host" and "21".
    const bool ipv6 =
        address.find(':') != address.rfind(':') &&
        address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos &&
        (scope == std::string_view::npos ||
         server.find_first_not_of("0123456789", scope + 1) == std::string_view::npos);
    const std::size_t colon = ipv6 ? std::string_view::npos : server.find(':');
    if (colon == std::string_view::npos) {
        return {std::string(server), "ftp"};
    }
    return {std::string(server.substr(0, colon)), std::string(server.substr(colon + 1))};
}

std::string extendedPortCommand(std::string_view address, std::uint16_t port) {
    // Any colon selects protocol 2, and the scope after '%' is cut. Example: "fe80::1%3" with port
    // 2000 gives "EPRT |2|fe80::1|2000|".
    const bool ipv6 = address.find(':') != std::string_view::npos;
    const std::string_view bare = address.substr(0, address.find('%'));
    return std::string("EPRT |") + (ipv6 ? "2" : "1") + "|" + std::string(bare) + "|" +
           std::to_string(port) + "|";
}

std::int64_t sizeReplyValue(std::string_view line) {
    // Example: "213 1048576  " gives 1048576, while "213 12a" and "213 " give -1.
    if (line.size() < 5 || line.substr(0, 4) != "213 ") {
        return -1;
    }
    std::size_t end = line.size();
    while (end > 4 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        --end;
    }
    if (end == 4) {
        return -1;
    }
    std::int64_t value = 0;
    for (std::size_t i = 4; i < end; ++i) {
        // Checked before each multiply, so value stays at most 2^53 plus one digit and int64 never
        // overflows.
        if (line[i] < '0' || line[i] > '9' || value > (std::int64_t(1) << 53) / 10) {
            return -1;
        }
        value = value * 10 + (line[i] - '0');
    }
    return value;
}

std::string transferStatistics(std::uint64_t bytes, std::uint32_t elapsedMs) {
    std::string text = "! " + std::to_string(bytes) + " bytes received/sent in ";
    // Under five seconds only the milliseconds are shown. Past that, elapsedMs is at least 5000,
    // so the divisions below never divide by zero.
    if (elapsedMs < 5000) {
        return text + std::to_string(elapsedMs) + " milliseconds";
    }
    // Up to 32767 bytes, multiplying first keeps precision; above that, dividing first keeps
    // bytes*1000 from overflowing. Example: 1000000 bytes in 8000 ms gives 125*1000 = 125000
    // Bytes/sec and "8 seconds".
    const std::uint64_t perSecond =
        bytes <= 32767 ? bytes * 1000 / elapsedMs : (bytes / elapsedMs) * 1000;
    return text + std::to_string(elapsedMs / 1000) + " seconds (" + std::to_string(perSecond) +
           " Bytes/sec)";
}

}  // namespace kondral::net

// The FTP control connection as a server may send it: reply lines assembled in the fixed
// buffer from pieces of any size, each line's status and finality read as the client reads
// them. Options: [0] bit 0 bare LF ends a line, [1] piece sizes.
// Checks: no line is longer than the buffer, the buffer always drains, the lines do not
// depend on how the bytes were split, and they are the lines of the byte stream: a line that
// fits the buffer with its end whole, a longer one cut to the buffer and marked overlong, and
// never a line lost after it. The reader of multi-line replies ends one only at a line that
// begins with its code and a blank.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "net/FtpProtocol.h"

using namespace kondral;

namespace {

std::vector<net::FtpReplyBuffer::Line> assemble(std::string_view bytes, bool acceptLF,
                                                std::uint8_t seed) {
    static net::FtpReplyBuffer buffer;  // 4 KiB: kept out of the stack, cleared per run
    buffer.clear();
    buffer.setAcceptLF(acceptLF);
    fuzz::Pieces pieces(seed);
    std::vector<net::FtpReplyBuffer::Line> lines;
    net::FtpReplyReader reader;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // As the client receives: into the buffer's free space, at most what it has left.
        std::size_t room = buffer.spaceLeft();
        fuzzCheck(room > 0);
        std::size_t count = std::min(pieces.next(bytes.size() - at), room);
        std::memcpy(buffer.space(), bytes.data() + at, count);
        buffer.commit(count);
        at += count;
        while (auto line = buffer.nextLine()) {
            fuzzCheck(line->text.size() <= net::FtpReplyBuffer::kCapacity);
            const int status = net::replyStatus(line->text);
            const bool final = net::isFinalReplyLine(line->text);
            fuzzCheck(!final || (line->text[0] >= '0' && line->text[0] <= '9'));
            // The accepted-reply check as the client applies it to every final reply.
            const bool acceptedAny = net::FtpAcceptedReplies{}.accepts(status);
            const bool accepted = net::FtpAcceptedReplies{200, 226, 250}.accepts(status);
            fuzzCheck(!accepted || acceptedAny);
            const bool wasOpen = reader.inMultiLine();
            const bool ends = reader.isFinal(line->text);
            if (wasOpen && ends) {
                fuzzCheck(line->text.size() >= 3 &&
                          (line->text.size() == 3 || line->text[3] == ' '));
            }
            fuzzCheck(!ends || !reader.inMultiLine());
            lines.push_back(std::move(*line));
        }
        fuzzCheck(buffer.held() < net::FtpReplyBuffer::kCapacity);
    }
    return lines;
}

// The lines of `bytes` as the buffer's contract states them, the stream taken whole.
std::vector<net::FtpReplyBuffer::Line> expectedLines(std::string_view bytes, bool acceptLF) {
    constexpr std::size_t capacity = net::FtpReplyBuffer::kCapacity;
    std::vector<net::FtpReplyBuffer::Line> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = at;  // one past the line's end, 0 while it has none
        for (std::size_t i = at; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (acceptLF || (i > at && bytes[i - 1] == '\r'))) {
                end = i + 1;
                break;
            }
        }
        const std::size_t length = (end > at ? end : bytes.size()) - at;
        // Without its end a line is cut as soon as it fills the buffer.
        if (end > at ? length > capacity : length >= capacity) {
            lines.push_back({std::string(bytes.substr(at, capacity)), true});
        } else if (end > at) {
            std::string_view text = bytes.substr(at, length);
            while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
                text.remove_suffix(1);
            lines.push_back({std::string(text), false});
        }
        if (end == at)
            break;
        at = end;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size, 2);
    const bool acceptLF = in.options[0] & 1;
    auto pieced = assemble(in.payload, acceptLF, in.options[1]);
    auto whole = assemble(in.payload, acceptLF, 0);
    fuzzCheck(pieced.size() == whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        fuzzCheck(pieced[i].text == whole[i].text);
        fuzzCheck(pieced[i].overlong == whole[i].overlong);
    }
    auto expected = expectedLines(in.payload, acceptLF);
    fuzzCheck(whole.size() == expected.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        fuzzCheck(whole[i].text == expected[i].text);
        fuzzCheck(whole[i].overlong == expected[i].overlong);
    }
    return 0;
}

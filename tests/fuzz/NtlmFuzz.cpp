// The NTLM challenge as a server may send it: the Base64 text of the WWW-Authenticate offer,
// and the decoded message itself. Checks: a challenge is read only from a whole Challenge
// message whose buffers lie inside it, and the answer to it is well-formed.
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "net/Base64.h"
#include "net/Ntlm.h"

using namespace kondral;

namespace {

void readAndAnswer(std::string_view message) {
    auto challenge = net::ntlm::readChallenge(message);
    if (!challenge)
        return;
    fuzzCheck(message.size() >= 32);
    fuzzCheck(std::memcmp(message.data(), "NTLMSSP\0\2\0\0\0", 12) == 0);
    fuzzCheck(std::memcmp(challenge->data(), message.data() + 24, 8) == 0);
    const std::string answer =
        net::ntlm::authenticateMessage("kondral", "", "s3cret pass", *challenge);
    fuzzCheck(answer.size() == 64 + 14 + 24 + 24);
    fuzzCheck(net::base64Decode(net::base64Encode(answer)) == answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readAndAnswer(bytes);
    if (auto decoded = net::base64Decode(bytes)) {
        fuzzCheck(decoded->size() <= bytes.size() / 4 * 3 &&
                  decoded->size() + 2 >= bytes.size() / 4 * 3);
        readAndAnswer(*decoded);
    }
    return 0;
}

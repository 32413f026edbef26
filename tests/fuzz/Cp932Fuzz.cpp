// Code page 932 as it comes from the settings file and ZIP entry names, and UTF-8 as it goes
// back. Checks: decoding always yields valid UTF-8; what decodes without a replacement
// character encodes back and decodes to the same text; valid UTF-8 that encodes at all comes
// back byte for byte; invalid UTF-8 never encodes.
#include <string>

#include "FuzzSupport.h"
#include "platform/Text.h"

using namespace kondral;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string utf8 = platform::cp932ToUtf8(bytes);
    fuzzCheck(platform::isValidUtf8(utf8));
    if (utf8.find("\xEF\xBF\xBD") == std::string::npos) {
        auto back = platform::utf8ToCp932(utf8);
        fuzzCheck(back.has_value());
        fuzzCheck(platform::cp932ToUtf8(*back) == utf8);
    }

    auto encoded = platform::utf8ToCp932(bytes);
    if (!platform::isValidUtf8(bytes)) {
        fuzzCheck(!encoded);
    } else if (encoded) {
        fuzzCheck(platform::cp932ToUtf8(*encoded) == bytes);
    }
    return 0;
}

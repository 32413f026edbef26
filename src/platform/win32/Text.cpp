// Double-byte characters of code page 932 through the system's tables, without best fit.
#include <windows.h>

#include "platform/common/TextCore.h"

namespace kondral::platform::detail {

namespace {
constexpr UINT kCodePage = 932;
}

std::optional<char32_t> decodeDoubleByte(unsigned char lead, unsigned char trail) {
    const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    wchar_t out[4];
    // MB_ERR_INVALID_CHARS makes an invalid pair return 0 instead of a substituted character, so
    // it is refused by the check below.
    const int n = MultiByteToWideChar(kCodePage, MB_ERR_INVALID_CHARS, in, 2, out, 4);
    // Only a pair that yields exactly one UTF-16 unit, and not a lone surrogate, counts as a
    // character.
    if (n != 1 || (out[0] >= 0xD800 && out[0] <= 0xDFFF)) {
        return std::nullopt;
    }
    return static_cast<char32_t>(out[0]);
}

std::optional<std::array<unsigned char, 2>> encodeDoubleByte(char32_t cp) {
    if (cp > 0xFFFF) {
        return std::nullopt;  // the code page holds nothing beyond the BMP
    }
    const wchar_t in = static_cast<wchar_t>(cp);
    char out[4];
    BOOL usedDefault = FALSE;
    const int n =
        WideCharToMultiByte(kCodePage, WC_NO_BEST_FIT_CHARS, &in, 1, out, 4, nullptr, &usedDefault);
    // A result of one byte, or the default character stood in for an unmappable one, is not a
    // double-byte encoding.
    if (n != 2 || usedDefault) {
        return std::nullopt;
    }
    return std::array<unsigned char, 2>{static_cast<unsigned char>(out[0]),
                                        static_cast<unsigned char>(out[1])};
}

}  // namespace kondral::platform::detail

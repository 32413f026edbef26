// Double-byte characters of code page 932 through iconv; exact, no transliteration.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "platform/common/TextCore.h"

namespace kondral::platform::detail {
namespace {

// One conversion descriptor per direction and thread: iconv_t keeps shift state and is not
// safe to share.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts all of `in`; the number of bytes written, or -1 if any input was refused.
    long convert(const char* in, std::size_t inSize, char* out, std::size_t outSize) {
        if (!valid()) {
            return -1;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* inPtr = const_cast<char*>(in);
        char* outPtr = out;
        std::size_t outLeft = outSize;
        if (iconv(cd_, &inPtr, &inSize, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
            inSize != 0) {
            return -1;
        }
        return static_cast<long>(outSize - outLeft);
    }

  private:
    iconv_t cd_;
};

}  // namespace

std::optional<char32_t> decodeDoubleByte(unsigned char lead, unsigned char trail) {
    thread_local Converter converter("UTF-32LE", "CP932");
    const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    unsigned char out[8];
    if (converter.convert(in, 2, reinterpret_cast<char*>(out), sizeof out) != 4) {
        return std::nullopt;
    }
    return static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) |
                                 (static_cast<char32_t>(out[3]) << 24));
}

std::optional<std::array<unsigned char, 2>> encodeDoubleByte(char32_t cp) {
    thread_local Converter converter("CP932", "UTF-32LE");
    const char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF),
                        static_cast<char>((cp >> 16) & 0xFF), static_cast<char>(cp >> 24)};
    unsigned char out[8];
    if (converter.convert(in, 4, reinterpret_cast<char*>(out), sizeof out) != 2) {
        return std::nullopt;
    }
    return std::array<unsigned char, 2>{out[0], out[1]};
}

}  // namespace kondral::platform::detail

#include "net/Ntlm.h"

#include <cstring>

#include "net/NtlmCrypto.h"

namespace kondral::net::ntlm {

namespace {

constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr std::size_t kChallengeFixedPart = 32;
constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;

void putLe16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}

void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xFF);
}

std::uint32_t getLe32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(s[at + i]);
    return v;
}

std::uint16_t getLe16(std::string_view s, std::size_t at) {
    return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

// A security buffer: length, maximum length (the same), offset from the message start.
void putBuffer(std::string& s, std::size_t at, std::size_t length, std::size_t offset) {
    putLe16(s, at, std::uint16_t(length));
    putLe16(s, at + 2, std::uint16_t(length));
    putLe32(s, at + 4, std::uint32_t(offset));
}

bool bufferInside(std::string_view message, std::size_t at) {
    std::uint64_t length = getLe16(message, at);
    std::uint64_t offset = getLe32(message, at + 4);
    return length == 0 || offset + length <= message.size();
}

// UTF-8 to UTF-16LE; a byte that does not start a valid sequence is widened as it stands.
std::string widen(std::string_view text) {
    std::string out;
    auto put = [&out](std::uint32_t unit) {
        out += char(unit & 0xFF);
        out += char(unit >> 8);
    };
    for (std::size_t i = 0; i < text.size();) {
        std::uint8_t b = std::uint8_t(text[i]);
        int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
        if (b >= 0xF5)
            extra = 0;
        std::uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        bool valid = b < 0x80 || extra > 0;
        for (int k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size() || (std::uint8_t(text[i + k]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = cp << 6 | (std::uint8_t(text[i + k]) & 0x3F);
        }
        if (valid && ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
                      (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))) {
            valid = false;
        }
        if (!valid) {
            put(b);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            put(0xD800 | ((cp - 0x10000) >> 10));
            put(0xDC00 | ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += std::size_t(extra) + 1;
    }
    return out;
}

// A 21-byte key as three DES keys, each encrypting the challenge: 24 bytes.
std::string desl(const std::uint8_t key21[21], const Challenge& challenge) {
    std::string out(24, '\0');
    for (int i = 0; i < 3; ++i) {
        ntlmcrypto::desEncrypt(key21 + 7 * i, challenge.data(),
                               reinterpret_cast<std::uint8_t*>(&out[8 * i]));
    }
    return out;
}

}  // namespace

std::string negotiateMessage() {
    std::string m(32, '\0');
    std::memcpy(&m[0], kSignature, 8);
    putLe32(m, 8, 1);
    putLe32(m, 12, 0x8207);
    return m;
}

std::optional<Challenge> readChallenge(std::string_view message) {
    if (message.size() < kChallengeFixedPart)
        return std::nullopt;
    if (std::memcmp(message.data(), kSignature, 8) != 0 || getLe32(message, 8) != 2) {
        return std::nullopt;
    }
    if (!bufferInside(message, 12))
        return std::nullopt;  // target name
    std::uint32_t flags = getLe32(message, 20);
    if ((flags & kNegotiateTargetInfo) && message.size() >= 48 && !bufferInside(message, 40)) {
        return std::nullopt;
    }
    Challenge c;
    std::memcpy(c.data(), message.data() + 24, 8);
    return c;
}

std::string lmResponse(std::string_view password, const Challenge& challenge) {
    static constexpr std::uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    std::uint8_t key[14] = {};
    for (std::size_t i = 0; i < password.size() && i < 14; ++i) {
        char c = password[i];
        key[i] = std::uint8_t(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    std::uint8_t hash[21] = {};
    ntlmcrypto::desEncrypt(key, kMagic, hash);
    ntlmcrypto::desEncrypt(key + 7, kMagic, hash + 8);
    return desl(hash, challenge);
}

std::string ntResponse(std::string_view password, const Challenge& challenge) {
    std::string wide = widen(password);
    std::uint8_t hash[21] = {};
    ntlmcrypto::md4(wide.data(), wide.size(), hash);
    return desl(hash, challenge);
}

std::string authenticateMessage(std::string_view user, std::string_view host,
                                std::string_view password, const Challenge& challenge) {
    // Names cut to what a 16-bit buffer length can say.
    std::string wideUser = widen(user).substr(0, 0x7FFE);
    std::string wideHost = widen(host).substr(0, 0x7FFE);
    std::string lm = lmResponse(password, challenge);
    std::string nt = ntResponse(password, challenge);

    std::string m(64, '\0');
    std::memcpy(&m[0], kSignature, 8);
    putLe32(m, 8, 3);
    std::size_t userAt = 64;
    std::size_t hostAt = userAt + wideUser.size();
    std::size_t lmAt = hostAt + wideHost.size();
    std::size_t ntAt = lmAt + lm.size();
    putBuffer(m, 12, lm.size(), lmAt);
    putBuffer(m, 20, nt.size(), ntAt);
    putBuffer(m, 28, 0, 64);  // domain
    putBuffer(m, 36, wideUser.size(), userAt);
    putBuffer(m, 44, wideHost.size(), hostAt);
    // 52: the encrypted session key buffer stays all zero.
    putLe32(m, 60, 0x8205);
    m += wideUser;
    m += wideHost;
    m += lm;
    m += nt;
    return m;
}

}  // namespace kondral::net::ntlm

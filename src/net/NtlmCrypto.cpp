#include "net/NtlmCrypto.h"

#include <nettle/des.h>
#include <nettle/md4.h>

namespace kondral::net::ntlmcrypto {

void md4(const void* data, std::size_t size, std::uint8_t digest[16]) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, size, static_cast<const std::uint8_t*>(data));
    md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
}

void desEncrypt(const std::uint8_t key7[7], const std::uint8_t in[8], std::uint8_t out[8]) {
    // Seven key bits to a byte, most significant first; the low bit of each byte is parity,
    // which Nettle ignores.
    std::uint8_t key[8];
    key[0] = key7[0];
    for (int i = 1; i < 7; ++i) {
        key[i] = static_cast<std::uint8_t>((key7[i - 1] << (8 - i)) | (key7[i] >> i));
    }
    key[7] = static_cast<std::uint8_t>(key7[6] << 1);
    des_ctx ctx;
    // Weak keys are legal here (an all-zero password half gives one); the result says only
    // whether the key was weak.
    (void)des_set_key(&ctx, key);
    des_encrypt(&ctx, DES_BLOCK_SIZE, out, in);
}

}  // namespace kondral::net::ntlmcrypto

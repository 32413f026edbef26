// The two primitives NTLM needs, from Nettle: MD4 and single-block DES under a 56-bit key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kondral::net::ntlmcrypto {

// Any thread.
void md4(const void* data, std::size_t size, std::uint8_t digest[16]);

// Any thread. Encrypts one 8-byte block under the 56 key bits given as 7 bytes (the parity
// bits of the usual 8-byte key are spread in here).
void desEncrypt(const std::uint8_t key7[7], const std::uint8_t in[8], std::uint8_t out[8]);

}  // namespace kondral::net::ntlmcrypto

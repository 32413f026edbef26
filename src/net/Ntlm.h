// NTLM version 1 messages for HTTP authentication: Negotiate, the reading of the server's
// Challenge, and Authenticate with the LM and NT responses. All functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kondral::net::ntlm {

using Challenge = std::array<std::uint8_t, 8>;

// The 32-byte Negotiate message: no domain, no workstation, flags 0x8207.
std::string negotiateMessage();

// The server challenge of a Challenge message. Nothing when the message is shorter than its
// fixed part, is not a Challenge, or has a buffer that points outside it.
std::optional<Challenge> readChallenge(std::string_view message);

// The 24-byte responses to `challenge` for `password` (UTF-8).
std::string lmResponse(std::string_view password, const Challenge& challenge);
std::string ntResponse(std::string_view password, const Challenge& challenge);

// The Authenticate message: 64-byte header, then the empty domain, user, host, LM and NT
// responses. `user` and `host` are UTF-8 and go out as UTF-16LE.
std::string authenticateMessage(std::string_view user, std::string_view host,
                                std::string_view password, const Challenge& challenge);

}  // namespace kondral::net::ntlm

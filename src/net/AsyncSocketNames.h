// The socket component's name handling, shared by its units and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace kondral::net::detail {

std::string trim(const std::string& text);
// Four decimal groups of at most 255 separated by three dots; spaces around allowed.
bool isDottedAddress(const std::string& text);
// A literal address: dotted IPv4 as isDottedAddress reads it, or IPv6 in any of its text
// forms ("::1", "fe80::1%3", "::ffff:127.0.0.1"; a numeric scope only), spaces around
// allowed. The port of the result is 0.
bool parseAddress(const std::string& text, platform::sock::SockAddr* address);
// The address as text: dotted IPv4, or IPv6 in its shortest form ("::1", "fe80::1%3").
std::string addressText(const platform::sock::SockAddr& address);
// Blocking resolution for Connect and Listen; each throws ESocketException with its text.
// A literal gives itself; a name gives every address it has, in the resolver's order.
std::vector<platform::sock::SockAddr> resolveHost(const std::string& name);
std::uint16_t resolvePort(const std::string& port, const std::string& proto);  // network order
int resolveProto(const std::string& proto);

}  // namespace kondral::net::detail

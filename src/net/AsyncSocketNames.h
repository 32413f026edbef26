// The socket component's name handling, shared by its units and its tests.
#pragma once

#include <cstdint>
#include <string>

namespace kondral::net::detail {

std::string trim(const std::string& text);
// Four decimal groups of at most 255 separated by three dots; spaces around allowed.
bool isDottedAddress(const std::string& text);
// Blocking resolution for Connect and Listen; each throws ESocketException with its text.
std::uint32_t resolveHost(const std::string& name);                            // network order
std::uint16_t resolvePort(const std::string& port, const std::string& proto);  // network order
int resolveProto(const std::string& proto);

}  // namespace kondral::net::detail

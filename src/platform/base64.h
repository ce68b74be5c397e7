#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Standard alphabet of RFC 4648, always padded with "=".
std::string base64_encode(std::string_view bytes);

// Accepts only the canonical form: a multiple of 4 characters of the standard
// alphabet, at most two "=" at the end, no other characters, and no set bits in
// the spare bits of the last group. Anything else is nullopt.
std::optional<std::string> base64_decode_canonical(std::string_view text);

// Length of the padded encoding of `bytes` bytes.
constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

} // namespace platform

#pragma once

#include <string>
#include <string_view>

namespace platform {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace platform

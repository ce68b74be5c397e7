#pragma once

#include <string>
#include <string_view>

namespace platform {

// FNV-1a with the 128-bit offset basis and prime over the bytes, written as
// exactly 32 lower-case hexadecimal digits, most significant first.
std::string fnv1a_128_hex(std::string_view bytes);

} // namespace platform

#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace platform {

// Fills `out` from the operating system's random source (getrandom). Aborts
// when the source is unavailable: nothing here can go on without it.
void random_bytes(std::span<unsigned char> out);

// `count` characters drawn from A-Z, a-z and 0-9.
std::string random_alnum(std::size_t count);

// A new random version-4 UUID in canonical text (lower case, hyphenated).
std::string random_uuid_v4();

} // namespace platform

#pragma once

#include <string>
#include <string_view>

namespace platform {

// A version 4 UUID from the operating system's random source, in its
// 36-character lower-case hyphenated form.
std::string random_uuid_v4();

// True for the usual textual forms of a UUID: 32 hexadecimal digits; 8-4-4-4-12
// with hyphens; that form in braces; that form after "urn:uuid:". Either case.
bool is_uuid_text(std::string_view text);

} // namespace platform

#pragma once

#include <string_view>

namespace platform {

// True for the usual textual forms of a UUID: 32 hexadecimal digits; 8-4-4-4-12
// with hyphens; that form in braces; that form after "urn:uuid:". Either case.
bool is_uuid_text(std::string_view text);

} // namespace platform

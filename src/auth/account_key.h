#pragma once

#include <string>
#include <string_view>

namespace edit_ratings {

// A stable key of the signed-in account derived from its e-mail: trimmed of
// ASCII white space (not vertical tab), A-Z lower-cased, hashed with 128-bit
// FNV-1a and written as 32 lower-case hexadecimal digits.
std::string account_key(std::string_view email);

} // namespace edit_ratings

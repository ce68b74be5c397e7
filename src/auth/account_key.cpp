/*
 * Brings differently typed forms of one address to a single spelling before hashing, so they share
 * a key.
 */
#include "auth/account_key.h"

#include "platform/fnv.h"

namespace edit_ratings {

std::string account_key(std::string_view email)
{
    constexpr std::string_view blanks = " \t\n\f\r";
    const auto first = email.find_first_not_of(blanks);
    email = first == std::string_view::npos ? std::string_view() : email.substr(first);
    // For blank input npos + 1 wraps to 0, leaving the empty string to be hashed.
    email = email.substr(0, email.find_last_not_of(blanks) + 1);
    std::string folded(email);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return platform::fnv1a_128_hex(folded);
}

} // namespace edit_ratings

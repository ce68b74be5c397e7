/*
 * Recognises UUID spellings by length and prefix, then hands the bare hyphenated part to one
 * shared check.
 */
#include "platform/uuid_text.h"

#include <cctype>

namespace platform {

bool is_uuid_text(std::string_view text)
{
    const auto all_hex = [](std::string_view part) {
        for (char c : part)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    const auto hyphenated = [&](std::string_view t) {
        // The size test comes first because the indexing relies on it: 32 digits plus four hyphens
        // make 36. It also matters since `all_hex` accepts an empty part.
        return t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-' && all_hex(t.substr(0, 8))
            && all_hex(t.substr(9, 4)) && all_hex(t.substr(14, 4)) && all_hex(t.substr(19, 4)) && all_hex(t.substr(24));
    };
    if (text.size() == 32) return all_hex(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return hyphenated(text.substr(9));
    return hyphenated(text);
}

} // namespace platform

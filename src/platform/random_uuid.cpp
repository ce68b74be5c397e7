/*
 * Makes version 4 UUIDs from kernel randomness and recognises UUID text. The check looks at the
 * form only, so it also accepts text whose version or variant digits random_uuid_v4 would never
 * produce.
 */
#include "platform/random_uuid.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace platform {

std::string random_uuid_v4()
{
    std::array<unsigned char, 16> bytes {};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort(); // without randomness no identifier can be trusted
        }
        filled += static_cast<std::size_t>(got);
    }
    // Sixteen random bytes lose six bits here: four for the version, two for the variant. The 15th
    // text digit is thus '4' and the 20th one of 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 split the 32 digits into 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

bool is_uuid_text(std::string_view text)
{
    const auto all_hex = [](std::string_view part) {
        for (char c : part)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    const auto hyphenated = [&](std::string_view t) {
        // The length is tested first, which keeps the fixed indexes and substr calls within the
        // text.
        return t.size() == 36 && t[8] == '-' && t[13] == '-' && t[18] == '-' && t[23] == '-' && all_hex(t.substr(0, 8))
            && all_hex(t.substr(9, 4)) && all_hex(t.substr(14, 4)) && all_hex(t.substr(19, 4)) && all_hex(t.substr(24));
    };
    if (text.size() == 32) return all_hex(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
    if (text.starts_with("urn:uuid:")) return hyphenated(text.substr(9));
    return hyphenated(text);
}

} // namespace platform

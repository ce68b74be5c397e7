/*
 * Checks, repairs, decodes and cuts UTF-8 held in byte strings. The validator and the lossy
 * converter accept arbitrary bytes and share one sequence check, which answers 0 for anything
 * ill-formed. The decoder, the visible-text test and the prefix cut skip that check and rely on
 * well-formed input, so unknown bytes go through the first two beforehand.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {
// Length of the well-formed sequence at the start of `rest`, or 0.
std::size_t sequence_length(std::string_view rest)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const auto continuation = [&](std::size_t i) { return i < rest.size() && (byte(i) & 0xc0) == 0x80; };
    // Reads a byte unconditionally, so `rest` must not be empty; both callers stop at the end
    // first.
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because they could only spell values below 0x80, which one byte
    // already holds.
    if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        if (rest.size() < 2) return 0;
        unsigned char second = byte(1);
        if (lead == 0xe0 && second < 0xa0) return 0; // overlong
        if (lead == 0xed && second > 0x9f) return 0; // surrogate
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        if (rest.size() < 2) return 0;
        unsigned char second = byte(1);
        if (lead == 0xf0 && second < 0x90) return 0; // overlong
        if (lead == 0xf4 && second > 0x8f) return 0; // past U+10FFFF
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Skips a run of ASCII eight bytes at a time: documents are mostly ASCII.
std::size_t ascii_prefix(std::string_view bytes, std::size_t from)
{
    while (from + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + from, 8);
        // Tests the top bit of all eight bytes at once, so byte order is irrelevant. The stop is
        // at the block, not at the exact non-ASCII byte.
        if (word & 0x8080808080808080ull) break;
        from += 8;
    }
    return from;
}
} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        i = ascii_prefix(bytes, i);
        if (i >= bytes.size()) break;
        std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string text;
    text.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) {
            text += "\xef\xbf\xbd";
            // One byte forward, not a whole sequence: E2 82 41 gives two replacements and then
            // "A".
            ++i;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length)
{
    const auto c = static_cast<unsigned char>(text[i]);
    length = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // Keeps the lead byte's payload bits: E2 82 AC has length 3, mask 0x0f, and builds 0x2, 0x82,
    // 0x20ac.
    char32_t value = length == 1 ? c : c & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    return value;
}

bool has_visible_text(std::string_view text)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); i += length)
        if (!is_white_space(code_point_at(text, i, length))) return true;
    return false;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Backs off while the first dropped byte is a continuation: 61 C3 A9 cut at 2 becomes 1.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace platform

#pragma once

#include <string>
#include <string_view>

namespace platform {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the code point is Unicode White_Space.
bool is_white_space(char32_t c);

// Decodes the UTF-8 sequence at `i` of well-formed text and sets `length` to its byte count.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length);

// The longest start of well-formed text that has at most `max_bytes` bytes and ends between two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Whether the well-formed text holds a character that is not Unicode White_Space.
bool has_visible_text(std::string_view text);

} // namespace platform

#include "lib/answer_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/utf8.h"

namespace lib {

namespace {
using Json = nlohmann::ordered_json;

// The bytes an escape adds inside a JSON string: the short escapes \b \t \n \f
// \r \" \\ one, every other control character five (\u00XX); 0x7F and all of
// non-ASCII UTF-8 pass unchanged.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> extra {};
    for (int c = 0; c < 0x20; ++c)
        extra[c] = 5;
    for (unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
        extra[c] = 1;
    return extra;
}();

bool needs_escape(char c) { return kEscapeExtra[static_cast<unsigned char>(c)] != 0; }

// The index of the first byte at or after `from` that needs an escape, or the
// size. Skips eight plain bytes at a time: a document has few escapes, and a
// byte-wise scan of 64 MiB costs more than reading the file.
std::size_t next_escape(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // Exact as a yes or no: some byte of `word` is zero.
    const auto has_zero = [](std::uint64_t word) { return ((word - kOnes) & ~word & kHigh) != 0; };
    while (from + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + from, 8);
        const bool control = ((word - kOnes * 0x20) & ~word & kHigh) != 0; // some byte below 0x20
        if (control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'))) break;
        from += 8;
    }
    while (from < text.size() && !needs_escape(text[from]))
        ++from;
    return from;
}

std::size_t quoted_size(std::string_view text)
{
    std::size_t size = text.size() + 2;
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1))
        size += kEscapeExtra[static_cast<unsigned char>(text[i])];
    return size;
}

char* put(char* out, std::string_view bytes)
{
    std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

char* put_escape(char* out, unsigned char c)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
    case '\b':
        *out++ = 'b';
        break;
    case '\t':
        *out++ = 't';
        break;
    case '\n':
        *out++ = 'n';
        break;
    case '\f':
        *out++ = 'f';
        break;
    case '\r':
        *out++ = 'r';
        break;
    case '"':
        *out++ = '"';
        break;
    case '\\':
        *out++ = '\\';
        break;
    default:
        out = put(out, "u00");
        *out++ = kDigits[c >> 4];
        *out++ = kDigits[c & 0x0f];
    }
    return out;
}

// Copies the runs between escapes whole: a document has few of them.
char* put_quoted(char* out, std::string_view text)
{
    *out++ = '"';
    std::size_t run = 0;
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
        out = put_escape(put(out, text.substr(run, i - run)), static_cast<unsigned char>(text[i]));
        run = i + 1;
    }
    out = put(out, text.substr(run));
    *out++ = '"';
    return out;
}

// The length of the text of `value`; none when one of its strings is not
// well-formed UTF-8.
std::optional<std::size_t> text_size(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        const auto& members = value.get_ref<const Json::object_t&>();
        std::size_t size = members.empty() ? 2 : members.size() + 1; // braces and commas
        for (const auto& [key, member] : members) {
            const auto inner = text_size(member);
            if (!inner || !platform::is_valid_utf8(key)) return std::nullopt;
            size += quoted_size(key) + 1 + *inner;
        }
        return size;
    }
    case Json::value_t::array: {
        const auto& items = value.get_ref<const Json::array_t&>();
        std::size_t size = items.empty() ? 2 : items.size() + 1;
        for (const auto& item : items) {
            const auto inner = text_size(item);
            if (!inner) return std::nullopt;
            size += *inner;
        }
        return size;
    }
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (!platform::is_valid_utf8(text)) return std::nullopt;
        return quoted_size(text);
    }
    default:
        return value.dump().size(); // numbers and literals, small
    }
}

char* put_text(char* out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        *out++ = '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!std::exchange(first, false)) *out++ = ',';
            out = put_quoted(out, key);
            *out++ = ':';
            out = put_text(out, member);
        }
        *out++ = '}';
        return out;
    }
    case Json::value_t::array: {
        *out++ = '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!std::exchange(first, false)) *out++ = ',';
            out = put_text(out, item);
        }
        *out++ = ']';
        return out;
    }
    case Json::value_t::string:
        return put_quoted(out, value.get_ref<const std::string&>());
    default:
        return put(out, value.dump());
    }
}
} // namespace

std::string answer_text(const Json& value)
{
    const auto size = text_size(value);
    // The library's serializer names the offending byte in its error.
    if (!size) return value.dump();
    std::string text;
    text.resize_and_overwrite(*size, [&](char* out, std::size_t) { return put_text(out, value) - out; });
    return text;
}

} // namespace lib

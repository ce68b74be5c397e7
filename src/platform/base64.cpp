/*
 * Converts between bytes and padded base64 text, leaving the conversion itself to OpenSSL's block
 * functions. Decoding first checks the text against a table built at compile time, because
 * OpenSSL's decoder is laxer than the canonical form: it skips white space at the ends.
 */
#include "platform/base64.h"

#include <array>
#include <openssl/evp.h>

namespace platform {

namespace {
// Value of each alphabet character, or -1.
constexpr std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values {};
    values.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

signed char value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }
} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string text;
    // The extra byte is for the NUL that EVP_EncodeBlock writes; the count it returns leaves that
    // out, so the string is cut back to the text.
    text.resize_and_overwrite(base64_length(bytes.size()) + 1, [&](char* out, std::size_t) {
        return static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
    });
    return text;
}

std::optional<std::string> base64_decode_canonical(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty multiple of 4 has at least 4 characters, so size() - 2 stays in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t body = text.size() - padding;
    for (std::size_t i = 0; i < body; ++i)
        if (value_of(text[i]) < 0) return std::nullopt;
    // The bits past the last whole byte must be zero, or two texts would decode alike.
    if (padding == 2 && (value_of(text[body - 1]) & 0x0f) != 0) return std::nullopt;
    // Three characters carry 18 bits for 2 bytes: "QUI=" ends in value 8 and passes, "QUJ=" ends
    // in 9 and is refused.
    if (padding == 1 && (value_of(text[body - 1]) & 0x03) != 0) return std::nullopt;

    std::string bytes;
    bool decoded = true;
    bytes.resize_and_overwrite(text.size() / 4 * 3, [&](char* out, std::size_t capacity) {
        int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out),
            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (written < 0) {
            decoded = false;
            return std::size_t {0};
        }
        // EVP_DecodeBlock counts the padding as zero bytes.
        return capacity - padding;
    });
    if (!decoded) return std::nullopt;
    return bytes;
}

} // namespace platform

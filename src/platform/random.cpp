/*
 * Draws bytes from the kernel and shapes them into text. Both text functions get their bytes
 * through random_bytes, so a failing source ends the process there and they have no error to
 * report.
 */
#include "platform/random.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/random.h>

namespace platform {

void random_bytes(std::span<unsigned char> out)
{
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on behind what is already filled.
    while (filled < out.size()) {
        ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fputs("korvel: the system random source failed\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::string random_alnum(std::size_t count)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        std::array<unsigned char, 32> bytes;
        random_bytes(bytes);
        for (unsigned char b : bytes) {
            // 248 = 4 * 62: drawing from the remainder keeps every character equally likely.
            if (b >= 248) continue;
            // Below 248 each character has exactly four byte values: 0, 62, 124 and 186 all give
            // 'A'.
            out.push_back(alphabet[b % alphabet.size()]);
            if (out.size() == count) break;
        }
    }
    return out;
}

std::string random_uuid_v4()
{
    std::array<unsigned char, 16> b;
    random_bytes(b);
    // The high half of byte 6 becomes the version, so 0xab turns into 0x4b; the top two bits of
    // byte 8 become the variant, so 0xff turns into 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

} // namespace platform

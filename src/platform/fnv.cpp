/*
 * Computes a 128-bit FNV-1a hash as hexadecimal text.
 */
#include "platform/fnv.h"

namespace platform {

std::string fnv1a_128_hex(std::string_view bytes)
{
    using u128 = unsigned __int128;
    u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    const u128 prime = (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013bULL;
    for (unsigned char c : bytes) {
        // XOR before the multiplication makes this FNV-1a; the product wraps modulo 2^128.
        hash ^= c;
        hash *= prime;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    // Filled from the end, since the lowest four bits come off first.
    for (int i = 31; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[static_cast<unsigned>(hash & 0xf)];
        hash >>= 4;
    }
    return out;
}

} // namespace platform

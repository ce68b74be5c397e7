#include "auth/account_key.h"

namespace edit_ratings {

std::string account_key(std::string_view email)
{
    constexpr std::string_view blanks = " \t\n\f\r";
    const auto first = email.find_first_not_of(blanks);
    email = first == std::string_view::npos ? std::string_view() : email.substr(first);
    email = email.substr(0, email.find_last_not_of(blanks) + 1);

    using u128 = unsigned __int128;
    u128 hash = (static_cast<u128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
    const u128 prime = (static_cast<u128>(0x0000000001000000ULL) << 64) | 0x000000000000013bULL;
    for (unsigned char c : email) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        hash ^= c;
        hash *= prime;
    }
    constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 31; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[static_cast<unsigned>(hash & 0xf)];
        hash >>= 4;
    }
    return out;
}

} // namespace edit_ratings

/*
 * Keeps byte buffers in a map behind a mutex and gives each out at most once. keep and take first
 * drop what has expired, so no timer is needed for a stale token to be refused.
 */
#include "lib/one_time_bytes.h"

#include <array>

#include "platform/random.h"

namespace lib {

std::string OneTimeBytes::keep(std::vector<std::uint8_t> bytes, Clock::time_point now)
{
    std::array<unsigned char, 16> raw {};
    platform::random_bytes(raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char c : raw) {
        // High half first: byte 0xA7 adds "a", then "7".
        token += kHex[c >> 4];
        token += kHex[c & 15];
    }
    std::lock_guard lock(mutex_);
    drop_expired_locked(now);
    entries_[token] = {std::move(bytes), now + kLifetime};
    return token;
}

std::optional<std::vector<std::uint8_t>> OneTimeBytes::take(std::string_view token, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    drop_expired_locked(now);
    auto found = entries_.find(std::string(token));
    if (found == entries_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    auto bytes = std::move(found->second.bytes);
    entries_.erase(found);
    return bytes;
}

void OneTimeBytes::drop_expired(Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    drop_expired_locked(now);
}

std::size_t OneTimeBytes::size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void OneTimeBytes::drop_expired_locked(Clock::time_point now)
{
    // An entry is gone at its limit exactly: kept at second 0, it is dropped at second 30.
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
}

} // namespace lib

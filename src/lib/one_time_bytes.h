#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lib {

// Binary command answers waiting for the page to fetch them: each is kept under
// a random 128-bit token, handed out once, and dropped unread after its time.
class OneTimeBytes {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kLifetime {30};

    // The token (32 lower-case hex digits) under which `bytes` wait.
    std::string keep(std::vector<std::uint8_t> bytes, Clock::time_point now = Clock::now());
    // The bytes once; nothing for an unknown, used or expired token.
    std::optional<std::vector<std::uint8_t>> take(std::string_view token, Clock::time_point now = Clock::now());
    void drop_expired(Clock::time_point now = Clock::now());
    std::size_t size() const;

private:
    struct Entry {
        std::vector<std::uint8_t> bytes;
        Clock::time_point expires;
    };
    void drop_expired_locked(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace lib

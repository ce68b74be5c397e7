/*
 * Checks that bytes left under a random token can be taken once with that token, and only until
 * their lifetime ends.
 */
#include <gtest/gtest.h>

#include "lib/one_time_bytes.h"

namespace one_time_bytes_test {

TEST(OneTimeBytes, EachAnswerIsHandedOutOnceUnderItsOwnTokenAndDroppedAfterItsTime)
{
    lib::OneTimeBytes waiting;
    const auto now = lib::OneTimeBytes::Clock::now();
    const auto first = waiting.keep({1, 2, 3}, now);
    const auto second = waiting.keep({4}, now);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);

    EXPECT_EQ(waiting.take(first, now), (std::vector<std::uint8_t> {1, 2, 3}));
    EXPECT_EQ(waiting.take(first, now), std::nullopt);
    EXPECT_EQ(waiting.take("", now), std::nullopt);

    // Unread past its lifetime, it is gone, and so is its memory.
    waiting.drop_expired(now + lib::OneTimeBytes::kLifetime - std::chrono::milliseconds(1));
    // The first entry left when it was taken, and the second still has one millisecond to live.
    EXPECT_EQ(waiting.size(), 1u);
    // The lifetime's end is already too late, and the refused take also removes the entry.
    EXPECT_EQ(waiting.take(second, now + lib::OneTimeBytes::kLifetime), std::nullopt);
    EXPECT_EQ(waiting.size(), 0u);
}

} // namespace one_time_bytes_test

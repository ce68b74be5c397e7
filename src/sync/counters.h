#pragma once

#include <cstdint>
#include <limits>

namespace cloud_sync {

// A counter that stops at its largest value instead of wrapping to zero.
inline void saturating_raise(std::uint64_t& value)
{
    if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
}

} // namespace cloud_sync

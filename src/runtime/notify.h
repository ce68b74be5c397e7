#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace runtime {

// A wake-up for one waiter. A signal nobody is waiting for is kept, and the
// next wait (or take) consumes it at once, so a stop request that arrives
// between two waits is never lost.
class Notify {
public:
    void notify_one()
    {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    // Consumes a pending signal without waiting.
    bool take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, false);
    }

    // True when a signal came (and was consumed) within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, timeout, [this] { return pending_; })) return false;
        pending_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
};

} // namespace runtime

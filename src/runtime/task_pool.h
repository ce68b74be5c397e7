#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace runtime {

// A fixed set of worker threads running queued tasks. Tasks are plain blocking
// functions; each gets the pool's stop token so long waits can end at shutdown.
class TaskPool {
public:
    using Task = std::function<void(std::stop_token)>;

    explicit TaskPool(std::size_t workers, std::string_view name = "korvel-task");
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(Task task);
    void spawn(std::function<void()> task)
    {
        spawn(Task([t = std::move(task)](std::stop_token) { t(); }));
    }

    // Number of tasks queued or running; for tests and shutdown waits.
    std::size_t pending() const;

private:
    void work(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Task> queue_;
    std::size_t running_ = 0;
    std::vector<std::jthread> workers_;
};

// The process's shared pools: one for command tasks, one for blocking file work.
// Command tasks wait on blocking work, so `blocking` is declared first: it is
// destroyed last, after the command tasks it serves have finished.
struct Runtime {
    TaskPool blocking;
    TaskPool tasks;
    Runtime();
};

} // namespace runtime

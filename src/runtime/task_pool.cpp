/*
 * Runs queued functions on a fixed set of threads. spawn adds a task under the mutex and wakes one
 * worker; work takes it out, runs it unlocked and keeps running_ in step, which lets pending count
 * waiting and running tasks together.
 */
#include "runtime/task_pool.h"

#include <algorithm>
#include <pthread.h>
#include <string>

namespace runtime {

TaskPool::TaskPool(std::size_t workers, std::string_view name)
{
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
        // Linux allows a thread name 15 characters: "korvel-block" has 12, which leaves room for
        // the dash and two digits.
        std::string thread_name(name.substr(0, 12));
        thread_name += "-" + std::to_string(i);
        pthread_setname_np(workers_.back().native_handle(), thread_name.substr(0, 15).c_str());
    }
}

TaskPool::~TaskPool()
{
    for (auto& worker : workers_)
        worker.request_stop();
    wake_.notify_all();
    workers_.clear(); // joins
}

void TaskPool::spawn(Task task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::size_t TaskPool::pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void TaskPool::work(std::stop_token stop)
{
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // After a stop the wait still returns whether the queue has tasks, so a worker leaves
            // only once it is empty. Three tasks queued at shutdown all still run, with a token
            // that already reports the stop.
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        task(stop);
        std::lock_guard lock(mutex_);
        --running_;
    }
}

Runtime::Runtime()
    : blocking(std::max<std::size_t>(4, std::thread::hardware_concurrency() / 2), "korvel-block")
    , tasks(std::max<std::size_t>(4, std::thread::hardware_concurrency()), "korvel-task")
{ }

} // namespace runtime

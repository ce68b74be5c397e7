/*
 * Runs work on a task pool while the calling thread waits, turning exceptions into io errors.
 */
#pragma once

#include <exception>
#include <future>

namespace privacy_model {

template <class T>
Result<T> on_blocking_pool(runtime::TaskPool& pool, std::function<Result<T>()> work, std::string_view stopped)
{
    // Shared because std::function needs a copyable callable and a packaged_task can only be
    // moved. An exception in `work` resurfaces at `get()`.
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
    auto future = task->get_future();
    pool.spawn(std::function<void()>([task] { (*task)(); }));
    try {
        return future.get();
    } catch (const std::exception& error) {
        return std::unexpected(lib::AppError::io(std::string(stopped) + error.what()));
    } catch (...) {
        return std::unexpected(lib::AppError::io(std::string(stopped) + "the task ended without an answer"));
    }
}

} // namespace privacy_model

#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lib {

// The registry of shared state, one value per type, filled once by setup.
class StateRegistry {
public:
    // A second registration of a type is refused and keeps the first value.
    template <class T> bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T> std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace lib

/*
 * Gives the settings tests a temporary folder that removes itself, helpers for reading and writing
 * whole files, and a credential backend held in memory. The backend keeps its data in a shared
 * state object, so a test can look at the entries or set a failure while the vault owns the
 * backend itself.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/random.h"
#include "platform/secret_backend.h"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    // The random part of the name keeps tests that run at the same time out of each other's
    // folders.
    TempDir()
        : path_(std::filesystem::temp_directory_path() / ("korvel-test-" + platform::random_alnum(12)))
    {
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The overload with an error code is used because an exception thrown from a destructor
        // would end the program.
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A missing file reads as an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // as soon as the function returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Names in the folder, sorted; shows stray temporary files.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // Directory order is unspecified, so two listings can be compared just after sorting.
    std::sort(names.begin(), names.end());
    return names;
}

// Locks the session's default keyring; false when there is none to lock.
bool lock_default_keyring();

// A credential store in memory. A failure set for an operation is answered
// for every entry whose name starts with `failing_prefix`.
class FakeSecretBackend final : public platform::SecretBackend {
public:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::string> entries; // by user (entry name)
        std::optional<platform::SecretFailure> read_failure, write_failure, remove_failure;
        std::string failing_prefix;
        // Counts successful writes; a write that is made to fail returns before reaching the
        // counter.
        int writes = 0;
    };

    explicit FakeSecretBackend(std::shared_ptr<State> state)
        : state_(std::move(state))
    { }

    std::expected<std::optional<std::string>, platform::SecretFailure> read(const platform::SecretEntry& entry) override
    {
        std::lock_guard lock(state_->mutex);
        if (failing(entry, state_->read_failure)) return std::unexpected(*state_->read_failure);
        auto found = state_->entries.find(entry.user);
        // A missing entry is an empty optional and not a failure, so callers can tell "no key"
        // from "cannot read".
        if (found == state_->entries.end()) return std::nullopt;
        return found->second;
    }
    std::expected<void, platform::SecretFailure> write(
        const platform::SecretEntry& entry, std::string_view value) override
    {
        std::lock_guard lock(state_->mutex);
        if (failing(entry, state_->write_failure)) return std::unexpected(*state_->write_failure);
        ++state_->writes;
        state_->entries[entry.user] = std::string(value);
        return {};
    }
    std::expected<void, platform::SecretFailure> remove(const platform::SecretEntry& entry) override
    {
        std::lock_guard lock(state_->mutex);
        if (failing(entry, state_->remove_failure)) return std::unexpected(*state_->remove_failure);
        // Removing an entry that does not exist succeeds, since erasing an absent name does
        // nothing.
        state_->entries.erase(entry.user);
        return {};
    }

private:
    // Call it with the mutex held, as it reads the shared state without locking. With the prefix
    // "search-api-key:" the entry "search-api-key:A" fails while "provider-api-key:A" goes
    // through. Until a test sets a prefix, every entry matches.
    bool failing(const platform::SecretEntry& entry, const std::optional<platform::SecretFailure>& failure) const
    {
        return failure && entry.user.starts_with(state_->failing_prefix);
    }
    std::shared_ptr<State> state_;
};

} // namespace testing_support

/*
 * Keeps secrets in a map under one mutex and, when given a path, mirrors that map to a JSON file.
 * The file is read once, at construction; from then on reads are answered from the map, while a
 * write or remove changes the map first and then rewrites the file. The two factories differ only
 * in whether they pass a path.
 */
#include "harness/test_secrets.h"

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/record_reader.h"

namespace harness {

namespace {

// Entries by their name under the service; the file, when there is one, is
// rewritten whole after every change.
class TestSecrets final : public platform::SecretBackend {
public:
    explicit TestSecrets(std::optional<std::filesystem::path> file)
        : file_(std::move(file))
    {
        if (!file_) return;
        std::ifstream in(*file_);
        if (!in) return;
        std::stringstream text;
        text << in.rdbuf();
        // Text that does not parse to an object leaves the map empty, as a missing file does.
        // Members that are not strings are skipped, so the next persist() drops them from the
        // file.
        auto stored = lib::records::read_value(text.str());
        if (stored && stored->is_object())
            for (const auto& [key, value] : stored->items())
                if (value.is_string()) entries_[key] = value.get<std::string>();
    }

    std::expected<std::optional<std::string>, platform::SecretFailure> read(const platform::SecretEntry& entry) override
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key(entry));
        // A missing entry is a success holding an empty optional, not a SecretFailure.
        if (found == entries_.end()) return std::nullopt;
        return found->second;
    }
    std::expected<void, platform::SecretFailure> write(
        const platform::SecretEntry& entry, std::string_view value) override
    {
        std::lock_guard lock(mutex_);
        entries_[key(entry)] = std::string(value);
        return persist();
    }
    std::expected<void, platform::SecretFailure> remove(const platform::SecretEntry& entry) override
    {
        std::lock_guard lock(mutex_);
        entries_.erase(key(entry));
        return persist();
    }

private:
    static std::string key(const platform::SecretEntry& entry) { return entry.service + "/" + entry.user; }

    // Expects the caller to hold mutex_; std::mutex is not recursive, so locking again here would
    // deadlock.
    std::expected<void, platform::SecretFailure> persist()
    {
        if (!file_) return {};
        auto temporary = *file_;
        temporary += ".tmp";
        {
            // The inner block closes the stream before the rename, which then puts the new file in
            // place of the old one.
            std::ofstream out(temporary, std::ios::trunc);
            out << nlohmann::json(entries_).dump();
            if (!out) return std::unexpected(platform::SecretFailure {false, "the test store could not be written"});
        }
        std::error_code error;
        std::filesystem::rename(temporary, *file_, error);
        if (error) return std::unexpected(platform::SecretFailure {false, error.message()});
        return {};
    }

    std::mutex mutex_;
    std::optional<std::filesystem::path> file_;
    std::map<std::string, std::string> entries_;
};

} // namespace

std::unique_ptr<platform::SecretBackend> make_memory_secrets() { return std::make_unique<TestSecrets>(std::nullopt); }

std::unique_ptr<platform::SecretBackend> make_file_secrets(std::filesystem::path file)
{
    return std::make_unique<TestSecrets>(std::move(file));
}

} // namespace harness

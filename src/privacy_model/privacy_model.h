#pragma once

// The on-device screening model of privacy mode: its two pinned files in the
// "privacy-model" folder, their verification, bounded reads for the page's
// detector, removal, and the one download that may run at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/app_error.h"
#include "runtime/notify.h"
#include "runtime/task_pool.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace privacy_model {

using lib::Result;
using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kMaxReadBytes = 8 * 1024 * 1024;

struct PinnedModelFile {
    std::string name;
    std::string hub_path;
    std::string sha256;
    std::uint64_t size = 0;
};

// The pinned release. Unpinned (repository and digests empty) means this
// build names no verified model: nothing is fetched and nothing counts as present.
struct ModelPins {
    std::string repository;
    std::string revision;
    std::vector<PinnedModelFile> files;

    bool pinned() const { return !repository.empty(); }
    std::uint64_t total_bytes() const;
};

// Reads a pin file: exactly the entries "model" then "tokenizer", each with a
// hub path, a positive size and a 64-digit lower-case hex digest, or all
// digests and the repository empty. The reason names what is wrong.
std::expected<ModelPins, std::string> parse_pins(std::string_view text);

// The pins built into this program (config/privacy-model.json).
const ModelPins& shipped_pins();

struct FileMetadata {
    std::uint64_t size = 0;
    std::optional<std::filesystem::file_time_type> modified;
    bool operator==(const FileMetadata&) const = default;
};

// A regular file's size and modification time, following links; nothing when
// the path is missing or is not a regular file.
Result<std::optional<FileMetadata>> file_metadata(const std::filesystem::path& path);
lib::AppError open_error(const std::error_code& error);
lib::AppError read_error(const std::error_code& error);

struct PrivacyModelFileStatus {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool present = false;
};

struct PrivacyModelStatus {
    bool ready = false;
    bool downloading = false;
    std::string repository;
    std::string revision;
    std::uint64_t total_bytes = 0;
    std::vector<PrivacyModelFileStatus> files;

    Json to_json() const;
};

class PrivacyModelStore {
public:
    PrivacyModelStore(std::filesystem::path folder, ModelPins pins);

    const std::filesystem::path& folder() const { return folder_; }
    const ModelPins& pins() const { return pins_; }

    // Verifies every pin in order; bad files are deleted on the way.
    Result<PrivacyModelStatus> status();
    // True when the file is on disk and matches its pin; a bad one is deleted.
    Result<bool> verify_file(const PinnedModelFile& pin);
    Result<std::vector<std::uint8_t>> read_range(std::string_view name, std::uint64_t offset, std::uint64_t length);
    Result<PrivacyModelStatus> remove();
    // Signals the running download; false when none runs.
    bool cancel_download();

    // For the download only.
    Result<std::shared_ptr<runtime::Notify>> claim_download();
    void release_download();
    void record_verified(const std::string& name, const FileMetadata& metadata);

private:
    void forget(const std::string& name);

    std::filesystem::path folder_;
    ModelPins pins_;
    std::mutex mutex_;
    std::unordered_map<std::string, FileMetadata> verified_;
    std::shared_ptr<runtime::Notify> cancel_;
    // A removal holds off downloads while it deletes, as a running download would.
    bool removing_ = false;
};

// One progress event of the download.
struct PrivacyModelProgress {
    std::string file;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    Json to_json() const;
};

struct DownloadSettings {
    // The model hub's origin (the deployment's model_hub_url), without a trailing "/".
    std::string hub_url;
    bool allow_loopback_http = false;
    std::string user_agent;
    std::chrono::milliseconds head_timeout {30000};
    std::chrono::milliseconds idle_timeout {60000};
};

// Fetches every pinned file that is not already in place, verifying each while
// it streams, and answers the status. `progress` gets each event as it happens.
Result<PrivacyModelStatus> download(PrivacyModelStore& store, runtime::TaskPool& blocking,
    const DownloadSettings& settings, const std::function<void(const PrivacyModelProgress&)>& progress);

DownloadSettings download_settings(lib::AppHandle& app);

// `work` on the blocking pool, awaited; a task that does not finish answers io
// with `stopped` followed by the failure's text.
template <class T>
Result<T> on_blocking_pool(runtime::TaskPool& pool, std::function<Result<T>()> work, std::string_view stopped);

void register_commands(lib::CommandTable& table);

} // namespace privacy_model

#include "privacy_model/blocking.h"

#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_error.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace cloud_sync {

// What a granted write asks of the engine about a Library document.
struct DocumentSyncStatus {
    std::string state; // "synced", "pending", "deletedRemote", ...
    bool read_only = false;
    bool disk_changed = false;
};

struct LibraryEntry {
    std::string rel_path;
    bool editable = false;
};

// The Library's sync engine (namespace cloud_sync: plain `sync` is taken by POSIX). This build carries it disabled: it
// holds no lock and runs no loop, and its commands answer with the reason.
class SyncEngine {
public:
    explicit SyncEngine(std::optional<std::string> disabled_reason)
        : disabled_reason_(std::move(disabled_reason))
    { }

    bool disabled() const { return disabled_reason_.has_value(); }
    const std::optional<std::string>& disabled_reason() const { return disabled_reason_; }

    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

    // Releases held edit locks and delivers queued signals; nothing to do while disabled.
    void stop(lib::AppHandle& app);

    lib::AppError unavailable() const;

    // Held by every sync pass and by every granted read and write, so that the
    // two never overlap.
    std::mutex& operation_lock() { return operation_lock_; }
    // The path relative to the bound Library folder; none outside it. No Library
    // folder is bound while the engine is disabled.
    std::optional<std::string> library_rel_path(std::string_view) const { return std::nullopt; }
    std::optional<DocumentSyncStatus> status_for_path(std::string_view) const { return std::nullopt; }
    lib::Result<std::vector<LibraryEntry>> list_library() const { return std::unexpected(unavailable()); }

private:
    std::optional<std::string> disabled_reason_;
    std::atomic<bool> cancelled_ {false};
    std::mutex operation_lock_;
};

inline constexpr std::string_view kNotInBuildReason = "Cloud Sync is not part of this build";
inline constexpr std::string_view kMigrationIncompleteReason
    = "Private identity migration did not complete for this launch";

void register_commands(lib::CommandTable& table);

} // namespace cloud_sync

#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "lib/app_error.h"

namespace lib {
class AppHandle;
class CommandTable;
} // namespace lib

namespace cloud_sync {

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

private:
    std::optional<std::string> disabled_reason_;
    std::atomic<bool> cancelled_ {false};
};

inline constexpr std::string_view kNotInBuildReason = "Cloud Sync is not part of this build";
inline constexpr std::string_view kMigrationIncompleteReason
    = "Private identity migration did not complete for this launch";

void register_commands(lib::CommandTable& table);

} // namespace cloud_sync

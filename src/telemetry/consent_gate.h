#pragma once

// The one user choice behind usage telemetry and crash reports. A change is
// admitted only from the current page session with a rising generation, so a
// stale or reloaded page never overwrites a newer decision. Withdrawing stops
// both reporters at admission, before any file is written; giving consent
// starts them only once the settings file records it and the marker is gone.
// Lock order: writer mutex, state mutex, then the settings store's locks and
// the reporters' own.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/app_error.h"

namespace settings {
class SettingsStore;
}

namespace telemetry {

class Telemetry;

struct ConsentResult {
    bool applied = false;
    std::uint64_t generation = 0;
    bool operator==(const ConsentResult&) const = default;
};

// The lower-case hyphenated 36-character form, nothing else.
bool is_canonical_epoch(std::string_view epoch);

class ConsentWriteGate {
public:
    explicit ConsentWriteGate(bool consent)
        : desired_(consent)
        , stored_opt_in_(consent)
    { }

    // Failure texts: "Privacy renderer epoch is invalid", "Privacy request came from a retired webview".
    std::optional<std::string> register_session(std::string_view epoch);

    lib::Result<ConsentResult> apply(settings::SettingsStore& store, Telemetry* telemetry, std::string_view epoch,
        bool enabled, std::uint64_t generation);

    // For tests.
    bool desired() const;
    bool stored_opt_in() const;

private:
    mutable std::mutex state_mutex_;
    std::mutex writer_mutex_;
    std::optional<std::string> session_;
    std::set<std::string> retired_sessions_;
    std::uint64_t generation_ = 0;
    std::uint64_t revision_ = 0;
    bool desired_;
    bool stored_opt_in_;
};

} // namespace telemetry

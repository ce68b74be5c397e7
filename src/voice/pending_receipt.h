#pragma once

// The host's copy of the page's pending voice session receipt. The web
// engine writes local storage to disk in batches, up to a minute late, so a
// crash soon after a start could lose the page's own copy and leave a session
// counting on the service; this file is on disk before the start is sent.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "lib/dispatcher.h"

namespace voice {

inline constexpr std::string_view kPendingReceiptFileName = "voice-pending-session.json";

struct PendingRefusal {
    std::string refusal;
    std::string user;
    std::string backend;
    bool operator==(const PendingRefusal&) const = default;
};

struct PendingReceipt {
    std::string session_id;
    std::optional<PendingRefusal> refusal;
    bool operator==(const PendingReceipt&) const = default;
};

// {"sessionId", "refusal": null or {"refusal", "user", "backend"}}: a session id
// of 8-4-4-4-12 hexadecimal digits, a refusal code the service refuses a start
// with, non-empty fingerprints. Anything else is the reason text.
std::expected<PendingReceipt, std::string> receipt_from_json(const lib::Json& value);
lib::Json receipt_to_json(const PendingReceipt& receipt);

class PendingReceiptFile {
public:
    explicit PendingReceiptFile(std::filesystem::path path);

    // None when there is no file or it does not hold a receipt; an unreadable
    // file is an io error.
    lib::Result<std::optional<PendingReceipt>> load() const;
    // Replaces the file, flushed to disk; none removes it.
    lib::Result<void> save(const std::optional<PendingReceipt>& receipt);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
};

} // namespace voice

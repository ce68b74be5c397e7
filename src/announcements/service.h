#pragma once

// The product-service side of "What's new": the mark command with its status
// flush, and the fetch. The account client's session lock is taken only for
// the identity comparisons and the store operations tied to them, never
// across a file write or a request.

#include <optional>
#include <string>
#include <vector>

#include "announcements/records.h"
#include "announcements/store.h"
#include "auth/auth_client.h"
#include "http/exchange.h"

namespace lib {
class CommandTable;
}

namespace announcements {

inline constexpr std::string_view kStatusPath = "/v1/announcements/status";
inline constexpr std::string_view kAnnouncementsPath = "/v1/announcements";
inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::string_view kInvalidId = "Invalid announcement id";
inline constexpr std::string_view kInvalidCount = "Invalid number of announcement ids";
inline constexpr std::string_view kStaleAccount = "The account changed before this could be recorded";

// The current time in UTC: to the second, then the nanoseconds without
// trailing zeros when there are any, then "Z"; the epoch outside years 0-9999.
std::string rfc3339_now();

std::vector<WireStatusUpdate> status_updates(const std::vector<std::string>& ids, MarkStatus status);
http::Json status_body(std::string_view app_version, const std::vector<WireStatusUpdate>& batch);
StatusOutcome read_status_outcome(const lib::Result<http::JsonReply>& sent, std::string_view user_id);

// Sends one batch for `identity` (an empty token: known offline only, so
// nothing is sent) and applies its outcome while the identity still holds.
// True when the caller may send the next batch.
bool flush_status_batch(AnnouncementsStore& store, auth::AuthClient& client, const auth::AccessToken& identity,
    const std::vector<WireStatusUpdate>& batch);

// announcements_mark: records the marks for the session `account` names and
// tries to send them at once.
lib::Result<void> mark_announcements(auth::AuthClient& client, AnnouncementsStore& store, const std::string& account,
    const std::vector<std::string>& ids, MarkStatus status);

// The answer from the account's cached entry, under the identity check.
lib::Result<AnnouncementsReply> cached_answer(auth::AuthClient& client, AnnouncementsStore& store,
    const auth::RequestIdentity& identity, std::optional<lib::ErrorKind> failure);

// announcements_fetch.
lib::Result<AnnouncementsReply> fetch_announcements(auth::AuthClient& client, AnnouncementsStore& store);

// announcements_fetch and announcements_mark.
void register_commands(lib::CommandTable& table);

} // namespace announcements

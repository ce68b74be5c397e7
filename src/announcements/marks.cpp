/*
 * Turns a request to mark announcements as seen or dismissed into queued marks and tries to
 * deliver them at once. mark_announcements checks the ids, settles which identity is acting,
 * records the marks in the store under the session lock, persists them and passes on those that
 * still need reporting. flush_status_batch sends them, has the answer sorted into accepted,
 * rejected or retry, and lets the store apply it only while the identity is unchanged.
 */
#include <chrono>
#include <ctime>

#include "announcements/checks.h"
#include "announcements/service.h"

namespace announcements {

namespace {

lib::AppError parse_error(std::string_view message) { return lib::AppError::parse(message); }

} // namespace

std::string rfc3339_now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    // floor rounds toward the past, so nanos is never negative, even for a clock set before 1970.
    const auto seconds = floor<std::chrono::seconds>(now);
    const auto nanos = duration_cast<nanoseconds>(now - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm parts {};
    if (!gmtime_r(&whole, &parts) || parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999)
        return std::string(kEpochTime);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (nanos != 0) {
        // Adding 1,000,000,000 keeps the leading zeros: 5,000,000 ns becomes 1005000000, substr(1)
        // leaves 005000000 and trimming leaves 005. The loop ends because nanos is not zero, so
        // some digit differs from 0.
        std::string fraction = std::to_string(1'000'000'000 + nanos).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        out += "." + fraction;
    }
    return out + "Z";
}

std::vector<WireStatusUpdate> status_updates(const std::vector<std::string>& ids, MarkStatus status)
{
    std::vector<WireStatusUpdate> updates;
    for (const auto& id : ids)
        updates.push_back({id, status});
    return updates;
}

http::Json status_body(std::string_view app_version, const std::vector<WireStatusUpdate>& batch)
{
    http::Json updates = http::Json::array();
    for (const auto& update : batch)
        updates.push_back({{"id", update.id}, {"status", status_name(update.status)}});
    return {{"app_version", app_version}, {"updates", std::move(updates)}};
}

StatusOutcome read_status_outcome(const lib::Result<http::JsonReply>& sent, std::string_view user_id)
{
    using Kind = StatusOutcome::Kind;
    if (!sent) return {Kind::retry, std::nullopt};
    const auto status = sent->status;
    if (status >= 200 && status <= 299) {
        auto reply = WireStatusReply::from_value(sent->body);
        // A success status with an unreadable body or another user's id does not prove that these
        // marks were stored, so they stay queued.
        if (!reply || !same_user_ignoring_ascii_case(reply->user_id, user_id)) return {Kind::retry, std::nullopt};
        return {Kind::accepted, std::move(reply)};
    }
    // Must come before the 4xx test: a rejected outcome makes the store delete the batch's marks,
    // while a timeout or rate limit should keep them.
    if (status == 408 || status == 429) return {Kind::retry, std::nullopt};
    if (status >= 400 && status <= 499) return {Kind::rejected, std::nullopt};
    return {Kind::retry, std::nullopt};
}

bool flush_status_batch(AnnouncementsStore& store, auth::AuthClient& client, const auth::AccessToken& identity,
    const std::vector<WireStatusUpdate>& batch)
{
    StatusOutcome outcome;
    if (!identity.token.empty()) {
        auto sent = client.send_authorized(
            identity, "POST", kStatusPath, auth::kAuthorizationHeader, status_body(store.app_version(), batch));
        outcome = read_status_outcome(sent, identity.identity.user_id);
    }
    bool applied = false;
    {
        // The account may have changed while the request ran, so the identity is compared again
        // and the outcome applied under the same lock.
        auto session = client.lock_session();
        if (session.unchanged_since(identity.identity)) {
            store.apply_status_outcome(identity.identity.user_id, batch, outcome);
            applied = true;
        }
    }
    if (applied) store.persist(identity.identity.user_id);
    return outcome.kind != StatusOutcome::Kind::retry;
}

lib::Result<void> mark_announcements(auth::AuthClient& client, AnnouncementsStore& store, const std::string& account,
    const std::vector<std::string>& ids, MarkStatus status)
{
    std::vector<std::string> distinct;
    for (const auto& id : ids) {
        if (!is_valid_id(id)) return std::unexpected(parse_error(kInvalidId));
        if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    }
    // Counted after duplicates are dropped: 60 ids with 50 distinct ones pass, an empty list
    // fails.
    if (distinct.empty() || distinct.size() > kBatchSize) return std::unexpected(parse_error(kInvalidCount));

    auth::AccessToken identity;
    bool may_send = true;
    if (auto token = client.access_token()) {
        identity = std::move(*token);
    } else {
        const auto code = token.error().code;
        if (code == lib::ErrorKind::cancelled || code == lib::ErrorKind::unauthorized)
            return std::unexpected(std::move(token.error()));
        // Offline with a known account: the marks wait for the next fetch.
        auto snapshot = client.current_identity();
        if (!snapshot) return std::unexpected(std::move(token.error()));
        identity.identity = std::move(*snapshot);
        may_send = false;
    }
    // account is the session generation in decimal, as answer_from_cache puts it in a reply, so
    // marks made from an earlier session's reply are refused.
    if (account != std::to_string(identity.identity.generation))
        return lib::fail(lib::ErrorKind::cancelled, std::string(kStaleAccount));

    const std::string at = rfc3339_now();
    std::vector<std::string> reported;
    {
        auto session = client.lock_session();
        if (!session.unchanged_since(identity.identity)) return std::unexpected(auth::identity_changed_error());
        reported = store.record_marks(identity.identity.user_id, distinct, status, at);
    }
    store.persist(identity.identity.user_id);
    // The result is ignored because undelivered marks stay in the store; success here means
    // recorded, not delivered.
    if (may_send && !reported.empty())
        (void)flush_status_batch(store, client, identity, status_updates(reported, status));
    return {};
}

} // namespace announcements

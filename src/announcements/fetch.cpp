/*
 * Fetches the account's announcements, updates the cache and answers from it, attaching the
 * failure when the service could not be asked. A fetch takes a token, waits its turn for the
 * account's generation, sends unsent marks, then requests the list. Cached items are replaced and
 * read under the session lock after an identity check, so an account switch in between ends in an
 * error.
 */
#include "announcements/checks.h"
#include "announcements/service.h"
#include "auth/replies.h"

namespace announcements {

namespace {

// The account's unsent marks in batches of 50, stopping at the first batch to retry.
void flush_unsent(AnnouncementsStore& store, auth::AuthClient& client, const auth::AccessToken& identity)
{
    std::unique_lock gate(store.flush_gate, std::try_to_lock);
    if (!gate.owns_lock()) return; // another fetch is sending them
    std::vector<WireStatusUpdate> unsent;
    {
        // The marks are copied under the session lock, which is released before the sending
        // starts.
        auto session = client.lock_session();
        if (!session.unchanged_since(identity.identity)) return;
        unsent = store.unsent_marks(identity.identity.user_id);
    }
    for (std::size_t start = 0; start < unsent.size(); start += kBatchSize) {
        const auto end = std::min(unsent.size(), start + kBatchSize);
        std::vector<WireStatusUpdate> batch(
            unsent.begin() + static_cast<std::ptrdiff_t>(start), unsent.begin() + static_cast<std::ptrdiff_t>(end));
        if (!flush_status_batch(store, client, identity, batch)) return;
    }
}

} // namespace

lib::Result<AnnouncementsReply> cached_answer(auth::AuthClient& client, AnnouncementsStore& store,
    const auth::RequestIdentity& identity, std::optional<lib::ErrorKind> failure)
{
    auto session = client.lock_session();
    // The lock is held across both the check and the cache read, so the account cannot change
    // between them.
    if (!session.unchanged_since(identity)) return std::unexpected(auth::identity_changed_error());
    return store.answer_from_cache(identity.user_id, failure, identity.generation);
}

lib::Result<AnnouncementsReply> fetch_announcements(auth::AuthClient& client, AnnouncementsStore& store)
{
    // fetch_add returns the old value, so adding 1 gives this call's own number, and the counter
    // then equals the newest ticket.
    const std::uint64_t ticket = store.fetch_seq.fetch_add(1) + 1;

    auto token = client.access_token();
    if (!token) {
        const auto code = token.error().code;
        if (code == lib::ErrorKind::unauthorized) return store.forget_current_account();
        if (code == lib::ErrorKind::cancelled) return std::unexpected(std::move(token.error()));
        // Renewal failed for another reason (no network, a service error):
        // what the cache holds, or nothing, for the account still held.
        auto snapshot = client.current_identity();
        if (!snapshot) {
            AnnouncementsReply reply;
            reply.source = AnnouncementSource::unavailable;
            reply.failure = code;
            return reply;
        }
        return cached_answer(client, store, *snapshot, code);
    }
    const auth::AccessToken identity = std::move(*token);
    const std::string& user_id = identity.identity.user_id;
    store.set_current_account(user_id);

    auto slot = store.fetch_lock(identity.identity.generation);
    std::lock_guard fetch_guard(slot->mutex);
    // A request prepared after this call began has ended: its outcome is this call's too.
    if (slot->last && slot->last->user_id == user_id && slot->last->seq >= ticket)
        return cached_answer(client, store, identity.identity, slot->last->failure);

    flush_unsent(store, client, identity);

    // Read just before the request, so it covers calls that arrived up to now. If A holds ticket 1
    // and B takes 2 before this line, A records 2 and B reuses its outcome; if B comes later, A
    // records 1 and B sends its own request.
    const std::uint64_t request_seq = store.fetch_seq.load();
    const std::string path = std::string(kAnnouncementsPath) + "?" + store.announcements_query();
    // Inside a lambda, KORVEL_TRY returns to decoded instead of leaving the function, so failures
    // can be sorted below.
    auto decoded = [&]() -> lib::Result<std::vector<Announcement>> {
        auto reply
            = KORVEL_TRY(client.send_authorized(identity, "GET", path, auth::kAuthorizationHeader, std::nullopt));
        auto mapped = KORVEL_TRY(auth::check_service_response(std::move(reply)));
        return decode_answer(mapped.body, user_id, store.site_origin());
    }();

    std::optional<lib::ErrorKind> failure;
    if (decoded) {
        {
            // This scope must close before cached_answer, which takes the session lock again.
            auto session = client.lock_session();
            if (!session.unchanged_since(identity.identity)) return std::unexpected(auth::identity_changed_error());
            store.replace_items(user_id, std::move(*decoded));
        }
        store.persist(user_id);
    } else {
        const auto code = decoded.error().code;
        // Returns without recording an outcome, so a waiting call makes its own request.
        if (code == lib::ErrorKind::cancelled) return std::unexpected(std::move(decoded.error()));
        if (code == lib::ErrorKind::unauthorized && !client.current_identity()) return store.forget_current_account();
        failure = code;
    }
    // Failures are recorded too, which spares waiting calls from repeating a request that just
    // failed.
    slot->last = LastFetch {user_id, request_seq, failure};
    return cached_answer(client, store, identity.identity, failure);
}

} // namespace announcements

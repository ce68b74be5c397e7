/*
 * Keeps one cache entry per user in memory, backed by a JSON file that is read on first use. A
 * mark is queued as unsent, flagged as sent once the service accepts it, and dropped when fetched
 * items carry its time or it grows too old. Until then answers show it on top of the cached items.
 * Changes to an entry reach the disk only through persist, so callers run it after changing an
 * entry. Where both are held, write_mutex_ is taken before entries_mutex_.
 */
#include "announcements/store.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "announcements/checks.h"
#include "files/files.h"

namespace announcements {

namespace {

// application/x-www-form-urlencoded as the WHATWG URL standard writes it.
std::string form_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char matters: where char is signed, a byte above 0x7F would be negative and c >> 4
    // would index before the table.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // For '+', 0x2B, the two halves 2 and 11 give %2B, so 1.2+3 becomes 1.2%2B3 and its
            // plus is not read as a space.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

const std::optional<std::string>& time_for(const Announcement& item, MarkStatus status)
{
    return status == MarkStatus::seen ? item.seen_at : item.dismissed_at;
}

// The pointer refers into the vector and is valid only until the vector changes.
const Announcement* find_item(const std::vector<Announcement>& items, std::string_view id)
{
    auto found = std::find_if(items.begin(), items.end(), [&](const Announcement& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

// then can come from the cache file and hold any 64-bit value, so plain subtraction could
// overflow. With now 1000 and then the smallest value, the age becomes the maximum and the mark
// expires. A then in the future gives a negative age, so that mark stays.
std::int64_t saturating_age(std::int64_t now, std::int64_t then)
{
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, then, &age))
        return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return age;
}

// Status counts as well as id: if a mark was sent as seen and became dismissed during the request,
// the answer for seen must not touch it.
bool matches_batch(const PendingMark& mark, const std::vector<WireStatusUpdate>& batch)
{
    return std::any_of(batch.begin(), batch.end(),
        [&](const WireStatusUpdate& sent) { return sent.id == mark.id && sent.status == mark.status; });
}

} // namespace

std::int64_t system_now_ms()
{
    // The system clock counts 64-bit nanoseconds, so its milliseconds always fit.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

void prune_for_items(CacheFile& entry)
{
    std::erase_if(entry.pending, [&](const PendingMark& mark) {
        const Announcement* item = find_item(entry.items, mark.id);
        // Without a matching item, an unsent mark still has to be reported, while a sent one has
        // no further use.
        if (!item) return mark.sent;
        // The item must have the time for this mark's own status: a dismissal stays queued while
        // only seen_at is set.
        return time_for(*item, mark.status).has_value();
    });
}

void expire_and_cap(CacheFile& entry, std::int64_t now_ms)
{
    std::erase_if(entry.pending,
        [&](const PendingMark& mark) { return saturating_age(now_ms, mark.queued_at_ms) >= kMarkLifetimeMs; });
    if (entry.pending.size() <= kMaxMarks) return;
    // Oldest first, so the erase below drops from the front: with three marks over the cap, the
    // three oldest go. The stable sort keeps marks of equal time in queue order. The early return
    // above ensures that end() - kMaxMarks stays inside the vector.
    std::stable_sort(entry.pending.begin(), entry.pending.end(),
        [](const PendingMark& a, const PendingMark& b) { return a.queued_at_ms < b.queued_at_ms; });
    entry.pending.erase(entry.pending.begin(), entry.pending.end() - kMaxMarks);
}

CacheFile read_cache_file(std::string_view bytes, std::string_view site_origin)
{
    auto file = deserialize_cache_file(bytes);
    // An unreadable file or another version counts as an empty cache, not as an error.
    if (!file || file->version != 1) return CacheFile {};
    CacheFile entry;
    entry.version = file->version;
    entry.fetched_at = file->fetched_at;
    for (const auto& item : file->items) {
        // Counts the items kept so far, so those that revalidate turns down take no place.
        if (entry.items.size() == kMaxItems) break;
        if (auto kept = revalidate(item, site_origin)) entry.items.push_back(std::move(*kept));
    }
    for (auto& mark : file->pending)
        if (is_valid_id(mark.id)) entry.pending.push_back(std::move(mark));
    return entry;
}

AnnouncementsStore::AnnouncementsStore(std::optional<std::filesystem::path> folder, std::string app_version,
    std::string platform, std::string site_origin, MillisecondClock clock)
    : folder_(std::move(folder))
    , app_version_(std::move(app_version))
    , platform_(std::move(platform))
    , site_origin_(std::move(site_origin))
    , clock_(std::move(clock))
{ }

// Without a folder the store works in memory only. The file name uses the same cache_key as
// entries_, which keeps file and entry paired.
std::optional<std::filesystem::path> AnnouncementsStore::file_of(const std::string& user_id) const
{
    if (!folder_) return std::nullopt;
    return *folder_ / (cache_key(user_id) + ".json");
}

// Callers hold entries_mutex_, as this may insert into the map. A missing file also leaves an
// empty entry behind, so the disk is not read again until the entry is forgotten.
CacheFile& AnnouncementsStore::entry(const std::string& user_id)
{
    const std::string key = cache_key(user_id);
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
    CacheFile loaded;
    if (auto path = file_of(user_id))
        if (auto bytes = files::read_whole_file(*path)) loaded = read_cache_file(*bytes, site_origin_);
    return entries_.emplace(key, std::move(loaded)).first->second;
}

// Returns the ids that should be sent now, which can be fewer than those given.
std::vector<std::string> AnnouncementsStore::record_marks(
    const std::string& user_id, const std::vector<std::string>& ids, MarkStatus status, const std::string& at)
{
    std::lock_guard lock(entries_mutex_);
    CacheFile& cached = entry(user_id);
    const std::int64_t now = clock_();
    std::vector<std::string> reported;
    for (const auto& id : ids) {
        // The item already has a time for this status, so there is nothing to report.
        if (const Announcement* item = find_item(cached.items, id); item && time_for(*item, status)) continue;
        PendingMark mark {id, status, at, now, false};
        auto queued = std::find_if(
            cached.pending.begin(), cached.pending.end(), [&](const PendingMark& m) { return m.id == id; });
        if (queued == cached.pending.end()) {
            cached.pending.push_back(std::move(mark));
            reported.push_back(id);
        } else if (queued->status == MarkStatus::dismissed || status == MarkStatus::seen) {
            // A dismissal is never weakened to seen; an unsent mark is offered again.
            if (!queued->sent) reported.push_back(id);
        } else {
            *queued = std::move(mark);
            // Only a queued seen that becomes dismissed gets here. The replacement also clears
            // sent and restarts the age, so the dismissal goes out even if seen was already
            // delivered.
            reported.push_back(id);
        }
    }
    expire_and_cap(cached, now);
    return reported;
}

std::vector<WireStatusUpdate> AnnouncementsStore::unsent_marks(const std::string& user_id)
{
    std::lock_guard lock(entries_mutex_);
    std::vector<WireStatusUpdate> unsent;
    for (const auto& mark : entry(user_id).pending)
        if (!mark.sent) unsent.push_back({mark.id, mark.status});
    return unsent;
}

void AnnouncementsStore::apply_status_outcome(
    const std::string& user_id, const std::vector<WireStatusUpdate>& batch, const StatusOutcome& outcome)
{
    std::lock_guard lock(entries_mutex_);
    // Looks the entry up without loading it, so an account forgotten during the request is not
    // brought back.
    auto found = entries_.find(cache_key(user_id));
    if (found == entries_.end()) return;
    CacheFile& cached = found->second;
    switch (outcome.kind) {
    case StatusOutcome::Kind::retry:
        return;
    case StatusOutcome::Kind::rejected:
        std::erase_if(cached.pending, [&](const PendingMark& mark) { return matches_batch(mark, batch); });
        return;
    case StatusOutcome::Kind::accepted:
        break;
    }
    const WireStatusReply& reply = *outcome.reply;
    // Compares ids alone: an id the service ignored loses its mark whatever the status.
    std::erase_if(cached.pending, [&](const PendingMark& mark) {
        return std::find(reply.ignored.begin(), reply.ignored.end(), mark.id) != reply.ignored.end();
    });
    // Sent marks stay queued so that answers keep showing them until a fetch confirms them;
    // prune_for_items then removes them.
    for (auto& mark : cached.pending)
        if (matches_batch(mark, batch)) mark.sent = true;
    for (const auto& status : reply.statuses) {
        auto item = std::find_if(
            cached.items.begin(), cached.items.end(), [&](const Announcement& a) { return a.id == status.id; });
        if (item == cached.items.end()) continue;
        if (status.seen_at) item->seen_at = normalize_time(status.seen_at);
        if (status.dismissed_at) {
            auto dismissed = normalize_time(status.dismissed_at);
            // A dismissed item also counts as seen, with the dismissal time if it had none.
            if (!item->seen_at) item->seen_at = dismissed;
            item->dismissed_at = dismissed;
        }
        // Tests the item's own dismissed_at after the update, so an earlier dismissal also keeps
        // this off when the reply doesn't repeat it.
        item->auto_present = !item->dismissed_at && status.auto_present;
    }
}

void AnnouncementsStore::replace_items(const std::string& user_id, std::vector<Announcement> items)
{
    std::lock_guard lock(entries_mutex_);
    CacheFile& cached = entry(user_id);
    const std::int64_t now = clock_();
    // The new items must be in place before pruning, which compares the marks with them.
    cached.items = std::move(items);
    prune_for_items(cached);
    cached.fetched_at = now;
    expire_and_cap(cached, now);
}

AnnouncementsReply AnnouncementsStore::answer_from_cache(
    const std::string& user_id, std::optional<lib::ErrorKind> failure, std::uint64_t generation)
{
    std::lock_guard lock(entries_mutex_);
    const CacheFile& cached = entry(user_id);
    AnnouncementsReply reply;
    reply.account = std::to_string(generation);
    reply.fetched_at = cached.fetched_at;
    // Marks are laid over this copy only. Writing their times into the cached items would make
    // prune_for_items take them as confirmed by the service.
    reply.items = cached.items;
    for (const auto& mark : cached.pending) {
        auto item = std::find_if(
            reply.items.begin(), reply.items.end(), [&](const Announcement& a) { return a.id == mark.id; });
        if (item == reply.items.end()) continue;
        if (!item->seen_at) item->seen_at = mark.at;
        if (mark.status == MarkStatus::dismissed) {
            if (!item->dismissed_at) item->dismissed_at = mark.at;
            item->auto_present = false;
        }
    }
    reply.failure = failure;
    if (!failure)
        reply.source = AnnouncementSource::network;
    else
        reply.source = cached.fetched_at ? AnnouncementSource::cache : AnnouncementSource::unavailable;
    return reply;
}

void AnnouncementsStore::persist(const std::string& user_id)
{
    const auto path = file_of(user_id);
    if (!path) return;
    // Held across both serializing and writing, so a slower call can't put an older copy over a
    // newer one. entries_mutex_ is released before the write, so other calls don't wait for the
    // disk.
    std::lock_guard write(write_mutex_);
    std::string bytes;
    {
        std::lock_guard lock(entries_mutex_);
        auto found = entries_.find(cache_key(user_id));
        if (found == entries_.end()) return;
        bytes = found->second.serialize();
    }
    // Failures are dropped: the entry in memory stays authoritative and the
    // next write replaces the whole file.
    (void)files::atomic_write(*path, bytes, files::Audience::private_store);
}

void AnnouncementsStore::forget(const std::optional<std::string>& user_id)
{
    // Same lock order as persist, which rules out a deadlock between them. A write under way
    // finishes before the removal, and a later persist finds no entry and writes nothing.
    std::lock_guard write(write_mutex_);
    std::lock_guard lock(entries_mutex_);
    std::error_code ignored;
    if (user_id) {
        entries_.erase(cache_key(*user_id));
        if (auto path = file_of(*user_id)) std::filesystem::remove(*path, ignored);
    } else {
        entries_.clear();
        if (folder_) std::filesystem::remove_all(*folder_, ignored);
    }
}

void AnnouncementsStore::set_current_account(const std::string& user_id)
{
    std::lock_guard lock(current_mutex_);
    current_account_ = user_id;
}

std::optional<std::string> AnnouncementsStore::current_account()
{
    std::lock_guard lock(current_mutex_);
    return current_account_;
}

AnnouncementsReply AnnouncementsStore::forget_current_account()
{
    std::optional<std::string> taken;
    {
        std::lock_guard lock(current_mutex_);
        // Taking and clearing in one step means that of two simultaneous calls only one forgets
        // the account.
        taken = std::exchange(current_account_, std::nullopt);
    }
    if (taken) forget(taken);
    return AnnouncementsReply::signed_out();
}

void AnnouncementsStore::clear_account(const std::optional<std::string>& user_id)
{
    {
        std::lock_guard lock(current_mutex_);
        current_account_.reset();
    }
    // Without a user_id this clears the entries and files of all accounts, not just the current
    // one.
    forget(user_id);
}

std::shared_ptr<FetchSlot> AnnouncementsStore::fetch_lock(std::uint64_t generation)
{
    std::lock_guard lock(fetch_lock_mutex_);
    // Calls for the same generation share one slot. A new generation replaces it, while earlier
    // holders keep the old slot alive through their shared_ptr.
    if (!fetch_lock_ || fetch_lock_->first != generation)
        fetch_lock_.emplace(generation, std::make_shared<FetchSlot>());
    return fetch_lock_->second;
}

std::string AnnouncementsStore::announcements_query() const
{
    return "app_version=" + form_encode(app_version_) + "&platform=" + form_encode(platform_);
}

} // namespace announcements

#pragma once

// AnnouncementsStore: the one owner of the "announcements" folder. Per
// account (keyed by the SHA-256 of the lower-cased user id, so the id itself
// is written nowhere) it keeps the last fetched items and the queue of seen
// and dismissed marks, in memory for the whole run and in one file, 0600 in
// a 0700 folder. It also holds what fetches share: the counter, the lock of
// the current session generation with the last fetch's outcome, the gate of
// the mark flush and the account last served.
//
// Lock order: write lock before entries lock; the current-account and
// fetch-lock mutexes are never held with another store lock. Callers hold
// the account client's session lock around the entry operations and release
// it before persist.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "announcements/records.h"

namespace announcements {

inline constexpr std::size_t kMaxMarks = 200;
inline constexpr std::int64_t kMarkLifetimeMs = 2'592'000'000; // 30 days

// The outcome of the last request made under one session generation's fetch lock.
struct LastFetch {
    std::string user_id;
    std::uint64_t seq = 0;
    std::optional<lib::ErrorKind> failure;
};

// The fetch lock of one session generation; held across a fetch's flush and request.
struct FetchSlot {
    std::mutex mutex;
    std::optional<LastFetch> last; // guarded by `mutex`
};

struct StatusOutcome {
    enum class Kind { accepted, rejected, retry };
    Kind kind = Kind::retry;
    std::optional<WireStatusReply> reply; // with accepted
};

// Milliseconds since 1970 on the local clock.
using MillisecondClock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

// The three queue rules, shared by installing items and recording marks.
void prune_for_items(CacheFile& entry);
void expire_and_cap(CacheFile& entry, std::int64_t now_ms);

// A cache file's bytes as the store takes them: unreadable or of another
// version gives the default entry; items go through the item rules again
// (at most 50 kept) and marks with an invalid id are dropped.
CacheFile read_cache_file(std::string_view bytes, std::string_view site_origin);

class AnnouncementsStore {
public:
    // Without a folder the store works in memory only. Nothing is read or created here.
    AnnouncementsStore(std::optional<std::filesystem::path> folder, std::string app_version, std::string platform,
        std::string site_origin, MillisecondClock clock = system_now_ms);

    // ---- entry operations (callers hold the session lock) ----
    std::vector<std::string> record_marks(
        const std::string& user_id, const std::vector<std::string>& ids, MarkStatus status, const std::string& at);
    std::vector<WireStatusUpdate> unsent_marks(const std::string& user_id);
    // Only on an entry already in memory; never reads the file.
    void apply_status_outcome(
        const std::string& user_id, const std::vector<WireStatusUpdate>& batch, const StatusOutcome& outcome);
    void replace_items(const std::string& user_id, std::vector<Announcement> items);
    AnnouncementsReply answer_from_cache(
        const std::string& user_id, std::optional<lib::ErrorKind> failure, std::uint64_t generation);

    // ---- files ----
    // Writes the account's entry; every failure is dropped.
    void persist(const std::string& user_id);
    // One account's entry and file, or, without a user id, every entry and the folder.
    void forget(const std::optional<std::string>& user_id);

    // ---- what fetches share ----
    void set_current_account(const std::string& user_id);
    std::optional<std::string> current_account();
    // Forgets the account last served and gives the signed-out answer.
    AnnouncementsReply forget_current_account();
    // Sign-out: no current account, then forget (one account, or all without an id).
    void clear_account(const std::optional<std::string>& user_id);
    // The lock of `generation`; asking for another generation replaces it by a new one.
    std::shared_ptr<FetchSlot> fetch_lock(std::uint64_t generation);
    // "app_version=…&platform=…", form-encoded.
    std::string announcements_query() const;

    std::atomic<std::uint64_t> fetch_seq {0};
    std::mutex flush_gate; // only ever tried, never waited for

    const std::string& app_version() const { return app_version_; }
    const std::string& platform() const { return platform_; }
    const std::string& site_origin() const { return site_origin_; }
    std::optional<std::filesystem::path> file_of(const std::string& user_id) const;

private:
    // Entry access: the account's entry, read from its file on first use. Needs entries_mutex_.
    CacheFile& entry(const std::string& user_id);

    std::optional<std::filesystem::path> folder_;
    std::string app_version_;
    std::string platform_;
    std::string site_origin_;
    MillisecondClock clock_;

    std::mutex write_mutex_;
    std::mutex entries_mutex_;
    std::map<std::string, CacheFile> entries_; // by cache key
    std::mutex fetch_lock_mutex_;
    std::optional<std::pair<std::uint64_t, std::shared_ptr<FetchSlot>>> fetch_lock_;
    std::mutex current_mutex_;
    std::optional<std::string> current_account_;
};

} // namespace announcements

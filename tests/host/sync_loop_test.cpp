/*
 * Checks how the sync engine chooses its waits, turns a pass's outcome into state, back-off and
 * reports, and runs its loop on a scripted clock and on real threads. The early tests feed made-up
 * outcomes to one engine, whose back-off, failure count and reported kinds carry over from call to
 * call, so the order of calls within a test matters. The later ones run start-up and the loop
 * itself: it waits first, runs a pass for a wake-up or a timer, and returns on a stop. Threads
 * have to be cancelled before they are joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "sync_devices.h"

namespace sync_loop_test {

using namespace testing_support;
using namespace std::chrono_literals;

using Reports = std::vector<std::pair<ErrorKind, std::uint8_t>>;

struct SyncLoop : SyncDevices {
    Device a = device("A");
    void fail(const lib::AppError& error) { cloud_sync::record_pass_outcome(*a.engine, std::unexpected(error), 0, 5); }
    // The current failure count goes in as the count from before the pass, so nothing seems to
    // have failed meanwhile and a clean outcome ends the streak.
    void succeed(bool clean = true) { cloud_sync::record_pass_outcome(*a.engine, clean, a.engine->failure_count(), 5); }
    std::chrono::milliseconds backoff()
    {
        return state(a, [](auto& s) { return s.backoff; });
    }
};

TEST_F(SyncLoop, TheWaitIsJitteredBackedOffOrFixed)
{
    // The byte spreads the wait over 25 to 35 s in whole milliseconds: 128 gives 25000 + 10000 *
    // 128 / 255 = 30019, the fraction dropped.
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 0), 25'000ms);
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 255), 35'000ms);
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 128), 30'019ms);

    const auto timeout = lib::AppError::make(ErrorKind::timeout, "Sync request timed out");
    std::vector<std::chrono::milliseconds> waits;
    // Each failure doubles the back-off: 30, 60, 120, 240, then 480 is cut to the 300 s ceiling.
    // Byte 0 would give 25 s without failures, so the back-off replaces the jittered wait.
    for (int i = 0; i < 6; ++i) {
        fail(timeout);
        waits.push_back(cloud_sync::next_wait(*a.engine, 0));
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds> {30s, 60s, 120s, 240s, 300s, 300s}));
    succeed();
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 255), 35'000ms);

    // Unauthorized keeps the back-off it finds.
    fail(timeout);
    fail(timeout);
    fail(lib::AppError::make(ErrorKind::unauthorized, "Sign in"));
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 0), 60s);

    // Without a library folder the wait is a flat 30 s: neither the 25 s of byte 0 nor the 60 s
    // left by the failures above.
    a.engine->load_config(std::nullopt, true);
    EXPECT_EQ(cloud_sync::next_wait(*a.engine, 0), 30s);
}

TEST_F(SyncLoop, EachKindShowsItsState)
{
    struct Case {
        ErrorKind kind;
        SyncState state;
        bool message;
        bool backs_off;
    };
    for (const Case c :
        {Case {ErrorKind::http, SyncState::offline, true, true}, Case {ErrorKind::io, SyncState::offline, true, true},
            Case {ErrorKind::notFound, SyncState::offline, true, true},
            Case {ErrorKind::unauthorized, SyncState::authRequired, true, false},
            Case {ErrorKind::syncDisabled, SyncState::disabled, false, false},
            Case {ErrorKind::cancelled, SyncState::idle, false, false},
            Case {ErrorKind::conflict, SyncState::error, true, true},
            Case {ErrorKind::parse, SyncState::error, true, true}}) {
        succeed();
        // A state and a message that no case expects are put in first, so an outcome that leaves
        // either untouched fails the check.
        a.engine->with_state([](cloud_sync::EngineState& s) {
            s.sync_state = SyncState::syncing;
            s.message = "before";
        });
        fail(lib::AppError::make(c.kind, "what went wrong"));
        EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), c.state) << static_cast<int>(c.kind);
        EXPECT_EQ(state(a, [](auto& s) { return s.message; }),
            c.message ? std::optional<std::string>("what went wrong") : std::nullopt)
            << static_cast<int>(c.kind);
        EXPECT_EQ(backoff(), c.backs_off ? 30s : 0s) << static_cast<int>(c.kind);
    }
    // A pass cancelled because the account changed leaves the state as it stands.
    testing_support::sign_in_as(*client, "u2");
    a.engine->with_state([](cloud_sync::EngineState& s) {
        s.sync_state = SyncState::syncing;
        s.message = "before";
    });
    // The engine is still bound to u1 while u2 is signed in; that sets this apart from the
    // cancelled case above, which went to idle.
    fail(lib::AppError::make(ErrorKind::cancelled, "Cloud Sync access changed"));
    EXPECT_EQ(state(a, [](auto& s) { return s.sync_state; }), SyncState::syncing);
    EXPECT_EQ(state(a, [](auto& s) { return s.message; }), "before");
}

TEST_F(SyncLoop, EachFailureIsReportedOncePerStreak)
{
    const auto io = lib::AppError::make(ErrorKind::io, "disk");
    fail(io);
    fail(io);
    EXPECT_EQ(*a.reports, (Reports {{ErrorKind::io, 0}}));
    // Counted, never reported.
    for (auto kind : {ErrorKind::conflict, ErrorKind::locked, ErrorKind::quotaExceeded, ErrorKind::cancelled})
        fail(lib::AppError::make(kind, "x"));
    // Noted with 1, notFound is counted but not reported; the same kind as a pass's own failure is
    // reported, with 0.
    a.engine->note_failure(ErrorKind::notFound, 1);
    EXPECT_EQ(a.reports->size(), 1u);
    fail(lib::AppError::make(ErrorKind::notFound, "gone"));
    EXPECT_EQ(a.reports->back(), std::pair(ErrorKind::notFound, std::uint8_t {0}));

    // A clean pass during which something was noted does not end the streak.
    const auto before = a.engine->failure_count();
    a.engine->note_failure(ErrorKind::http, 1);
    cloud_sync::record_pass_outcome(*a.engine, true, before, 5);
    a.reports->clear();
    fail(io);
    EXPECT_TRUE(a.reports->empty());
    // A kind first reported inside a push is not reported again for the pass.
    fail(lib::AppError::make(ErrorKind::http, "down"));
    EXPECT_TRUE(a.reports->empty());

    succeed();
    fail(io);
    EXPECT_EQ(*a.reports, (Reports {{ErrorKind::io, 0}}));
}

TEST_F(SyncLoop, WakeUpsCollapseAndTheStopEndsTheWait)
{
    auto& wake = a.engine->wake_signal();
    auto never = [] { return false; };
    wake.notify();
    wake.notify();
    EXPECT_EQ(wake.wait_or_stop(1h, never, 0), cloud_sync::WaitEnd::wake);
    // One wait used up both notify calls. The last argument is 1 so that the wake-up is examined
    // first: with 0 the expired timer would win and a leftover wake-up would go unseen.
    EXPECT_EQ(wake.wait_or_stop(0ms, never, 1), cloud_sync::WaitEnd::timer);
    // With both ready, the first examined wins; the other is kept.
    wake.notify();
    EXPECT_EQ(wake.wait_or_stop(0ms, never, 0), cloud_sync::WaitEnd::timer);
    EXPECT_EQ(wake.wait_or_stop(0ms, never, 1), cloud_sync::WaitEnd::wake);
    a.engine->cancel();
    EXPECT_EQ(wake.wait_or_stop(
                  1h, [&] { return a.engine->stopped(); }, 0),
        cloud_sync::WaitEnd::stop);
}

TEST_F(SyncLoop, EveryWakeUpRunsAPassUntilTheStop)
{
    write_file(a.library / "a.mdann", "from the loop");
    std::vector<std::chrono::milliseconds> asked;
    // Each wait takes one entry from the front, so the list has to end with a stop; front() on an
    // empty vector is undefined.
    std::vector<cloud_sync::WaitEnd> ends {
        cloud_sync::WaitEnd::wake, cloud_sync::WaitEnd::timer, cloud_sync::WaitEnd::stop};
    cloud_sync::LoopClock scripted {[&](std::chrono::milliseconds wait) {
                                        asked.push_back(wait);
                                        auto end = ends.front();
                                        ends.erase(ends.begin());
                                        return end;
                                    },
        [] { return std::uint8_t {255}; }, [] { return std::int64_t {77}; }};
    cloud_sync::run_sync_loop(*a.engine, scripted);
    // Three waits but two usage reads: the loop waits before it runs a pass, and the stop brings
    // none. Byte 255 makes each wait 35 s.
    EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds> {35s, 35s, 35s}));
    EXPECT_EQ(service.count("GET", "/v1/documents/usage"), 2u);
    EXPECT_FALSE(remote_by_path("a.mdann").is_null());
    EXPECT_EQ(state(a, [](auto& s) { return s.last_synced_ms; }), 77);

    // Signed out, nothing runs and nothing changes.
    client->sign_out_session().value();
    ends = {cloud_sync::WaitEnd::wake, cloud_sync::WaitEnd::stop};
    cloud_sync::run_sync_loop(*a.engine, scripted);
    EXPECT_EQ(service.count("GET", "/v1/documents/usage"), 2u);
}

TEST_F(SyncLoop, StartingUpReadsTheSettingsOnce)
{
    // Unreadable settings: the state says so and nothing is bound.
    Device b = device("B");
    // Unbinds the folder first, so that the check for a bound library below tells what start_up
    // did.
    b.engine->load_config(std::nullopt, false);
    int reads = 0;
    cloud_sync::start_up(*b.engine,
        {[&]() -> lib::Result<cloud_sync::StoredSyncSettings> {
             ++reads;
             return lib::fail(ErrorKind::parse, "broken");
         },
            nullptr});
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(state(b, [](auto& s) { return s.sync_state; }), SyncState::error);
    EXPECT_EQ(state(b, [](auto& s) { return s.message; }), std::string(cloud_sync::kSettingsUnreadableMessage));
    EXPECT_TRUE(state(b, [](auto& s) { return s.settings_unreadable; }));
    EXPECT_FALSE(b.engine->bound_library());
    EXPECT_EQ(*b.reports, (Reports {{ErrorKind::parse, 0}}));

    // No account in the settings: the folder's index names it, and it is written back.
    Device c = device("C");
    // Clears the account so that start_up has to find one; the settings below name none, which
    // leaves the index's owner.
    c.engine->with_state([](cloud_sync::EngineState& s) { s.bound_user_id.reset(); });
    write_file(c.library / ".korvel-sync.json", R"({"version":1,"owner_user_id":"u1","last_seen_seq":0,"docs":{}})");
    std::vector<std::optional<std::string>> written;
    // outcome is copied into the writer because it is a parameter of this lambda and is gone once
    // LoopSettings is returned; a reference to it would dangle.
    auto settings = [&](lib::Result<void> outcome) {
        return cloud_sync::LoopSettings {
            [&]() -> lib::Result<cloud_sync::StoredSyncSettings> {
                return cloud_sync::StoredSyncSettings {c.library.string(), true, std::nullopt};
            },
            [&, outcome](std::optional<std::string> account) {
                written.push_back(account);
                return outcome;
            }};
    };
    cloud_sync::start_up(*c.engine, settings({}));
    EXPECT_EQ(written, (std::vector<std::optional<std::string>> {"u1"}));
    EXPECT_EQ(state(c, [](auto& s) { return s.bound_user_id; }), "u1");
    EXPECT_TRUE(cloud_sync::sync_active(c.engine->transport()));

    // The write fails: noted, and the account still holds for this launch.
    c.engine->with_state([](cloud_sync::EngineState& s) { s.bound_user_id.reset(); });
    cloud_sync::start_up(*c.engine, settings(lib::fail(ErrorKind::io, "read-only")));
    EXPECT_EQ(*c.reports, (Reports {{ErrorKind::io, 0}}));
    EXPECT_EQ(state(c, [](auto& s) { return s.bound_user_id; }), "u1");
    EXPECT_EQ(state(c, [](auto& s) { return s.sync_state; }), SyncState::idle);
    EXPECT_TRUE(cloud_sync::sync_active(c.engine->transport()));
}

TEST_F(SyncLoop, TheLoopAndTheRefreshRunOnTheEnginesThreadsUntilItStops)
{
    write_file(a.library / "a.mdann", "on its own thread");
    cloud_sync::start_sync_loop(*a.engine,
        {[&]() -> lib::Result<cloud_sync::StoredSyncSettings> {
             return cloud_sync::StoredSyncSettings {a.library.string(), true, "u1"};
         },
            nullptr});
    // Without the wake-up the first wait would last 25 to 35 s, longer than the poll below, which
    // gives up after 2000 * 5 ms = 10 s. A signal sent before the thread waits is kept.
    a.engine->wake_signal().notify();
    // Wait on the outcome, not on time: the pass has uploaded the file.
    for (int i = 0; i < 2000 && remote_by_path("a.mdann").is_null(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(remote_by_path("a.mdann").is_null());
    EXPECT_GE(service.count("GET", "/v1/me"), 1u);
    a.engine->cancel();
    a.engine->join_threads(); // returns only once both threads ended
    const auto after = service.log().size();
    a.engine->wake_signal().notify();
    a.engine->refresh_signal().notify();
    EXPECT_EQ(service.log().size(), after);

    // A program that outlived the stop (a restart that did not happen) syncs again once resumed.
    EXPECT_TRUE(cloud_sync::resume_sync_loop(*a.engine));
    EXPECT_FALSE(cloud_sync::resume_sync_loop(*a.engine)); // running: no second loop
    write_file(a.library / "b.mdann", "after the resume");
    a.engine->wake_signal().notify();
    for (int i = 0; i < 2000 && remote_by_path("b.mdann").is_null(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(remote_by_path("b.mdann").is_null());
    // The threads use the engine, so they have to end before the fixture that holds it goes away.
    a.engine->cancel();
    a.engine->join_threads();
}

} // namespace sync_loop_test

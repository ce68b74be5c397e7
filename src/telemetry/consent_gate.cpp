/*
 * Decides whether a consent change from the page counts, then brings the stored records and both
 * reporters into line with the newest decision. register_session has to name the page's epoch
 * before apply accepts anything. apply first admits the request under the state mutex, giving it a
 * revision number, then does the file work under the writer mutex. It loops when a newer revision
 * arrived meanwhile, so one caller may carry out another's request.
 */
#include "telemetry/consent_gate.h"

#include "crash_reporting/crash_reporting.h"
#include "lib/settings/settings.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {

constexpr std::uint64_t kGenerationLimit = 9007199254740992ULL; // 2^53
constexpr std::uint64_t kGenerationStep = 1024;

// Consent alone does not start crash reports: without a configured user this switches them off.
void reporters_on(Telemetry* telemetry)
{
    if (telemetry) telemetry->set_enabled(true);
    crash_reporting::set_enabled(crash_reporting::configured_user().has_value());
}

void reporters_off(Telemetry* telemetry)
{
    crash_reporting::set_enabled(false);
    if (telemetry) telemetry->set_enabled(false);
}

// One record saying no is enough, the marker or the stored choice, but both writes are attempted.
// If both fail, settings that already read as no consent still count as success.
lib::Result<void> durable_opt_out(settings::SettingsStore& store)
{
    auto marker = settings::write_telemetry_disabled_marker(store);
    auto stored = store.update_telemetry_choice(false);
    if (marker) return {};
    if (stored) {
        (void)settings::write_telemetry_disabled_marker(store);
        return {};
    }
    auto consent = settings::read_telemetry_consent(store);
    if (!consent) return std::unexpected(marker.error());
    if (!*consent) return {};
    return std::unexpected(stored.error());
}

} // namespace

bool is_canonical_epoch(std::string_view epoch)
{
    // Hyphens at 8, 13, 18 and 23 make groups of 8-4-4-4-12. Upper case fails, so an epoch has one
    // spelling and plain string comparison is enough.
    if (epoch.size() != 36) return false;
    for (std::size_t i = 0; i < epoch.size(); ++i) {
        const char c = epoch[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> ConsentWriteGate::register_session(std::string_view epoch)
{
    if (!is_canonical_epoch(epoch)) return std::string("Privacy renderer epoch is invalid");
    std::lock_guard lock(state_mutex_);
    // Registering the current epoch again keeps its generation; a reset would let its old requests
    // back in.
    if (session_ == epoch) return std::nullopt;
    if (retired_sessions_.contains(std::string(epoch)))
        return std::string("Privacy request came from a retired webview");
    // The replaced epoch is barred for the life of the gate and the new one counts from 0.
    // revision_ carries on, since a running apply may still be comparing against it.
    if (session_) retired_sessions_.insert(*session_);
    session_ = std::string(epoch);
    generation_ = 0;
    return std::nullopt;
}

lib::Result<ConsentResult> ConsentWriteGate::apply(settings::SettingsStore& store, Telemetry* telemetry,
    std::string_view epoch, bool enabled, std::uint64_t generation)
{
    using lib::ErrorKind;
    if (!is_canonical_epoch(epoch)) return lib::fail(ErrorKind::blocked, "Privacy renderer epoch is invalid");
    std::uint64_t own_revision = 0;
    {
        std::lock_guard lock(state_mutex_);
        if (!session_ || *session_ != epoch)
            return lib::fail(ErrorKind::cancelled, "Privacy renderer session was not initialized");
        if (generation >= kGenerationLimit)
            return lib::fail(ErrorKind::blocked, "Privacy setting generation is out of range");
        // A stale or repeated generation is an answer, not an error. Above it the step is limited:
        // from 7, the highest accepted is 1031. The sum below cannot overflow, as generation_
        // stays under 2^53.
        if (generation <= generation_) return ConsentResult {false, generation_};
        if (generation > generation_ + kGenerationStep)
            return lib::fail(ErrorKind::blocked, "Privacy setting generation jumped too far");
        if (revision_ == UINT64_MAX) return lib::fail(ErrorKind::blocked, "Privacy request revision is exhausted");
        // Done under the state mutex, so an opt-in still being written cannot restart the
        // reporters afterwards: it rechecks revision_ under the same mutex. A failed marker is
        // ignored here because the writing stage tries again.
        if (!enabled) {
            reporters_off(telemetry);
            (void)settings::write_telemetry_disabled_marker(store);
        }
        generation_ = generation;
        own_revision = ++revision_;
        desired_ = enabled;
    }

    std::lock_guard writer(writer_mutex_);
    while (true) {
        std::uint64_t s = 0, r = 0;
        bool d = false, p = false;
        {
            std::lock_guard lock(state_mutex_);
            s = generation_;
            r = revision_;
            d = desired_;
            p = stored_opt_in_;
        }
        if (d) {
            // The marker first: an interruption between the two writes leaves the user opted out.
            lib::Result<void> written = settings::write_telemetry_disabled_marker(store);
            if (written) written = store.update_telemetry_choice(true);
            std::unique_lock lock(state_mutex_);
            if (!written) {
                // A newer request makes this failure moot, so start over with its choice. Only the
                // caller that owns the revision rolls desired_ back and reports the error.
                if (revision_ != r) continue;
                if (r != own_revision) return ConsentResult {false, s};
                desired_ = stored_opt_in_;
                return std::unexpected(written.error());
            }
            stored_opt_in_ = true;
            // A withdrawal admitted during the writes loops back with stored_opt_in_ true, so the
            // stored choice is undone too. Otherwise the mutex stays held until the reporters run,
            // and no withdrawal can slip in between.
            if (revision_ != r || !desired_) continue;
            auto committed = settings::persist_telemetry_consent(store);
            if (committed) {
                reporters_on(telemetry);
                return ConsentResult {true, s};
            }
            auto opted_out = durable_opt_out(store);
            stored_opt_in_ = false;
            reporters_off(telemetry);
            if (r != own_revision) return ConsentResult {false, s};
            desired_ = false;
            return std::unexpected(opted_out ? committed.error() : opted_out.error());
        }
        lib::Result<void> done;
        // A stored opt-in needs the full opt-out. Without one the marker is enough, or failing
        // that, settings that already read as no consent.
        if (p) {
            done = durable_opt_out(store);
        } else {
            done = settings::write_telemetry_disabled_marker(store);
            if (!done) {
                auto consent = settings::read_telemetry_consent(store);
                if (consent && !*consent) done = {};
            }
        }
        std::lock_guard lock(state_mutex_);
        if (done) {
            stored_opt_in_ = false;
            // The generation may be later than the caller's: if withdrawal 6 is admitted while
            // opt-in 5 waits, the caller of 5 carries out 6 and gets {true, 6}.
            if (revision_ == r) return ConsentResult {true, s};
            continue;
        }
        if (revision_ != r) continue;
        if (r != own_revision) return ConsentResult {false, s};
        // The withdrawal could not be recorded, so the choice returns to what was last stored, and
        // reporters stopped at admission run again if that was consent.
        desired_ = stored_opt_in_;
        if (stored_opt_in_) reporters_on(telemetry);
        return std::unexpected(done.error());
    }
}

bool ConsentWriteGate::desired() const
{
    std::lock_guard lock(state_mutex_);
    return desired_;
}

bool ConsentWriteGate::stored_opt_in() const
{
    std::lock_guard lock(state_mutex_);
    return stored_opt_in_;
}

} // namespace telemetry

// The Cloud Sync commands. Each tests the build switch first (get_sync_status
// never does), then checks the access generation the page presents before it
// touches the Library or the service.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "files/files.h"
#include "lib/dispatcher.h"
#include "lib/settings/settings.h"
#include "lib/switches.h"
#include "library/index.h"
#include "library/paths.h"
#include "sync/access.h"
#include "sync/document_commands.h"
#include "sync/locks.h"
#include "sync/loop.h"
#include "sync/sync_engine.h"
#include "telemetry/telemetry.h"

namespace cloud_sync {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;
using lib::Json;
namespace fs = std::filesystem;

using lib::refuse;

CommandResult switched_off()
{
    return refuse(lib::AppError::make(lib::ErrorKind::syncDisabled, std::string(lib::kSyncDisabledMessage)));
}

// Lock commands share this answer: an error becomes a refusal, a lock status becomes JSON.
CommandResult answer_lock(const lib::Result<LockStatus>& status)
{
    if (!status) return refuse(status.error());
    return to_json(*status);
}

lib::AppError unusable_folder(std::string_view reason)
{
    return lib::AppError::make(lib::ErrorKind::parse, "That folder cannot be the Library: " + std::string(reason));
}

// The folder the user chose must be one Korvel can own for the Library.
lib::Result<void> check_library_folder(const fs::path& folder, const std::expected<fs::path, std::string>& data_dir)
{
    if (!folder.is_absolute()) return std::unexpected(unusable_folder("it is not an absolute path"));
    struct stat info { };
    // lstat looks at the last path component itself, so a link is refused even when it points to a
    // proper folder.
    if (::lstat(folder.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) return std::unexpected(unusable_folder("it is a symbolic link"));
        if (!S_ISDIR(info.st_mode)) return std::unexpected(unusable_folder("it is not a folder"));
    } else if (errno == ENOENT || errno == ENOTDIR) {
        // Created by the first write: what exists on the way must be a folder.
        fs::path ancestor = folder.parent_path();
        std::error_code error;
        // Climbs to the nearest existing ancestor: for /home/a/new/lib with only /home/a present,
        // it stops at /home/a. The root is its own parent, so that comparison ends the climb
        // there.
        while (!ancestor.empty() && !fs::exists(ancestor, error) && ancestor != ancestor.parent_path())
            ancestor = ancestor.parent_path();
        if (!fs::is_directory(ancestor, error)) return std::unexpected(unusable_folder("it cannot be created"));
    } else {
        // Other failures, such as no permission to search a parent folder, are refused with the
        // system's own text, as nothing could be learned about the folder.
        return std::unexpected(unusable_folder(std::error_code(errno, std::generic_category()).message()));
    }
    if (data_dir) {
        std::error_code error;
        // Both paths are resolved first, so a folder reached through a link higher up is still
        // recognised as part of the data folder.
        const fs::path data = fs::weakly_canonical(*data_dir, error);
        const fs::path chosen = fs::weakly_canonical(folder, error);
        auto d = data.begin(), c = chosen.begin();
        // Compares whole components, not characters. With data folder /d/app, the choice
        // /d/app/lib uses up all of the data path and is refused, as is /d/app itself; /d/app2
        // differs at the last component and passes.
        for (; d != data.end() && c != chosen.end() && *d == *c; ++d, ++c) { }
        // A trailing slash gives the data path an empty last component, which counts as its end.
        // An empty data path is left out because its begin is already its end, and it would refuse
        // every folder.
        if (!data.empty() && (d == data.end() || d->empty()))
            return std::unexpected(unusable_folder("it lies inside Korvel's data folder"));
    }
    return {};
}

// Works in three stages: check the request, store the setting, then bring the engine into line. An
// error in the first two is returned to the caller; once the setting is stored, later failures are
// only noted on the engine, so the answer agrees with what the settings say.
lib::Result<SyncAccessStatus> set_sync_enabled(SyncEngine& engine, settings::SettingsStore& store, bool enabled,
    std::optional<std::string> folder_arg, const std::string& expected,
    const std::expected<fs::path, std::string>& data_dir)
{
    // Held to the end, so two toggles cannot interleave their stored settings and engine changes.
    std::lock_guard toggle(engine.toggle_lock());
    KORVEL_TRY(access::check_access(engine, expected, false));
    if (enabled && engine.disabled()) return std::unexpected(access::session_unavailable_error());
    if (folder_arg) KORVEL_TRY(check_library_folder(fs::path(*folder_arg), data_dir));
    std::optional<std::string> chosen = folder_arg;
    // Without a folder in the call, the one from the settings is used. Turning off may go on with
    // none at all; turning on may not.
    if (!chosen) chosen = KORVEL_TRY(store.read_for_sync_toggle());
    if (enabled && !chosen)
        return lib::fail(
            lib::ErrorKind::notConfigured, "Choose a folder for your Library before turning on Cloud Sync");
    const auto user_id = engine.transport().auth->current_identity().user_id;
    if (enabled) {
        // The owner check reads the chosen folder afresh, not the engine's binding.
        library::LibraryFolder fresh {fs::path(*chosen)};
        // An index without an owner can be taken by any account. One that has an owner needs that
        // same user signed in, so being signed out is refused as well.
        const auto index
            = KORVEL_TRY(engine.blocking<library::SyncIndex>([&] { return library::load_bound_index(fresh); }));
        if (!index.owner_user_id.empty() && (!user_id || *user_id != index.owner_user_id))
            return lib::fail(lib::ErrorKind::conflict, std::string(kWrongAccountMessage));
    }
    // Loading the index may take a while. Checking again also covers user_id, which was read after
    // the first check: if the account changed in between, the setting is not stored under the
    // wrong user.
    KORVEL_TRY(access::check_access(engine, expected, false));

    auto store_choice = [&]() -> lib::Result<void> {
        // The last comparison before the write, made inside the callback so that, when turning on,
        // it runs under with_unchanged_identity.
        if (expected != access_generation(engine.transport()))
            return lib::fail(lib::ErrorKind::cancelled, "Cloud Sync access changed");
        return store.update_for_account_check(enabled, user_id, folder_arg);
    };
    // Only turning on needs a request context. Turning off does without one, so a failure to
    // obtain it cannot keep sync switched on.
    if (enabled) {
        const auto snapshot = KORVEL_TRY(request_context(engine.transport()));
        KORVEL_TRY(engine.transport().auth->with_unchanged_identity(snapshot.token(), store_choice));
    } else {
        KORVEL_TRY(store_choice());
    }

    // From here on the command answers the status whatever happens.
    const std::optional<fs::path> folder = chosen ? std::optional(fs::path(*chosen)) : std::nullopt;
    // The folder comparison comes before load_config receives the new folder, while the state
    // still describes the previous binding. The bound user changes only when turning on.
    const bool folder_changed = engine.with_state([&](EngineState& state) {
        if (enabled) state.bound_user_id = user_id;
        return !same_folder(state.folder, folder);
    });
    engine.load_config(folder, enabled);
    // The settings have just been written, so the flag that keeps apply_identity from updating the
    // sync state is lifted.
    engine.with_state([](EngineState& state) { state.settings_unreadable = false; });
    // Turning on again with the same folder skips this block, so a document lock held by the
    // editor survives.
    if (!enabled || folder_changed) {
        auto taken = engine.switch_off();
        {
            std::lock_guard ops(engine.lock_ops());
            const auto& lock = taken.lock;
            std::optional<std::string> doc_id;
            // After an identity change doc_id is empty and the id may sit in stale_lock_doc_id, so
            // that is the fallback. With neither, there is nothing to release.
            if (lock) doc_id = !lock->doc_id.empty() ? std::optional(lock->doc_id) : lock->stale_lock_doc_id;
            if (!engine.disabled() && doc_id) {
                if (auto snapshot = request_context(engine.transport()); !snapshot) {
                    // Failing to get a context or to release the lock is noted, not returned,
                    // because the setting is already stored. If the lock was taken as user A and B
                    // is signed in now, no release is sent.
                    engine.note_failure(snapshot.error().code, 1);
                } else if (!taken.user_id || *taken.user_id == snapshot->user_id) {
                    // The lock is the signed-in account's it was taken with, not the settings' account.
                    if (auto released = release_lock_now(engine.transport(), *snapshot, *doc_id, engine.device_id());
                        !released)
                        engine.note_failure(released.error().code, 1);
                }
            }
        }
        // Cleared whether or not the release worked, so no editor lock from the old binding
        // remains in the state.
        engine.with_state([](EngineState& state) {
            state.released_path.reset();
            state.releasing_lock = false;
            state.editor_lock.reset();
        });
    }
    // Comes after the old binding has been cleaned up, so the loop is not woken for the new folder
    // while the old lock is still being released.
    if (enabled) {
        // Switched on after a stop the program outlived: the loop runs again.
        resume_sync_loop(engine);
        engine.wake_signal().notify();
    }
    return engine.status_for_path(std::nullopt);
}

lib::Result<void> sync_now(SyncEngine& engine, const std::string& expected)
{
    std::lock_guard pass(engine.pass_lock());
    KORVEL_TRY(access::check_access(engine, expected, true));
    // Having no active library is not an error: the command skips the index work and still wakes
    // the loop.
    if (auto library = engine.active_library()) {
        KORVEL_TRY(access::check_access(engine, expected, true));
        KORVEL_TRY(open_library_folder(engine, *library));
        // The blocks are cleared before the wake-up, so the pass it starts finds them gone.
        KORVEL_TRY(engine.blocking<library::SyncIndex>([&] { return library::clear_quota_blocks(*library); }));
    }
    engine.wake_signal().notify();
    return {};
}

lib::Result<Json> list_library(SyncEngine& engine, const std::string& expected)
{
    KORVEL_TRY(access::check_access(engine, expected, true));
    auto rows = KORVEL_TRY(engine.list_library());
    // The account may have changed while the rows were read. They are then dropped, so one
    // account's documents are not listed for another.
    KORVEL_TRY(access::check_access(engine, expected, true));
    Json out = Json::array();
    for (const auto& row : rows)
        out.push_back(to_json(row));
    return out;
}

} // namespace

// Handlers that test the build switch do so after reading their state and arguments, so a bad
// argument is reported even with sync switched off. KORVEL_TRY leaves the handler at the first
// failure, and the work itself is left to the functions called at the end.
void register_commands(lib::CommandTable& table)
{
    table.add("get_sync_status", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.optional_text("path"));
        std::optional<std::string> rel_path;
        // Without a path rel_path stays empty, and the status is asked for no particular document.
        if (path) rel_path = engine->library_rel_path(*path);
        return to_json(engine->status_for_path(rel_path));
    });
    table.add("set_sync_enabled", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto store = KORVEL_TRY(call.state<settings::SettingsStore>("store"));
        auto enabled = KORVEL_TRY(call.args.boolean("enabled"));
        auto folder = KORVEL_TRY(call.args.optional_text("folder"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        auto status = set_sync_enabled(*engine, *store, enabled, std::move(folder), expected, call.app.app_data_dir());
        if (!status) return refuse(status.error());
        // Sent only after the toggle succeeded, and it carries just the new on or off value.
        // Missing telemetry is skipped without affecting the answer, and the queue is saved only
        // if the signal was recorded.
        if (auto telemetry = call.state<telemetry::Telemetry>("telemetry"); telemetry
            && (*telemetry)->record_signal("Sync.enabled", {{"enabled", enabled ? "true" : "false"}}, std::nullopt))
            (*telemetry)->save_queue();
        return to_json(*status);
    });
    table.add("sync_now", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        return lib::answer(sync_now(*engine, expected));
    });
    table.add("sync_refresh", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        // Lighter than sync_now: it checks access and wakes the loop, without taking the pass lock
        // or clearing quota blocks.
        if (auto checked = access::check_access(*engine, expected, true); !checked) return refuse(checked.error());
        engine->wake_signal().notify();
        return Json(nullptr);
    });
    table.add("list_library", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        return lib::answer(list_library(*engine, expected));
    });
    table.add("refresh_sync_access", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        // With the switch off this does nothing and still answers null, where most other commands
        // refuse.
        if (lib::cloud_sync_enabled()) access::refresh_access(*engine);
        return Json(nullptr);
    });
    table.add("acquire_document_lock", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.text("path"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        return answer_lock(acquire_document_lock(*engine, path, expected));
    });
    table.add("takeover_document_lock", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.text("path"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        return answer_lock(takeover_document_lock(*engine, path, expected));
    });
    // Takes no access generation, so a page whose generation is out of date can still ask for its
    // lock to be released.
    table.add("release_document_lock", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.text("path"));
        return lib::answer(release_document_lock(*engine, path));
    });
    table.add("notify_document_saved", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.text("path"));
        // Returns nothing to check, so the page gets null once the arguments have been read.
        notify_document_saved(*engine, path);
        return Json(nullptr);
    });
    table.add("rename_library_document", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto doc_id = KORVEL_TRY(call.args.text("docId"));
        auto rel_path = KORVEL_TRY(call.args.text("relPath"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        auto renamed = rename_library_document(*engine, doc_id, rel_path, expected);
        if (!renamed) return refuse(renamed.error());
        // Two layers: the outer result has been checked above, and the inner optional may be
        // empty, which the page receives as null.
        return *renamed ? Json(**renamed) : Json(nullptr);
    });
    table.add("delete_library_document", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto doc_id = KORVEL_TRY(call.args.text("docId"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        return lib::answer(delete_library_document(*engine, doc_id, expected));
    });
    table.add("move_current_into_library", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto grants = KORVEL_TRY(call.state<files::FileGrants>("store"));
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto grant_id = KORVEL_TRY(call.args.text("grantId"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        // The page names the source by grant id, not by path. An id that yields no path is refused
        // before the move begins.
        auto source = files::granted_path(*grants, grant_id);
        if (!source) return refuse(source.error());
        return lib::answer(move_current_into_library(*engine, *source, expected));
    });
    table.add("reload_synced_document", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        auto path = KORVEL_TRY(call.args.text("path"));
        auto expected = KORVEL_TRY(call.args.text("expectedGeneration"));
        if (!lib::cloud_sync_enabled()) return switched_off();
        return lib::answer(reload_synced_document(*engine, path, expected));
    });
}

} // namespace cloud_sync

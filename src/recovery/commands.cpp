/*
 * Connects the named recovery commands to RecoveryStore. Each handler fetches the shared store,
 * then decodes its arguments if it takes some, and a failure there ends the command before the
 * store is used. The async handlers pass the store call to run_blocking and the runtime's blocking
 * workers, while the sync ones make it directly inside on_main_thread.
 */
#include "lib/dispatcher.h"
#include "recovery/recovery.h"

namespace recovery {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

constexpr std::string_view kWorkerStopped = "Recovery worker stopped";

using lib::refuse;

// The main-thread steps never let an internal fault escape into the event loop;
// the store's lock is broken by then and says so from now on.
template <class F> CommandResult on_main_thread(F&& body)
{
    try {
        return body();
    } catch (const std::exception&) {
        return refuse(lib::AppError::io("Recovery unavailable"));
    }
}

// Listing is not read-only: the store creates its folder if needed and moves set-aside files back
// to their live names before it collects the entries.
CommandResult list_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    // The lambda refers to locals of this handler, so they must outlive the work; the result is
    // examined only after run_blocking has returned.
    auto entries = files::run_blocking<std::vector<RecoveryEntry>>(
        call.app.runtime().blocking, [&] { return store->list(); }, kWorkerStopped);
    if (!entries) return refuse(entries.error());
    return lib::Json(entries_json(*entries));
}

CommandResult load_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto id = KORVEL_TRY(call.args.text("id"));
    auto record = files::run_blocking<RecoveryRecord>(
        call.app.runtime().blocking, [&] { return store->load(id); }, kWorkerStopped);
    if (!record) return refuse(record.error());
    return record_json(*record);
}

CommandResult checkpoint_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto record = KORVEL_TRY(call.args.required<RecoveryRecord>("record", decode_record_value));
    return lib::answer(files::run_blocking<void>(
        call.app.runtime().blocking, [&] { return store->checkpoint(record); }, kWorkerStopped));
}

CommandResult discard_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto id = KORVEL_TRY(call.args.text("id"));
    return lib::answer(files::run_blocking<void>(
        call.app.runtime().blocking, [&] { return store->discard(id); }, kWorkerStopped));
}

CommandResult hold_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto id = KORVEL_TRY(call.args.text("id"));
    auto hold = KORVEL_TRY(call.args.required<RecoveryHold>("hold", decode_hold));
    return on_main_thread([&] { return lib::answer(store->hold(id, hold)); });
}

// Deletes nothing by itself. It registers the id under the attempt token, and
// close_window_discarding_recovery must then be called with the same token; a registration under
// another token is dropped when the close finishes.
CommandResult discard_recovery_on_close(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto id = KORVEL_TRY(call.args.text("id"));
    auto attempt = KORVEL_TRY(call.args.text("attempt"));
    return on_main_thread([&] { return lib::answer(store->discard_on_close(id, attempt)); });
}

CommandResult close_window_discarding_recovery(Invocation& call)
{
    auto store = KORVEL_TRY(call.state<RecoveryStore>("store"));
    auto attempt = KORVEL_TRY(call.args.text("attempt"));
    return on_main_thread([&] { return lib::answer(close_window(call.app, *store, std::move(attempt))); });
}
} // namespace

// The kind has to match the handler's body: those that use run_blocking are async, those that use
// on_main_thread are sync. Change both together.
void register_commands(lib::CommandTable& table)
{
    table.add("list_recovery", CommandKind::async, list_recovery);
    table.add("load_recovery", CommandKind::async, load_recovery);
    table.add("checkpoint_recovery", CommandKind::async, checkpoint_recovery);
    table.add("discard_recovery", CommandKind::async, discard_recovery);
    table.add("hold_recovery", CommandKind::sync, hold_recovery);
    table.add("discard_recovery_on_close", CommandKind::sync, discard_recovery_on_close);
    table.add("close_window_discarding_recovery", CommandKind::sync, close_window_discarding_recovery);
}

} // namespace recovery

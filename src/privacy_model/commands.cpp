/*
 * Binds the privacy model's commands to the store and the downloader. Handlers look up the store,
 * read their arguments and turn the result into JSON or bytes. Status, read and removal run on the
 * blocking pool because they may hash or delete large files, and the handler waits for them there.
 * Cancelling works from a separate call while a download is in progress, through the state both
 * share in the store.
 */
#include "lib/dispatcher.h"
#include "privacy_model/privacy_model.h"

namespace privacy_model {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

CommandResult status_answer(Result<PrivacyModelStatus> status)
{
    if (!status) return lib::refuse(status.error());
    return status->to_json();
}
} // namespace

void register_commands(lib::CommandTable& table)
{
    table.add("privacy_model_status", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<PrivacyModelStore>("store"));
        // Capturing by reference works because `on_blocking_pool` does not return before the work
        // has ended, so `store` outlives it.
        return status_answer(on_blocking_pool<PrivacyModelStatus>(
            call.app.runtime().blocking, [&] { return store->status(); }, "The privacy model check did not finish: "));
    });
    table.add("privacy_model_download", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<PrivacyModelStore>("store"));
        auto channel = KORVEL_TRY(call.args.channel("onProgress"));
        // A failed send is ignored: the download goes on without its listener.
        return status_answer(download(*store, call.app.runtime().blocking, download_settings(call.app),
            [&channel](const PrivacyModelProgress& event) { channel.send(event.to_json()); }));
    });
    table.add("privacy_model_read", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<PrivacyModelStore>("store"));
        auto file = KORVEL_TRY(call.args.text("file"));
        auto offset = KORVEL_TRY(call.args.u64("offset"));
        auto length = KORVEL_TRY(call.args.u64("length"));
        // Range and name checks are left to `read_range`, which refuses bad values before it opens
        // the file.
        return lib::answer_bytes(on_blocking_pool<std::vector<std::uint8_t>>(
            call.app.runtime().blocking, [&] { return store->read_range(file, offset, length); },
            "The privacy model read did not finish: "));
    });
    table.add("privacy_model_remove", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<PrivacyModelStore>("store"));
        return status_answer(on_blocking_pool<PrivacyModelStatus>(
            call.app.runtime().blocking, [&] { return store->remove(); },
            "The privacy model removal did not finish: "));
    });
    // Inline on the main thread: it only signals, never waits.
    table.add("privacy_model_cancel_download", CommandKind::sync, [](Invocation& call) -> CommandResult {
        auto store = KORVEL_TRY(call.state<PrivacyModelStore>("store"));
        // Answers false when no download holds the claim, which is not an error.
        return lib::Json(store->cancel_download());
    });
}

} // namespace privacy_model

#include "files/files.h"
#include "lib/dispatcher.h"
#include "lib/switches.h"
#include "sync/sync_engine.h"

namespace cloud_sync {

namespace {
using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

// The engine's answer once the switch lets a command through.
CommandResult gated(const std::shared_ptr<SyncEngine>& engine)
{
    if (!lib::cloud_sync_enabled())
        return std::unexpected(lib::Rejection::of(
            lib::AppError::make(lib::ErrorKind::syncDisabled, std::string(lib::kSyncDisabledMessage))));
    return std::unexpected(lib::Rejection::of(engine->unavailable()));
}

// A Library command whose payload is the listed text keys, in decoding order.
void add_gated(lib::CommandTable& table, std::string name, std::vector<std::string> text_keys)
{
    table.add(
        std::move(name), CommandKind::async, [text_keys = std::move(text_keys)](Invocation& call) -> CommandResult {
            auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
            for (const auto& key : text_keys)
                KORVEL_TRY(call.args.text(key));
            return gated(engine);
        });
}
} // namespace

void register_commands(lib::CommandTable& table)
{
    table.add("set_sync_enabled", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        KORVEL_TRY(call.args.boolean("enabled"));
        KORVEL_TRY(call.args.optional_text("folder"));
        KORVEL_TRY(call.args.text("expectedGeneration"));
        return gated(engine);
    });
    add_gated(table, "sync_now", {"expectedGeneration"});
    add_gated(table, "sync_refresh", {"expectedGeneration"});
    add_gated(table, "list_library", {"expectedGeneration"});
    add_gated(table, "takeover_document_lock", {"path", "expectedGeneration"});
    add_gated(table, "rename_library_document", {"docId", "relPath", "expectedGeneration"});
    add_gated(table, "delete_library_document", {"docId", "expectedGeneration"});
    table.add("move_current_into_library", CommandKind::async, [](Invocation& call) -> CommandResult {
        KORVEL_TRY(call.state<files::FileGrants>("store"));
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        KORVEL_TRY(call.args.text("grantId"));
        KORVEL_TRY(call.args.text("expectedGeneration"));
        return gated(engine);
    });
    add_gated(table, "reload_synced_document", {"path", "expectedGeneration"});
    table.add("refresh_sync_access", CommandKind::async, [](Invocation& call) -> CommandResult {
        auto engine = KORVEL_TRY(call.state<SyncEngine>("engine"));
        if (!lib::cloud_sync_enabled()) return lib::Json(nullptr);
        return std::unexpected(lib::Rejection::of(engine->unavailable()));
    });
}

} // namespace cloud_sync

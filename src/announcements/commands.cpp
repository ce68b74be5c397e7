/*
 * Connects two asynchronous page commands to the announcements service: one fetches the list, the
 * other marks given ids as seen or dismissed for a named account. Both look up the client and the
 * store by name on each call, and a failed lookup or argument check ends the command before any
 * work starts.
 */
#include "announcements/service.h"
#include "lib/dispatcher.h"

namespace announcements {

void register_commands(lib::CommandTable& table)
{
    using lib::CommandResult;
    using lib::Invocation;
    table.add("announcements_fetch", lib::CommandKind::async, [](Invocation& call) -> CommandResult {
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto store = KORVEL_TRY(call.state<AnnouncementsStore>("store"));
        auto reply = fetch_announcements(*client, *store);
        if (!reply) return lib::refuse(reply.error());
        return reply->serialize();
    });
    table.add("announcements_mark", lib::CommandKind::async, [](Invocation& call) -> CommandResult {
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto store = KORVEL_TRY(call.state<AnnouncementsStore>("store"));
        auto account = KORVEL_TRY(call.args.text("account"));
        auto ids = KORVEL_TRY(call.args.required<std::vector<std::string>>("ids", lib::decode::text_list));
        auto status = KORVEL_TRY(call.args.required<std::string>("status", [](const lib::Json& value) {
            return lib::decode::one_of(value, {"seen", "dismissed"});
        }));
        // Dereferencing the status is sound because the argument check lets just "seen" and
        // "dismissed" through; a new name there needs a match in status_from_name.
        return lib::answer(mark_announcements(*client, *store, account, ids, *status_from_name(status)));
    });
}

} // namespace announcements

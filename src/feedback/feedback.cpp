/*
 * Posts a bug report or a feature request, with the app's version and platform added, and
 * registers the command that collects its texts from the call.
 */
#include "feedback/feedback.h"

#include "lib/context.h"
#include "lib/dispatcher.h"

namespace feedback {

lib::Result<void> send_feedback(auth::AuthClient& client, const std::string& title, const std::string& body,
    const std::string& kind, const std::string& submission_id)
{
    // The match is exact, so "Bug" or an empty kind answers a parse error before any request is
    // made.
    if (kind != "bug" && kind != "feature") return lib::fail(lib::ErrorKind::parse, "Unknown feedback type: " + kind);
    const http::Json message
        = {{"title", title}, {"body", body}, {"type", kind}, {"app_version", std::string(lib::kVersion)},
            {"platform", std::string(lib::kPlatformWord)}, {"submission_id", submission_id}};
    // The reply's content is dropped; the caller learns only of success or the error.
    KORVEL_TRY(client.request_json("POST", kFeedbackPath, message));
    return {};
}

void register_commands(lib::CommandTable& table)
{
    table.add("send_feedback", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto title = KORVEL_TRY(call.args.text("title"));
        auto body = KORVEL_TRY(call.args.text("body"));
        auto kind = KORVEL_TRY(call.args.text("kind"));
        // The call spells this key "submissionId", the posted body "submission_id".
        auto submission_id = KORVEL_TRY(call.args.text("submissionId"));
        return lib::answer(send_feedback(*client, title, body, kind, submission_id));
    });
}

} // namespace feedback

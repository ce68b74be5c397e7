/*
 * Sends one edit rating to the service and offers that as a command. A call goes through the
 * rating's own preparation, the token and the account match in that order, and a failure at one
 * step ends it before anything is posted.
 */
#include "auth/account_key.h"
#include "edit_ratings/service.h"
#include "lib/context.h"
#include "lib/dispatcher.h"

namespace edit_ratings {

lib::Result<EditRatingReply> submit_edit_rating(
    auth::AuthClient& client, const EditRatingInput& rating, const std::string& account)
{
    auto body = KORVEL_TRY(prepare_request(rating, lib::kVersion, lib::kPlatformWord));
    auto token = KORVEL_TRY(client.access_token());
    std::optional<std::string> email;
    {
        auto session = client.lock_session();
        // The session is not held while the token is fetched, so it may have changed since. Equal
        // generations tie the e-mail read here to the token's sign-in.
        if (session.generation() != token.identity.generation) return std::unexpected(auth::identity_changed_error());
        email = session.email();
    }
    // A session without an e-mail is refused just like another account.
    if (!email || account_key(*email) != account)
        return lib::fail(lib::ErrorKind::cancelled, std::string(kOtherAccount));
    auto reply = KORVEL_TRY(client.send_authorized(token, "POST", kRatingsPath, auth::kAuthorizationHeader, body));
    return read_reply(std::move(reply));
}

void register_commands(lib::CommandTable& table)
{
    table.add("submit_edit_rating", lib::CommandKind::async, [](lib::Invocation& call) -> lib::CommandResult {
        auto client = KORVEL_TRY(call.state<auth::AuthClient>("auth"));
        auto rating = KORVEL_TRY(call.args.required<EditRatingInput>("rating", read_input));
        auto account = KORVEL_TRY(call.args.text("account"));
        auto reply = submit_edit_rating(*client, rating, account);
        if (!reply) return lib::refuse(reply.error());
        return reply->serialize();
    });
}

} // namespace edit_ratings

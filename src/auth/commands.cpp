// The account commands. Sign-in commands hold no lock across their request:
// they note the session generation (or identity) and the stored refresh token
// before it and let the account client compare them afterwards.
//
// The sync engine is handed to the commands that tell it about the account:
// a new sign-in takes effect in it at once, and an account read applies the
// identity it confirmed.
#include <functional>

#include "announcements/store.h"
#include "auth/auth_client.h"
#include "auth/organization.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "sync/access.h"
#include "sync/locks.h"
#include "sync/sync_engine.h"

namespace auth {

namespace {

using lib::CommandKind;
using lib::CommandResult;
using lib::Invocation;

lib::Result<AuthStatus> send_otp(AuthClient& client, const std::string& email)
{
    const auto stored = KORVEL_TRY(client.stored_refresh_token());
    KORVEL_TRY(
        client.send_auth_request("POST", "/auth/v1/otp", Json {{"create_user", true}, {"email", email}}, std::nullopt));
    KORVEL_TRY(client.ensure_session_generation(stored.generation));
    // The code is on its way; whatever session is held stays as it was.
    return AuthStatus {false, email, false};
}

lib::Result<AuthStatus> verify_otp(AuthClient& client, const std::string& email, const std::string& code)
{
    const auto stored = KORVEL_TRY(client.stored_refresh_token());
    auto reply = KORVEL_TRY(client.send_auth_request(
        "POST", "/auth/v1/verify", Json {{"email", email}, {"token", code}, {"type", "email"}}, std::nullopt));
    return client.accept_session(reply, email, stored.token, stored.generation);
}

lib::Result<AuthStatus> sign_in(AuthClient& client, const std::string& email, const std::string& password)
{
    const auto stored = KORVEL_TRY(client.stored_refresh_token());
    auto reply = KORVEL_TRY(client.send_auth_request(
        "POST", "/auth/v1/token?grant_type=password", Json {{"email", email}, {"password", password}}, std::nullopt));
    return client.accept_session(reply, email, stored.token, stored.generation);
}

// The sign-up reply says an account already exists when its user has no identities.
bool names_existing_account(const Json& reply)
{
    if (!reply.is_object()) return false;
    auto user = reply.find("user");
    if (user == reply.end() || !user->is_object()) return false;
    auto identities = user->find("identities");
    return identities != user->end() && identities->is_array() && identities->empty();
}

lib::Result<AuthStatus> sign_up(AuthClient& client, const std::string& email, const std::string& password)
{
    const auto stored = KORVEL_TRY(client.stored_refresh_token());
    auto reply = KORVEL_TRY(client.send_auth_request(
        "POST", "/auth/v1/signup", Json {{"email", email}, {"password", password}}, std::nullopt));
    if (reply.is_object() && reply.contains("access_token"))
        return client.accept_session(reply, email, stored.token, stored.generation);
    if (names_existing_account(reply))
        return lib::fail(lib::ErrorKind::conflict,
            "An account already exists for this email. Sign in with your password or reset it.");
    // The address must be confirmed with the e-mailed code before a session exists.
    KORVEL_TRY(client.ensure_session_generation(stored.generation));
    return AuthStatus {false, email, true};
}

lib::Result<AuthStatus> update_password(AuthClient& client, const std::string& password)
{
    const auto token = KORVEL_TRY(client.access_token());
    auto reply = KORVEL_TRY(
        client.send_auth_request("PUT", "/auth/v1/user", Json {{"password", password}}, std::string(token.token)));
    KORVEL_TRY(client.ensure_same_identity(token.identity));
    auto email = KORVEL_TRY(client.adopt_changed_email(token.identity, reply));
    return AuthStatus {true, std::move(email), false};
}

lib::Result<lib::Json> get_account(AuthClient& client)
{
    const auto token = KORVEL_TRY(client.access_token());
    auto summary = [&] {
        auto refresh_lock = client.lock_account_refresh();
        return client.fetch_account(token);
    }();
    if (!summary) return std::unexpected(std::move(summary.error()));
    return to_json(*summary);
}

CommandResult answer_status(lib::Result<AuthStatus> status)
{
    if (!status) return lib::refuse(status.error());
    return to_json(*status);
}

using AccountBody = std::function<CommandResult(AuthClient&, Invocation&)>;

enum class Engine { none, handed, signs_in };

// A command that receives the account client, and the sync engine when it
// tells the engine about the account.
void add_account(lib::CommandTable& table, std::string name, Engine with_engine, AccountBody body)
{
    table.add(
        std::move(name), CommandKind::async, [with_engine, body = std::move(body)](Invocation& call) -> CommandResult {
            auto client = KORVEL_TRY(call.state<AuthClient>("auth"));
            std::shared_ptr<cloud_sync::SyncEngine> engine;
            if (with_engine != Engine::none) engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
            auto answer = body(*client, call);
            // A session the client accepted counts for sync before the command answers.
            if (with_engine == Engine::signs_in && answer && answer->is_object()
                && answer->value("authenticated", false))
                engine->apply_sign_in();
            return answer;
        });
}

// The e-mail and password commands.
AccountBody with_credentials(lib::Result<AuthStatus> (*run)(AuthClient&, const std::string&, const std::string&))
{
    return [run](AuthClient& client, Invocation& call) -> CommandResult {
        auto email = KORVEL_TRY(call.args.text("email"));
        auto password = KORVEL_TRY(call.args.text("password"));
        return answer_status(run(client, email, password));
    };
}

} // namespace

void register_commands(lib::CommandTable& table)
{
    add_account(table, "auth_status", Engine::none,
        [](AuthClient& client, Invocation&) -> CommandResult { return answer_status(client.status()); });
    add_account(table, "auth_send_otp", Engine::none, [](AuthClient& client, Invocation& call) -> CommandResult {
        auto email = KORVEL_TRY(call.args.text("email"));
        return answer_status(send_otp(client, email));
    });
    add_account(table, "auth_verify_otp", Engine::signs_in, [](AuthClient& client, Invocation& call) -> CommandResult {
        auto email = KORVEL_TRY(call.args.text("email"));
        auto code = KORVEL_TRY(call.args.text("token"));
        return answer_status(verify_otp(client, email, code));
    });
    add_account(table, "auth_sign_up", Engine::signs_in, with_credentials(&sign_up));
    add_account(table, "auth_sign_in", Engine::signs_in, with_credentials(&sign_in));
    add_account(
        table, "auth_update_password", Engine::signs_in, [](AuthClient& client, Invocation& call) -> CommandResult {
            auto password = KORVEL_TRY(call.args.text("password"));
            return answer_status(update_password(client, password));
        });
    add_account(table, "auth_sign_out", Engine::handed, [](AuthClient& client, Invocation& call) -> CommandResult {
        // The edit lock goes back while the session's token still works, at most 2 s.
        auto engine = KORVEL_TRY(call.state<cloud_sync::SyncEngine>("engine"));
        const auto taken = engine->switch_off();
        lib::run_with_deadline([engine, taken] { cloud_sync::release_held_lock(*engine, taken.lock, taken.user_id); },
            std::chrono::seconds(2));
        const auto before = client.current_identity();
        auto signed_out = client.sign_out_session();
        if (signed_out)
            cloud_sync::forget_signed_out_account(*engine);
        else
            cloud_sync::restore_after_failed_sign_out(*engine, taken.lock);
        // The account's announcements and queued marks go with its session;
        // without a known identity the whole folder goes.
        if (signed_out || client.current_identity() != before)
            if (auto store = call.app.state().get<announcements::AnnouncementsStore>())
                store->clear_account(before ? std::optional(before->user_id) : std::nullopt);
        return lib::answer(std::move(signed_out));
    });
    add_account(table, "get_account", Engine::handed, [](AuthClient& client, Invocation& call) -> CommandResult {
        auto account = get_account(client);
        if (auto engine = call.app.state().get<cloud_sync::SyncEngine>()) cloud_sync::access::apply_identity(*engine);
        return lib::answer(std::move(account));
    });

    add_account(table, "get_organization", Engine::none,
        [](AuthClient& client, Invocation&) -> CommandResult { return lib::answer(get_organization(client)); });
    add_account(table, "get_organization_members", Engine::none,
        [](AuthClient& client, Invocation&) -> CommandResult { return lib::answer(get_organization_members(client)); });
    add_account(
        table, "organization_member_action", Engine::none, [](AuthClient& client, Invocation& call) -> CommandResult {
            auto user_id = KORVEL_TRY(call.args.text("userId"));
            auto action = KORVEL_TRY(call.args.text("action"));
            return lib::answer(member_action(client, user_id, action));
        });
    add_account(
        table, "organization_member_role", Engine::none, [](AuthClient& client, Invocation& call) -> CommandResult {
            auto user_id = KORVEL_TRY(call.args.text("userId"));
            auto role = KORVEL_TRY(call.args.text("role"));
            return lib::answer(member_role(client, user_id, role));
        });
}

} // namespace auth

// The organization commands: the organization's summary, its members, and an
// administrator's changes to them. Every request goes through the account
// client's door; arguments are checked before anything is sent.
#include <algorithm>
#include <array>
#include <memory>

#include "auth/auth_client.h"
#include "auth/organization.h"
#include "platform/curl_library.h"
#include "platform/uuid_text.h"

namespace auth {

namespace {

using lib::ErrorKind;

constexpr std::string_view kMembersPath = "/v1/organization/members";
// member_action appends the matched word to the URL unescaped, so an entry added here must already
// be fit as a path segment.
constexpr std::array kMemberActions
    = {std::string_view("approve"), std::string_view("deny"), std::string_view("deactivate")};

lib::AppError invalid_reply(std::string_view what, const std::string& reason)
{
    // For an organization without an id this reads "Invalid organization response: organization:
    // missing field `id`", as the reason already carries the path from the record reader.
    return lib::AppError {ErrorKind::parse, "Invalid " + std::string(what) + " response: " + reason};
}

lib::Result<void> check_member_id(const std::string& user_id)
{
    if (!platform::is_uuid_text(user_id))
        return lib::fail(ErrorKind::parse, "Organization member id was not a valid UUID");
    return {};
}

} // namespace

lib::Result<lib::Json> get_organization(AuthClient& client)
{
    // The reply is read into its record and written out again, so fields the record does not know
    // are dropped and an absent status reaches the caller as null.
    auto value = KORVEL_TRY(client.request_json("GET", "/v1/organization", std::nullopt));
    auto summary = read_organization_summary(value);
    if (!summary) return std::unexpected(invalid_reply("organization", summary.error()));
    return to_json(*summary);
}

lib::Result<lib::Json> get_organization_members(AuthClient& client)
{
    auto value = KORVEL_TRY(client.request_json("GET", kMembersPath, std::nullopt));
    auto members = read_members_response(value);
    if (!members) return std::unexpected(invalid_reply("organization members", members.error()));
    return to_json(*members);
}

lib::Result<lib::Json> member_action(AuthClient& client, const std::string& user_id, const std::string& action)
{
    KORVEL_TRY(check_member_id(user_id));
    // The match is exact, so "Approve" is refused before a request is made.
    if (std::find(kMemberActions.begin(), kMemberActions.end(), action) == kMemberActions.end())
        return lib::fail(ErrorKind::parse, "Unknown organization member action");
    // Approving posts an empty object to the member's path followed by "/approve".
    return lib::Json(KORVEL_TRY(client.request_json("POST", member_path(user_id) + "/" + action, Json::object())));
}

lib::Result<lib::Json> member_role(AuthClient& client, const std::string& user_id, const std::string& role)
{
    KORVEL_TRY(check_member_id(user_id));
    if (role != "member" && role != "admin")
        return lib::fail(ErrorKind::parse, "Organization role must be member or admin");
    return lib::Json(KORVEL_TRY(client.request_json("PATCH", member_path(user_id), Json {{"role", role}})));
}

std::string member_path(std::string_view user_id)
{
    // A braced or URN id keeps its characters, each outside the unreserved set
    // escaped, so the id stays exactly one path segment.
    struct CurlFree {
        // Text from curl's escape function must go back to curl's own free, not to delete. The
        // deleter runs only for non-null text, which exists only once the library has loaded.
        void operator()(char* text) const { platform::curl().free(text); }
    };
    const auto& loaded = platform::load_curl();
    // The length is passed because a string_view need not end in a null byte. A "urn:uuid:" prefix
    // becomes "urn%3Auuid%3A", and "{" becomes "%7B".
    std::unique_ptr<char, CurlFree> escaped(
        loaded ? loaded->easy_escape(nullptr, user_id.data(), static_cast<int>(user_id.size())) : nullptr);
    return std::string(kMembersPath) + "/" + (escaped ? escaped.get() : "");
}

} // namespace auth

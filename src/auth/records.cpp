/*
 * Turns the account service's JSON replies into typed records and writes records back as JSON for
 * the commands. Each reader runs the reply through take_named with the shape for its record, then
 * copies the fields out of the checked result. The shapes therefore carry the guarantees the
 * readers lean on: a member read directly must be required there, and one that may be missing goes
 * through find or an optional helper. Writers put null where an optional value is absent, so their
 * keys stay the same whatever was received.
 */
#include "auth/records.h"

namespace auth {

namespace {

namespace r = lib::records;

// Used with a member that is not required, this lets a field be missing or null; optional_string
// turns both into nullopt.
r::Shape optional_text() { return r::nullable(r::text()); }

const r::Shape& auth_user_shape()
{
    // Built on first call and then shared. A function-local static is initialized once even with
    // several threads, and does not depend on the order in which other files' globals are set up.
    static const r::Shape shape = r::record("AuthUser",
        {
            r::required_member("id", r::text()),
            r::member("email", optional_text()),
        });
    return shape;
}

const r::Shape& session_shape()
{
    // No member is required, so a reply without tokens still reads successfully, with empty
    // strings for them. Code that needs a session has to look at the tokens itself; sign_up, for
    // one, tests for access_token before accepting the reply.
    static const r::Shape shape = r::record("SessionResponse",
        {
            r::member("access_token", r::text()),
            r::member("refresh_token", r::text()),
            r::member("expires_in", r::integer(r::IntegerWidth::u64)),
            r::member("user", r::nullable(auth_user_shape())),
        });
    return shape;
}

const r::Shape& account_organization_shape()
{
    static const r::Shape shape = r::record("AccountOrganization",
        {
            r::required_member("id", r::text()),
            r::required_member("name", r::text()),
            r::member("status", optional_text()),
            r::required_member("role", r::text()),
            r::required_member("membership", r::text()),
        });
    return shape;
}

const r::Shape& account_shape()
{
    // read_account_summary treats any word other than "organization" as personal, so a word added
    // here needs its own case there and in to_json.
    static const r::Shape shape = r::record("AccountSummary",
        {
            r::required_member("email", r::text()),
            r::required_member("account_type", r::word({"personal", "organization"})),
            r::member("organization", r::nullable(account_organization_shape())),
            r::member("default_model", optional_text()),
        });
    return shape;
}

const r::Shape& organization_identity_shape()
{
    static const r::Shape shape = r::record("OrganizationIdentity",
        {
            r::required_member("id", r::text()),
            r::required_member("name", r::text()),
            r::member("status", optional_text()),
        });
    return shape;
}

const r::Shape& organization_shape()
{
    static const r::Shape shape
        = r::record("OrganizationSummary", {r::required_member("organization", organization_identity_shape())});
    return shape;
}

const r::Shape& members_shape()
{
    // Unlike an organization's status, a member's status is required: one entry without it fails
    // the whole list.
    static const r::Shape member = r::record("OrganizationMember",
        {
            r::required_member("user_id", r::text()),
            r::required_member("email", r::text()),
            r::required_member("role", r::text()),
            r::required_member("status", r::text()),
            r::required_member("created_at", r::text()),
        });
    static const r::Shape shape = r::record("MembersResponse", {r::required_member("members", r::list_of(member))});
    return shape;
}

// take_record with the path of the member that failed in front of the reason,
// so that "invalid type: null, expected a string" says where it was met.
std::expected<Json, std::string> take_named(const Json& value, const r::Shape& shape, const std::string& path)
{
    // The reason gets its path just once, at the level where it arises; errors from nested calls
    // are passed up as they are. A null e-mail in the third member is reported under
    // "members[2].email".
    auto at = [&path](const std::string& reason) { return path.empty() ? reason : path + ": " + reason; };
    const r::Shape* inner = &shape;
    if (inner->kind() == r::Shape::Kind::nullable) {
        // A permitted null ends here. Any other value is checked against the shape inside the
        // nullable.
        if (value.is_null()) return Json(nullptr);
        inner = &inner->inner();
    }
    if (inner->kind() == r::Shape::Kind::record && value.is_object()) {
        Json out = Json::object();
        // Walks the shape's members, not the value's, so unknown fields never reach the result.
        for (const auto& m : inner->members()) {
            auto found = value.find(m.name);
            if (found == value.end()) {
                if (m.required) return std::unexpected(at("missing field `" + m.name + "`"));
                // An optional member that is missing stays missing in the result instead of
                // becoming null, which is why readers look it up with find.
                continue;
            }
            out[m.name] = KORVEL_TRY(take_named(*found, m.shape, path.empty() ? m.name : path + "." + m.name));
        }
        return out;
    }
    if (inner->kind() == r::Shape::Kind::list && value.is_array()) {
        Json out = Json::array();
        for (std::size_t i = 0; i < value.size(); ++i)
            out.push_back(KORVEL_TRY(take_named(value[i], inner->inner(), path + "[" + std::to_string(i) + "]")));
        return out;
    }
    // Plain values end up here, as do mismatches such as an object where a list is expected, and
    // take_record words the failure. It gets the original shape, with any nullable wrapper still
    // on.
    auto taken = r::take_record(value, shape);
    if (!taken) return std::unexpected(at(taken.error()));
    return std::move(*taken);
}

std::optional<std::string> optional_string(const Json& record, const char* name)
{
    auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::nullopt;
    // Relies on the shape having accepted this member as text.
    return found->get<std::string>();
}

std::string string_or_empty(const Json& record, const char* name)
{
    return optional_string(record, name).value_or(std::string());
}

lib::Json nullable_json(const std::optional<std::string>& text) { return text ? lib::Json(*text) : lib::Json(nullptr); }

} // namespace

std::expected<SessionResponse, std::string> read_session_response(const Json& value)
{
    auto taken = KORVEL_TRY(take_named(value, session_shape(), ""));
    SessionResponse out;
    out.access_token = string_or_empty(taken, "access_token");
    out.refresh_token = string_or_empty(taken, "refresh_token");
    // When the reply has no expires_in, the field keeps the default that SessionResponse gives it.
    if (auto found = taken.find("expires_in"); found != taken.end()) out.expires_in = found->get<std::uint64_t>();
    if (auto found = taken.find("user"); found != taken.end() && !found->is_null())
        out.user = AuthUser {(*found)["id"].get<std::string>(), optional_string(*found, "email")};
    return out;
}

std::expected<AccountSummary, std::string> read_account_summary(const Json& value)
{
    auto taken = KORVEL_TRY(take_named(value, account_shape(), ""));
    AccountSummary out;
    out.email = taken["email"].get<std::string>();
    // The cast to personal is by exclusion and depends on the shape having limited the words.
    out.account_type = taken["account_type"] == "organization" ? AccountType::organization : AccountType::personal;
    if (auto found = taken.find("organization"); found != taken.end() && !found->is_null()) {
        // Only required members are read with [] here; status may be missing, so it goes through
        // optional_string.
        const auto& o = *found;
        out.organization = AccountOrganization {o["id"].get<std::string>(), o["name"].get<std::string>(),
            optional_string(o, "status"), o["role"].get<std::string>(), o["membership"].get<std::string>()};
    }
    out.default_model = optional_string(taken, "default_model");
    return out;
}

std::expected<OrganizationSummary, std::string> read_organization_summary(const Json& value)
{
    auto taken = KORVEL_TRY(take_named(value, organization_shape(), ""));
    const auto& o = taken["organization"];
    return OrganizationSummary {
        OrganizationIdentity {o["id"].get<std::string>(), o["name"].get<std::string>(), optional_string(o, "status")}};
}

std::expected<MembersResponse, std::string> read_members_response(const Json& value)
{
    auto taken = KORVEL_TRY(take_named(value, members_shape(), ""));
    MembersResponse out;
    // Keeps the order of the reply; an empty list is valid and gives no members.
    for (const auto& m : taken["members"])
        out.members.push_back({m["user_id"].get<std::string>(), m["email"].get<std::string>(),
            m["role"].get<std::string>(), m["status"].get<std::string>(), m["created_at"].get<std::string>()});
    return out;
}

lib::Json to_json(const AccountSummary& summary)
{
    // Starts as null so that a personal account still gets the "organization" key.
    lib::Json organization(nullptr);
    if (const auto& o = summary.organization)
        organization = lib::Json {{"id", o->id}, {"name", o->name}, {"status", nullable_json(o->status)},
            {"role", o->role}, {"membership", o->membership}};
    return lib::Json {{"email", summary.email},
        {"account_type", summary.account_type == AccountType::organization ? "organization" : "personal"},
        {"organization", organization}, {"default_model", nullable_json(summary.default_model)}};
}

lib::Json to_json(const OrganizationSummary& summary)
{
    const auto& o = summary.organization;
    return lib::Json {
        {"organization", lib::Json {{"id", o.id}, {"name", o.name}, {"status", nullable_json(o.status)}}}};
}

lib::Json to_json(const MembersResponse& members)
{
    // Started as an array so that no members gives [] and not null.
    lib::Json list = lib::Json::array();
    for (const auto& m : members.members)
        list.push_back(lib::Json {{"user_id", m.user_id}, {"email", m.email}, {"role", m.role}, {"status", m.status},
            {"created_at", m.created_at}});
    return lib::Json {{"members", list}};
}

lib::Json to_json(const AuthStatus& status)
{
    // add_account reads "authenticated" from this object to decide whether the sync engine applies
    // a sign-in, and takes a missing key as false, so renaming it here would stop that step
    // without an error.
    return lib::Json {{"authenticated", status.authenticated}, {"email", nullable_json(status.email)},
        {"verification_required", status.verification_required}};
}

} // namespace auth

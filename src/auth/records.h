#pragma once

// The records the host reads from the auth service and the product service
// about the signed-in user and the organization, and the results it writes
// for the interface. Readers match members by exact name, skip members they do
// not know, and fail the whole record on a missing required member or a wrong
// type; writers keep the services' snake_case names and write every optional
// member, null when it has no value.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/record_reader.h"

namespace auth {

using Json = lib::records::Value;

struct AuthUser {
    std::string id;
    std::optional<std::string> email;
};

// Whatever the auth service answers when it issues a session; the callers
// decide what a usable session needs.
struct SessionResponse {
    std::string access_token; // absent: empty
    std::string refresh_token; // absent: empty
    std::uint64_t expires_in = 3600; // seconds
    std::optional<AuthUser> user;
};

enum class AccountType { personal, organization };

struct AccountOrganization {
    std::string id;
    std::string name;
    std::optional<std::string> status;
    std::string role;
    std::string membership;
};

struct AccountSummary {
    std::string email;
    AccountType account_type = AccountType::personal;
    std::optional<AccountOrganization> organization;
    std::optional<std::string> default_model;
};

struct OrganizationIdentity {
    std::string id;
    std::string name;
    std::optional<std::string> status;
};

struct OrganizationSummary {
    OrganizationIdentity organization;
};

struct OrganizationMember {
    std::string user_id;
    std::string email;
    std::string role;
    std::string status;
    std::string created_at;
};

struct MembersResponse {
    std::vector<OrganizationMember> members;
};

// The sign-in commands' answer.
struct AuthStatus {
    bool authenticated = false;
    std::optional<std::string> email;
    bool verification_required = false;
    bool operator==(const AuthStatus&) const = default;
};

// Each reader's failure names the member path and the problem.
std::expected<SessionResponse, std::string> read_session_response(const Json& value);
std::expected<AccountSummary, std::string> read_account_summary(const Json& value);
std::expected<OrganizationSummary, std::string> read_organization_summary(const Json& value);
std::expected<MembersResponse, std::string> read_members_response(const Json& value);

lib::Json to_json(const AccountSummary& summary);
lib::Json to_json(const OrganizationSummary& summary);
lib::Json to_json(const MembersResponse& members);
lib::Json to_json(const AuthStatus& status);

} // namespace auth

#pragma once

// The organization commands' bodies: the summary and the member list read
// and re-written as their records, and an administrator's member changes,
// whose replies pass through unchanged.

#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "lib/dispatcher.h"

namespace auth {

class AuthClient;

lib::Result<lib::Json> get_organization(AuthClient& client);
lib::Result<lib::Json> get_organization_members(AuthClient& client);
// `action`: "approve", "deny" or "deactivate", exactly.
lib::Result<lib::Json> member_action(AuthClient& client, const std::string& user_id, const std::string& action);
// `role`: "member" or "admin", exactly.
lib::Result<lib::Json> member_role(AuthClient& client, const std::string& user_id, const std::string& role);

// "/v1/organization/members/" and the member id as one escaped path segment.
std::string member_path(std::string_view user_id);

} // namespace auth

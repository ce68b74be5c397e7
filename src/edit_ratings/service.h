#pragma once

#include <string>

#include "auth/auth_client.h"
#include "edit_ratings/records.h"

namespace lib {
class CommandTable;
}

namespace edit_ratings {

inline constexpr std::string_view kRatingsPath = "/v1/edit-ratings";

// submit_edit_rating: the change checked and turned into its body before any
// token is asked for, then sent only while the account that made it
// (`account`, the key of its e-mail) is the one signed in.
lib::Result<EditRatingReply> submit_edit_rating(
    auth::AuthClient& client, const EditRatingInput& rating, const std::string& account);

// submit_edit_rating.
void register_commands(lib::CommandTable& table);

} // namespace edit_ratings

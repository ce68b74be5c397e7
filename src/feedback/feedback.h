#pragma once

#include <string>

#include "auth/auth_client.h"

namespace lib {
class CommandTable;
}

namespace feedback {

inline constexpr std::string_view kFeedbackPath = "/v1/feedback";

// A feature request or a bug report, posted as typed: the kind is the only
// check here, the dialog makes the others.
lib::Result<void> send_feedback(auth::AuthClient& client, const std::string& title, const std::string& body,
    const std::string& kind, const std::string& submission_id);

// send_feedback.
void register_commands(lib::CommandTable& table);

} // namespace feedback

#pragma once

// Ratings of agent edits: the change the page sends (`EditRatingInput`, read
// strictly: an undeclared member is refused), the row the service stores
// (`EditRatingRow`, unknown members ignored), the checks that turn a change
// into the request body, and the reading of the service's answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "lib/app_error.h"
#include "lib/dispatcher.h"

namespace edit_ratings {

enum class UpdateKind { report, outcome };
enum class Outcome { pending, accepted, rejected };

struct AttachmentConsent {
    bool original_sentence = false;
    bool rewritten_sentence = false;
    bool conversation = false;
    bool operator==(const AttachmentConsent&) const = default;
};

struct ConversationMessage {
    std::string role; // "user" or "assistant"
    std::string content;
};

struct Attachments {
    std::optional<std::string> original_sentence;
    std::optional<std::string> rewritten_sentence;
    std::optional<std::vector<ConversationMessage>> conversation;
};

struct EditRatingInput {
    std::string proposal_id;
    std::string generation_id;
    std::optional<std::string> generation_receipt;
    AttachmentConsent attachment_consent;
    std::optional<Attachments> attachments;
    std::optional<UpdateKind> update_kind;
    std::uint32_t proposal_revision = 0;
    std::uint32_t base_revision = 0;
    std::string submission_id;
    std::optional<std::uint8_t> score;
    std::optional<Outcome> outcome;
    // Absent: the saved note stays; null: it is removed; a text: the new note.
    std::optional<std::optional<std::string>> feedback;
};

// The `rating` argument; the failure is the reader's complaint.
std::expected<EditRatingInput, std::string> read_input(const lib::Json& value);

struct EditRatingRow {
    std::string proposal_id;
    std::string generation_id;
    std::uint32_t proposal_revision = 0;
    std::uint32_t revision = 0;
    std::uint8_t score = 0;
    Outcome outcome = Outcome::pending;
    bool has_feedback = false;
    AttachmentConsent attachments;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    static std::optional<EditRatingRow> from_value(const http::Json& value);
    lib::Json serialize() const;
};

// Passes when the text is not blank, has at most `limit` UTF-16 units and no
// control character but tab, line feed and carriage return.
bool check_text(std::string_view text, std::size_t limit);
// 8-4-4-4-12 hexadecimal digits of either case; otherwise parse
// "Invalid edit rating: {field} is not a UUID".
lib::Result<void> check_uuid(std::string_view field, std::string_view text);
// The first 32 characters when they are all ASCII letters, digits, "+", "-", ".", "_".
std::optional<std::string> clean_token(std::string_view text);
lib::Result<void> validate_attachments(const std::optional<Attachments>& attachments, const AttachmentConsent& consent);

// The checks in their order, then the body of POST /v1/edit-ratings; its
// members, nested ones too, come out in byte order of their names.
lib::Result<http::Json> prepare_request(
    const EditRatingInput& input, std::string_view app_version, std::string_view platform);

struct EditRatingReply {
    enum class Status { saved, revisionConflict, limitReached };
    Status status = Status::saved;
    std::optional<EditRatingRow> rating;
    std::optional<std::string> resets_at;

    lib::Json serialize() const;
};

// The service's answer to the rating POST.
lib::Result<EditRatingReply> read_reply(http::JsonReply reply);

inline constexpr std::string_view kUnreadableRow = "The rating service answered in a shape this app can't read";
inline constexpr std::string_view kChangedElsewhere
    = "This rating was changed somewhere else. Reopen the document to see it.";
inline constexpr std::string_view kOtherAccount
    = "This rating was made under a different account from the one now signed in, so it was not sent.";

} // namespace edit_ratings

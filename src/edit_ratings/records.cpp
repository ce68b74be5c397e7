/*
 * Turns a rating change from JSON into a checked request body, and the service's reply back into
 * JSON. A change goes through read_input, which settles shape and member names, and then through
 * prepare_request, which applies the rules on values and on how fields combine, and builds the
 * body. A reply goes through read_reply, which reads any row with EditRatingRow::from_value, and
 * leaves through the serialize methods. The shapes run before the field reads, so those reads rely
 * on the types the shapes have settled. Nothing is shared between calls except the two shape
 * tables, each built on first use.
 */
#include "edit_ratings/records.h"

#include <algorithm>

#include "auth/replies.h"
#include "platform/utf8.h"

namespace edit_ratings {

namespace rr = lib::records;

namespace {

using rr::member;
using rr::required_member;

// The limits use different units: the receipt is measured in bytes, the sentence, message,
// conversation and feedback limits in UTF-16 units, and the token limit in characters.
constexpr std::size_t kMaxReceiptBytes = 4096;
constexpr std::size_t kSentenceLimit = 4000;
constexpr std::size_t kMessageLimit = 2000;
// This is the sum over all messages, so four messages of the full 2000 units already fill it, well
// before the count of 20 is reached.
constexpr std::size_t kConversationLimit = 8000;
constexpr std::size_t kMaxMessages = 20;
constexpr std::size_t kFeedbackLimit = 1000;
constexpr std::size_t kTokenCharacters = 32;

// One text serves every attachment failure, so the caller learns that the selection or a limit was
// wrong but not which.
constexpr std::string_view kAttachmentFault = "Invalid edit rating attachment selection or limits";

std::string_view outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::pending:
        return "pending";
    case Outcome::accepted:
        return "accepted";
    case Outcome::rejected:
        return "rejected";
    }
    return "pending";
}

// The word must already have passed a shape that admits just the three names: get_ref needs a
// string, and whatever is not accepted or rejected reads as pending.
Outcome outcome_of(const http::Json& word)
{
    const auto& name = word.get_ref<const std::string&>();
    return name == "accepted" ? Outcome::accepted : name == "rejected" ? Outcome::rejected : Outcome::pending;
}

// Shared by the input and the row, so a change to the three flags here affects what is accepted
// from the page and from the service alike.
rr::Shape consent_shape()
{
    return rr::record("AttachmentConsent",
        {
            required_member("original_sentence", rr::boolean()),
            required_member("rewritten_sentence", rr::boolean()),
            required_member("conversation", rr::boolean()),
        });
}

// Declares types and presence only; ranges, lengths and combinations are left to prepare_request.
// Score, outcome and feedback may be null, while the receipt, the attachments and the update kind
// may be left out but not null. A new member must also be added to refuse_unknown_input_members,
// or it will be refused as unknown.
const rr::Shape& input_shape()
{
    static const rr::Shape message = rr::record("ConversationMessage",
        {
            required_member("role", rr::word({"user", "assistant"})),
            required_member("content", rr::text()),
        });
    static const rr::Shape shape = rr::record("EditRatingInput",
        {
            required_member("proposal_id", rr::text()),
            required_member("generation_id", rr::text()),
            member("generation_receipt", rr::text()),
            required_member("attachment_consent", consent_shape()),
            member("attachments",
                rr::record("Attachments",
                    {
                        member("original_sentence", rr::text()),
                        member("rewritten_sentence", rr::text()),
                        member("conversation", rr::list_of(message)),
                    })),
            member("update_kind", rr::word({"report", "outcome"})),
            required_member("proposal_revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("base_revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("submission_id", rr::text()),
            member("score", rr::nullable(rr::integer(rr::IntegerWidth::u16))),
            member("outcome", rr::nullable(rr::word({"pending", "accepted", "rejected"}))),
            member("feedback", rr::nullable(rr::text())),
        });
    return shape;
}

// A row carries has_feedback rather than the note itself. Attachments and both timestamps may be
// missing or null; every other member has to be there or the whole row is unreadable.
const rr::Shape& row_shape()
{
    static const rr::Shape shape = rr::record("EditRatingRow",
        {
            required_member("proposal_id", rr::text()),
            required_member("generation_id", rr::text()),
            required_member("proposal_revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("revision", rr::integer(rr::IntegerWidth::u32)),
            required_member("score", rr::integer(rr::IntegerWidth::u16)),
            required_member("outcome", rr::word({"pending", "accepted", "rejected"})),
            required_member("has_feedback", rr::boolean()),
            member("attachments", rr::nullable(consent_shape())),
            member("created_at", rr::nullable(rr::text())),
            member("updated_at", rr::nullable(rr::text())),
        });
    return shape;
}

// The reader skips members it does not know; these records refuse them.
std::expected<void, std::string> only_members(const lib::Json& value, std::initializer_list<std::string_view> names)
{
    // A value that is not an object passes, since judging its type is the shape's work.
    if (!value.is_object()) return {};
    for (const auto& [name, ignored] : value.items())
        if (std::find(names.begin(), names.end(), name) == names.end())
            return std::unexpected("unknown field `" + name + "`");
    return {};
}

// Checks the object at each level: the input, its consent, its attachments and each conversation
// message. It has to look at the original value, because the record made by the reader no longer
// shows what was skipped.
std::expected<void, std::string> refuse_unknown_input_members(const lib::Json& value)
{
    KORVEL_TRY(only_members(value,
        {"proposal_id", "generation_id", "generation_receipt", "attachment_consent", "attachments", "update_kind",
            "proposal_revision", "base_revision", "submission_id", "score", "outcome", "feedback"}));
    if (auto consent = value.find("attachment_consent"); consent != value.end())
        KORVEL_TRY(only_members(*consent, {"original_sentence", "rewritten_sentence", "conversation"}));
    if (auto attachments = value.find("attachments"); attachments != value.end()) {
        KORVEL_TRY(only_members(*attachments, {"original_sentence", "rewritten_sentence", "conversation"}));
        if (auto conversation = attachments->find("conversation");
            conversation != attachments->end() && conversation->is_array())
            for (const auto& message : *conversation)
                KORVEL_TRY(only_members(message, {"role", "content"}));
    }
    return {};
}

// Narrows the 16-bit number the shapes let through to 8 bits. 255 passes and 256 is refused here
// rather than wrapping to 0. The 1 to 5 range is a separate check in prepare_request.
std::expected<std::uint8_t, std::string> small_score(const http::Json& value)
{
    const auto n = value.get<std::uint16_t>();
    if (n > 255) return std::unexpected("invalid value: integer out of range, expected u8");
    return static_cast<std::uint8_t>(n);
}

AttachmentConsent consent_of(const http::Json& value)
{
    return {value["original_sentence"].get<bool>(), value["rewritten_sentence"].get<bool>(),
        value["conversation"].get<bool>()};
}

// Absent and null both come back as no value, so this can't be used for feedback, where the two
// mean different things.
std::optional<std::string> text_member(const http::Json& record, const char* name)
{
    auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

// Counts what a UTF-16 string would hold: a code point above 0xFFFF takes a surrogate pair and
// counts as 2. An "a" followed by one emoji at U+1F600 is 5 bytes but 3 units.
std::size_t utf16_length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t c = platform::code_point_at(text, i, length);
        units += c > 0xFFFF ? 2 : 1;
        i += length;
    }
    return units;
}

// Works on whole code points from both ends and returns a view into the given text, so the result
// lives no longer than that text. Blank text gives an empty view.
std::string_view trim_white_space(std::string_view text)
{
    std::size_t start = 0, end = text.size();
    while (start < end) {
        std::size_t length = 0;
        if (!platform::is_white_space(platform::code_point_at(text, start, length))) break;
        start += length;
    }
    while (end > start) {
        std::size_t back = end - 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so this walks back to its first
        // byte before decoding. For a three-byte character it takes two steps; stopping at start
        // keeps it inside the untrimmed part.
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
            --back;
        std::size_t length = 0;
        if (!platform::is_white_space(platform::code_point_at(text, back, length))) break;
        end = back;
    }
    return text.substr(start, end - start);
}

// A byte scan is enough here: every byte of a multi-byte UTF-8 character is 0x80 or higher, so
// none can be mistaken for a control character below 0x20.
bool has_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'; });
}

lib::AppError invalid(std::string message) { return lib::AppError::make(lib::ErrorKind::parse, std::move(message)); }

http::Json consent_json(const AttachmentConsent& consent)
{
    return {{"original_sentence", consent.original_sentence}, {"rewritten_sentence", consent.rewritten_sentence},
        {"conversation", consent.conversation}};
}

} // namespace

std::expected<EditRatingInput, std::string> read_input(const lib::Json& value)
{
    // The shape check comes first, so a wrong type is reported ahead of an unknown member, and the
    // reads below can take required members without testing for them.
    auto record = KORVEL_TRY(rr::take_record(value, input_shape()));
    KORVEL_TRY(refuse_unknown_input_members(value));
    EditRatingInput input;
    input.proposal_id = record["proposal_id"].get<std::string>();
    input.generation_id = record["generation_id"].get<std::string>();
    input.generation_receipt = text_member(record, "generation_receipt");
    input.attachment_consent = consent_of(record["attachment_consent"]);
    // An empty attachments object still sets input.attachments, with all three parts absent. That
    // differs from leaving the member out, and an outcome update is refused for it.
    if (auto attachments = record.find("attachments"); attachments != record.end()) {
        Attachments taken;
        taken.original_sentence = text_member(*attachments, "original_sentence");
        taken.rewritten_sentence = text_member(*attachments, "rewritten_sentence");
        if (auto conversation = attachments->find("conversation"); conversation != attachments->end()) {
            // Creates the list before filling it, so an empty conversation stays distinct from an
            // absent one; validate_attachments then refuses the empty one.
            taken.conversation.emplace();
            for (const auto& message : *conversation)
                taken.conversation->push_back(
                    {message["role"].get<std::string>(), message["content"].get<std::string>()});
        }
        input.attachments = std::move(taken);
    }
    if (auto kind = record.find("update_kind"); kind != record.end())
        input.update_kind = *kind == "outcome" ? UpdateKind::outcome : UpdateKind::report;
    input.proposal_revision = record["proposal_revision"].get<std::uint32_t>();
    input.base_revision = record["base_revision"].get<std::uint32_t>();
    input.submission_id = record["submission_id"].get<std::string>();
    // A null score counts as no score, and the same goes for a null outcome below.
    if (auto score = record.find("score"); score != record.end() && !score->is_null())
        input.score = KORVEL_TRY(small_score(*score));
    if (auto outcome = record.find("outcome"); outcome != record.end() && !outcome->is_null())
        input.outcome = outcome_of(*outcome);
    // Two levels of optional keep three cases apart: absent leaves the outer one empty, null sets
    // the outer one around an empty inner one, and a text fills both. The explicit optional type
    // in the conditional is what keeps null from turning into absent.
    if (auto feedback = record.find("feedback"); feedback != record.end())
        input.feedback = feedback->is_null() ? std::optional<std::string>() : feedback->get<std::string>();
    return input;
}

// Any fault, from a wrong type to a score above 255, gives no row instead of a partly filled one.
// Callers choose the error to report.
std::optional<EditRatingRow> EditRatingRow::from_value(const http::Json& value)
{
    auto record = rr::take_record(value, row_shape());
    if (!record) return std::nullopt;
    EditRatingRow row;
    row.proposal_id = (*record)["proposal_id"].get<std::string>();
    row.generation_id = (*record)["generation_id"].get<std::string>();
    row.proposal_revision = (*record)["proposal_revision"].get<std::uint32_t>();
    row.revision = (*record)["revision"].get<std::uint32_t>();
    auto score = small_score((*record)["score"]);
    if (!score) return std::nullopt;
    row.score = *score;
    row.outcome = outcome_of((*record)["outcome"]);
    row.has_feedback = (*record)["has_feedback"].get<bool>();
    // With attachments missing or null the three flags keep their default of false.
    if (auto attachments = record->find("attachments"); attachments != record->end() && !attachments->is_null()) {
        // Unknown members are tolerated at the top of a row but not inside its attachments. The
        // test uses the original value because the record has already lost them.
        if (!only_members(value["attachments"], {"original_sentence", "rewritten_sentence", "conversation"}))
            return std::nullopt;
        row.attachments = consent_of(*attachments);
    }
    row.created_at = text_member(*record, "created_at");
    row.updated_at = text_member(*record, "updated_at");
    return row;
}

// Writes every member each time: a missing timestamp becomes null, and attachments is an object of
// three flags even when the service sent null.
lib::Json EditRatingRow::serialize() const
{
    const auto nullable = [](const std::optional<std::string>& text) { return text ? lib::Json(*text) : lib::Json(); };
    lib::Json out = lib::Json::object();
    out["proposal_id"] = proposal_id;
    out["generation_id"] = generation_id;
    out["proposal_revision"] = proposal_revision;
    out["revision"] = revision;
    out["score"] = score;
    out["outcome"] = outcome_name(outcome);
    out["has_feedback"] = has_feedback;
    out["attachments"] = lib::Json::object();
    out["attachments"]["original_sentence"] = attachments.original_sentence;
    out["attachments"]["rewritten_sentence"] = attachments.rewritten_sentence;
    out["attachments"]["conversation"] = attachments.conversation;
    out["created_at"] = nullable(created_at);
    out["updated_at"] = nullable(updated_at);
    return out;
}

bool check_text(std::string_view text, std::size_t limit)
{
    // Validity is tested first because the trimming and counting after it decode code points.
    if (!platform::is_valid_utf8(text) || trim_white_space(text).empty()) return false;
    // The length is that of the whole text, surrounding white space included, unlike feedback,
    // which is measured after trimming.
    return utf16_length(text) <= limit && !has_control(text);
}

lib::Result<void> check_uuid(std::string_view field, std::string_view text)
{
    const auto fault
        = [&] { return std::unexpected(invalid("Invalid edit rating: " + std::string(field) + " is not a UUID")); };
    // 32 digits and 4 hyphens make 36. Only the layout is checked; version and variant digits are
    // not examined.
    if (text.size() != 36) return fault();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        // The comparison fails both ways: for a missing hyphen at 8, 13, 18 or 23, and for a
        // hyphen anywhere else.
        if (hyphen_place != (c == '-')) return fault();
        if (!hyphen_place && !std::isxdigit(static_cast<unsigned char>(c))) return fault();
    }
    return {};
}

// A long token is cut, not refused: 40 letters give the first 32. Characters past the cut are not
// judged, while a single disallowed one before it, such as a space, drops the whole token.
std::optional<std::string> clean_token(std::string_view text)
{
    std::size_t cut = 0, characters = 0;
    while (cut < text.size() && characters < kTokenCharacters) {
        // In text that is not valid UTF-8 each byte counts as one character, so the loop still
        // moves forward.
        std::size_t length = 1;
        if (platform::is_valid_utf8(text)) platform::code_point_at(text, cut, length);
        cut += length;
        ++characters;
    }
    const std::string_view kept = text.substr(0, cut);
    if (kept.empty()) return std::nullopt;
    const bool allowed = std::all_of(kept.begin(), kept.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '_';
    });
    if (!allowed) return std::nullopt;
    return std::string(kept);
}

lib::Result<void> validate_attachments(const std::optional<Attachments>& attachments, const AttachmentConsent& consent)
{
    const auto fault = [] { return std::unexpected(invalid(std::string(kAttachmentFault))); };
    const Attachments none;
    // Missing attachments are treated as an empty set, so one comparison covers both cases. The
    // empty object is a named local because the reference must stay valid to the end.
    const Attachments& given = attachments ? *attachments : none;
    // Consent and content must agree in both directions: a part sent without consent is refused,
    // and so is consent given for a part that was not sent.
    if (consent.original_sentence != given.original_sentence.has_value()
        || consent.rewritten_sentence != given.rewritten_sentence.has_value()
        || consent.conversation != given.conversation.has_value())
        return fault();
    for (const auto* sentence : {&given.original_sentence, &given.rewritten_sentence})
        if (*sentence && !check_text(**sentence, kSentenceLimit)) return fault();
    if (given.conversation) {
        const auto& messages = *given.conversation;
        if (messages.empty() || messages.size() > kMaxMessages) return fault();
        std::size_t total = 0;
        for (const auto& message : messages) {
            if (!check_text(message.content, kMessageLimit)) return fault();
            // The sum is checked apart from each message's own limit: five messages of 1601 units
            // each pass alone, but their total of 8005 is refused.
            total += utf16_length(message.content);
        }
        if (total > kConversationLimit) return fault();
    }
    return {};
}

// The first failing check decides the message, so reordering them changes what the user sees. A
// base_revision of 0 means a new rating, which needs a receipt, a score and an outcome; a higher
// one changes a saved rating and may carry less.
lib::Result<http::Json> prepare_request(
    const EditRatingInput& input, std::string_view app_version, std::string_view platform)
{
    KORVEL_TRY(check_uuid("proposal_id", input.proposal_id));
    KORVEL_TRY(check_uuid("generation_id", input.generation_id));
    KORVEL_TRY(check_uuid("submission_id", input.submission_id));
    if (input.base_revision == 0 && !input.generation_receipt)
        return std::unexpected(invalid("A new rating requires its generation receipt"));
    // A receipt is checked whenever one is given, also on a change that doesn't need it. Printable
    // here means 0x21 to 0x7E, so spaces and line breaks are refused. The empty test is separate
    // because all_of passes on an empty string.
    if (const auto& receipt = input.generation_receipt) {
        const bool printable = std::all_of(receipt->begin(), receipt->end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte >= 0x21 && byte <= 0x7E;
        });
        if (receipt->empty() || receipt->size() > kMaxReceiptBytes || !printable)
            return std::unexpected(invalid("Invalid generation receipt"));
    }
    KORVEL_TRY(validate_attachments(input.attachments, input.attachment_consent));
    const auto& consent = input.attachment_consent;
    // An outcome update changes a saved rating's outcome and nothing else. The feedback test looks
    // at the outer optional, so even a null that would remove the note is refused.
    if (input.update_kind == UpdateKind::outcome
        && (input.base_revision == 0 || !input.outcome || input.score || input.feedback || input.attachments
            || consent.original_sentence || consent.rewritten_sentence || consent.conversation))
        return std::unexpected(invalid("Outcome updates cannot carry report text or new consent"));
    if (input.proposal_revision == 0)
        return std::unexpected(invalid("Invalid edit rating: proposal_revision starts at 1"));
    if (input.score && (*input.score < 1 || *input.score > 5))
        return std::unexpected(invalid("Invalid edit rating: score must be 1 to 5"));
    if (input.base_revision == 0 && (!input.score || !input.outcome))
        return std::unexpected(invalid("Invalid edit rating: a new rating needs a score and an outcome"));
    // Only a change to a saved rating can get this far with nothing in it, since a new one has
    // already been held to a score and an outcome.
    if (!input.attachments && !input.score && !input.outcome && !input.feedback)
        return std::unexpected(invalid("Invalid edit rating: nothing to change"));
    std::optional<std::string> note;
    // Runs just for a new text. An explicit null skips these checks and leaves note empty, which
    // the body then sends as null.
    if (input.feedback && *input.feedback) {
        const std::string_view trimmed = trim_white_space(**input.feedback);
        if (trimmed.empty())
            return std::unexpected(invalid("Invalid edit rating: feedback is empty — send null to remove it"));
        if (has_control(trimmed))
            return std::unexpected(invalid("Invalid edit rating: feedback contains control characters"));
        // The limit applies to the trimmed text, the same text that is sent. 500 emoji above
        // U+FFFF count as 1000 units and just fit.
        if (utf16_length(trimmed) > kFeedbackLimit)
            return std::unexpected(invalid("Feedback is limited to " + std::to_string(kFeedbackLimit) + " characters"));
        note = std::string(trimmed);
    }

    // http::Json keeps its members in byte order of their names, nested objects too.
    http::Json body = http::Json::object();
    body["proposal_id"] = input.proposal_id;
    body["generation_id"] = input.generation_id;
    if (input.generation_receipt) body["generation_receipt"] = *input.generation_receipt;
    // Sent on every request, all false included, whereas optional members are left out when
    // absent.
    body["attachment_consent"] = consent_json(consent);
    if (input.update_kind) body["update_kind"] = *input.update_kind == UpdateKind::outcome ? "outcome" : "report";
    if (const auto& given = input.attachments) {
        http::Json attached = http::Json::object();
        if (given->original_sentence) attached["original_sentence"] = *given->original_sentence;
        if (given->rewritten_sentence) attached["rewritten_sentence"] = *given->rewritten_sentence;
        if (given->conversation) {
            attached["conversation"] = http::Json::array();
            for (const auto& message : *given->conversation)
                attached["conversation"].push_back({{"content", message.content}, {"role", message.role}});
        }
        body["attachments"] = std::move(attached);
    }
    body["proposal_revision"] = input.proposal_revision;
    body["base_revision"] = input.base_revision;
    body["submission_id"] = input.submission_id;
    if (input.score) body["score"] = *input.score;
    if (input.outcome) body["outcome"] = outcome_name(*input.outcome);
    // Absent feedback adds no member, so the body keeps "leave the note" and "remove the note"
    // apart.
    if (input.feedback) body["feedback"] = note ? http::Json(*note) : http::Json(nullptr);
    // A version or platform that clean_token refuses is left out without failing the rating.
    if (auto version = clean_token(app_version)) body["app_version"] = *version;
    if (auto word = clean_token(platform)) body["platform"] = *word;
    return body;
}

// For saved and revisionConflict a rating must be present, because it is dereferenced without a
// test; read_reply builds those two only with a row in hand.
lib::Json EditRatingReply::serialize() const
{
    lib::Json out = lib::Json::object();
    switch (status) {
    case Status::saved:
        out["status"] = "saved";
        break;
    case Status::revisionConflict:
        out["status"] = "revisionConflict";
        break;
    case Status::limitReached:
        out["status"] = "limitReached";
        out["resets_at"] = resets_at ? lib::Json(*resets_at) : lib::Json();
        // Returns early because this status has no rating to write.
        return out;
    }
    out["rating"] = rating->serialize();
    return out;
}

// Known answers are matched on status and error code together, and the rest go to the shared
// service check. A 409 or 429 with another code is therefore not taken for a conflict or a rating
// limit.
lib::Result<EditRatingReply> read_reply(http::JsonReply reply)
{
    const auto& body = reply.body;
    // The pointer refers into the reply's body, so it must not be used once the reply has been
    // moved away below.
    const auto top = [&](const char* name) -> const http::Json* {
        if (!body.is_object()) return nullptr;
        auto found = body.find(name);
        return found == body.end() ? nullptr : &*found;
    };
    std::string code;
    if (const http::Json* error = top("error"); error && error->is_object())
        if (auto found = error->find("code"); found != error->end() && found->is_string())
            code = found->get<std::string>();
    const auto row_at = [&](const char* name) -> std::optional<EditRatingRow> {
        const http::Json* value = top(name);
        return value ? EditRatingRow::from_value(*value) : std::nullopt;
    };

    if (reply.status >= 200 && reply.status <= 299) {
        auto row = row_at("rating");
        if (!row) return lib::fail(lib::ErrorKind::http, std::string(kUnreadableRow));
        return EditRatingReply {EditRatingReply::Status::saved, std::move(row), std::nullopt};
    }
    if (reply.status == 409 && code == "revision_conflict") {
        auto row = row_at("current");
        // A conflict without a readable current row is still reported as a conflict, but as an
        // error, since there is no row to show.
        if (!row) return lib::fail(lib::ErrorKind::revisionConflict, std::string(kChangedElsewhere));
        return EditRatingReply {EditRatingReply::Status::revisionConflict, std::move(row), std::nullopt};
    }
    if (reply.status == 429 && code == "edit_rating_limit_reached") {
        const http::Json* resets = top("resets_at");
        std::optional<std::string> at;
        // A missing or non-text reset time does not spoil the answer; it is later written as null.
        if (resets && resets->is_string()) at = resets->get<std::string>();
        return EditRatingReply {EditRatingReply::Status::limitReached, std::nullopt, std::move(at)};
    }
    if (reply.status == 400) {
        std::string message = "invalid request";
        if (const http::Json* error = top("error"); error && error->is_object())
            if (auto found = error->find("message"); found != error->end() && found->is_string())
                message = found->get<std::string>();
        return lib::fail(lib::ErrorKind::parse, "The rating was refused: " + message);
    }
    // The reply is moved here, so this has to stay after every read of the body. If the shared
    // check finds no error, the answer is still none of those known above and is reported as
    // unreadable.
    auto mapped = auth::check_service_response(std::move(reply));
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return lib::fail(lib::ErrorKind::http, std::string(kUnreadableRow));
}

} // namespace edit_ratings

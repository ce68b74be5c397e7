/*
 * Answers announcement, rating and feedback requests from state kept in memory. configure()
 * switches the answering on and seeds accounts, items and limits, while learn_session() adds
 * accounts whether or not it is on. handles() judges a request by method and path, and handle()
 * relies on that answer having been yes: it does not look at the switch again. handle() turns the
 * token into a user and picks the private method that builds the reply. The public methods lock
 * mutex_, which is not recursive, so the private ones run under handle()'s lock and must not take
 * it themselves.
 */
#include "product_service.h"

#include <ctime>

#include "fake_service.h"

namespace fakes {

namespace {

using nlohmann::json;

// The literal Z holds because gmtime_r breaks the time down in UTC. Times have whole seconds, so
// two updates within one second get equal text.
std::string now_text()
{
    const std::time_t seconds = std::time(nullptr);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// Without a query find() gives npos, and substr then keeps the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

} // namespace

// Later calls merge: a named user's item list is replaced whole, other users, tokens and recorded
// times stay, and nothing switches the service off again.
void ProductService::configure(const json& config)
{
    std::lock_guard lock(mutex_);
    on_ = true;
    if (config.contains("announcements"))
        for (const auto& [user, items] : config["announcements"].items())
            items_[user] = items;
    // Until a limit is configured rating_limit_ is empty, which rate() takes as no limit.
    if (config.contains("ratingLimit")) rating_limit_ = config["ratingLimit"].get<int>();
    if (config.contains("resetsAt")) resets_at_ = config["resetsAt"].get<std::string>();
    if (config.contains("accounts"))
        for (const auto& [token, user] : config["accounts"].items())
            tokens_[token] = user.get<std::string>();
}

void ProductService::learn_session(std::string_view reply_body)
{
    auto session = session_of_reply(reply_body);
    if (!session) return;
    // Locked only once the reply is parsed, so the mutex covers just the map write.
    std::lock_guard lock(mutex_);
    tokens_[session->first] = session->second;
}

json ProductService::state() const
{
    std::lock_guard lock(mutex_);
    json statuses = json::object();
    for (const auto& [user, by_id] : times_)
        for (const auto& [id, times] : by_id)
            statuses[user][id] = {{"seen_at", or_null(times.seen_at)}, {"dismissed_at", or_null(times.dismissed_at)}};
    json ratings = json::array();
    for (const auto& rating : ratings_) {
        // A copy, so "user" appears in this view but not in the stored row that rate() sends to
        // clients.
        json row = rating.row;
        row["user"] = rating.user;
        ratings.push_back(row);
    }
    return {{"statuses", statuses}, {"ratings", ratings}, {"feedback", feedback_}};
}

bool ProductService::handles(std::string_view method, std::string_view target) const
{
    std::lock_guard lock(mutex_);
    if (!on_) return false;
    const std::string path = path_of(target);
    if (method == "GET") return path == "/v1/announcements";
    return method == "POST"
        && (path == "/v1/announcements/status" || path == "/v1/edit-ratings" || path == "/v1/feedback");
}

Reply ProductService::handle(const LoggedRequest& request)
{
    std::lock_guard lock(mutex_);
    std::string token = request.header("authorization");
    // 7 is the length of "Bearer " with its space. A header without that prefix is looked up
    // whole, and a missing one as empty text.
    if (token.starts_with("Bearer ")) token = token.substr(7);
    auto known = tokens_.find(token);
    if (known == tokens_.end())
        return json_reply(401, {{"error", {{"code", "unauthorized"}, {"message", "unknown token"}}}});
    const std::string& user = known->second;
    const std::string path = path_of(request.target);
    if (request.method == "GET") return announcements(user);
    // With exceptions off, malformed text gives a discarded value, which is no object either, so
    // both cases end in the 400 below.
    auto body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return json_reply(400, {{"error", {{"message", "the body is not a JSON object"}}}});
    if (path == "/v1/announcements/status") return statuses(user, body);
    if (path == "/v1/edit-ratings") return rate(user, body);
    // Of the POST paths handles() accepts, only feedback is left here. The id is the count after
    // the push, so the first is "fb-1".
    feedback_.push_back(body);
    return json_reply(201, {{"id", "fb-" + std::to_string(feedback_.size())}});
}

// The item comes by value: times are laid over a copy and the configured item keeps its own
// auto_present, which statuses() reads later.
json ProductService::item_with_times(const std::string& user, json item) const
{
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) return item;
    auto by_user = times_.find(user);
    if (by_user == times_.end()) return item;
    auto found = by_user->second.find(item["id"].get<std::string>());
    if (found == by_user->second.end()) return item;
    if (found->second.seen_at) item["seen_at"] = *found->second.seen_at;
    if (found->second.dismissed_at) {
        item["dismissed_at"] = *found->second.dismissed_at;
        item["auto_present"] = false;
    }
    return item;
}

Reply ProductService::announcements(const std::string& user)
{
    json list = json::array();
    if (auto found = items_.find(user); found != items_.end())
        for (const auto& item : found->second)
            list.push_back(item_with_times(user, item));
    return json_reply(200, {{"user_id", user}, {"announcements", list}});
}

Reply ProductService::statuses(const std::string& user, const json& body)
{
    json statuses = json::array(), ignored = json::array();
    // For a user without items this creates a null value, which iterates as empty, so each of
    // their updates lands in "ignored".
    const json& items = items_[user];
    for (const auto& update : body.value("updates", json::array())) {
        const std::string id = update.value("id", "");
        const std::string status = update.value("status", "");
        const auto item
            = std::find_if(items.begin(), items.end(), [&](const json& i) { return i.value("id", "") == id; });
        // A known id with a status other than these two is ignored as well.
        if (item == items.end() || (status != "seen" && status != "dismissed")) {
            ignored.push_back(id);
            continue;
        }
        Times& times = times_[user][id];
        const std::string now = now_text();
        // The first time stands, and repeated posts do not move it. A dismissal with no earlier
        // "seen" sets both times to the same now.
        if (!times.seen_at) times.seen_at = now;
        if (status == "dismissed" && !times.dismissed_at) times.dismissed_at = now;
        statuses.push_back(
            {{"id", id}, {"seen_at", or_null(times.seen_at)}, {"dismissed_at", or_null(times.dismissed_at)},
                {"auto_present", item->value("auto_present", false) && !times.dismissed_at}});
    }
    return json_reply(200, {{"user_id", user}, {"statuses", statuses}, {"ignored", ignored}});
}

// Creates or updates a row under a revision check. Base 0 creates it at revision 1 (201), base 1
// then makes it 2 (200), and base 1 once more answers 409 with the row at 2.
Reply ProductService::rate(const std::string& user, const json& body)
{
    const std::string proposal = body.value("proposal_id", "");
    const auto proposal_revision = body.value("proposal_revision", 0u);
    const auto base = body.value("base_revision", 0u);
    auto existing = std::find_if(ratings_.begin(), ratings_.end(), [&](const Rating& r) {
        return r.user == user && r.row["proposal_id"] == proposal && r.row["proposal_revision"] == proposal_revision;
    });
    const auto conflict = [&](const json* current) {
        json answer = {{"error", {{"code", "revision_conflict"}, {"message", "the rating changed"}}}};
        if (current) answer["current"] = *current;
        return json_reply(409, answer);
    };
    // Without a row only base 0 passes. A stored row is at revision 1 or more, so base 0 against
    // it conflicts.
    if (existing == ratings_.end() ? base != 0 : existing->row["revision"] != base)
        return conflict(existing == ratings_.end() ? nullptr : &existing->row);
    const std::string now = now_text();
    if (existing == ratings_.end()) {
        if (!body.contains("generation_receipt"))
            return json_reply(400, {{"error", {{"message", "a new rating needs its generation receipt"}}}});
        // Only new rows count, and only after both refusals are passed: with a limit of 2 the
        // third new rating gets 429, while updates go on.
        if (rating_limit_ && new_ratings_[user] >= *rating_limit_)
            return json_reply(429,
                {{"error", {{"code", "edit_rating_limit_reached"}, {"message", "limit reached"}}},
                    {"resets_at", resets_at_}});
        ++new_ratings_[user];
        // Starts at revision 0 because the shared update below raises it to 1.
        json row = {{"proposal_id", proposal}, {"generation_id", body.value("generation_id", "")},
            {"proposal_revision", proposal_revision}, {"revision", 0}, {"score", 0}, {"outcome", "pending"},
            {"has_feedback", false},
            {"attachments", {{"original_sentence", false}, {"rewritten_sentence", false}, {"conversation", false}}},
            {"created_at", now}, {"updated_at", now}};
        // insert() may move the rows, so the iterator is taken anew from its result.
        existing = ratings_.insert(ratings_.end(), Rating {user, row});
    }
    json& row = existing->row;
    row["revision"] = row["revision"].get<unsigned>() + 1;
    if (body.contains("score")) row["score"] = body["score"];
    if (body.contains("outcome")) row["outcome"] = body["outcome"];
    // Only whether feedback text was given is kept; a null clears the flag.
    if (body.contains("feedback")) row["has_feedback"] = body["feedback"].is_string();
    // The row keeps the consent flags, not the attachments; without consent in the body the
    // earlier flags stay.
    if (body.contains("attachments")) row["attachments"] = body.value("attachment_consent", row["attachments"]);
    row["updated_at"] = now;
    return json_reply(base == 0 ? 201 : 200, {{"rating", row}});
}

} // namespace fakes

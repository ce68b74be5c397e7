#pragma once

// A stateful stand-in for the product service's announcements, edit ratings
// and feedback, behind FakeService wherever no scripted reply matches, once
// switched on by configure(). Accounts are known by token as in the document
// service (session replies the fake sent, or the configuration); another
// token gets 401.
// - GET "/v1/announcements?…": {"user_id", "announcements"} with the account's
//   configured items, their seen and dismissed times from earlier status posts.
// - POST "/v1/announcements/status": each update of a known id sets its time
//   (a dismissal also sets an absent seen time); the answer lists "statuses"
//   and the unknown ids as "ignored".
// - POST "/v1/edit-ratings": rows by proposal id and revision, each with its
//   own revision; a base revision that is not the row's answers 409
//   "revision_conflict" with the row as "current" (without it when there is
//   none); a new rating past the configured count answers 429
//   "edit_rating_limit_reached" with "resets_at".
// - POST "/v1/feedback": recorded, answered 201.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

struct Reply;
struct LoggedRequest;

class ProductService {
public:
    // {"announcements": {user: [wire items]}, "ratingLimit": N, "resetsAt": text,
    //  "accounts": {token: user}}; each optional. The first call switches it on.
    void configure(const nlohmann::json& config);
    // {"statuses": {user: {id: {"seen_at", "dismissed_at"}}}, "ratings": [rows with "user"], "feedback": [bodies]}.
    nlohmann::json state() const;
    void learn_session(std::string_view reply_body);

    bool handles(std::string_view method, std::string_view target) const;
    Reply handle(const LoggedRequest& request);

private:
    struct Times {
        std::optional<std::string> seen_at;
        std::optional<std::string> dismissed_at;
    };
    struct Rating {
        std::string user;
        nlohmann::json row;
    };

    Reply announcements(const std::string& user);
    Reply statuses(const std::string& user, const nlohmann::json& body);
    Reply rate(const std::string& user, const nlohmann::json& body);
    nlohmann::json item_with_times(const std::string& user, nlohmann::json item) const;

    mutable std::mutex mutex_;
    bool on_ = false;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, nlohmann::json> items_; // user -> array
    std::map<std::string, std::map<std::string, Times>> times_;
    std::vector<Rating> ratings_;
    std::map<std::string, int> new_ratings_;
    std::optional<int> rating_limit_;
    std::string resets_at_ = "2030-01-01T00:00:00Z";
    std::vector<nlohmann::json> feedback_;
};

} // namespace fakes

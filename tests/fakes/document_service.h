#pragma once

// A stateful stand-in for the product service's document API under
// "/v1/documents", behind FakeService wherever no scripted reply matches.
// Accounts are known by token: a token belongs to the user of the session
// reply that carried it (or of the configuration); any other token gets 401.
// Per account it keeps documents with revisions, stored bytes, encoding, hash
// and change seq; locks that expire (the same device renews, other devices
// are refused unless forced, every lock change raises the seq); deletion that
// keeps the bytes; and the refusals 402 quota_exceeded, 413, 409
// revision_conflict and document_locked. Faults act on the real state for N
// requests of one method and target.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

struct Reply;
struct LoggedRequest;

class DocumentService {
public:
    // {"pageSize", "quotaBytes" (null: none), "maxBodyBytes", "lockTtlMs", "accounts": {token: user},
    //  "offline" (every request refused with 503, state untouched)}; each optional.
    void configure(const nlohmann::json& config);
    // {"method", "target", "times", and one of "status" (+ "body"), "expiredToken",
    //  "delayMs", "stallMs", "dropAfter"}.
    void add_fault(const nlohmann::json& fault);
    // {"accounts": {user: {"seq", "documents": [...]}}}.
    nlohmann::json state() const;
    // Notes the token of a session reply the fake sent.
    void learn_session(std::string_view reply_body);

    bool handles(std::string_view target) const;
    Reply handle(const LoggedRequest& request);

private:
    struct Lock {
        std::string device_id;
        std::string device_name;
        std::chrono::system_clock::time_point expires;
    };
    struct Doc {
        std::string id;
        std::string rel_path;
        std::uint64_t revision = 0;
        std::optional<std::string> bytes; // none until the first upload
        std::string encoding;
        std::string hash;
        bool deleted = false;
        std::optional<Lock> lock;
        std::uint64_t seq = 0;
    };
    struct Account {
        std::uint64_t seq = 0;
        std::map<std::string, Doc> docs;
    };
    struct Fault {
        std::string key;
        int left = 1;
        nlohmann::json spec;
    };

    Reply route(Account& account, const LoggedRequest& request, const std::string& path, const std::string& query);
    bool held_by_other(const Doc& doc, std::string_view device_id) const;
    nlohmann::json doc_json(const Doc& doc) const;
    std::uint64_t stored_bytes(const Account& account) const;
    std::optional<nlohmann::json> take_fault(const std::string& key);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, Account> accounts_;
    std::size_t page_size_ = 100;
    std::optional<std::uint64_t> quota_;
    std::uint64_t max_body_ = 52'428'800;
    std::chrono::milliseconds lock_ttl_ {600'000};
    bool offline_ = false;
    std::deque<Fault> faults_;
};

} // namespace fakes

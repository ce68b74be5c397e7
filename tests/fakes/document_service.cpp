/*
 * Answers document requests from in-memory accounts, so that a client can be driven through
 * revisions, locks, quotas and faults without a real backend. A request enters through handle,
 * which settles offline mode, the token and a matching fault before route works on the account of
 * the token's user. The public entry points that touch shared state take one mutex, and the
 * private helpers rely on their caller holding it. Changes to a document draw the next number from
 * the account's seq, and the listing uses it to tell a client what is new since its last sync.
 */
#include "document_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "fake_service.h"

namespace fakes {

namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Builds the nested error object that the refusals in this code share, for example {"error":
// {"code": "not_found", "message": "No such route"}}; a client tells refusals with the same status
// apart by the code.
Reply refusal(int status, std::string_view code, std::string_view message)
{
    return json_reply(status, {{"error", {{"code", code}, {"message", message}}}});
}

// SHA-256 gives 32 bytes, so the result is 64 lowercase hex digits. Uploads compare it as plain
// text with the hash header, so a header in uppercase would not match.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Two hex digits and the terminator that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// Turns each "%XX" into its byte, so "a%2Fb" becomes "a/b". A percent sign with fewer than two
// characters after it is copied as it stands, and "+" is not treated as a space.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment passes the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Writes UTC to whole seconds, so the printed expiry drops the fraction of a second that the lock
// itself still keeps.
std::string iso_time(Clock::time_point at)
{
    const std::time_t seconds = Clock::to_time_t(at);
    std::tm parts {};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Gives JSON null instead of throwing when the text does not parse. The route parses the body of
// every request, including uploads whose body is the raw document.
json parse_body(const std::string& body)
{
    auto value = json::parse(body, nullptr, false);
    return value.is_discarded() ? json() : value;
}

// A missing key, a value that is not a string and a body that is not an object all read as the
// empty string, so callers test for emptiness only.
std::string text_of(const json& body, const char* key)
{
    return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

} // namespace

// Changes only the settings that are present, so a test can call it again midway, for instance to
// go offline and come back. A null quotaBytes lifts the quota, while leaving the key out keeps the
// current one. Accounts are added to the known tokens, and tokens learned earlier stay valid.
void DocumentService::configure(const json& config)
{
    std::lock_guard lock(mutex_);
    if (config.contains("pageSize")) page_size_ = config["pageSize"].get<std::size_t>();
    if (config.contains("quotaBytes"))
        quota_
            = config["quotaBytes"].is_null() ? std::nullopt : std::optional(config["quotaBytes"].get<std::uint64_t>());
    if (config.contains("maxBodyBytes")) max_body_ = config["maxBodyBytes"].get<std::uint64_t>();
    if (config.contains("lockTtlMs")) lock_ttl_ = std::chrono::milliseconds(config["lockTtlMs"].get<std::int64_t>());
    if (config.contains("offline")) offline_ = config["offline"].get<bool>();
    if (config.contains("accounts"))
        for (const auto& [token, user] : config["accounts"].items())
            tokens_[token] = user.get<std::string>();
}

// The key joins method and target with a space and must equal what handle builds from the request,
// query string included. A fault for "/v1/documents" therefore does not fire for
// "/v1/documents?changed_since=3".
void DocumentService::add_fault(const json& fault)
{
    std::lock_guard lock(mutex_);
    faults_.push_back(
        {fault.value("method", "GET") + " " + fault.value("target", "/"), fault.value("times", 1), fault});
}

// The reply is parsed before the lock is taken, and one without a token and user id is ignored.
// Several tokens may lead to the same user, so a refreshed session still reaches the same
// documents.
void DocumentService::learn_session(std::string_view reply_body)
{
    auto session = session_of_reply(reply_body);
    if (!session) return;
    std::lock_guard lock(mutex_);
    tokens_[session->first] = session->second;
}

// Builds a snapshot under the lock, for tests to inspect.
json DocumentService::state() const
{
    std::lock_guard lock(mutex_);
    json accounts = json::object();
    for (const auto& [user, account] : accounts_) {
        json docs = json::array();
        for (const auto& [id, doc] : account.docs) {
            json entry = doc_json(doc);
            entry["size"] = doc.bytes ? doc.bytes->size() : 0;
            // Replaces the lock entry from doc_json, which hides expired locks, with the stored
            // one, so a test also sees a lock that has run out but was never released.
            entry["lock"] = doc.lock ? json {{"device_id", doc.lock->device_id}, {"device_name", doc.lock->device_name},
                                {"expires_at", iso_time(doc.lock->expires)}}
                                     : json();
            docs.push_back(std::move(entry));
        }
        accounts[user] = {{"seq", account.seq}, {"documents", std::move(docs)}};
    }
    return {{"accounts", std::move(accounts)}};
}

bool DocumentService::handles(std::string_view target) const { return target.starts_with("/v1/documents"); }

// The first fault with this key wins, so faults for the same request are used up in the order they
// were added. One with times 2 serves two requests and is then removed. The caller must hold the
// mutex.
std::optional<json> DocumentService::take_fault(const std::string& key)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it)
        if (it->key == key) {
            // Copied first, because erasing the entry would destroy the spec.
            json spec = it->spec;
            if (--it->left <= 0) faults_.erase(it);
            return spec;
        }
    return std::nullopt;
}

// The order of the checks matters: offline comes before the token, and the token before the fault,
// so a request refused with 503 or for an unknown token does not use up a fault.
Reply DocumentService::handle(const LoggedRequest& request)
{
    std::lock_guard lock(mutex_);
    if (offline_) return refusal(503, "unavailable", "The document service is unavailable");
    const std::string authorization = request.header("authorization");
    const std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    auto user = tokens_.find(token);
    if (user == tokens_.end()) return refusal(401, "unauthorized", "Invalid or expired token");

    auto fault = take_fault(request.method + " " + request.target);
    if (fault && fault->value("expiredToken", false)) return refusal(401, "token_expired", "JWT expired");
    // A fault with a status answers in place of the route, so the account stays as it was.
    if (fault && fault->contains("status")) {
        Reply reply;
        reply.status = (*fault)["status"].get<int>();
        reply.body = fault->contains("body") ? (*fault)["body"].dump() : "";
        return reply;
    }

    // The route matches on the bare path, so the query is split off first.
    const auto question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    // The real work is done before a delay, stall or drop is attached. An upload whose reply is
    // cut off has still been stored, which lets a test check how a client recovers from a lost
    // answer. Indexing creates the account on its user's first request.
    Reply reply = route(accounts_[user->second], request, path, query);
    if (fault) {
        reply.delay = std::chrono::milliseconds(fault->value("delayMs", 0));
        reply.body_stall = std::chrono::milliseconds(fault->value("stallMs", 0));
        if (fault->contains("dropAfter")) reply.drop_after = (*fault)["dropAfter"].get<std::size_t>();
    }
    return reply;
}

// An expired lock counts as no lock, though it remains in the record until it is replaced or
// cleared. The holder itself is not blocked by its own lock.
bool DocumentService::held_by_other(const Doc& doc, std::string_view device_id) const
{
    return doc.lock && doc.lock->expires > Clock::now() && doc.lock->device_id != device_id;
}

// The record as clients see it: hash and encoding are null until the first upload, and lock is
// null when there is none or it has expired.
json DocumentService::doc_json(const Doc& doc) const
{
    json lock;
    if (doc.lock && doc.lock->expires > Clock::now())
        lock = {{"device_id", doc.lock->device_id}, {"device_name", doc.lock->device_name},
            {"expires_at", iso_time(doc.lock->expires)}};
    return {{"id", doc.id}, {"rel_path", doc.rel_path}, {"revision", doc.revision},
        {"content_hash", doc.bytes ? json(doc.hash) : json()},
        {"content_encoding", doc.bytes ? json(doc.encoding) : json()}, {"deleted", doc.deleted}, {"lock", lock},
        {"seq", doc.seq}};
}

// Deleted documents keep their bytes but do not count here, so a deletion frees quota at once.
std::uint64_t DocumentService::stored_bytes(const Account& account) const
{
    std::uint64_t total = 0;
    for (const auto& [id, doc] : account.docs)
        if (!doc.deleted && doc.bytes) total += doc.bytes->size();
    return total;
}

// Matches the fixed paths first and then splits the rest into a document id and an action. The
// caller holds the mutex, so each request sees and changes the account as one step.
Reply DocumentService::route(
    Account& account, const LoggedRequest& request, const std::string& path, const std::string& query)
{
    const std::string& method = request.method;
    const json body = parse_body(request.body);
    const std::string device_id = text_of(body, "device_id");

    if (path == "/v1/documents" && method == "POST") {
        const std::string id = text_of(body, "id");
        if (id.empty()) return refusal(400, "invalid_request", "A document needs an id");
        // A deleted document still occupies its id, so creating it anew is refused too.
        if (account.docs.contains(id)) return refusal(409, "document_exists", "A document with this id exists");
        Doc doc;
        doc.id = id;
        doc.rel_path = text_of(body, "rel_path");
        // The revision stays 0 until content arrives; only the seq moves, which puts the new
        // record into the next listing.
        doc.seq = ++account.seq;
        return json_reply(201, doc_json(account.docs[id] = std::move(doc)));
    }
    if (path == "/v1/documents" && method == "GET") {
        std::uint64_t since = 0;
        // Skips the 14 characters of "changed_since=". The number must come first in the query.
        if (query.starts_with("changed_since=")) since = std::stoull(query.substr(14));
        std::vector<const Doc*> changed;
        for (const auto& [id, doc] : account.docs)
            if (doc.seq > since) changed.push_back(&doc);
        // Sorted by seq because the map is ordered by id. A client can then continue from the last
        // seq of a page: with a page size of 2 and changes 4, 5 and 9, the first page ends at 5
        // and asking since 5 yields 9.
        std::sort(changed.begin(), changed.end(), [](const Doc* a, const Doc* b) { return a->seq < b->seq; });
        json documents = json::array();
        for (std::size_t i = 0; i < changed.size() && i < page_size_; ++i)
            documents.push_back(doc_json(*changed[i]));
        return json_reply(200,
            {{"documents", std::move(documents)}, {"latest_seq", account.seq},
                {"has_more", changed.size() > page_size_}});
    }
    // Must come before the id lookup below, which would take "usage" for a document id.
    if (path == "/v1/documents/usage" && method == "GET") {
        std::uint64_t count = 0;
        for (const auto& [id, doc] : account.docs)
            if (!doc.deleted) ++count;
        return json_reply(200,
            {{"storage_bytes", stored_bytes(account)}, {"quota_bytes", quota_ ? json(*quota_) : json()},
                {"document_count", count}});
    }

    constexpr std::string_view prefix = "/v1/documents/";
    if (!path.starts_with(prefix)) return refusal(404, "not_found", "No such route");
    std::string rest = path.substr(prefix.size());
    std::string action;
    // The action is cut off before the id is decoded, so an encoded slash inside an id cannot pass
    // for one: "a%2Flock/content" gives the action "/content" and the id "a/lock".
    for (std::string_view tail : {"/lock/release", "/lock", "/content", "/delete"})
        if (rest.ends_with(tail)) {
            action = std::string(tail);
            rest.resize(rest.size() - tail.size());
            break;
        }
    const std::string id = percent_decode(rest);
    auto found = account.docs.find(id);
    if (found == account.docs.end()) return refusal(404, "not_found", "No such document");
    Doc& doc = found->second;

    if (action.empty() && method == "GET") return json_reply(200, doc_json(doc));
    if (action.empty() && method == "PATCH") {
        if (held_by_other(doc, device_id)) return refusal(409, "document_locked", "Another device holds the lock");
        // A rename raises the seq but not the revision, so uploads based on the current content
        // remain valid.
        doc.rel_path = text_of(body, "rel_path");
        doc.seq = ++account.seq;
        return json_reply(200, doc_json(doc));
    }
    if (action == "/delete" && method == "POST") {
        if (held_by_other(doc, device_id)) return refusal(409, "document_locked", "Another device holds the lock");
        // Compared as JSON values, so the revision must be sent as a number; the text "3" does not
        // equal 3.
        if (!body.contains("base_revision") || body["base_revision"] != doc.revision)
            return refusal(409, "revision_conflict", "The document has a newer revision");
        // The stored bytes stay: only the record says it is gone.
        doc.deleted = true;
        doc.lock.reset();
        doc.seq = ++account.seq;
        return json_reply(200, doc_json(doc));
    }
    if (action == "/lock" && method == "POST") {
        if (doc.deleted) return refusal(404, "not_found", "No such document");
        json answer = {{"revision", doc.revision}};
        if (doc.bytes) answer["content_hash"] = doc.hash;
        // A lock held elsewhere is a normal answer with status 200 and the result "locked", not a
        // refusal. With force the code goes on and replaces the other device's lock.
        if (held_by_other(doc, device_id) && !body.value("force", false)) {
            answer["result"] = "locked";
            answer["lock"] = {{"device_id", doc.lock->device_id}, {"device_name", doc.lock->device_name},
                {"expires_at", iso_time(doc.lock->expires)}};
            return json_reply(200, answer);
        }
        // Covers a first lock, a renewal and a takeover alike: the expiry starts afresh from now.
        doc.lock = Lock {device_id, text_of(body, "device_name"), Clock::now() + lock_ttl_};
        doc.seq = ++account.seq;
        answer["result"] = "acquired";
        return json_reply(200, answer);
    }
    if (action == "/lock/release" && method == "POST") {
        // Only the device id is compared, so the holder can also release a lock that has expired.
        // Releasing a lock one does not hold changes nothing and leaves the seq alone.
        if (!doc.lock || doc.lock->device_id != device_id) return json_reply(200, {{"result", "not_held"}});
        doc.lock.reset();
        doc.seq = ++account.seq;
        return json_reply(200, {{"result", "released"}});
    }
    if (action == "/content" && method == "GET") {
        // Tests the bytes and not the deleted mark, so the content of a deleted document can still
        // be fetched.
        if (!doc.bytes) return refusal(404, "not_found", "The document has no content");
        Reply reply;
        reply.body = *doc.bytes;
        reply.content_type = "application/octet-stream";
        reply.headers = {{"X-Korvel-Revision", std::to_string(doc.revision)}, {"X-Korvel-Content-Hash", doc.hash},
            {"X-Korvel-Content-Encoding", doc.encoding}};
        return reply;
    }
    if (action == "/content" && method == "POST") {
        // The body is the document itself, so the device id, hash, base revision and encoding
        // travel in headers.
        const std::string uploader = request.header("x-korvel-device-id");
        if (doc.deleted) return refusal(409, "document_deleted", "The document was deleted");
        if (held_by_other(doc, uploader)) return refusal(409, "document_locked", "Another device holds the lock");
        if (request.body.size() > max_body_) return refusal(413, "payload_too_large", "The document is too large");
        if (sha256_hex(request.body) != request.header("x-korvel-content-hash"))
            return refusal(400, "hash_mismatch", "The content hash does not match the body");
        // The base is compared as decimal text. A first upload must name "0" and makes revision 1.
        if (request.header("x-korvel-base-revision") != std::to_string(doc.revision))
            return refusal(409, "revision_conflict", "The document has a newer revision");
        const std::uint64_t total = stored_bytes(account);
        // Sending the stored content again succeeds without a new revision or seq, so other
        // devices see no change. It comes before the quota check, so it passes even when the
        // storage is full.
        if (doc.bytes && doc.hash == request.header("x-korvel-content-hash"))
            return json_reply(200, {{"result", "unchanged"}, {"revision", doc.revision}, {"storage_bytes", total}});
        // The new body replaces the old one: with 100 bytes stored, 30 of them in this document, a
        // body of 50 gives 120. The subtraction cannot go below zero, since a document that is not
        // deleted is part of the total. Reaching the quota exactly is allowed.
        const std::uint64_t next = total - (doc.bytes ? doc.bytes->size() : 0) + request.body.size();
        if (quota_ && next > *quota_) return refusal(402, "quota_exceeded", "Your Cloud Sync storage is full");
        doc.bytes = request.body;
        doc.hash = request.header("x-korvel-content-hash");
        doc.encoding = request.header("x-korvel-content-encoding");
        ++doc.revision;
        doc.seq = ++account.seq;
        return json_reply(200, {{"result", "stored"}, {"revision", doc.revision}, {"storage_bytes", next}});
    }
    return refusal(404, "not_found", "No such route");
}

} // namespace fakes

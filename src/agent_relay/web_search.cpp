// The search request and the reading of its reply; both services take the
// same body and answer in the same shape.
#include <cstdio>

#include "agent_relay/agent_relay.h"
#include "agent_relay/json_members.h"
#include "platform/utf8.h"

namespace web {

namespace {

constexpr std::int64_t kDay = 86400;
// Used twice: the request asks the service for this many characters, and the reply's joined text
// is cut to it again.
constexpr std::size_t kSnippetLimit = 400;

// Floor division, so days before 1970 count down properly.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

using platform::code_point_at;
using platform::is_white_space;

// Trims whole characters, not bytes, from both ends. Text made up of white space alone moves start
// up to end, so the second loop is skipped and the result is empty.
std::string trim_white_space(std::string_view text)
{
    std::size_t start = 0, end = text.size(), length = 0;
    while (start < end && is_white_space(code_point_at(text, start, length)))
        start += length;
    // Walk back to the start of the last character each time.
    while (end > start) {
        std::size_t last = end - 1;
        // Continuation bytes have the bit pattern 10xxxxxx. For a text ending in C3 A9, last
        // begins at A9 and steps back to C3, so the decoder gets a whole character.
        while (last > start && (static_cast<unsigned char>(text[last]) & 0xc0) == 0x80)
            --last;
        if (!is_white_space(code_point_at(text, last, length))) break;
        end = last;
    }
    return std::string(text.substr(start, end - start));
}

std::string site_of(const std::string& url)
{
    auto host = url_host(url);
    if (!host || host->empty()) return url;
    std::string_view site = *host;
    while (site.starts_with("www."))
        site.remove_prefix(4);
    return std::string(site);
}

} // namespace

std::string start_published_date(std::int64_t now, std::uint32_t days)
{
    // A clock before 1970 counts as 0. The days are widened to 64 bits before the multiplication,
    // so even the largest 32-bit count does not overflow.
    const std::int64_t seconds = std::max<std::int64_t>(now, 0) - static_cast<std::int64_t>(days) * kDay;
    // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
    const std::int64_t z = floor_div(seconds, kDay) + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Counted years start in March, so mp 0 is March, and January and February (mp 10 and 11)
    // belong to the next calendar year, which the last term of year adds. With now 0 and days 1,
    // seconds is -86400, doy 305, mp 9, day 31, month 12 and year 1969, giving 1969-12-31.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[64];
    // The sign is printed apart from the number so that %04lld pads the digits of a negative year
    // as well.
    std::snprintf(text, sizeof text, "%s%04lld-%02lld-%02lldT00:00:00.000Z", year < 0 ? "-" : "",
        static_cast<long long>(year < 0 ? -year : year), static_cast<long long>(month), static_cast<long long>(day));
    return text;
}

Json search_request_body(const SearchQuery& query, std::int64_t now)
{
    Json body = {{"query", query.query}, {"type", "auto"}, {"numResults", kMaxHits},
        {"contents", {{"highlights", {{"query", query.query}, {"maxCharacters", kSnippetLimit}}}}}};
    // No recency and a recency of 0 mean the same: the body carries no start date.
    if (query.recency_days && *query.recency_days != 0)
        body["startPublishedDate"] = start_published_date(now, *query.recency_days);
    if (query.domain_type == "news") body["category"] = "news";
    if (query.domain_type == "research_paper") body["category"] = "publication";
    return body;
}

SearchReply parse_search_reply(const std::string& query, const Json& reply)
{
    SearchReply out {query, {}, false};
    // A missing or malformed result list gives an empty reply, not an error.
    const Json* results = reply.is_object() && reply.contains("results") ? &reply["results"] : nullptr;
    if (!results || !results->is_array()) return out;
    std::size_t usable = 0;
    for (const auto& item : *results) {
        const Json* url = text_member(item, "url");
        if (!url || url->get_ref<const std::string&>().empty()) continue;
        // Hits past the limit are still counted but not converted, so truncated can tell exactly
        // kMaxHits usable hits from more than that. Items without a URL don't count.
        if (++usable > kMaxHits) continue;
        SearchHit hit;
        hit.url = url->get<std::string>();
        std::string snippet;
        if (auto highlights = item.find("highlights"); highlights != item.end() && highlights->is_array()) {
            bool first = true;
            for (const auto& piece : *highlights) {
                if (!piece.is_string()) continue;
                // The flag follows the strings used, not the position in the array, so a skipped
                // first element leaves no separator at the front.
                if (!first) snippet += " \u2026 ";
                snippet += piece.get<std::string>();
                first = false;
            }
        }
        hit.snippet = truncate_chars(snippet, kSnippetLimit).first;
        const Json* title = text_member(item, "title");
        hit.title = title ? trim_white_space(title->get_ref<const std::string&>()) : std::string();
        // This test runs after the trim, so a blank title falls back to the URL just like a
        // missing one.
        if (hit.title.empty()) hit.title = hit.url;
        hit.site = site_of(hit.url);
        out.results.push_back(std::move(hit));
    }
    out.truncated = usable > kMaxHits;
    return out;
}

std::string search_error(std::uint16_t status, const Json& reply)
{
    // Rejected keys and rate limits get fixed wording, whatever the body says. Other statuses take
    // their detail from "error", either an object with a "message" or a plain string: status 500
    // with {"error": "busy"} gives "Search failed (500): busy".
    if (status == 401 || status == 403) return "Search key was rejected — check Settings";
    if (status == 429) return "Search is rate-limited — try again shortly";
    const std::string prefix = "Search failed (" + std::to_string(status) + ")";
    if (reply.is_object())
        if (auto error = reply.find("error"); error != reply.end()) {
            if (const Json* message = text_member(*error, "message"))
                return prefix + ": " + message->get<std::string>();
            if (error->is_string()) return prefix + ": " + error->get<std::string>();
        }
    return prefix;
}

lib::AppError search_transport_error(const platform::HttpsFailure& failure)
{
    if (failure.kind == platform::HttpsFailure::Kind::timeout)
        return lib::AppError::make(lib::ErrorKind::timeout, "Search timed out");
    return lib::AppError::make(lib::ErrorKind::http, "Search failed: " + failure.description);
}

lib::Json to_json(const SearchReply& reply)
{
    lib::Json results = lib::Json::array();
    for (const auto& hit : reply.results) {
        lib::Json item = lib::Json::object();
        item["title"] = hit.title;
        item["url"] = hit.url;
        item["site"] = hit.site;
        item["snippet"] = hit.snippet;
        results.push_back(std::move(item));
    }
    lib::Json out = lib::Json::object();
    out["query"] = reply.query;
    out["results"] = std::move(results);
    out["truncated"] = reply.truncated;
    return out;
}

} // namespace web

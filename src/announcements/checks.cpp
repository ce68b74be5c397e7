/*
 * Decides which announcements may be shown or stored, and turns a service answer into a sorted
 * list of limited length. Items from the wire and from the cache meet in validate_announcement,
 * where a broken rule on id, kind, text or publication date drops the whole item, while a bad link
 * is removed and a bad mark time replaced. decode_answer first matches the answer to the asking
 * user, then skips elements that fail, so one bad item doesn't cost the others. User ids are
 * compared and hashed with the same letter folding.
 */
#include "announcements/checks.h"

#include <algorithm>
#include <unordered_set>

#include "platform/rfc3339.h"
#include "platform/sha256.h"
#include "platform/utf8.h"

namespace announcements {

namespace {

constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::size_t kMaxLinkBytes = 200;
constexpr std::size_t kTitleLimit = 80;
constexpr std::size_t kSummaryLimit = 400;
constexpr std::size_t kStepLimit = 160;
constexpr std::size_t kMaxSteps = 5;

// Plain range tests keep the result independent of the locale, and bytes of 0x80 and above match
// none of the ranges.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_alnum(char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }
// Shared by the user comparison and cache_key, so two ids that compare equal also get the same
// key. Changing the folding would change the keys of ids already stored.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Controls, invisible formatting and direction marks, fillers that look
// empty, and the tag characters: none of them belongs in a short notice.
bool refused_code_point(char32_t c, bool multi_line)
{
    // Line feed is settled before the table is searched, which is why the first two ranges leave a
    // gap at 0x0A.
    if (c == 0x0A) return !multi_line;
    struct Range {
        char32_t first, last;
    };
    static constexpr Range refused[] = {
        {0x0000, 0x0009},
        {0x000B, 0x001F},
        {0x007F, 0x009F},
        {0x00AD, 0x00AD},
        {0x034F, 0x034F},
        {0x0600, 0x0605},
        {0x061C, 0x061C},
        {0x06DD, 0x06DD},
        {0x070F, 0x070F},
        {0x115F, 0x115F},
        {0x180E, 0x180E},
        {0x200B, 0x200F},
        {0x2028, 0x202E},
        {0x2060, 0x206F},
        {0x2800, 0x2800},
        {0x3164, 0x3164},
        {0xFEFF, 0xFEFF},
        {0xFFA0, 0xFFA0},
        {0xFFF9, 0xFFFB},
        {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A},
        {0xE0000, 0xE007F},
    };
    // Both ends of a range are included, and the ranges may stand in any order.
    return std::any_of(std::begin(refused), std::end(refused),
        [c](const Range& range) { return c >= range.first && c <= range.last; });
}

// A numeric identifier: digits without a leading zero (a lone "0" is fine).
bool numeric_identifier(std::string_view part)
{
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return part.size() == 1 || part[0] != '0';
}

bool prerelease_identifier(std::string_view part)
{
    if (part.empty()) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) return false;
    const bool all_digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The ban on leading zeros applies to all-digit parts alone: "01" is refused, "01a" passes.
    return !all_digits || numeric_identifier(part);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers depend on this to refuse doubled or trailing separators. The parts are views into text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool link_segment(std::string_view segment)
{
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
        return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

} // namespace

bool is_valid_id(std::string_view id)
{
    // The emptiness test must come before id[0] is read.
    if (id.empty() || id.size() > kMaxIdBytes || !lower_or_digit(id[0])) return false;
    return std::all_of(
        id.begin() + 1, id.end(), [](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool check_text(std::string_view text, std::size_t max_code_points, bool multi_line)
{
    // Validity is checked before the loop, which relies on the decoder giving a whole character
    // and its length at each step.
    if (text.empty() || !platform::is_valid_utf8(text)) return false;
    const auto edge = [](char c) { return c == ' ' || c == '\n'; };
    if (edge(text.front()) || edge(text.back())) return false;
    if (text.find_first_of("<>") != std::string_view::npos || text.find("://") != std::string_view::npos) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const char32_t c = platform::code_point_at(text, i, length);
        if (refused_code_point(c, multi_line)) return false;
        // Counts code points, not bytes: a title of 80 two-byte letters takes 160 bytes and still
        // fits the limit of 80.
        if (++count > max_code_points) return false;
        i += length;
    }
    return true;
}

bool is_rfc3339(std::string_view text) { return platform::read_rfc3339(text).has_value(); }

bool is_semver(std::string_view text)
{
    if (text.size() > kMaxVersionBytes || text.find('+') != std::string_view::npos) return false;
    // The first dash ends the core, so later dashes belong to the pre-release part. "1.2.0-rc.1"
    // gives the core 1, 2, 0 and the parts "rc" and "1"; "1.2.0-" leaves one empty part and is
    // refused. Without a dash, substr takes the whole text.
    const auto dash = text.find('-');
    const auto core = split(text.substr(0, dash), '.');
    if (core.size() != 3 || !std::all_of(core.begin(), core.end(), numeric_identifier)) return false;
    if (dash == std::string_view::npos) return true;
    const auto pre = split(text.substr(dash + 1), '.');
    return std::all_of(pre.begin(), pre.end(), prerelease_identifier);
}

std::optional<std::string> normalize_time(const std::optional<std::string>& time)
{
    if (!time) return std::nullopt;
    if (is_rfc3339(*time)) return time;
    // An unreadable time still shows that the mark was set. Turning it into "absent" would bring a
    // dismissed notice back.
    return std::string(kEpochTime);
}

std::optional<std::string> validate_learn_more_url(const std::optional<std::string>& url, std::string_view site_origin)
{
    if (!url || !site_origin.starts_with("https://")) return std::nullopt;
    std::string_view link = *url;
    if (!link.starts_with(site_origin)) return std::nullopt;
    if (link.size() == site_origin.size()) return url;
    if (link.size() > kMaxLinkBytes) return std::nullopt;
    // One trailing slash is taken off for the checks, while the link is returned as given. With
    // two slashes after the origin, one remains, split yields an empty segment, and the link is
    // refused.
    if (link.ends_with('/')) link.remove_suffix(1);
    if (link.size() == site_origin.size()) return url;
    std::string_view rest = link.substr(site_origin.size());
    // A matching prefix doesn't prove the same host, since a longer host name can begin with the
    // origin's text. The next character must therefore be a slash.
    if (rest.front() != '/') return std::nullopt;
    const auto segments = split(rest.substr(1), '/');
    if (!std::all_of(segments.begin(), segments.end(), link_segment)) return std::nullopt;
    return url;
}

std::optional<Announcement> validate_announcement(
    const AnnouncementFields& item, AnnouncementKind kind, std::string_view site_origin)
{
    // A server feature must not name an app version, while the other kind must name a valid one.
    if (kind == AnnouncementKind::serverFeature) {
        if (item.app_version) return std::nullopt;
    } else if (!item.app_version || !is_semver(*item.app_version)) {
        return std::nullopt;
    }
    if (!is_valid_id(item.id) || item.revision == 0 || !is_rfc3339(item.published_at)) return std::nullopt;
    if (!check_text(item.title, kTitleLimit, false) || !check_text(item.summary, kSummaryLimit, true))
        return std::nullopt;
    if (item.how_to_try.size() > kMaxSteps) return std::nullopt;
    for (const auto& step : item.how_to_try)
        if (!check_text(step, kStepLimit, false)) return std::nullopt;

    Announcement out;
    // Copies the shared fields first; the lines below then overwrite those that need checking or
    // deriving, so this copy must stay ahead of them.
    static_cast<AnnouncementFields&>(out) = item;
    out.kind = kind;
    out.learn_more_url = validate_learn_more_url(item.learn_more_url, site_origin);
    out.dismissed_at = normalize_time(item.dismissed_at);
    out.seen_at = normalize_time(item.seen_at);
    // Dismissing implies having seen, so a missing seen time takes the dismissal time. This and
    // the next line need the normalized value: an unreadable dismissal is the epoch by now and
    // still stops automatic showing.
    if (!out.seen_at) out.seen_at = out.dismissed_at;
    out.auto_present = item.auto_present && !out.dismissed_at;
    return out;
}

std::optional<Announcement> from_wire(const WireAnnouncement& item, std::string_view site_origin)
{
    if (item.kind == "server_feature") return validate_announcement(item, AnnouncementKind::serverFeature, site_origin);
    if (item.kind == "app_release") return validate_announcement(item, AnnouncementKind::appRelease, site_origin);
    return std::nullopt;
}

std::optional<Announcement> revalidate(const Announcement& item, std::string_view site_origin)
{
    return validate_announcement(item, item.kind, site_origin);
}

// Falls back to the id when either date can't be read. Sorting needs a consistent order, which
// decode_answer gets by sorting items whose dates have already passed the check.
bool newest_first(const Announcement& a, const Announcement& b)
{
    const auto when_a = platform::read_rfc3339(a.published_at);
    const auto when_b = platform::read_rfc3339(b.published_at);
    if (when_a && when_b && !(*when_a == *when_b)) {
        if (when_a->seconds != when_b->seconds) return when_a->seconds > when_b->seconds;
        return when_a->nanos > when_b->nanos;
    }
    return a.id < b.id;
}

lib::Result<std::vector<Announcement>> decode_answer(
    const lib::records::Value& body, std::string_view user_id, std::string_view site_origin)
{
    const auto invalid = [] { return lib::fail(lib::ErrorKind::parse, std::string(kInvalidResponse)); };
    if (!body.is_object()) return invalid();
    auto user = body.find("user_id");
    if (user == body.end() || !user->is_string()) return invalid();
    // Uses cancelled, not parse, because fetch_announcements returns a cancelled error directly
    // instead of answering from the cache.
    if (!same_user_ignoring_ascii_case(user->get<std::string>(), user_id))
        return lib::fail(lib::ErrorKind::cancelled, std::string(kOtherAccount));
    auto list = body.find("announcements");
    if (list == body.end() || !list->is_array()) return invalid();

    std::vector<Announcement> items;
    std::unordered_set<std::string> taken;
    for (const auto& element : *list) {
        auto wire = WireAnnouncement::from_value(element);
        if (!wire) continue;
        auto item = from_wire(*wire, site_origin);
        // The id is claimed after the item has passed the rules, so an invalid item does not block
        // a later valid one with the same id.
        if (!item || !taken.insert(item->id).second) continue;
        items.push_back(std::move(*item));
    }
    std::stable_sort(items.begin(), items.end(), newest_first);
    // The cut comes after the sort, so of 60 valid items the 10 oldest are dropped, whatever order
    // the service sent.
    if (items.size() > kMaxItems) items.resize(kMaxItems);
    return items;
}

bool same_user_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, because this form of std::equal reads as many bytes from b
    // as a has.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string cache_key(std::string_view user_id)
{
    std::string folded(user_id);
    std::transform(folded.begin(), folded.end(), folded.begin(), fold);
    return platform::sha256_hex(folded);
}

} // namespace announcements

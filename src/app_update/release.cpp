/*
 * Parses and orders version numbers and turns the update feed's JSON into a ReleaseRecord for this
 * machine. read_release_record drives the rest: it reads the version with parse_version, the date
 * with normalise_date, checks package addresses with parse_feed_url, and then takes the first key
 * of platform_keys that the answer serves. parse_version splits the text into lists of
 * identifiers, which compare_versions later walks part by part. A malformed version comes back as
 * an empty optional, a malformed feed answer as an UpdaterFailure.
 */
#include "app_update/release.h"

#include <algorithm>

#include "app_update/updater_config.h"
#include "platform/rfc3339.h"

namespace app_update {

namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text)
{
    // The 19-digit cap keeps stoull from overflowing and throwing: the largest value let through,
    // 9999999999999999999, is still below 2^64, about 1.8 * 10^19. A lone "0" passes, while "01"
    // is refused.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 19) return std::nullopt;
    return std::stoull(std::string(text));
}

// One bad part fails the whole list, so "", "a..b" and "a." are all refused. After a trailing dot
// `start` equals the text's size, where substr still gives an empty view instead of throwing.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
                return std::nullopt;
        // "rc.01" is refused as a pre-release but accepted as build metadata; "0a1" passes as
        // either, because it is not all digits.
        if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

int compare_identifier(const std::string& a, const std::string& b)
{
    const bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // Leading zeros are only possible in build metadata; compare by value.
        auto trim = [](const std::string& s) {
            auto first = s.find_first_not_of('0');
            return first == std::string::npos ? std::string("0") : s.substr(first);
        };
        // Comparing lengths first orders digit strings by value without converting them, so they
        // may be of any length: "9" is below "10" by size, "12" below "13" by text. "007" and "7"
        // compare as equal here, although SemVer's == tells them apart.
        const auto x = trim(a), y = trim(b);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // A numeric identifier ranks below one with letters or a hyphen, so 1.0.0-1 comes before
    // 1.0.0-alpha. Two non-numeric ones follow ASCII order, which puts "RC" before "beta".
    if (a_num != b_num) return a_num ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (int c = compare_identifier(a[i], b[i])) return c;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : ".") + part;
    return out;
}

} // namespace

std::optional<SemVer> parse_version(std::string_view text)
{
    while (text.starts_with('v'))
        text.remove_prefix(1);
    SemVer version;
    // Build metadata has to be cut off before the search for a hyphen, because it may contain
    // hyphens itself: "1.2.3+a-b" has the build "a-b" and no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = number(text.substr(0, first));
    auto minor = number(text.substr(first + 1, second - first - 1));
    auto patch = number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string version_text(const SemVer& version)
{
    std::string out
        = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre.empty()) out += "-" + joined(version.pre);
    if (!version.build.empty()) out += "+" + joined(version.build);
    return out;
}

int compare_versions(const SemVer& a, const SemVer& b)
{
    for (auto [x, y] : {std::pair {a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // The two tests for an empty list point opposite ways: 1.0.0 ranks above 1.0.0-rc.1, but
    // 1.0.0+1 ranks above 1.0.0. compare_lists alone would put the empty list first in both cases.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_lists(a.pre, b.pre)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_lists(a.build, b.build);
}

bool is_newer_release(const SemVer& running, const SemVer& release) { return compare_versions(release, running) > 0; }

std::vector<std::string> platform_keys()
{
    // This build records no installer kind, so only the plain key is asked for.
    return {"linux-x86_64"};
}

std::optional<std::string> normalise_date(std::string_view text)
{
    // The fixed positions below depend on this check: the date fills 0 to 9, a separator sits at
    // 10, the time fills 11 to 18, and a fraction or an offset has to follow at 19.
    if (!platform::read_rfc3339(text)) return std::nullopt;
    std::string out(text.substr(0, 10));
    out += "T";
    out += text.substr(11, 8);
    std::size_t at = 19;
    if (text[at] == '.') {
        const auto start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        auto fraction = std::string(text.substr(start, at - start));
        // An all-zero fraction disappears together with its dot: "10:00:00.500+00:00" becomes
        // "10:00:00.5Z" and "10:00:00.000Z" becomes "10:00:00Z".
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (!fraction.empty()) out += "." + fraction;
    }
    const auto offset = text.substr(at);
    if (offset == "Z" || offset == "z" || offset == "+00:00" || offset == "-00:00")
        out += "Z";
    else
        out += offset;
    return out;
}

std::expected<ReleaseRecord, UpdaterFailure> read_release_record(const nlohmann::json& body)
{
    using Kind = UpdaterFailure::Kind;
    auto format = [](std::string text) {
        return std::unexpected(UpdaterFailure {Kind::release_json, std::move(text)});
    };
    if (!body.is_object()) return format("the update feed's answer is not a JSON object");
    // Keeps absent and malformed apart: a missing member is a success holding an empty optional,
    // while a member of another type, JSON null included, is a failure. That is why callers test
    // the result first and then dereference twice.
    auto text_member = [&](const char* key) -> std::expected<std::optional<std::string>, UpdaterFailure> {
        auto found = body.find(key);
        if (found == body.end()) return std::nullopt;
        if (!found->is_string()) return format(std::string("the `") + key + "` field is not a string");
        return found->get<std::string>();
    };
    auto version = text_member("version");
    if (!version) return std::unexpected(version.error());
    auto name = text_member("name");
    if (!name) return std::unexpected(name.error());
    // `name` serves as a second spelling of `version`; giving both is refused even when they
    // agree.
    if (*version && *name) return format("duplicate field `version`");
    if (!*version && !*name) return format("missing field `version`");
    const std::string version_given = *version ? **version : **name;
    auto parsed = parse_version(version_given);
    if (!parsed)
        return std::unexpected(
            UpdaterFailure {Kind::semver, "the release version `" + version_given + "` is not a semantic version"});
    ReleaseRecord record;
    record.version = *parsed;
    auto notes = text_member("notes");
    if (!notes) return std::unexpected(notes.error());
    record.notes = *notes;
    auto date = text_member("pub_date");
    if (!date) return std::unexpected(date.error());
    if (*date) {
        if (!platform::read_rfc3339(**date))
            return format("invalid value for `pub_date`: `" + **date + "` is not an RFC 3339 date-time");
        record.date = normalise_date(**date);
    }

    auto platforms = body.find("platforms");
    const bool has_platforms = platforms != body.end();
    if (has_platforms && !platforms->is_object()) return format("the `platforms` field is not an object");
    std::optional<std::string> top_url, top_signature;
    if (!has_platforms) {
        auto url = text_member("url");
        if (!url) return std::unexpected(url.error());
        if (!*url) return format("the `url` field was not set on the updater response");
        auto signature = text_member("signature");
        if (!signature) return std::unexpected(signature.error());
        if (!*signature) return format("the `signature` field was not set on the updater response");
        if (!parse_feed_url(**url))
            return std::unexpected(UpdaterFailure {Kind::url_parse, "the package address is not a valid URL"});
        top_url = *url;
        top_signature = *signature;
    } else {
        // Each entry is checked, not only this machine's, so one malformed entry for another
        // platform rejects the whole release. The loop further down relies on this when it reads
        // `url` and `signature` without testing them.
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()
                || !entry.contains("signature") || !entry["signature"].is_string())
                return format("the platform entry `" + key + "` needs a `url` and a `signature` string");
            if (!parse_feed_url(entry["url"].get<std::string>()))
                return std::unexpected(
                    UpdaterFailure {Kind::url_parse, "the package address of `" + key + "` is not a valid URL"});
        }
    }
    const auto keys = platform_keys();
    for (const auto& key : keys) {
        if (has_platforms) {
            auto entry = platforms->find(key);
            if (entry == platforms->end()) continue;
            record.url = (*entry)["url"].get<std::string>();
            record.signature = (*entry)["signature"].get<std::string>();
        } else {
            // Without a `platforms` object the single top-level package is taken for the first
            // key, whatever that key is.
            record.url = *top_url;
            record.signature = *top_signature;
        }
        return record;
    }
    std::string list;
    for (const auto& key : keys)
        list += (list.empty() ? "\"" : ", \"") + key + "\"";
    return std::unexpected(UpdaterFailure {Kind::target_fallback_not_found,
        "None of the fallback platforms `[" + list + "]` were found in the response `platforms` object"});
}

} // namespace app_update

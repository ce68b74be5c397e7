// What may leave in a crash report: the text and address tests, the field
// rules for tags, exceptions and frames, and the event preparation.
#include <algorithm>
#include <array>
#include <cmath>

#include "crash_reporting/crash_reporting.h"
#include "crash_reporting/state.h"
#include "lib/context.h"

namespace crash_reporting {

namespace {

// Written out by range because std::isalnum depends on the locale and must not be given a negative
// char. Bytes of multi-byte UTF-8 characters fail all three tests.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Control characters: below 32, 127, and the C1 range (U+0080 to U+009F as UTF-8).
bool has_control(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127) return true;
        // U+0085 is C2 85 and is refused, while U+00A0 is C2 A0 and passes. A C2 as the very last
        // byte has nothing after it to test and is let through here.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The sizes of these lists are written by hand. Too small a number does not compile, but too large
// a one fills up with empty texts, and one_of would then accept an empty string.
constexpr std::array<std::string_view, 17> kErrorCodes = {"notConfigured", "timeout", "http", "io", "parse", "blocked",
    "cancelled", "unauthorized", "forbidden", "conflict", "rateLimited", "dailyLimitReached", "notFound", "secretStore",
    "locked", "revisionConflict", "quotaExceeded"};
// Shared by the "flow" tag and the fingerprints, so a flow missing here is lost in both.
constexpr std::array<std::string_view, 10> kFlows
    = {"open", "save", "auth", "sync", "settings", "export", "insert", "comment", "agent", "react"};
// Error codes are accepted as exception types as well; see classify_js_error.
constexpr std::array<std::string_view, 9> kExceptionTypes = {
    "panic", "Error", "AppError", "URIError", "TypeError", "EvalError", "RangeError", "SyntaxError", "ReferenceError"};
constexpr std::array<std::string_view, 4> kMechanisms = {"onunhandledrejection", "generic", "onerror", "panic"};
// The only origin the page is served from.
constexpr std::string_view kPageOrigin = "app://localhost";

// The whole text must be equal, case included.
template <std::size_t N> bool one_of(const std::array<std::string_view, N>& list, std::string_view text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// False for a missing key and for a value that is not an object, so callers may ask before they
// have checked the type.
bool is_text(const Json& value, std::string_view key)
{
    auto found = value.find(key);
    return found != value.end() && found->is_string();
}

// The path of "scheme://authority/path?query#fragment", or none.
std::optional<std::string_view> path_of(std::string_view url)
{
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return std::nullopt;
    auto path = rest.substr(slash);
    return path.substr(0, path.find_first_of("?#"));
}

// Compares whole segments, so "/a/../b" is caught and "/a..b" is not. The loop runs while start <=
// size so that a last segment is tested too; after it start is size + 1 and the loop ends.
bool has_dot_segment(std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

// Looks at what follows the last dot: "a.test.ts" counts as "ts". Upper-case extensions do not
// match.
bool source_extension(std::string_view path)
{
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    static constexpr std::array<std::string_view, 8> kExtensions
        = {"js", "jsx", "ts", "tsx", "mjs", "mjsx", "cjs", "cjsx"};
    return one_of(kExtensions, path.substr(dot + 1));
}

// An address of the page's own origin, with nothing but a path after it.
std::optional<std::string_view> page_path(std::string_view url)
{
    if (!is_url_text_safe(url) || has_port(url)) return std::nullopt;
    if (!url.starts_with(kPageOrigin) || url.size() == kPageOrigin.size() || url[kPageOrigin.size()] != '/')
        return std::nullopt;
    auto path = url.substr(kPageOrigin.size());
    // A query, fragment or '@' makes the address fail as a whole; it is not cut off.
    if (path.find_first_of("?#@") != std::string_view::npos) return std::nullopt;
    return path;
}

// Accepts both forms of the field, a bare array and an object with "values". Anything else gives
// an empty array, and prepare_event then leaves the exception out.
Json values_of(const Json& field)
{
    if (field.is_array()) return field;
    if (field.is_object() && field.contains("values") && field["values"].is_array()) return field["values"];
    return Json::array();
}

} // namespace

const std::string& release_name()
{
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::string name = std::string("korvel@") + std::string(lib::kVersion);
    return name;
}

// True for any '@', or when a word of the text is on the lists. Words are runs of ASCII letters
// and digits in lower case: "api_Token2" splits into "api" and "token2", and the second starts
// with "token". A prefix must stand at the start of a word, so "undocumented" is not caught, while
// "documents" is.
bool is_sensitive_text(std::string_view text)
{
    if (text.find('@') != std::string_view::npos) return true;
    static constexpr std::array<std::string_view, 8> kPrefixes
        = {"token", "secret", "bearer", "password", "credential", "private", "draft", "document"};
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !ascii_alnum(text[i]))
            ++i;
        std::string word;
        while (i < text.size() && ascii_alnum(text[i]))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
        // Reached when the text ends in separators; the outer loop then stops.
        if (word.empty()) continue;
        // These two must match as whole words, since as prefixes they would also catch "skip" and
        // "example".
        if (word == "sk" || word == "exa") return true;
        for (auto prefix : kPrefixes)
            if (word.starts_with(prefix)) return true;
    }
    return false;
}

// The answer is one of the listed codes or "unknown", so no free text gets through, whatever is
// passed in.
std::string normalize_error_code(std::string_view text)
{
    return one_of(kErrorCodes, text) ? std::string(text) : std::string("unknown");
}

bool is_known_flow(std::string_view text) { return one_of(kFlows, text); }

// Accepts a name of 1 to 256 characters from a short list. "_ZN3foo3barEv" and "foo::bar" pass;
// "foo::bar(int)" fails on the parenthesis, and anything with a space or slash fails as well.
// Double dots are refused separately because a single dot is allowed.
bool is_safe_symbol(std::string_view text)
{
    if (text.empty() || text.size() > 256) return false;
    if (text.front() == '/' || text.front() == '\\') return false;
    if (text.find("..") != std::string_view::npos || text.find('@') != std::string_view::npos) return false;
    if (text.size() >= 3 && ascii_letter(text[0]) && text.substr(1, 2) == ":/") return false;
    constexpr std::string_view kExtra = "!#$*+.:<>?[]_{}";
    return std::all_of(
        text.begin(), text.end(), [&](char c) { return ascii_alnum(c) || kExtra.find(c) != kExtra.npos; });
}

// Either 32 hexadecimal digits, or 36 characters with hyphens exactly at positions 8, 13, 18 and
// 23. Both letter cases pass; event_id_of brings them to one form.
bool is_debug_id(std::string_view text)
{
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex_digit);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !hex_digit(text[i])) return false;
    }
    return true;
}

bool is_url_text_safe(std::string_view text)
{
    // A percent sign is refused outright because the later tests compare plain characters:
    // "%2e%2e" is an encoded ".." that has_dot_segment would not recognise.
    if (text.find('\\') != std::string_view::npos || text.find('%') != std::string_view::npos) return false;
    if (has_control(text)) return false;
    auto path = path_of(text);
    return path && !has_dot_segment(*path);
}

bool has_port(std::string_view url)
{
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    auto authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto at = authority.rfind('@');
    auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    return host.find(':') != std::string_view::npos;
}

// Accepts the name of a bundled script with a hash. "/assets/index-a1b2c3d4.js" gives the stem
// "index-a1b2c3d4", the last dash at 5 and a hash of 8 characters, and passes. With "a1b2c3" the
// hash has 6 and it fails.
bool is_asset_path(std::string_view path)
{
    constexpr std::string_view kPrefix = "/assets/";
    if (!path.starts_with(kPrefix)) return false;
    auto name = path.substr(kPrefix.size());
    if (name.empty() || !ascii_alnum(name.front())) return false;
    // '/' is not among the characters, so a script in a subfolder of the assets is refused.
    if (!std::all_of(name.begin(), name.end(),
            [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }))
        return false;
    // Applies to file names too: "document-a1b2c3d4.js" is refused for its first word.
    if (is_sensitive_text(name)) return false;
    std::string_view stem;
    if (name.ends_with(".mjs"))
        stem = name.substr(0, name.size() - 4);
    else if (name.ends_with(".js"))
        stem = name.substr(0, name.size() - 3);
    else
        return false;
    // The last dash separates the hash, so the name before it may have dashes of its own. A dash
    // at 0 would leave no name.
    auto dash = stem.rfind('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    auto hash = stem.substr(dash + 1);
    return hash.size() >= 8
        && std::all_of(hash.begin(), hash.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

// Bundled scripts pass in either mode. With allow_source, paths below "/src/" pass as well:
// "/src/ui/app.ts" has the segments "ui" and "app.ts" and the extension "ts". The rules for event
// frames in this file pass false.
bool is_app_script_path(std::string_view path, bool allow_source)
{
    if (is_asset_path(path)) return true;
    if (!allow_source || !path.starts_with("/src/") || path.size() > 512) return false;
    // 5 is the length of "/src/".
    auto rest = path.substr(5);
    if (rest.empty() || is_sensitive_text(rest)) return false;
    if (!std::all_of(rest.begin(), rest.end(),
            [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '~'; }))
        return false;
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        auto segment = rest.substr(start, end - start);
        // Refusing empty segments also rules out a double slash and a slash at the end.
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return source_extension(rest);
}

// For a path without its origin, with or without the leading slash: "assets/index-a1b2c3d4.js" is
// tested as "/assets/index-a1b2c3d4.js". A colon is refused, so a full address fails here and has
// to go through is_app_frame_url.
bool is_app_script_location(std::string_view text, bool allow_source)
{
    if (text.empty() || text.size() > 512 || text.find_first_of(":\\%") != std::string_view::npos) return false;
    if (text.front() == '/') return is_app_script_path(text, allow_source);
    return is_app_script_path("/" + std::string(text), allow_source);
}

bool is_app_frame_url(std::string_view url, bool allow_source)
{
    auto path = page_path(url);
    return path && is_app_script_path(*path, allow_source);
}

bool is_asset_url(std::string_view url)
{
    // The length is tested first, before the address is scanned.
    if (url.empty() || url.size() > 2048) return false;
    auto path = page_path(url);
    return path && is_asset_path(*path);
}

// Keeps four keys and drops the rest, along with values that are not strings. An unknown flow
// loses its tag, whereas an unknown code stays as "unknown". "document_action" is compared
// literally; is_sensitive_text would refuse it for its first word.
Json filter_tags(const Json& tags)
{
    Json out = Json::object();
    if (!tags.is_object()) return out;
    for (const auto& [key, value] : tags.items()) {
        if (!value.is_string()) continue;
        const auto text = value.get<std::string>();
        if (key == "flow" && is_known_flow(text))
            out[key] = text;
        else if (key == "code")
            out[key] = normalize_error_code(text);
        else if (key == "stage" && (text == "document_action" || text == "cycle"))
            out[key] = text;
        else if (key == "handled" && (text == "true" || text == "false"))
            out[key] = text;
    }
    return out;
}

// The part shared by native and page frames. The three names stay if they are strings that pass
// is_safe_symbol. The second list goes without a look at the values, since source lines and
// variables can hold anything the user typed.
void scrub_frame_common(Json& frame)
{
    for (const char* key : {"function", "symbol", "module"})
        if (frame.contains(key) && !(frame[key].is_string() && is_safe_symbol(frame[key].get<std::string>())))
            frame.erase(key);
    for (const char* key : {"package", "context_line", "pre_context", "post_context", "vars"})
        frame.erase(key);
}

// Rules for native frames, changing the frame in place. A refused member is erased and the frame
// itself stays, so the depth of the stack is kept. frame_members has to run afterwards to remove
// keys not named here.
void frame_path(Json& frame)
{
    scrub_frame_common(frame);
    if (frame.contains("filename")) {
        const Json& value = frame["filename"];
        bool keep = value.is_string();
        if (keep) {
            const auto name = value.get<std::string>();
            // "src/lib/dispatcher.cpp" passes; "/w/src/a.cpp" fails for its leading slash, and
            // "src/documents/a.cpp" fails because "documents" counts as a sensitive word.
            keep = !name.empty() && name.size() <= 512 && name.front() != '/' && name.front() != '\\'
                && name.find("..") == std::string::npos && name.find(':') == std::string::npos
                && !is_sensitive_text(name)
                && std::all_of(name.begin(), name.end(),
                    [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; })
                && (name.starts_with("src/") || name.starts_with("korvel/src/"))
                && (name.ends_with(".cpp") || name.ends_with(".h"));
        }
        if (!keep) frame.erase("filename");
    }
    // An absolute path would name folders of the machine that built the program.
    frame.erase("abs_path");
    if (frame.contains("addr_mode")) {
        const Json& mode = frame["addr_mode"];
        // Either "abs", or "rel:" with a safe symbol after it. "rel:" alone fails, because
        // is_safe_symbol refuses an empty text.
        const bool keep = mode.is_string()
            && (mode.get<std::string>() == "abs"
                || (mode.get<std::string>().starts_with("rel:") && is_safe_symbol(mode.get<std::string>().substr(4))));
        if (!keep) frame.erase("addr_mode");
    }
}

namespace {

// Copies `key` from `from` when `accept` passes it; nothing else of a record is ever copied.
template <typename Accept> void copy_if(Json& to, const Json& from, const char* key, Accept accept)
{
    // A missing key, a refused value or a record that is not an object leaves the target as it
    // was.
    auto found = from.find(key);
    if (found != from.end() && accept(*found)) to[key] = *found;
}

// A positive number may be stored as signed, as the int line number from Symbolizer::frame is, so
// the sign is tested and not just the stored type.
bool unsigned_number(const Json& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}
bool boolean(const Json& value) { return value.is_boolean(); }
// JSON has no infinity or NaN; such a value would be written as null.
bool finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

bool known_level(const Json& value)
{
    static constexpr std::array<std::string_view, 6> kLevels = {"fatal", "error", "warning", "log", "info", "debug"};
    return value.is_string() && one_of(kLevels, value.get<std::string>());
}

// "0x" and 1 to 16 hexadecimal digits.
bool address_text(const Json& value)
{
    if (!value.is_string()) return false;
    const auto text = value.get<std::string>();
    // 18 is the two characters of "0x" and 16 digits, enough for any 64-bit address.
    return text.size() > 2 && text.size() <= 18 && text.starts_with("0x")
        && std::all_of(text.begin() + 2, text.end(), hex_digit);
}

// The frame members the frame rules produce, of their protocol types, in the frame's own order.
Json frame_members(const Json& frame, bool page)
{
    // Checks the types of most members but not what the strings say. It therefore has to run after
    // frame_path or frame_fields, which have already erased unfit texts. page selects the set:
    // page frames may have abs_path, native ones the symbol, module and address members.
    Json out = Json::object();
    for (const auto& [key, value] : frame.items()) {
        bool keep = false;
        if (key == "function" || key == "filename")
            keep = value.is_string();
        else if (key == "abs_path")
            keep = page && value.is_string();
        else if (key == "symbol" || key == "module" || key == "addr_mode")
            keep = !page && value.is_string();
        else if (key == "lineno" || key == "colno")
            keep = unsigned_number(value);
        else if (key == "in_app")
            keep = boolean(value);
        else if (key == "image_addr" || key == "instruction_addr" || key == "symbol_addr")
            keep = !page && address_text(value);
        if (keep) out[key] = value;
    }
    return out;
}

} // namespace

std::optional<Json> frame_fields(Json frame)
{
    if (is_text(frame, "filename") && !frame.contains("abs_path")
        && is_app_frame_url(frame["filename"].get<std::string>(), false))
        frame["abs_path"] = frame["filename"];
    scrub_frame_common(frame);
    for (const char* key : {"symbol", "module", "image_addr", "instruction_addr", "symbol_addr", "addr_mode"})
        frame.erase(key);
    if (frame.contains("filename")
        && !(is_text(frame, "filename") && is_app_script_location(frame["filename"].get<std::string>(), false)))
        frame.erase("filename");
    if (frame.contains("abs_path")) {
        // Unlike filename, abs_path may be either a full address of the page or a bare script
        // path.
        const bool keep = is_text(frame, "abs_path")
            && (is_app_frame_url(frame["abs_path"].get<std::string>(), false)
                || is_app_script_location(frame["abs_path"].get<std::string>(), false));
        if (!keep) frame.erase("abs_path");
    }
    // A page frame that names no script of the app is dropped whole, unlike a native frame, which
    // stays even when empty.
    if (!frame.contains("filename") && !frame.contains("abs_path")) return std::nullopt;
    return frame_members(frame, true);
}

// Gives nullopt when the trace is not an object or no frame is left, and the callers then leave
// the member out instead of sending an empty list.
std::optional<Json> stacktrace_rules(Json trace, bool page)
{
    if (!trace.is_object()) return std::nullopt;
    Json frames = Json::array();
    if (trace.contains("frames") && trace["frames"].is_array()) {
        // Taken by value because the rules change the frame.
        for (auto frame : trace["frames"]) {
            if (!frame.is_object()) continue;
            if (page) {
                if (auto kept = frame_fields(std::move(frame))) frames.push_back(std::move(*kept));
            } else {
                frame_path(frame);
                frames.push_back(frame_members(frame, false));
            }
        }
    }
    if (frames.empty()) return std::nullopt;
    return Json {{"frames", std::move(frames)}};
}

// Rebuilds an exception from its type, stack trace and mechanism. Its message is not among them
// and so does not leave. Native exceptions come through here too, with page false.
Json classify_js_error(Json exception, bool page)
{
    Json out = Json::object();
    std::string type = is_text(exception, "type") ? exception["type"].get<std::string>() : std::string();
    // A listed type or a listed error code stays as it is: "TypeError" and "timeout" do. Any other
    // name, such as "MyError", and a missing type become "Error".
    if (!one_of(kExceptionTypes, type) && normalize_error_code(type) == "unknown") type = "Error";
    out["type"] = type;
    if (!exception.is_object()) return out;
    if (exception.contains("stacktrace"))
        if (auto trace = stacktrace_rules(exception["stacktrace"], page)) out["stacktrace"] = std::move(*trace);
    if (auto found = exception.find("mechanism"); found != exception.end() && found->is_object()) {
        const Json& given = *found;
        Json mechanism = Json::object();
        const bool known = is_text(given, "type") && one_of(kMechanisms, given["type"].get<std::string>());
        // An unlisted mechanism becomes "generic", so the handled flag still has a place to go.
        mechanism["type"] = known ? given["type"].get<std::string>() : "generic";
        copy_if(mechanism, given, "handled", boolean);
        copy_if(mechanism, given, "synthetic", boolean);
        out["mechanism"] = std::move(mechanism);
    }
    return out;
}

// Keeps the time, the level and, for the two known categories, the category. Message and data are
// not copied, as they may hold user text.
Json shape_breadcrumb(const Json& breadcrumb)
{
    Json out = Json::object();
    const std::string category = is_text(breadcrumb, "category") ? breadcrumb["category"].get<std::string>() : "";
    copy_if(out, breadcrumb, "timestamp", finite_number);
    out["type"] = category == "error" ? "error" : category == "navigation" ? "navigation" : "default";
    if (category == "error" || category == "navigation") out["category"] = category;
    copy_if(out, breadcrumb, "level", known_level);
    return out;
}

void prepare_breadcrumb(const Json& breadcrumb)
{
    if (!switched_on() || !breadcrumb.is_object() || !is_text(breadcrumb, "category")) return;
    // Other categories are not stored at all, though shape_breadcrumb would give them the type
    // "default".
    const auto category = breadcrumb["category"].get<std::string>();
    if (category != "navigation" && category != "error") return;
    auto shaped = shape_breadcrumb(breadcrumb);
    detail::ring_add(std::move(shaped));
}

std::vector<Json> ring_breadcrumbs() { return detail::ring_current(); }

namespace {

// An event id as 32 lower-case hexadecimal digits; nullopt for anything else.
std::optional<std::string> event_id_of(const Json& value)
{
    if (!value.is_string()) return std::nullopt;
    std::string id = value.get<std::string>();
    if (!is_debug_id(id)) return std::nullopt;
    // The hyphens go after is_debug_id has checked their places, so 32 digits remain in either
    // case. Adding 32 turns 'A' (65) into 'a' (97).
    std::erase(id, '-');
    std::transform(id.begin(), id.end(), id.begin(), [](char c) { return c >= 'A' && c <= 'F' ? c + 32 : c; });
    return id;
}

} // namespace

// The event that leaves is built from what the rules produce, member by member:
// nothing of the given event is carried over that a rule does not name.
Json prepare_event(Json event)
{
    // Anything but an object is treated as an empty event, so the result still has its fixed
    // members.
    if (!event.is_object()) event = Json::object();
    Json out = Json::object();
    // A missing or malformed id is left out, not replaced. event_to_envelope needs one and gives
    // nothing without it.
    if (auto found = event.find("event_id"); found != event.end())
        if (auto id = event_id_of(*found)) out["event_id"] = *id;
    copy_if(out, event, "timestamp", finite_number);
    copy_if(out, event, "level", known_level);
    const std::string platform = is_text(event, "platform") ? event["platform"].get<std::string>() : "";
    // Decides which frame rules apply: page rules for "javascript", native ones for everything
    // else, "other" included.
    const bool page = platform == "javascript";
    out["platform"] = page || platform == "native" ? platform : "other";
    // A fixed text, whatever the event says, so the name of the machine does not leave.
    out["server_name"] = "korvel";
    out["release"] = release_name();
    out["environment"] = "production";
    if (auto user = configured_user()) out["user"] = Json {{"id", *user}};
    if (event.contains("tags")) {
        auto tags = filter_tags(event["tags"]);
        if (!tags.empty()) out["tags"] = std::move(tags);
    }
    if (switched_on()) {
        // Breadcrumbs come from the ring, where they were shaped on entry; any the event brings
        // are ignored.
        auto crumbs = detail::ring_current();
        if (!crumbs.empty()) out["breadcrumbs"] = Json {{"values", Json(crumbs)}};
    }
    if (event.contains("exception")) {
        Json values = Json::array();
        for (auto& exception : values_of(event["exception"]))
            values.push_back(classify_js_error(exception, page));
        if (!values.empty()) out["exception"] = Json {{"values", std::move(values)}};
    }
    if (event.contains("stacktrace"))
        if (auto trace = stacktrace_rules(event["stacktrace"], page)) out["stacktrace"] = std::move(*trace);

    Json fingerprint = Json::array({"{{ default }}"});
    // Replaces the default when there are exactly three strings and the first two form a known
    // pair. ["handled_error", "save", "timeout"] stays, a third member not in kErrorCodes becomes
    // "unknown", and ["handled_error", "other", "timeout"] falls back to the default.
    if (event.contains("fingerprint") && event["fingerprint"].is_array() && event["fingerprint"].size() == 3) {
        const Json& given = event["fingerprint"];
        if (given[0].is_string() && given[1].is_string() && given[2].is_string()) {
            const auto first = given[0].get<std::string>();
            const auto second = given[1].get<std::string>();
            if ((first == "handled_error" && is_known_flow(second))
                || (first == "sync_failure" && (second == "document_action" || second == "cycle")))
                fingerprint = Json::array({first, second, normalize_error_code(given[2].get<std::string>())});
        }
    }
    out["fingerprint"] = std::move(fingerprint);

    if (event.contains("sdk")) {
        const Json& sdk = event["sdk"];
        const std::string name = sdk.is_object() && is_text(sdk, "name") ? sdk["name"].get<std::string>() : "";
        // Any other name leaves the event without "sdk". For a known one the version comes from
        // the program's own constants and not from the event, and the two lists are sent empty.
        if (name == kPageSdkName || name == kSdkName) {
            Json kept = Json::object();
            kept["name"] = name;
            kept["version"] = name == kPageSdkName ? std::string(kPageSdkVersion) : std::string(lib::kVersion);
            kept["integrations"] = Json::array();
            kept["packages"] = Json::array();
            out["sdk"] = std::move(kept);
        }
    }
    return out;
}

// Turns an error of the sync flow into a handled event. Kinds outside the list return without one.
// notFound is reported for a cycle but not inside a document action.
void app_error_event(lib::ErrorKind kind, bool in_document_action)
{
    using lib::ErrorKind;
    static constexpr std::array kReported = {ErrorKind::notConfigured, ErrorKind::timeout, ErrorKind::http,
        ErrorKind::io, ErrorKind::parse, ErrorKind::blocked, ErrorKind::rateLimited, ErrorKind::secretStore,
        ErrorKind::payloadTooLarge, ErrorKind::providerRateLimited, ErrorKind::updateRejected};
    const bool reported = std::find(kReported.begin(), kReported.end(), kind) != kReported.end()
        || (kind == ErrorKind::notFound && !in_document_action);
    if (!reported) return;
    const std::string code(lib::error_kind_name(kind));
    const std::string stage = in_document_action ? "document_action" : "cycle";
    Json event = Json::object();
    event["event_id"] = detail::new_event_id();
    event["timestamp"] = detail::now_seconds();
    event["level"] = "error";
    event["platform"] = "native";
    // The type, mechanism, tag keys and the "sync_failure" pair are values the rules above let
    // through; a new one must be added to those lists as well, or prepare_event drops or replaces
    // it.
    event["exception"] = Json {{"values",
        Json::array({Json {{"type", "AppError"}, {"mechanism", {{"type", "generic"}, {"handled", true}}}}})}};
    event["tags"] = Json {{"handled", "true"}, {"flow", "sync"}, {"code", code}, {"stage", stage}};
    event["fingerprint"] = Json::array({"sync_failure", stage, code});
    capture_event(std::move(event));
}

// Gives three lines, the envelope header, the item header and the event, or nullopt when there is
// no event id to name in the header.
std::optional<std::string> event_to_envelope(const Json& event)
{
    if (!event.is_object() || !is_text(event, "event_id")) return std::nullopt;
    std::string payload;
    try {
        // dump throws on a string that is not valid UTF-8; such an event is given up here instead
        // of ending the caller.
        payload = event.dump();
    } catch (...) {
        return std::nullopt;
    }
    Json header = Json::object();
    header["event_id"] = event["event_id"];
    Json item = Json::object();
    item["type"] = "event";
    // The size in bytes, without the newline added after the payload: {"event_id":"ab"} counts as
    // 17. It must be taken from the very text that is sent.
    item["length"] = payload.size();
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

} // namespace crash_reporting

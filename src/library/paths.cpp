/*
 * Turns untrusted names into paths inside the Library folder and creates, renames and trashes
 * files there without replacing existing ones. Relative paths first pass textual rules, then a
 * check against the disk that no folder on the way leads outside. Names are cleaned and measured
 * as code points or bytes, depending on the rule in question. New files get the first free
 * numbered name; since another process may take that name meanwhile, the steps that create files
 * refuse to replace and search again. Failures come back as errors whose text is meant for the
 * user.
 */
#include "library/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/unorm2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "files/files.h"
#include "platform/atomic_replace.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace library {

namespace {

using lib::ErrorKind;

// Code points of well-formed UTF-8; text from the page and names checked as
// valid are the only inputs, so ill-formed bytes are taken one by one.
std::vector<char32_t> code_points(std::string_view text)
{
    // One byte gives at most one code point, so the byte count is enough room.
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the length. For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length
        // is 2; masking leaves 3, and (3 << 6) | 0x29 is U+00E9. A stray continuation byte falls
        // to the last case and stands for its own value.
        std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6         ? 2
            : (lead >> 4) == 0xE         ? 3
            : (lead >> 3) == 0x1E        ? 4
                                         : 1;
        // A sequence cut off by the end of the text is taken as a single byte, so the loop below
        // does not read past the end.
        if (i + length > text.size()) length = 1;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

// The reverse of code_points for well-formed text. U+20AC takes the three-byte branch and becomes
// 0xE2 0x82 0xAC.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Covers tab and line breaks, DEL, and the range 128 to 159, which is encoded as two bytes and
// would be missed by a byte-wise test.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// The code points with the Unicode White_Space property. Zero-width characters such as U+200B are
// not among them and count as ordinary text.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The path as a quoted literal: backslash and quote escaped, the usual control
// escapes, any other control character as \u{hex}.
std::string quoted_literal(std::string_view text)
{
    std::string out = "\"";
    for (char32_t c : code_points(text)) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (is_control(c)) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                out += escape;
            } else
                append_utf8(out, c);
        }
    }
    return out + "\"";
}

// Compares only what precedes the first dot, without regard to ASCII case, so "Con.backup.mdann"
// is reserved while "console.mdann", "com0" and "com10" are not.
bool is_reserved_device_name(std::string_view segment)
{
    std::string stem(segment.substr(0, segment.find('.')));
    for (auto& c : stem)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Answers the reason for the first rule broken, or nothing for a valid path. It works on the text
// alone and never looks at the disk.
std::optional<std::string_view> rule_broken(std::string_view path)
{
    if (path.empty()) return "it is empty";
    // The limit counts code points, not bytes, so 512 two-byte letters still pass it;
    // fits_name_limit handles the byte limit of a single name.
    const auto points = code_points(path);
    if (points.size() > 512) return "it is longer than 512 characters";
    if (path.find('\\') != std::string_view::npos) return "it contains a backslash";
    if (path.find(':') != std::string_view::npos) return "it contains a colon";
    for (char32_t c : points)
        if (is_control(c)) return "it contains a control character";
    // The size test refuses a bare ".mdann", which has no name before the ending. The match is
    // case-sensitive, unlike strip_document_extension.
    if (path.size() <= 6 || !path.ends_with(".mdann")) return "it does not end in .mdann";
    std::size_t start = 0;
    // Walks the segments including the last one. A leading slash or a double slash shows up as an
    // empty segment, so absolute paths are refused here.
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment
            = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return "it has a . or .. segment";
        // Has to come before the tests below, since front() and back() are undefined on an empty
        // view.
        if (segment.empty()) return "it has an empty path segment";
        // Also keeps document paths out of ".trash" and away from the index and lock files, whose
        // names start with a dot.
        if (segment.front() == '.') return "a path segment starts with a dot";
        if (segment.back() == '.' || segment.back() == ' ') return "a path segment ends in a dot or a space";
        if (is_reserved_device_name(segment)) return "a path segment is a name Windows reserves for a device";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

lib::AppError not_inside(const Path& path, std::string_view reason)
{
    return lib::AppError::make(
        ErrorKind::parse, path_text(path) + " is not inside the Library folder: " + std::string(reason));
}

lib::AppError unresolved(const Path& path, const std::error_code& error)
{
    return lib::AppError::make(ErrorKind::io, "Could not resolve " + path_text(path) + ": " + error.message());
}

// Whether `path` begins, component by component, with `prefix`.
bool starts_with_components(const Path& path, const Path& prefix)
{
    // Whole components are compared, so /a/Books2 does not count as lying in /a/Books, as a plain
    // text prefix test would have it. Links are not resolved here; callers pass canonical paths.
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue; // a trailing separator
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

// The canonical form of the nearest ancestor of `path` that exists (the path
// itself first when `include_self`), with the part below it.
struct Anchor {
    // For /a/b/c/d.mdann where only /a/b exists, `ancestor` is /a/b, `below` is c/d.mdann, and
    // `canonical` is /a/b with its links resolved.
    Path canonical;
    Path below; // empty when `path` itself exists
    Path ancestor;
};

// none_exists means the climb ran out of parents; other means a lookup failed for a reason besides
// a missing entry, such as denied access.
enum class AnchorFailure { none_exists, other };
struct AnchorError {
    AnchorFailure kind;
    // The folder at which the climb stopped, so that messages can name the real obstacle.
    Path at;
    std::error_code error;
};

std::expected<Anchor, AnchorError> nearest_existing(const Path& path, bool include_self)
{
    Path current = include_self ? path : path.parent_path();
    while (true) {
        std::error_code error;
        Path canonical = std::filesystem::canonical(current, error);
        if (!error) {
            // Relative to the path itself this would be ".", not empty, hence the clearing on the
            // next line.
            Path below = path.lexically_relative(current);
            if (current == path) below.clear();
            return Anchor {std::move(canonical), std::move(below), current};
        }
        // Only a missing entry justifies trying the parent. Climbing past another error would
        // accept a path whose true location is unknown.
        if (error != std::errc::no_such_file_or_directory)
            return std::unexpected(AnchorError {AnchorFailure::other, current, error});
        Path parent = current.parent_path();
        // A relative path ends in an empty parent and the root is its own parent; without both
        // tests the loop would not end.
        if (parent.empty() || parent == current)
            return std::unexpected(AnchorError {AnchorFailure::none_exists, current, error});
        current = std::move(parent);
    }
}

// Gives "1970-01-01" for 0, or "19700101T000000Z" with the time. The long form has no colons,
// which rule_broken would refuse in a name.
std::string utc_stamp(std::int64_t time_ms, bool with_time)
{
    using namespace std::chrono;
    const sys_time<milliseconds> at {milliseconds(time_ms)};
    // Rounding down, not toward zero, keeps times before 1970 right: -1 ms falls on the day
    // before, at 23:59:59, instead of giving a negative clock time.
    const auto day = floor<days>(at);
    const year_month_day date {day};
    char text[64];
    const int y = static_cast<int>(date.year());
    const unsigned m = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
    if (!with_time) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", y, m, d);
        return text;
    }
    const hh_mm_ss clock {floor<seconds>(at - day)};
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", y, m, d, static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

} // namespace

// Meant for messages: bytes that are not valid UTF-8 are not preserved, so the result must not be
// used to open the file again.
std::string path_text(const Path& path) { return platform::lossy_utf8(path.native()); }

// Trims by code point, so wide spaces such as U+3000 go too. Text made of white space alone
// becomes empty.
std::string trim_white_space(std::string_view text)
{
    const auto points = code_points(text);
    std::size_t begin = 0, end = points.size();
    while (begin < end && is_white_space(points[begin]))
        ++begin;
    while (end > begin && is_white_space(points[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        append_utf8(out, points[i]);
    return out;
}

std::string first_characters(std::string_view text, std::size_t count)
{
    std::string out;
    for (char32_t c : code_points(text)) {
        // Counts code points, so a multi-byte character is not split, though a letter and a
        // combining mark after it count as two. With a count of 0 the loop ends at once.
        if (count-- == 0) break;
        append_utf8(out, c);
    }
    return out;
}

lib::Result<void> validate_rel_path(std::string_view rel_path)
{
    if (auto reason = rule_broken(rel_path))
        return lib::fail(ErrorKind::parse,
            quoted_literal(rel_path) + " is not a valid document path in the Library: " + std::string(*reason));
    return {};
}

lib::Result<Path> canonical_path(const Path& path)
{
    std::error_code error;
    Path canonical = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(unresolved(path, error));
    return canonical;
}

// Accepts a file that does not exist yet, since callers may be about to create it. The answer is
// the joined path as spelled, not its canonical form.
lib::Result<Path> resolve_library_path(const Path& library_folder, std::string_view rel_path)
{
    // Must come before the join: joining an absolute path would discard the Library folder
    // altogether, and ".." segments would climb out of it.
    KORVEL_TRY(validate_rel_path(rel_path));
    const Path full = library_folder / Path(std::string(rel_path));
    struct stat info { };
    // lstat looks at the entry itself, so a link in the document's place is seen as a link and
    // refused, wherever it points.
    if (::lstat(full.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::unexpected(unresolved(full, std::error_code(errno, std::generic_category())));
    } else if (S_ISLNK(info.st_mode)) {
        return std::unexpected(not_inside(full, "it is a symlink"));
    }
    const Path folder = KORVEL_TRY(canonical_path(library_folder));
    // The document itself was checked above, so the search starts at its parent. If "notes" is a
    // link to a folder elsewhere, its canonical form does not start with the Library's and the
    // path is refused.
    auto anchor = nearest_existing(full, false);
    if (!anchor) {
        if (anchor.error().kind == AnchorFailure::none_exists)
            return std::unexpected(not_inside(full, "nothing on the way to it exists"));
        return std::unexpected(unresolved(anchor.error().at, anchor.error().error));
    }
    if (!starts_with_components(anchor->canonical, folder))
        return std::unexpected(not_inside(full, "a folder on the way to it leaves the Library"));
    return full;
}

// The reverse of resolve_library_path: takes a path as the system gives it and answers the
// slash-separated form. Existing links are resolved first, the last component's included, so a
// link is judged by its target.
lib::Result<std::string> relative_document_path(const Path& library_folder, const Path& path)
{
    const Path folder = KORVEL_TRY(canonical_path(library_folder));
    auto anchor = nearest_existing(path, true);
    if (!anchor) {
        if (anchor.error().kind == AnchorFailure::none_exists)
            return lib::fail(
                ErrorKind::io, "Could not resolve " + path_text(path) + ": nothing on the way to it exists");
        return std::unexpected(unresolved(path, anchor.error().error));
    }
    Path canonical = anchor->canonical;
    if (!anchor->below.empty()) {
        // The part below the anchor was not resolved on disk, so a ".." in it would pass the
        // prefix test and still lead outside.
        for (const auto& part : anchor->below)
            if (part == ".." || part == "." || part.has_root_path()) return std::unexpected(path_unusable_error());
        canonical /= anchor->below;
    }
    if (!starts_with_components(canonical, folder))
        return lib::fail(ErrorKind::parse, path_text(canonical) + " is not inside the Library folder");
    std::string joined;
    // Steps over as many components as the folder has: for /a/Lib and /a/Lib/x/y.mdann the rest is
    // "x/y.mdann". The folder itself leaves an empty text, which validate_rel_path refuses.
    auto part = canonical.begin();
    for (auto q = folder.begin(); q != folder.end(); ++q)
        if (!q->empty()) ++part;
    for (; part != canonical.end(); ++part) {
        if (part->empty()) continue;
        if (*part == "." || *part == ".." || part->has_root_path()) return std::unexpected(path_unusable_error());
        if (!platform::is_valid_utf8(part->native()))
            return lib::fail(ErrorKind::parse, "That file's name is not valid text");
        if (!joined.empty()) joined += '/';
        joined += part->native();
    }
    // The names as they stand on disk, as the scan knows them.
    KORVEL_TRY(validate_rel_path(joined));
    return joined;
}

// Unsuitable characters turn into spaces, and runs of spaces shrink to one. A space is written
// only when another kept character follows, so none is left at either end: "  a / b?  " becomes "a
// b". Dots are kept, and the result can be empty.
std::string clean_name_part(std::string_view text)
{
    std::string out;
    bool pending_space = false;
    for (char32_t c : code_points(text)) {
        if (is_control(c) || std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) c = ' ';
        if (is_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        append_utf8(out, c);
    }
    return out;
}

// The ending matches in any ASCII case: "Plan.MDANN" gives "Plan", and ".mdann" gives an empty
// text, which differs from the no-match answer.
std::optional<std::string> strip_document_extension(std::string_view name)
{
    constexpr std::string_view ending = ".mdann";
    if (name.size() < ending.size()) return std::nullopt;
    const auto tail = name.substr(name.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ending[i]) return std::nullopt;
    }
    return std::string(name.substr(0, name.size() - ending.size()));
}

std::string clean_file_stem(std::string_view rel_path)
{
    const auto slash = rel_path.rfind('/');
    const auto segment = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    const auto stem = strip_document_extension(segment);
    std::string cleaned = clean_name_part(stem ? std::string_view(*stem) : segment);
    return cleaned.empty() ? "Document" : cleaned;
}

// Any failure hands back the input unchanged, so callers need no error path; same_document_name
// then falls back to comparing the raw bytes.
std::string normalize_nfc(std::string_view text)
{
    if (!platform::is_valid_utf8(text)
        || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::string(text);
    // UTF-8 to UTF-16 and back: the normaliser works on UTF-16.
    std::u16string wide;
    for (char32_t c : code_points(text)) {
        if (c < 0x10000) {
            wide += static_cast<char16_t>(c);
        } else {
            // Code points above 0xFFFF need two units: U+1F600 less 0x10000 is 0xF600, which
            // splits into 0xD83D and 0xDE00.
            wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    // Composing can lengthen some texts, so the buffer is larger than the input. A result that did
    // not fit would set a failure status and leave the text unnormalised.
    std::u16string result(wide.size() * 3 + 16, u'\0');
    const int32_t length = unorm2_normalize(nfc, wide.data(), static_cast<int32_t>(wide.size()), result.data(),
        static_cast<int32_t>(result.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    for (int32_t i = 0; i < length; ++i) {
        char32_t c = result[static_cast<std::size_t>(i)];
        // Joins the two units again, the reverse of the split above; `++i` consumes the second one
        // so that it is not written out on its own.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            c = 0x10000 + ((c - 0xD800) << 10) + (result[static_cast<std::size_t>(++i)] - 0xDC00);
        }
        append_utf8(out, c);
    }
    return out;
}

// An accented letter stored as one code point equals the same letter followed by its combining
// mark. Case still matters, and equal bytes skip the normalisation.
bool same_document_name(std::string_view a, std::string_view b)
{
    return a == b || normalize_nfc(a) == normalize_nfc(b);
}

// Counts bytes in each segment, folders included, not code points: 130 two-byte letters are 260
// bytes and exceed a limit of 255.
bool fits_name_limit(std::string_view rel_path, std::size_t name_limit)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel_path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel_path.size() : slash;
        if (end - start > name_limit) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::int64_t now_ms()
{
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const auto ms = duration_cast<duration<long double, std::milli>>(since).count();
    // The range is tested in floating point before the integer conversion, so a clock value
    // outside it is clamped, not wrapped.
    if (ms >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    if (ms <= static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    return duration_cast<milliseconds>(since).count();
}

// For a four-digit year this is ten characters long, the length conflict_copy_stem sets aside for
// the date.
std::string format_conflict_time(std::int64_t time_ms) { return utc_stamp(time_ms, false); }

namespace {
// The first of base + ".mdann", base + "-2.mdann" … base + "-999.mdann" that `taken` does not claim.
template <class Taken> std::optional<std::string> first_free_name(std::string_view base, const Taken& taken)
{
    // The first candidate has no number, so the second file gets "-2" and there is no "-1".
    for (int n = 1; n <= 999; ++n) {
        std::string candidate
            = n == 1 ? std::string(base) + ".mdann" : std::string(base) + "-" + std::to_string(n) + ".mdann";
        // Nothing is reserved by this answer; another process may take the name before the caller
        // uses it.
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

lib::AppError too_many_named(std::string_view base, const Path& folder)
{
    return lib::AppError::make(
        ErrorKind::io, "Too many files already named like " + std::string(base) + " in " + path_text(folder));
}
} // namespace

// Names a free path without creating anything, so writers must still place the file with a call
// that refuses to replace.
lib::Result<Path> unique_name(const Path& folder, std::string_view base)
{
    const auto free = first_free_name(base, [&](const std::string& candidate) {
        struct stat info { };
        return ::stat((folder / candidate).c_str(), &info) == 0;
    });
    if (!free) return std::unexpected(too_many_named(base, folder));
    return folder / *free;
}

// Shortens the stem so that the whole conflict name, with the longest number added, fits the file
// system's limit for one name.
std::string conflict_copy_stem(const Path& folder, std::string_view stem, std::string_view device_name)
{
    constexpr std::size_t kCommonLimit = 255;
    // Asks the folder's own file system; an error or an unlimited answer is not positive, and 255
    // is used instead.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t name_limit = limit > 0 ? static_cast<std::size_t>(limit) : kCommonLimit;
    // " (conflict from ", the device, " ", a ten-character date, ")", "-999" and ".mdann".
    const std::size_t rest = 16 + clean_name_part(device_name).size() + 1 + 10 + 1 + 4 + 6;
    // All sizes are bytes. For the device "Laptop", rest is 16 + 6 + 1 + 10 + 1 + 4 + 6 = 44,
    // which leaves 211 of 255 for the stem. The comparison avoids an unsigned wrap when a long
    // device name uses up the limit.
    return std::string(platform::utf8_prefix(stem, name_limit > rest ? name_limit - rest : 0));
}

lib::Result<std::string> conflict_copy_name(
    const Path& folder, std::string_view stem, std::string_view device_name, std::string_view date)
{
    const std::string name = conflict_copy_stem(folder, stem, device_name) + " (conflict from "
        + clean_name_part(device_name) + " " + std::string(date) + ").mdann";
    // unique_name adds the ending itself, after any number, so it is taken off here: the second
    // copy ends in ")-2.mdann".
    const std::string base = name.substr(0, name.size() - std::string_view(".mdann").size());
    const Path chosen = KORVEL_TRY(unique_name(folder, base));
    const std::string file_name = chosen.filename().native();
    if (!platform::is_valid_utf8(file_name)) return lib::fail(ErrorKind::parse, "Could not name the conflicted copy");
    return file_name;
}

// A plain rename would silently replace an existing target. With this flag the kernel checks and
// renames in one step and reports file_exists, which write_new_document relies on to try another
// name.
std::error_code rename_no_replace(const Path& from, const Path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

// Writes the bytes under a temporary name first and then renames, so the document's own name does
// not appear with half its content. Answers the name chosen, which may carry a number.
lib::Result<std::string> write_new_document(const Path& folder, std::string_view base, std::string_view bytes)
{
    const Path staged = files::temporary_path(folder / (std::string(base) + ".mdann"));
    KORVEL_TRY(files::atomic_write(staged, bytes));
    // Each failure after staging has to call this, or the temporary file stays behind. Its own
    // error is dropped so that the original one is reported.
    auto discard = [&] {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
    };
    // A name taken between the search and the rename moves on to the next free one.
    for (int attempt = 0; attempt < 999; ++attempt) {
        auto chosen = unique_name(folder, base);
        if (!chosen) {
            discard();
            return std::unexpected(chosen.error());
        }
        std::error_code error = rename_no_replace(staged, *chosen);
        if (!error) return chosen->filename().native();
        // The next round searches the folder again, where the name just lost now shows as taken.
        // The staged file is still in place and needs no rewriting.
        if (error == std::errc::file_exists) continue;
        discard();
        return lib::fail(ErrorKind::io, "Could not write " + path_text(*chosen) + ": " + error.message());
    }
    discard();
    return lib::fail(
        ErrorKind::io, "Too many files already named like " + std::string(base) + " in " + path_text(folder));
}

namespace {
// A copy of `source` made as `name` in `folder`, never over a file and never through a link.
std::error_code copy_into(const Path& source, const platform::OpenFolder& folder, const std::string& name)
{
    // The source is read completely before the target is created, so an unreadable source leaves
    // nothing behind.
    auto bytes = files::read_whole_file(source);
    if (!bytes) return bytes.error();
    // O_EXCL makes an existing name fail with file_exists, which move_to_trash answers by trying
    // the next name.
    platform::UniqueFd out(
        ::openat(folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) return std::error_code(errno, std::generic_category());
    // The sync matters because the caller deletes the original next; without it a crash could lose
    // both copies.
    if (!platform::write_all(out.get(), *bytes) || ::fsync(out.get()) != 0) {
        // Captured before the unlink, which may overwrite errno. The partial copy is then removed
        // so that it does not pass for a trashed document.
        const std::error_code error(errno, std::generic_category());
        ::unlinkat(folder.fd.get(), name.c_str(), 0);
        return error;
    }
    return {};
}
} // namespace

lib::AppError internal_link_error(std::string_view name)
{
    return lib::AppError::make(ErrorKind::blocked,
        "The Library's " + std::string(name)
            + " is a symbolic link. Cloud Sync does not follow links there; remove it to go on syncing.");
}

// Moves a document into ".trash" under a time-stamped name and answers its new path. The source is
// checked by resolve_library_path, and the target is addressed through an open folder handle, so
// swapping ".trash" for a link midway does not redirect the move.
lib::Result<Path> move_to_trash(const Path& library_folder, std::string_view rel_path, std::int64_t time_ms)
{
    const Path source = KORVEL_TRY(resolve_library_path(library_folder, rel_path));
    // Used for messages and the answer; the file operations on the trash go through its
    // descriptor.
    const Path trash_path = library_folder / ".trash";
    // The Library folder may be a link its user chose; the trash inside it is never followed.
    auto library = platform::open_folder(library_folder, true);
    if (!library)
        return lib::fail(ErrorKind::io, "Could not create " + path_text(trash_path) + ": " + library.error().message());
    // An existing entry is fine at this point, whatever its kind; opening it below decides whether
    // it is usable.
    if (::mkdirat(library->fd.get(), ".trash", 0777) != 0 && errno != EEXIST)
        return lib::fail(ErrorKind::io,
            "Could not create " + path_text(trash_path) + ": "
                + std::error_code(errno, std::generic_category()).message());
    auto trash = platform::open_folder_at(*library, ".trash");
    if (!trash) {
        struct stat info { };
        // Looks at the entry without following it, to tell a link, which the user can remove, from
        // other reasons the folder would not open.
        if (::fstatat(library->fd.get(), ".trash", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return std::unexpected(internal_link_error(".trash"));
        return std::unexpected(trash_move_error(rel_path, trash.error().message()));
    }
    // At time 0, "a/Plan.mdann" gets the base "19700101T000000Z-Plan". The folder part is dropped,
    // so equal names trashed in the same second rely on the numbering.
    const std::string base = utc_stamp(time_ms, true) + "-" + clean_file_stem(rel_path);
    const auto taken = [&](const std::string& candidate) {
        struct stat info { };
        return ::fstatat(trash->fd.get(), candidate.c_str(), &info, 0) == 0;
    };
    // A name taken between the search and the move is never replaced: the next free one is tried.
    for (int attempt = 0; attempt < 999; ++attempt) {
        const auto name = first_free_name(base, taken);
        if (!name) break;
        std::error_code error;
        if (::renameat2(AT_FDCWD, source.c_str(), trash->fd.get(), name->c_str(), RENAME_NOREPLACE) != 0)
            error = std::error_code(errno, std::generic_category());
        if (!error) return trash_path / *name;
        if (error == std::errc::file_exists) continue;
        // Only a trash on another file system goes on to the copy below; other errors end the move
        // with the document still in place.
        if (error != std::errc::cross_device_link) return std::unexpected(trash_move_error(rel_path, error.message()));
        // Across file systems a rename cannot work: copy (never over a file), then remove the original.
        error = copy_into(source, *trash, *name);
        if (error == std::errc::file_exists) continue;
        if (error) return std::unexpected(trash_move_error(rel_path, error.message()));
        // Removed last, after the copy is complete. If this fails the document exists in both
        // places and the error is reported, so a failure here loses nothing.
        std::filesystem::remove(source, error);
        if (error) return std::unexpected(trash_move_error(rel_path, error.message()));
        return trash_path / *name;
    }
    return std::unexpected(too_many_named(base, trash_path));
}

// Tells whether a move would hit a different file. Two spellings that resolve to one place, such
// as a path through a linked folder, are not a conflict.
bool destination_occupied(const Path& source, const Path& destination)
{
    struct stat info { };
    if (::stat(destination.c_str(), &info) != 0) return false;
    std::error_code error;
    const Path from = std::filesystem::canonical(source, error);
    // When either path cannot be resolved the destination counts as occupied, the answer that
    // prevents an overwrite.
    if (error) return true;
    const Path to = std::filesystem::canonical(destination, error);
    if (error) return true;
    return from != to;
}

lib::AppError path_unusable_error()
{
    return lib::AppError::make(ErrorKind::parse, "That path cannot be used in the Library");
}

lib::AppError trash_move_error(std::string_view rel_path, std::string_view system_error)
{
    return lib::AppError::make(
        ErrorKind::io, "Could not move " + std::string(rel_path) + " to the trash: " + std::string(system_error));
}

} // namespace library

namespace cloud_sync {
std::string join_library_path(std::string_view rel_folder, std::string_view file_name)
{
    // An empty folder means the top of the Library. Joining it anyway would give a leading slash,
    // which validate_rel_path refuses as an empty segment.
    if (rel_folder.empty()) return std::string(file_name);
    return std::string(rel_folder) + "/" + std::string(file_name);
}
} // namespace cloud_sync

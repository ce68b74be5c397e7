// Reading the host of an address the way a browser does (the WHATWG URL
// rules for hosts: slashes and backslashes after a special scheme, the last
// "@", percent-decoding, IDNA mapping, IPv4 in decimal, octal and hex
// forms, IPv6 literals), so that an address the model writes cannot name a
// private host in a form this check reads differently from the service that
// fetches it.
#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "agent_relay/agent_relay.h"

namespace web {

namespace {

// Decides whether a page address may be read, and extracts hosts from addresses. parse_url cleans
// the text, splits off scheme, authority and port, and gives the host to parse_host, which sorts
// it into a kind and stores numeric addresses as numbers. validate_page_url then judges those
// numbers, not the spelling, so different ways to write one address meet the same test. Names are
// only compared as text; nothing here looks them up. The functions share no state and pass
// everything through ParsedUrl.
constexpr std::string_view kNotPrivate = "That URL points at a private or local address, which cannot be read";

struct ParsedUrl {
    std::string scheme;
    std::optional<std::string> host; // serialized; none for an address without one
    // The kind tells which field is meaningful: ipv4 and ipv6 stay zero unless the kind names
    // them, so check it before reading either.
    enum class HostKind { none, domain, ipv4, ipv6, opaque } kind = HostKind::none;
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6 {};
};

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands. Decoding is done
        // once, so "%2531" becomes "%31" and not "1".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, octal after "0", hex after "0x"; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part)
{
    // The prefix picks the radix and is then removed: "0x7f" and "0177" both give 127. A lone "0"
    // is too short for the octal case and is read as decimal.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, because parse_ipv4 turns away empty parts first; it counts
    // as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Capping at 2^32 keeps a long run of digits from wrapping round 64 bits into a small,
        // valid looking number. The cap is still too big for each limit in parse_ipv4.
        if (value > 0xffffffffULL) value = 0x100000000ULL; // stays out of range
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is dropped, so "127.0.0.1." has four parts. A single part is kept even when
    // empty, which means the list always has a last element for callers to use.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

bool ends_in_a_number(std::string_view host)
{
    auto last = ipv4_parts(host).back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')
        && last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host)
{
    auto parts = ipv4_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        if (part.empty()) return std::nullopt;
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes the earlier parts leave over. With two parts, as in
    // "127.1", room is 2^24; with four it is 256. There are one to four numbers here, so the shift
    // stays between 8 and 32.
    const std::uint64_t room = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= room) return std::nullopt;
    std::uint64_t value = numbers.back();
    // Earlier parts go in from the top byte down: for "127.1" this adds 127 << 24 to 1, giving
    // 0x7f000001, the same as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        value += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(value);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces)
{
    // The longest run of two or more zero pieces (the first of equals) becomes "::".
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        // best_length starts at 1, so a single zero piece is never shortened, and the strict
        // comparison keeps the first of two equal runs.
        if (j - i > best_length) best_start = i, best_length = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // A piece before the run has already written one colon, so only a run at the start needs
        // both. The pieces 1, six zeros and 2 come out as "[1::2]".
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[static_cast<std::size_t>(i)]);
        out += piece;
        if (i < 7) out += ":";
    }
    return out + "]";
}

bool forbidden_in_domain(unsigned char c)
{
    return c <= 0x20 || c == 0x7f
        || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "ws" || scheme == "wss"
        || scheme == "file";
}

// Fills in the host of `url`; false when the host does not parse.
bool parse_host(std::string_view raw, bool special, ParsedUrl& url)
{
    using Kind = ParsedUrl::HostKind;
    // Brackets mark an IPv6 literal for every scheme. inet_pton delivers the bytes in network
    // order, so each pair is joined high byte first.
    if (raw.starts_with('[')) {
        if (!raw.ends_with(']')) return false;
        std::array<unsigned char, 16> bytes {};
        if (inet_pton(AF_INET6, std::string(raw.substr(1, raw.size() - 2)).c_str(), bytes.data()) != 1) return false;
        for (std::size_t i = 0; i < 8; ++i)
            url.ipv6[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        url.kind = Kind::ipv6;
        url.host = serialize_ipv6(url.ipv6);
        return true;
    }
    // Hosts of other schemes are kept as written, without decoding, lowercasing or an IPv4 check,
    // so their kind says nothing about where they lead.
    if (!special) {
        url.kind = raw.empty() ? Kind::none : Kind::opaque;
        if (!raw.empty()) url.host = std::string(raw);
        return true;
    }
    // The order of steps matters: percent-decoding can reveal Unicode, and mapping Unicode can
    // reveal digits and dots, so the numeric test must come after both. "%3127.1" becomes "127.1"
    // and is then read as 127.0.0.1.
    std::string domain = percent_decode(raw);
    bool ascii = true;
    for (unsigned char c : domain)
        ascii = ascii && c < 0x80;
    if (!ascii) {
        // Unicode names map as a browser maps them (full-width digits and dots included).
        char* mapped = nullptr;
        if (idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) return false;
        domain = mapped;
        idn2_free(mapped);
    }
    domain = ascii_lower(domain);
    if (domain.empty()) return false;
    // This runs on the decoded name, so an encoded slash or "@", or a percent sign left after
    // decoding, refuses the host.
    for (unsigned char c : domain)
        if (forbidden_in_domain(c)) return false;
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return false;
        url.kind = Kind::ipv4;
        url.ipv4 = *address;
        // The host is rebuilt from the number, so callers of url_host get dotted decimal whatever
        // form was written.
        url.host = std::to_string(*address >> 24) + "." + std::to_string((*address >> 16) & 255) + "."
            + std::to_string((*address >> 8) & 255) + "." + std::to_string(*address & 255);
        return true;
    }
    url.kind = Kind::domain;
    url.host = std::move(domain);
    return true;
}

std::optional<ParsedUrl> parse_url(std::string_view input)
{
    // Leading and trailing controls and spaces go; tabs and line breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    ParsedUrl url;
    url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (special) {
        // Any number of slashes or backslashes is skipped, including none: "http:example.com" and
        // "http:\\example.com" both have the host example.com.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return url; // an opaque path: no host
    }
    // The authority must be cut off before the search for "@", or one in the path or query would
    // move the host. Backslash ends it for special schemes only.
    auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // The colons inside an IPv6 literal are not port separators, so a port is looked for only
    // after the closing bracket.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // An empty port is accepted. One too long for strtoul comes back as its largest value and so
    // fails the limit as well.
    if (!port.empty() && std::strtoul(std::string(port).c_str(), nullptr, 10) > 65535) return std::nullopt;
    // A file address may lack a host; its host then stays unset.
    if (special && url.scheme != "file" && host.empty()) return std::nullopt;
    if (!host.empty() && !parse_host(host, special, url)) return std::nullopt;
    return url;
}

bool refused_ipv4(std::uint32_t a)
{
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0a000000, 8) || in(0x7f000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16)
        || a == 0 || a == 0xffffffff;
}

bool refused_ipv6(const std::array<std::uint16_t, 8>& p)
{
    bool zero_first_five = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
    if (zero_first_five && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true; // :: and ::1
    if ((p[0] & 0xffc0) == 0xfe80) return true; // link-local
    if ((p[0] & 0xfe00) == 0xfc00) return true; // unique local
    // An IPv4-mapped address is judged by the IPv4 address it carries: ::ffff:7f00:1 gives
    // 0x7f000001 and is refused as loopback.
    if (zero_first_five && p[5] == 0xffff) return refused_ipv4((std::uint32_t(p[6]) << 16) | p[7]);
    return false;
}

} // namespace

// Nullopt means either that the address does not parse or that it has no host; no private address
// check is made here.
std::optional<std::string> url_host(std::string_view url)
{
    auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return parsed->host;
}

// The result is the reason for refusal, so nullopt means the address is accepted.
std::optional<std::string> validate_page_url(std::string_view text)
{
    using Kind = ParsedUrl::HostKind;
    const std::string not_valid = "Not a valid URL: " + std::string(text);
    auto url = parse_url(text);
    if (!url) return not_valid;
    if (url->scheme != "http" && url->scheme != "https")
        return "Only http and https pages can be read (got " + url->scheme + ":)";
    if (!url->host) return not_valid;
    if (url->kind == Kind::domain) {
        // Trailing dots are removed from a copy for the comparison, so "localhost." is refused
        // like "localhost". The name is already in lower case from parse_host.
        std::string name = *url->host;
        while (!name.empty() && name.back() == '.')
            name.pop_back();
        if (name == "localhost" || name.ends_with(".localhost")) return std::string(kNotPrivate);
    }
    if (url->kind == Kind::ipv4 && refused_ipv4(url->ipv4)) return std::string(kNotPrivate);
    if (url->kind == Kind::ipv6 && refused_ipv6(url->ipv6)) return std::string(kNotPrivate);
    return std::nullopt;
}

} // namespace web

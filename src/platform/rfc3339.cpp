/*
 * Turns an RFC 3339 date-time into UTC seconds plus nanoseconds and subtracts two such instants.
 * The reader checks the fixed-width part, then the optional fraction, then the required offset,
 * and does the calendar arithmetic only once the whole text has been accepted.
 */
#include "platform/rfc3339.h"

namespace platform {

namespace {

// Digits at `at`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count)
{
    // The bounds check lets callers pass a position past the end, as the offset parsing does with
    // a cut-off text.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; the caller tests the month before it calls
// this.
int days_in_month(int year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    year -= month <= 2;
    // Taking 399 off a negative year makes the division round down: year -1 falls in era -1, not
    // 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::optional<Instant> read_rfc3339(std::string_view text)
{
    // date-fullyear "-" date-month "-" date-mday ("T" / "t") time-hour ":" time-minute ":" time-second
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':'
        || text[16] != ':')
        return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    // 60 is a leap second; it counts as the first second of the next minute.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t at = 19;
    std::uint32_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        // The first digit is worth 100,000,000 ns, so ".678" gives 678,000,000. After nine digits
        // the scale is 0 and further digits add nothing.
        std::uint32_t scale = 100000000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }

    int offset_seconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        auto offset_hour = digits(text, at + 1, 2), offset_minute = digits(text, at + 4, 2);
        if (!offset_hour || !offset_minute || at + 3 >= text.size() || text[at + 3] != ':' || *offset_hour > 23
            || *offset_minute > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
        // 03:04:05+01:00 becomes 02:04:05 UTC.
        offset_seconds = (*offset_hour * 60 + *offset_minute) * 60 * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the offset, even a space, rejects the text.
    if (at != text.size()) return std::nullopt;

    const std::int64_t local
        = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600
        + *minute * 60 + *second;
    return Instant {local - offset_seconds, nanos};
}

double seconds_between(const Instant& earlier, const Instant& later)
{
    const std::int64_t whole = later.seconds - earlier.seconds;
    // Signed, because the difference may be negative: from 1.9 s to 3.1 s, whole is 2 and nanos
    // -800,000,000, giving 1.2.
    const std::int64_t nanos = static_cast<std::int64_t>(later.nanos) - static_cast<std::int64_t>(earlier.nanos);
    return static_cast<double>(whole) + static_cast<double>(nanos) / 1e9;
}

} // namespace platform

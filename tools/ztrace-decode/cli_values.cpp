/*
 * Parses times and levels as a user types them, rejecting text that only begins well. parse_time
 * tries the calendar form first and falls back to seconds since the epoch; both share the fraction
 * parser and finish in overflow-checked 64-bit arithmetic. A plain nullopt means malformed text,
 * while a well-formed time that does not fit also fills *why if the caller passed one.
 */
#include "cli_values.h"

#include <charconv>
#include <ctime>
#include <utility>

namespace ztrace::decode {
namespace {

// Takes exactly n ASCII digits, without sign or space. *out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int *out)
{
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// ".ddd" up to nine digits as nanoseconds; the rest of the text must be empty.
bool fraction(std::string_view s, int64_t *ns)
{
    *ns = 0;
    if (s.empty())
        return true;
    if (s[0] != '.' || s.size() < 2 || s.size() > 10)
        return false;
    // The first digit counts tenths of a second, so .25 gives 2 * 100000000 + 5 * 10000000 =
    // 250000000 however many digits were typed.
    int64_t scale = 100000000;
    for (size_t i = 1; i < s.size(); ++i, scale /= 10) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        *ns += (s[i] - '0') * scale;
    }
    return true;
}

// month must be 1 to 12, as it indexes the table unchecked; parse_time tests it earlier in the
// same condition.
int days_in_month(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

constexpr int64_t kNs = 1000000000;
constexpr char kRange[] = "out of range: times run from 1677-09-21T00:12:43.145224192 to "
                          "2262-04-11T23:47:16.854775807 UTC, or 0 to 9223372036.854775807 seconds since the epoch";

} // namespace

std::optional<int64_t> parse_time(std::string_view text, std::string *why)
{
    auto out_of_range = [&]() -> std::optional<int64_t> {
        if (why)
            *why = kRange;
        return std::nullopt;
    };
    if (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    int y, mo, d, h = 0, mi = 0, se = 0;
    // The length test comes first to keep the indexing in bounds. Ten-digit seconds such as
    // 1700000000 have no dash at index 4 and go on to the epoch form.
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-' && digits(text, 0, 4, &y) && digits(text, 5, 2, &mo) &&
        digits(text, 8, 2, &d)) {
        int64_t ns = 0;
        bool date_only = text.size() == 10;
        if (!date_only && !(text.size() >= 19 && (text[10] == 'T' || text[10] == ' ') && text[13] == ':' &&
                            text[16] == ':' && digits(text, 11, 2, &h) && digits(text, 14, 2, &mi) &&
                            digits(text, 17, 2, &se) && fraction(text.substr(19), &ns)))
            return std::nullopt;
        // timegm would quietly turn February 30 into a day in March, so the fields are checked
        // before it. Second 60 is let through for leap seconds and becomes second 0 of the next
        // minute.
        if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60)
            return std::nullopt;
        struct tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = se;
        // Years are four digits, so the seconds always fit; the nanoseconds
        // do only from 1677 to 2262. Before the epoch the fraction is added to
        // the next second down, so that the earliest time still fits.
        auto t = static_cast<int64_t>(timegm(&tm));
        // For 23:59:59.5 on 1969-12-31, t is -1 and ns 500000000: the borrow makes the product 0
        // and adds 500000000 - 1000000000, giving -500000000. Multiplying the unadjusted seconds
        // would overflow at the very earliest time although the sum fits.
        bool borrow = t < 0 && ns > 0;
        int64_t out;
        if (__builtin_mul_overflow(t + borrow, kNs, &out) || __builtin_add_overflow(out, ns - borrow * kNs, &out))
            return out_of_range();
        return out;
    }
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    int64_t sec = 0, ns = 0, out;
    auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), sec);
    // from_chars takes a minus sign, so signs are refused here. Too many digits still count as a
    // well-formed number, and are reported as out of range below rather than as malformed.
    if (whole.empty() || whole[0] == '-' || whole[0] == '+' ||
        (ec != std::errc() && ec != std::errc::result_out_of_range) || end != whole.data() + whole.size() ||
        !fraction(dot == std::string_view::npos ? std::string_view() : text.substr(dot), &ns))
        return std::nullopt;
    if (ec == std::errc::result_out_of_range || __builtin_mul_overflow(sec, kNs, &out) ||
        __builtin_add_overflow(out, ns, &out))
        return out_of_range();
    return out;
}

const char kLevelNames[] = "0 fatal (emerg, panic), 1 alert, 2 crit, 3 error (err),\n"
                           "4 warning (warn), 5 notable (notice), 6 info, 7 detail (debug);\n"
                           "this system records 0, 3, 5, 6 and 7";

std::optional<unsigned> parse_level(std::string_view text)
{
    static constexpr std::pair<std::string_view, unsigned> kNames[] = {
        {"fatal", 0},   {"emerg", 0},  {"emergency", 0}, {"panic", 0},  {"alert", 1},
        {"crit", 2},    {"critical", 2}, {"error", 3},   {"err", 3},    {"warning", 4},
        {"warn", 4},    {"notable", 5}, {"notice", 5},   {"info", 6},   {"informational", 6},
        {"detail", 7},  {"debug", 7}};
    std::string lower(text);
    for (char &c : lower)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    for (const auto &[name, level] : kNames)
        if (lower == name)
            return level;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '7')
        return static_cast<unsigned>(text[0] - '0');
    return std::nullopt;
}

} // namespace ztrace::decode

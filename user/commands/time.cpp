// date, sleep and uptime.

#include "commands/calendar.h"
#include "commands/commands.h"
#include "runtime/text.h"

namespace {

constexpr int seconds_per_minute = 60;
constexpr int seconds_per_hour = 60 * seconds_per_minute;
constexpr int seconds_per_day = 24 * seconds_per_hour;
constexpr size_t nanosecond_digits = 9;
constexpr u32 load_one = 1 << 16; // a load average of 1, with its 16 fraction bits
constexpr u32 hundredths_per_unit = 100;

// Every fourth year leaps in the span that 32 bits of seconds reach.
int days_in_year(int year)
{
    return year % 4 ? 365 : 366;
}

// The month must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && year % 4 == 0);
}

constexpr int epoch_year = 1970;
constexpr int earliest_year = 1902; // the whole years that 32 bits of seconds reach
constexpr int latest_year = 2037;
constexpr int months = 12;
constexpr int hours_per_day = 24;
constexpr int minutes_per_hour = 60;

// The next field of `text`, up to `separator`, if it is a number in the range.
std::optional<int> take_field(std::string_view& text, char separator, int fewest, int most)
{
    std::string_view digits = take_until(text, separator);
    std::optional<long> number = digits.empty() ? std::nullopt : parse_number(digits);
    // Testing the long before it is narrowed keeps a huge number from wrapping into the range. An
    // empty field fails here too.
    if (!number || *number < fewest || *number > most)
        return {};
    return int(*number);
}

// "YYYY-MM-DD", then optionally " HH:MM" and ":SS", in UTC. Every such time fits in 32 bits.
std::optional<s32> seconds_of_calendar_time(std::string_view text)
{
    std::string_view date = take_until(text, ' ');
    std::optional<int> year = take_field(date, '-', earliest_year, latest_year);
    std::optional<int> month = take_field(date, '-', 1, months);
    // The limit for the day depends on the year and month, so both must be valid before they are
    // used: 29 February passes for 2024 and fails for 2023.
    std::optional<int> day =
        year && month ? take_field(date, '-', 1, days_in_month(*year, *month)) : std::nullopt;
    // Text left over means a fourth field, as in "2024-01-02-03".
    if (!day || !date.empty())
        return {};

    std::optional<int> hour = 0, minute = 0, second = 0;
    if (!text.empty()) {
        // Once anything follows the date, hours and minutes are both needed; only the seconds may
        // be left out.
        hour = take_field(text, ':', 0, hours_per_day - 1);
        minute = take_field(text, ':', 0, minutes_per_hour - 1);
        second = text.empty() ? 0 : take_field(text, ':', 0, seconds_per_minute - 1);
        if (!hour || !minute || !second || !text.empty())
            return {};
    }

    // Counts days from 1 January of the given year, then shifts by whole years, with at most one
    // of the two year loops running. For 1969-12-31 that is 30 + 334 = 364, less 365, so -1; at
    // 23:59:59 the result is -86400 + 86399 = -1.
    s32 days = *day - 1;
    for (int each = 1; each < *month; each++)
        days += days_in_month(*year, each);
    for (int each = *year; each < epoch_year; each++)
        days -= days_in_year(each);
    for (int each = epoch_year; each < *year; each++)
        days += days_in_year(each);
    return days * seconds_per_day + *hour * seconds_per_hour + *minute * seconds_per_minute +
           *second;
}

} // namespace

formatted calendar_time(s32 seconds_since_1970)
{
    int day = seconds_since_1970 / seconds_per_day;
    int second = seconds_since_1970 % seconds_per_day;
    // Division rounds toward zero, so a time before 1970 needs its remainder made positive and its
    // day moved back: -1 gives day 0 and second -1, then day -1 and second 86399.
    if (second < 0) {
        second += seconds_per_day;
        day--;
    }

    int year = epoch_year;
    // Going back adds the length of the year entered, and going forward subtracts that of the year
    // left, until `day` counts from 0 within `year`.
    while (day < 0)
        day += days_in_year(--year);
    while (day >= days_in_year(year))
        day -= days_in_year(year++);
    int month = 1;
    while (day >= days_in_month(year, month))
        day -= days_in_month(year, month++);

    return formatted("%d-%02d-%02d %02d:%02d:%02d", year, month, day + 1, second / seconds_per_hour,
                     second % seconds_per_hour / seconds_per_minute, second % seconds_per_minute);
}

void command_date(const invocation& call)
{
    // Looked at before the clock is set, so that a wrong operand changes nothing.
    if (!call.operands.empty() && std::string_view(call.operands[0]) != "+%s")
        exit_with_usage();
    if (const char* wanted = call.value('s')) {
        std::optional<s32> seconds =
            wanted[0] == '@' ? s32(number_operand(wanted + 1)) : seconds_of_calendar_time(wanted);
        if (!seconds)
            return complain(wanted, "Not a date");
        if (!check(wanted, sys::stime(&*seconds)))
            return;
    }

    // Asked of the kernel even after -s, so the output shows the clock as it now stands.
    time_value now;
    sys::gettimeofday(&now, nullptr);
    if (call.operands.empty())
        put_formatted("%s UTC\n", calendar_time(now.seconds).c_str());
    else
        put_formatted("%d\n", now.seconds);
}

// The time of day, how long the system has run and the load averages, as
// " 12:34:56 up 1 day, 2:03, load average: 0.00, 0.01, 0.05".
void command_uptime(const invocation&)
{
    system_info figures{};
    if (!check("sysinfo", sys::sysinfo(&figures)))
        return;
    time_value now;
    sys::gettimeofday(&now, nullptr);
    // Before 1970 the remainder is negative.
    s32 today = (now.seconds % seconds_per_day + seconds_per_day) % seconds_per_day;
    put_formatted(" %02d:%02d:%02d up ", today / seconds_per_hour,
                  today % seconds_per_hour / seconds_per_minute, today % seconds_per_minute);
    u32 days = figures.uptime / seconds_per_day, rest = figures.uptime % seconds_per_day;
    if (days)
        put_formatted("%u day%s, ", days, days == 1 ? "" : "s");
    put_formatted("%u:%02u, load average:", rest / seconds_per_hour,
                  rest % seconds_per_hour / seconds_per_minute);
    for (size_t each = 0; each < std::size(figures.loads); ++each) {
        // Rounding to hundredths comes before the split, so a load of 65300 becomes 100 and prints
        // as 1.00. The product needs 64 bits, since 32 would overflow once the load average passes
        // about 655.
        u64 hundredths = (u64{figures.loads[each]} * hundredths_per_unit + load_one / 2) / load_one;
        put_formatted("%s %u.%02u", each ? "," : "", u32(hundredths / hundredths_per_unit),
                      u32(hundredths % hundredths_per_unit));
    }
    put("\n");
}

time_span seconds_operand(std::string_view text)
{
    time_span span{.seconds = number_operand(take_until(text, '.'))};
    std::string fraction(text);
    // Padding to nine digits turns the fraction into nanoseconds: the "5" of "1.5" becomes
    // "500000000". Without a point the text is empty and pads to zero, and digits past the ninth
    // are cut off.
    fraction.resize(nanosecond_digits, '0');
    span.nanoseconds = number_operand(fraction);
    return span;
}

void command_sleep(const invocation& call)
{
    // Serves as both request and remainder: on EINTR the kernel stores the time still to go here,
    // so the next call sleeps only for the rest.
    time_span left = seconds_operand(call.operands[0]);

    // Being stopped and continued ends the call early.
    while (sys::nanosleep(&left, &left) == -EINTR) {
    }
}

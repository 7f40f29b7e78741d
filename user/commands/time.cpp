// date and sleep.

#include "commands/calendar.h"
#include "commands/commands.h"
#include "runtime/text.h"

namespace {

constexpr int seconds_per_minute = 60;
constexpr int seconds_per_hour = 60 * seconds_per_minute;
constexpr int seconds_per_day = 24 * seconds_per_hour;
constexpr size_t nanosecond_digits = 9;

// Every fourth year leaps in the span that 32 bits of seconds reach.
int days_in_year(int year)
{
    return year % 4 ? 365 : 366;
}

int days_in_month(int year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1] + (month == 2 && year % 4 == 0);
}

} // namespace

formatted calendar_time(s32 seconds_since_1970)
{
    int day = seconds_since_1970 / seconds_per_day;
    int second = seconds_since_1970 % seconds_per_day;
    if (second < 0) {
        second += seconds_per_day;
        day--;
    }

    int year = 1970;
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
    if (!call.operands.empty() && std::string_view(call.operands[0]) != "+%s")
        exit_with_usage();
    if (const char* wanted = call.value('s')) {
        if (wanted[0] != '@')
            exit_with_usage();
        s32 seconds = number_operand(wanted + 1);
        if (!check(wanted, sys::stime(&seconds)))
            return;
    }

    time_value now;
    sys::gettimeofday(&now, nullptr);
    if (call.operands.empty())
        put_formatted("%s UTC\n", calendar_time(now.seconds).c_str());
    else
        put_formatted("%d\n", now.seconds);
}

void command_sleep(const invocation& call)
{
    std::string_view text = call.operands[0];
    time_span left{.seconds = number_operand(take_until(text, '.'))};
    std::string fraction(text);
    fraction.resize(nanosecond_digits, '0');
    left.nanoseconds = number_operand(fraction);

    // Being stopped and continued ends the call early.
    while (sys::nanosleep(&left, &left) == -EINTR) {
    }
}

#include "run/terminal.h"

#include <csignal>
#include <poll.h>
#include <termios.h>

namespace sim {

namespace {

using namespace std::chrono_literals;

constexpr auto period = 10ms;
constexpr auto most_catching_up = 100ms;
// So that the start of a pipeline, on a busy host, does not decide when the guest gets its input.
constexpr auto wait_for_first_input = 100ms;
constexpr char escape_key = 0x01;
constexpr char leave_key = 'x';
constexpr std::size_t chunk_size = 4 * kilobyte;

termios saved_settings;

void restore_terminal()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

void restore_and_die(int number)
{
    restore_terminal();
    std::signal(number, SIG_DFL);
    std::raise(number);
}

// A job in the background would be stopped for touching the terminal.
bool owns_terminal()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return isatty(STDIN_FILENO) && (foreground <= 0 || foreground == getpgrp());
}

void make_terminal_raw()
{
    tcgetattr(STDIN_FILENO, &saved_settings);
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGPIPE,
                       SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ})
        std::signal(number, restore_and_die);
    termios raw = saved_settings;
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

} // namespace

Terminal::Terminal(Machine& machine, std::ostream& console)
    : machine_(machine), console_(console), interactive_(owns_terminal()), due_(WallClock::now())
{
    if (interactive_) {
        machine.log().say("this terminal is the serial console; Ctrl-A x leaves");
        make_terminal_raw();
        machine.log().set_raw(isatty(STDERR_FILENO));
    } else {
        input_ended_ = isatty(STDIN_FILENO);
        machine.obey_throttle();
        machine.board().input.type(read_input(wait_for_first_input));
    }
    machine.board().clock.repeat(period.count() * millisecond, [this] { attend(); });
}

Terminal::~Terminal()
{
    console_.flush();
    if (interactive_)
        restore_terminal();
    machine_.log().set_raw(false);
}

void Terminal::attend()
{
    console_.flush();
    SerialInput& line = machine_.board().input;
    if (!interactive_) {
        if (line.waiting() < chunk_size)
            line.type(read_input(0ms));
        return;
    }

    for (char key : read_input(lead_over_wall_clock()))
        key_pressed(key);
    if (input_ended_)
        machine_.stop(exit_code::success);
}

// Time lost to a slow host or a debugger is not made up for.
std::chrono::milliseconds Terminal::lead_over_wall_clock()
{
    const auto now = WallClock::now();
    due_ = std::max(due_ + period, now - most_catching_up);
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(due_ - now), 0ms);
}

std::string Terminal::read_input(std::chrono::milliseconds patience)
{
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (input_ended_ || poll(&input, 1, int(patience.count())) <= 0)
        return {};
    char chunk[chunk_size];
    const ssize_t size = read(STDIN_FILENO, chunk, sizeof chunk);
    input_ended_ = size == 0 || (size < 0 && errno != EINTR && errno != EAGAIN);
    return {chunk, std::size_t(std::max<ssize_t>(size, 0))};
}

void Terminal::key_pressed(char key)
{
    const bool after_escape = std::exchange(escaped_, false);
    if (after_escape && key == leave_key)
        machine_.stop(exit_code::success);
    else if (!after_escape && key == escape_key)
        escaped_ = true;
    else
        machine_.board().input.type({&key, 1});
}

} // namespace sim

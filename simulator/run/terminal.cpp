#include "run/terminal.h"

#include <csignal>
#include <poll.h>
#include <sys/stat.h>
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
// A program that reads lines without a prompt gets the next one when it has said nothing for a
// while; the run ends when nothing is left to type, the guest has prompted after every line that
// was typed (a quiet command may still be at work before that) and it has said nothing for longer.
constexpr Time patience = 5 * second;
constexpr Time quiet_end = 10 * second;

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

// Not /dev/null, which tests give a run that its script alone drives.
bool input_is_piped()
{
    struct stat input{};
    return fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISREG(input.st_mode));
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
    : machine_(machine), console_(console), interactive_(owns_terminal()), due_(WallClock::now()),
      ends_when_quiet_(!interactive_ && input_is_piped())
{
    if (interactive_) {
        machine.log().say("this terminal is the serial console; Ctrl-A x leaves");
        make_terminal_raw();
        machine.log().set_raw(isatty(STDERR_FILENO));
    } else {
        input_ended_ = isatty(STDIN_FILENO);
        machine.obey_throttle();
        untyped_ = read_input(wait_for_first_input);
        if (!machine.options().prompt.empty())
            machine.on_output = [this](char letter) { heard(letter); };
        type_piped_input();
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
        if (untyped_.size() < chunk_size)
            untyped_ += read_input(0ms);
        type_piped_input();
        if (ends_when_quiet_ && input_ended_ && untyped_.empty() && !line.waiting() &&
            (machine_.options().prompt.empty() || (prompted_ && owed_prompts_ == 0)) &&
            quiet_for(quiet_end))
            machine_.stop(exit_code::success);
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

// Without a prompt to wait for, everything is typed as it comes.
void Terminal::type_piped_input()
{
    SerialInput& line = machine_.board().input;
    if (machine_.options().prompt.empty()) {
        if (line.waiting() < chunk_size)
            line.type(std::exchange(untyped_, {}));
        return;
    }
    if (untyped_.empty() || line.waiting() ||
        !(prompted_ || (ever_prompted_ && quiet_for(patience))))
        return;
    const std::size_t end = untyped_.find('\n');
    if (end == std::string::npos && !input_ended_)
        return;
    const std::size_t length = end == std::string::npos ? untyped_.size() : end + 1;
    line.type(std::string_view(untyped_).substr(0, length));
    untyped_.erase(0, length);
    prompted_ = false;
    ++owed_prompts_;
}

void Terminal::heard(char letter)
{
    const std::string& prompt = machine_.options().prompt;
    if (heard_.size() == prompt.size())
        heard_.erase(0, 1);
    heard_ += letter;
    if (heard_ == prompt) {
        prompted_ = ever_prompted_ = true;
        owed_prompts_ -= owed_prompts_ > 0;
    }
}

// Counted from the end of the input as well, since a quiet guest may be reading it.
bool Terminal::quiet_for(Time span) const
{
    const Time now = machine_.board().clock.now;
    const Time since =
        input_end_ == never ? machine_.last_output() : std::max(machine_.last_output(), input_end_);
    return now >= since + span;
}

std::string Terminal::read_input(std::chrono::milliseconds patience)
{
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (input_ended_ || poll(&input, 1, int(patience.count())) <= 0)
        return {};
    char chunk[chunk_size];
    const ssize_t size = read(STDIN_FILENO, chunk, sizeof chunk);
    input_ended_ = size == 0 || (size < 0 && errno != EINTR && errno != EAGAIN);
    if (input_ended_)
        input_end_ = machine_.board().clock.now;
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

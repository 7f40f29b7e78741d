/*
 * Installs signal actions and translates between signal numbers and names through one table. Both
 * lookups scan that table, so a new signal needs a single entry to work in either direction.
 */
#include "runtime/signals.h"

#include "runtime/calls.h"

namespace {

constexpr struct {
    int number;
    const char* name;
} signals[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},   {SIGQUIT, "QUIT"}, {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"}, {SIGEMT, "EMT"},   {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},     {SIGBUS, "BUS"},   {SIGSEGV, "SEGV"}, {SIGSYS, "SYS"},
    {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"},
    {SIGWINCH, "WINCH"},   {SIGURG, "URG"},   {SIGIO, "IO"},     {SIGSTOP, "STOP"},
    {SIGTSTP, "TSTP"},     {SIGCONT, "CONT"}, {SIGTTIN, "TTIN"}, {SIGTTOU, "TTOU"},
    {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"}, {SIGXCPU, "XCPU"}, {SIGXFSZ, "XFSZ"},
};

} // namespace

int handle_signal(int signal, void (*handler)(int), u32 flags)
{
    // The null last argument below means that the action being replaced is not reported back.
    signal_action action{.action_flags = flags, .action_handler = address_of(handler)};
    return sys::sigaction(signal, &action, nullptr);
}

int set_disposition(int signal, address_t disposition)
{
    signal_action action{.action_handler = disposition};
    return sys::sigaction(signal, &action, nullptr);
}

const char* signal_name(int signal)
{
    for (auto [number, name] : signals) {
        if (number == signal)
            return name;
    }
    return "?";
}

// Matches exactly, case included: "TERM" is found, "term" and "SIGTERM" are not, so a caller
// strips the prefix first.
std::optional<int> signal_by_name(std::string_view wanted)
{
    for (auto [number, name] : signals) {
        if (name == wanted)
            return number;
    }
    return {};
}

#include "sh/redirect.h"

#include "runtime/calls.h"
#include "runtime/output.h"
#include "runtime/text.h"
#include "sh/builtins.h"
#include "sh/expand.h"

namespace {

constexpr mode_t new_file_mode = 0666;

int open_target(redirection::kind how, const std::string& target)
{
    switch (how) {
    case redirection::kind::read:
        return sys::open(target.c_str(), O_RDONLY);
    case redirection::kind::write:
        return sys::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, new_file_mode);
    case redirection::kind::append:
        return sys::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, new_file_mode);
    case redirection::kind::duplicate:
        break;
    }
    long number = parse_number(target).value_or(-1);
    return number < first_private_descriptor ? sys::dup(number) : -EBADF;
}

void move_descriptor(int from, int to)
{
    if (from == to)
        return;
    sys::dup2(from, to);
    sys::close(from);
}

} // namespace

int private_copy(int descriptor)
{
    int copy = sys::fcntl(descriptor, F_DUPFD, first_private_descriptor);
    if (copy >= 0)
        sys::fcntl(copy, F_SETFD, FD_CLOEXEC);
    return copy;
}

redirected::redirected(const std::vector<redirection>& redirections)
{
    for (const redirection& each : redirections) {
        saved_.insert(saved_.begin(), {each.descriptor, private_copy(each.descriptor)});
        std::string target = expand_whole(each.target);
        int opened = open_target(each.how, target);
        if (opened < 0) {
            failed_ = complain(target, error_text(opened));
            return;
        }
        move_descriptor(opened, each.descriptor);
    }
}

redirected::~redirected()
{
    for (auto [number, copy] : saved_) {
        if (copy >= 0)
            move_descriptor(copy, number);
        else
            sys::close(number);
    }
}

/*
 * Gives test cases their processes, clock, logs and /proc figures, with one flag that turns a
 * recorded failure into exit status 1. A child starts with the flag clear and runs its body;
 * end_process folds the flag into the exit status, and wait_for hands that to the parent. Texts
 * from files and from the kernel log share one buffer, so a view is overwritten by the next read,
 * memory_figure's included.
 */
#include "support/harness.h"

#include <algorithm>
#include <utility>

namespace {

bool check_failed;
char text_buffer[64 * KB];

std::string_view buffered_text(long size)
{
    // A negative size is an error number and gives an empty text.
    return {text_buffer, size_t(std::max(size, 0L))};
}

} // namespace

// The simulator is told too, in case this process has lost its way to the console and nobody looks
// at its exit status.
void checks::note_failure()
{
    check_failed = true;
    simulator(R"x(echo "CHECK FAILED")x");
}

bool checks::take_failure()
{
    return std::exchange(check_failed, false);
}

void end_process(int status)
{
    sys::exit(check_failed ? 1 : status);
}

void needs_simulator()
{
    if (instructions() == 0) {
        print("== skipped: needs the simulator\n");
        end_process(0);
    }
}

pid_t fork_child()
{
    pid_t child = sys::fork();
    REQUIRE(child >= 0, "fork: %s", error_text(child));
    // The inherited flag would make the child report a failure that was its parent's.
    if (child == 0)
        check_failed = false;
    return child;
}

int wait_for(pid_t child, u32 options)
{
    int status = -1;
    long result = -EINTR;
    while (result == -EINTR)
        result = sys::waitpid(child, &status, options);
    // With WNOHANG and a child still running the result is 0, which fails too; the status then
    // stays -1.
    CHECK(result > 0, "waitpid gave %ld", result);
    return status;
}

int run_program(std::initializer_list<const char*> path_and_arguments)
{
    return in_child([&] {
        constexpr size_t most_arguments = 16;
        const char* arguments[most_arguments + 1] = {};
        REQUIRE(path_and_arguments.size() <= most_arguments);
        std::ranges::copy(path_and_arguments, arguments);
        // execve returns only when it fails, so the check then fails as well and the child exits
        // with 1.
        CHECK_EQ(sys::execve(arguments[0], arguments, environment), 0, "%s", arguments[0]);
    });
}

int run_shell(const char* commands)
{
    return run_program({"/bin/sh", "-c", commands});
}

int load_module(const char* name)
{
    return run_program({"/sbin/insmod", formatted("/lib/modules/%s.o", name)});
}

int unload_module(const char* name)
{
    return run_program({"/sbin/rmmod", name});
}

long ticks()
{
    return sys::times(nullptr);
}

long sleep_ms(unsigned milliseconds)
{
    // 1500 ms gives 1 s and 500,000,000 ns, so the second field stays below a full second.
    time_span delay{s32(milliseconds / 1000), s32(milliseconds % 1000 * 1'000'000)};
    return sys::nanosleep(&delay, nullptr);
}

std::string_view file_text(const char* path)
{
    long size = read_file(path, text_buffer);
    CHECK(size >= 0, "%s: %s", path, error_text(size));
    return buffered_text(size);
}

std::string_view kernel_log()
{
    return buffered_text(sys::syslog(log_command::read_all, text_buffer, sizeof text_buffer));
}

void clear_kernel_log()
{
    CHECK_EQ(sys::syslog(log_command::clear, nullptr, 0), 0);
}

long memory_figure(const char* label)
{
    long figure = number_after(file_text("/proc/meminfo"), label);
    CHECK(figure >= 0, "no %s in /proc/meminfo", label);
    return figure;
}

char* map_anonymous(size_t size, unsigned protection)
{
    long address = sys::mmap(0, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    REQUIRE(!is_error(address), "mmap: %s", error_text(address));
    return pointer_to<char>(address);
}

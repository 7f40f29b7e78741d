// What a system test includes. The test program is the first process: it mounts /proc, runs each
// case in a child of its own, in the order written, and halts. See docs/testing.md.
#pragma once

#include "lib/string.h"
#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/program.h"
#include "runtime/signals.h"
#include "runtime/text.h"
#include "support/check.h"
#include "support/simulator.h"

#include <initializer_list>

#define TEST_CASE(name) TEST_CASE_WHERE(name, test_case::place::child)

// Runs in process 1 itself, and so must leave it fit for the cases that follow.
#define TEST_CASE_IN_INIT(name) TEST_CASE_WHERE(name, test_case::place::init)

#define TEST_CASE_WHERE(name, where)                                                               \
    static void case_##name();                                                                     \
    static test_case entry_##name{#name, case_##name, where};                                      \
    static void case_##name()

// A check without which the rest makes no sense: its failure ends the process.
#define REQUIRE(condition, ...) (CHECK(condition, __VA_ARGS__) ? void() : end_process(1))
#define REQUIRE_EQ(actual, expected, ...)                                                          \
    (CHECK_EQ(actual, expected, __VA_ARGS__) ? void() : end_process(1))

struct test_case : pinned {
    enum class place { child, init };

    test_case(const char* name, void (*body)(), place where);

    const char* name;
    void (*body)();
    place where;
    test_case* next = nullptr;
};

// Exits with `status`, or with 1 if a check has failed in this process.
[[noreturn]] void end_process(int status);

// For the start of a case that talks to the simulator, or that counts ticks, which elsewhere follow
// the host's clock. On another machine the case ends here.
void needs_simulator();

// Forks, and fails the test if it cannot.
pid_t fork_child();

// Runs `body` in a child, whose exit status is what `body` returns, if anything.
template <typename Body>
pid_t spawn(Body body)
{
    if (pid_t child = fork_child())
        return child;
    int status = 0;
    if constexpr (std::is_void_v<decltype(body())>)
        body();
    else
        status = body();
    end_process(status);
}

// These give the wait status: 0, `wait_status::exited(n)`, or the number of the fatal signal.
int wait_for(pid_t child, u32 options = 0);
int run_program(std::initializer_list<const char*> path_and_arguments);
int run_shell(const char* commands);

template <typename Body>
int in_child(Body body)
{
    return wait_for(spawn(body));
}

// Runs insmod on /lib/modules/NAME.o, or rmmod, and gives the wait status.
int load_module(const char* name);
int unload_module(const char* name);

constexpr int ticks_per_second = 100;

// The clock ticks since boot.
long ticks();

// Gives what nanosleep gives, which adds a tick to be sure of sleeping long enough.
long sleep_ms(unsigned milliseconds);

// The file's first 64 KB, or the kernel's log. The text lasts until the next call of either.
std::string_view file_text(const char* path);
std::string_view kernel_log();
void clear_kernel_log();

// A figure of /proc/meminfo, such as "MemFree:", in KB.
long memory_figure(const char* label);

// Fresh private pages; fails the test if there are none.
char* map_anonymous(size_t size, unsigned protection = PROT_READ | PROT_WRITE);

// An address that no program has mapped.
template <typename T = char>
T* bad_pointer()
{
    constexpr address_t unmapped = 0x1000;
    return pointer_to<T>(unmapped);
}

// The same sequence for the same nonzero seed.
class random_numbers {
public:
    explicit random_numbers(u32 seed) : state_(seed) {}

    u32 next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    u32 below(u32 limit) { return next() % limit; }

private:
    u32 state_;
};

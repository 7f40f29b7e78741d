// Fixtures for the tests of tasks, signals and time.
#pragma once

#include "support/harness.h"

constexpr uid_t ordinary_user = 500;
constexpr pid_t no_such_pid = 32000;

[[noreturn]] inline void spin_for_ever()
{
    for (;;) {
    }
}

[[noreturn]] inline void sleep_for_ever()
{
    for (;;)
        sys::pause();
}

// Long enough for every other runnable task to get as far as it can.
inline void let_others_run()
{
    sleep_ms(30);
}

inline void change_blocked(int how, signal_set signals)
{
    CHECK_EQ(sys::rt_sigprocmask(how, &signals, nullptr, sizeof signals), 0);
}

// Takes one of the signals if any is pending, or gives -EAGAIN.
inline long take_signal(signal_set signals, signal_info* info = nullptr)
{
    constexpr time_span at_once{};
    return sys::rt_sigtimedwait(&signals, info, &at_once, sizeof signals);
}

inline long set_policy(int policy, int priority, pid_t pid = 0)
{
    scheduling_parameters parameters{priority};
    return sys::sched_setscheduler(pid, policy, &parameters);
}

inline long in_ticks(time_value time)
{
    return time.seconds * ticks_per_second + time.microseconds / (1'000'000 / ticks_per_second);
}

// Kills a child, and gives the processor time that it has had, in ticks.
inline long kill_and_reap(pid_t child)
{
    resource_usage usage{};
    sys::kill(child, SIGKILL);
    CHECK_EQ(sys::wait4(child, nullptr, 0, &usage), child);
    return in_ticks(usage.user_time) + in_ticks(usage.system_time);
}

// A pipe in which processes leave marks, to show what happened and in which order.
class journal : pinned {
public:
    journal()
    {
        REQUIRE_EQ(sys::pipe(ends_), 0);
        sys::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    }

    ~journal()
    {
        sys::close(ends_[0]);
        sys::close(ends_[1]);
    }

    void note(char mark) const { sys::write(ends_[1], &mark, 1); }

    // The marks since the last call.
    std::string_view marks()
    {
        long length = sys::read(ends_[0], text_, sizeof text_);
        return {text_, static_cast<size_t>(length > 0 ? length : 0)};
    }

private:
    int ends_[2];
    char text_[64];
};

constexpr const char* stage_path = "/proc/scene";

inline void open_stage()
{
    if (sys::access(stage_path, 0) != 0)
        REQUIRE_EQ(load_module("core_scenes"), 0);
}

// Plays one of the scenes of the module core_scenes, on a stage that is open.
inline void act_scene(std::string_view name)
{
    descriptor file{sys::open(stage_path, O_WRONLY)};
    CHECK_EQ(write_all(file, name), 0);
}

// Has a child play a scene, and gives its wait status.
inline int play_scene(std::string_view name)
{
    open_stage();
    return in_child([&] { act_scene(name); });
}

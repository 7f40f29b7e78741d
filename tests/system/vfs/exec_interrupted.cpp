// An exec that runs out of memory, or that sleeps while others act.
// @helper report_start
// @module test_disk
// @before mkdir tree && echo -n name >tree/name && mke2fs -q -F -t ext2 -r 0 -d tree disk.img 1024
// @disk

#include "abi/ptrace.h"
#include "support/harness.h"

namespace {

constexpr const char* reporter = "/bin/report_start";
constexpr uid_t some_user = 100;

long free_memory()
{
    return memory_figure("MemFree:") + memory_figure("Buffers:") + memory_figure("\nCached:");
}

void fail_each_allocation()
{
    const char* const arguments[] = {"/tmp/script", nullptr};
    for (const char* function : {"kmalloc", "kmem_cache_alloc", "__get_free_pages"}) {
        for (int call = 1, failed = 1; failed; ++call) {
            in_child([&] {
                simulator(formatted("fail %s %d", function, call));
                sys::execve(arguments[0], arguments, nullptr);
            });
            simulator("fail off");
            failed = simulator("get failed");
        }
    }
}

} // namespace

TEST_CASE(running_out_of_memory_leaks_nothing)
{
    write_file("/tmp/script", "#!/bin/true\n", 0755);
    fail_each_allocation();
    long before = free_memory();
    fail_each_allocation();
    CHECK_RANGE(free_memory(), before - 8, before + 8);

    // No mapping is left that would deny writing.
    CHECK(sys::open("/bin/true", O_WRONLY) >= 0);
}

// The argument lies on a stalled disk, so copying it sleeps after the first look for a tracer.
TEST_CASE(a_tracer_that_attaches_during_exec_wins_nothing)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    REQUIRE_EQ(run_shell("mount /dev/hda /mnt"), 0);
    sys::chmod(reporter, S_ISUID | 0755);
    descriptor name{int(sys::open("/mnt/name", O_RDONLY))};
    const char* const arguments[] = {
        pointer_to<char>(sys::mmap(0, 1, PROT_READ, MAP_PRIVATE, name, 0)), nullptr};

    simulator("disk stall");
    pid_t child = spawn([&] {
        sys::setuid(some_user);
        return sys::execve(reporter, arguments, nullptr);
    });
    sleep_ms(100);
    REQUIRE_EQ(sys::ptrace(PTRACE_ATTACH, child, 0, 0), 0);
    sys::setuid(some_user);
    simulator("disk resume");

    while (wait_for(child) != 0)
        REQUIRE_EQ(sys::ptrace(PTRACE_CONT, child, 0, 0), 0);
    CHECK_CONTAINS(file_text("/tmp/report"), "ids 100 100 ");
}

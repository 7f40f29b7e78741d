// Calls that sleep halfway, on a page that lies on a stalled disk, while others change things.
// @module test_disk
// @before mkdir tree && echo 1 >tree/status && echo 1 >tree/byte && mke2fs -q -F -t ext2 -r 0 -d tree disk.img 1024
// @disk

#include "abi/ptrace.h"
#include "abi/termios.h"
#include "support/tasks.h"

namespace {

// The first touch sleeps until the disk is resumed.
int* stalled_page(const char* path)
{
    descriptor file{sys::open(path, O_RDONLY)};
    REQUIRE(file >= 0);
    simulator("disk stall");
    return pointer_to<int>(sys::mmap(0, sizeof(int), PROT_READ | PROT_WRITE, MAP_PRIVATE, file, 0));
}

} // namespace

TEST_CASE(the_disk_is_mounted)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    REQUIRE_EQ(run_shell("mount /dev/hda /mnt"), 0);
}

TEST_CASE(a_wait_does_not_free_a_child_that_a_tracer_has_taken)
{
    pid_t zombie = spawn([] {});
    int* status = stalled_page("/mnt/status");
    pid_t tracer = spawn([&] {
        let_others_run();
        CHECK_EQ(sys::ptrace(PTRACE_ATTACH, zombie, 0, 0), 0);
        simulator("disk resume");
        let_others_run();
        CHECK_EQ(sys::waitpid(zombie, nullptr, 0), zombie);
    });
    CHECK_EQ(sys::waitpid(zombie, status, 0), -ECHILD);
    CHECK_EQ(wait_for(tracer), 0);
    CHECK_EQ(sys::waitpid(zombie, nullptr, 0), zombie);
}

TEST_CASE(a_child_does_not_keep_a_terminal_that_was_taken_during_its_fork)
{
    descriptor master{sys::open("/dev/ptyp0", O_RDWR)};
    descriptor terminal{sys::open("/dev/ttyp0", O_RDWR)};
    sys::setsid();
    set_disposition(SIGHUP, SIG_IGN);
    REQUIRE_EQ(sys::ioctl(terminal, tty_request::acquire, 0), 0);

    const volatile int* page = stalled_page("/mnt/byte");
    pid_t forker = spawn([page] {
        // This task's fault keeps the address space locked, and the fork has to wait for it.
        let_others_run();
        if (sys::clone(CLONE_VM | SIGCHLD, 0) == 0)
            sys::exit(*page);
        let_others_run();
        pid_t child = sys::fork();
        if (child == 0)
            sys::exit(sys::open("/dev/tty", O_RDWR) == -ENXIO);
        CHECK_EQ(wait_for(child), wait_status::exited(true));
    });
    sleep_ms(200);
    CHECK_EQ(sys::ioctl(terminal, tty_request::give_up, 0), 0);
    simulator("disk resume");
    CHECK_EQ(wait_for(forker), 0);
}

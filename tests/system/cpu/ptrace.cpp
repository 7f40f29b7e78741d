// Tracing a child.

#include "abi/ptrace.h"
#include "abi/ipc.h"
#include "snippets.h"

namespace {

constexpr size_t page = 4096;
// Numbers of general registers, which PTRACE_PEEKUSER and PTRACE_POKEUSER take as the address.
constexpr unsigned v0 = 2, a0 = 4, t0 = 8, s0 = 16;
constexpr int trapped = wait_status::stopped(SIGTRAP);

// A child that has stopped for its tracer, and runs `body` when it is resumed.
template <typename Body>
pid_t traced_child(Body body)
{
    pid_t child = spawn([&] {
        CHECK_EQ(sys::ptrace(PTRACE_TRACEME, 0, 0, 0), 0);
        // A traced task stops at a signal before it acts on it. Resuming with signal 0 drops the
        // SIGHUP, which would otherwise end the child before its body runs.
        sys::kill(sys::getpid(), SIGHUP);
        return body();
    });
    REQUIRE_EQ(wait_for(child), wait_status::stopped(SIGHUP));
    return child;
}

// The raw system call stores the word through its last argument and returns only a status. After a
// failure the value stays 0, so a caller that expects 0 relies on the check in here.
u32 peek(int request, pid_t child, sys::word where)
{
    u32 value = 0;
    CHECK_EQ(sys::ptrace(request, child, where, &value), 0);
    return value;
}

// The call is expected to return the signal it was given, not 0. What comes back from here is the
// child's next wait status, be it a stop, an exit or a death by signal.
int resume(pid_t child, int request = PTRACE_CONT, int signal = 0)
{
    CHECK_EQ(sys::ptrace(request, child, 0, signal), signal);
    return wait_for(child);
}

[[noreturn]] void spin()
{
    for (;;)
        sys::sched_yield();
}

} // namespace

TEST_CASE(words_are_read_and_written_across_pages)
{
    // A stack area above the hole is not grown down to bridge it.
    char* memory = map_anonymous(4 * page);
    // This leaves pages 0 and 1, a hole at page 2, and a stack area in page 3 that can grow
    // downwards.
    sys::munmap(memory + 2 * page, 2 * page);
    REQUIRE(!is_error(sys::mmap(memory + 3 * page, page, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, -1, 0)));
    char* seam = memory + page;
    // "abcd" ends the first page, and "efgh" with its terminator starts the second.
    memcpy(seam - 4, "abcdefgh", 9);

    pid_t child = traced_child([&] { CHECK_EQ(seam - 4, "abc1234h"); });
    // Offsets -3 to -1 give words that straddle the two pages, and 1 a misaligned word within one.
    // The parent's own bytes serve for comparison, since the fork copied them.
    for (int offset = -4; offset <= 1; ++offset) {
        u32 word = peek(PTRACE_PEEKDATA, child, seam + offset);
        CHECK_EQ(memcmp(&word, seam + offset, sizeof word), 0, "offset %d", offset);
    }
    // In little-endian order this is "1234": one byte goes to the first page and three to the
    // second, over "defg". Only the child's copy changes.
    CHECK_EQ(sys::ptrace(PTRACE_POKEDATA, child, seam - 1, 0x34333231), 0);
    CHECK_EQ(seam - 4, "abcdefgh");

    u32 word;
    // Two bytes of this word would still fit before the hole. The next line shows that not even
    // those were written.
    CHECK_EQ(sys::ptrace(PTRACE_POKEDATA, child, seam + page - 2, ~0U), -EIO);
    CHECK_EQ(peek(PTRACE_PEEKDATA, child, seam + page - 4), 0);
    CHECK_EQ(sys::ptrace(PTRACE_PEEKDATA, child, 0x80002000, &word), -EIO);
    CHECK_EQ(sys::ptrace(PTRACE_PEEKDATA, child, seam, bad_pointer()), -EFAULT);
    CHECK_EQ(resume(child), 0);
}

TEST_CASE(a_breakpoint_is_planted_in_the_childs_text_alone)
{
    constexpr u32 breakpoint = 0x0000000d;
    snippet code = SNIPPET("li $v0, 5");
    auto* text = reinterpret_cast<volatile u32*>(code);
    u32 original = *text;

    pid_t child = traced_child([&] {
        int result = code(0, 0);
        // The tracer's write must not have left the page writable for the child itself.
        CHECK_EQ(run_snippet(SNIPPET("sw $0, 0($a0)"), address_of(code)).signal, SIGSEGV);
        return result;
    });
    CHECK_EQ(sys::ptrace(PTRACE_POKETEXT, child, code, breakpoint), 0);
    CHECK_EQ(*text, original);
    CHECK_EQ(resume(child), trapped);
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, traced_register::pc), code);

    // With 9 in $v0 and the pc moved past the breakpoint, the snippet returns 9 instead of 5, and
    // the child later exits with that.
    sys::ptrace(PTRACE_POKEUSER, child, v0, 9);
    sys::ptrace(PTRACE_POKEUSER, child, traced_register::pc, text + 1);
    CHECK_EQ(resume(child), wait_status::stopped(SIGSEGV));
    // The child's own store stopped it with SIGSEGV. The signal has to be passed on for
    // run_snippet in the child to see it.
    CHECK_EQ(resume(child, PTRACE_CONT, SIGSEGV), wait_status::exited(9));
}

TEST_CASE(a_read_only_attach_of_shared_memory_stays_unwritten)
{
    auto ipc = [](ipc_call call, auto... arguments) {
        return sys::ipc(static_cast<u32>(call), arguments...);
    };
    long segment = ipc(ipc_call::shmget, IPC_PRIVATE, page, IPC_CREAT | 0600);
    u32* attached = nullptr;
    // The raw call stores the address through its last argument and returns only a status.
    REQUIRE_EQ(ipc(ipc_call::shmat, segment, SHM_RDONLY, &attached), 0);

    pid_t child = traced_child([] {});
    CHECK_EQ(sys::ptrace(PTRACE_POKEDATA, child, attached, 1), -EIO);
    CHECK_EQ(peek(PTRACE_PEEKDATA, child, attached), 0);
    CHECK_EQ(resume(child), 0);
}

TEST_CASE(a_page_that_cannot_be_faulted_in_is_an_error)
{
    needs_simulator();
    REQUIRE_EQ(write_file("/tmp/short", "x"), 0);
    descriptor file{sys::open("/tmp/short", O_RDWR)};
    long mapped = sys::mmap(0, 2 * page, PROT_READ, MAP_SHARED, file, 0);
    // Nobody has touched the mapping yet, so the tracer's first read has to fault the page in.
    pid_t child = traced_child([] {});

    u32 word;
    simulator("fail resolve_mm_fault 1");
    CHECK_EQ(sys::ptrace(PTRACE_PEEKDATA, child, mapped, &word), -EIO);
    // The file has one byte and the rest of its page reads as zeros, so the little-endian word
    // equals 'x'.
    CHECK_EQ(peek(PTRACE_PEEKDATA, child, mapped), 'x');
    CHECK_EQ(resume(child), 0);
}

TEST_CASE(registers_are_numbered_and_guarded)
{
    pid_t child = traced_child([] {});
    constexpr unsigned fp8 = traced_register::first_fp + 8;
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, fp8), 0xffffffff);
    CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, fp8, 3), 0);
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, fp8), 3);
    // The neighbour still reads as ones, so the write changed just the register it named.
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, fp8 + 1), 0xffffffff);

    // The stop came at the end of a system call, whose entry saved none of these.
    for (unsigned number : {1U, t0, 24U, 27U, +traced_register::hi, +traced_register::badvaddr,
                            +traced_register::fp_revision})
        CHECK_EQ(peek(PTRACE_PEEKUSER, child, number), 0, "register %u", number);

    u32 word;
    CHECK_EQ(sys::ptrace(PTRACE_PEEKUSER, child, traced_register::fp_revision + 1, &word), -EIO);
    for (unsigned number :
         {+traced_register::cause, +traced_register::badvaddr, +traced_register::fp_revision, ~0U})
        CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, number, 0), -EIO, "register %u", number);
    // A refused request leaves the child stopped, which the last resume of this case depends on.
    CHECK_EQ(sys::ptrace(PTRACE_CONT, child, 0, SIGNAL_COUNT + 1), -EIO);
    CHECK_EQ(sys::ptrace(9, child, 0, 0), -EIO);
    CHECK_EQ(resume(child, PTRACE_CONT, SIGTERM), SIGTERM);
}

TEST_CASE(system_calls_stop_before_and_after)
{
    pid_t child = traced_child([] {
        sys::umask(0111);
        return sys::umask(0);
    });
    CHECK_EQ(resume(child, PTRACE_SYSCALL), trapped);
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, v0), SYS_umask);
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, a0), 0111);
    // The argument is changed at the entry stop, so the call has to run with 0123 and not 0111.
    sys::ptrace(PTRACE_POKEUSER, child, a0, 0123);

    CHECK_EQ(resume(child, PTRACE_SYSCALL), trapped);
    // At the exit stop $v0 holds the mask the child inherited, which the parent's own umask call
    // returns too. The child's second call then returns 0123 as its exit status.
    CHECK_EQ(peek(PTRACE_PEEKUSER, child, v0), sys::umask(0));
    CHECK_EQ(resume(child), wait_status::exited(0123));
}

TEST_CASE(attaching_borrows_a_task_from_its_parent)
{
    pid_t target = spawn(spin);
    CHECK_EQ(sys::ptrace(PTRACE_ATTACH, sys::getpid(), 0, 0), -EPERM);
    CHECK_EQ(sys::ptrace(PTRACE_ATTACH, 1, 0, 0), -EPERM);
    CHECK_EQ(sys::ptrace(PTRACE_ATTACH, 30000, 0, 0), -ESRCH);
    CHECK_EQ(sys::ptrace(PTRACE_CONT, target, 0, 0), -ESRCH);

    in_child([&] {
        sys::setuid(1);
        CHECK_EQ(sys::ptrace(PTRACE_ATTACH, target, 0, 0), -EPERM);
    });
    in_child([&] {
        CHECK_EQ(sys::ptrace(PTRACE_ATTACH, target, 0, 0), 0);
        CHECK_EQ(sys::ptrace(PTRACE_ATTACH, target, 0, 0), -EPERM);
        // Attaching makes the tracer the target's parent for the time being, so it can wait for a
        // task it did not spawn. After the detach, the death by SIGTERM is reported to the real
        // parent again.
        CHECK_EQ(wait_for(target), wait_status::stopped(SIGSTOP));
        CHECK_EQ(sys::ptrace(PTRACE_DETACH, target, 0, SIGTERM), 0);
    });
    CHECK_EQ(wait_for(target), SIGTERM);
}

TEST_CASE(kill_ends_a_stopped_or_a_running_child)
{
    for (bool running : {false, true}) {
        pid_t child = traced_child(spin);
        if (running) {
            sys::ptrace(PTRACE_CONT, child, 0, 0);
            sleep_ms(10);
            // Registers are accessible only while the child is stopped, whereas the kill below has
            // to work in both states.
            CHECK_EQ(sys::ptrace(PTRACE_POKEUSER, child, s0, 0), -ESRCH);
        }
        CHECK_EQ(sys::ptrace(PTRACE_KILL, child, 0, 0), 0);
        CHECK_EQ(wait_for(child), SIGKILL);
    }
}

// The tracer kills without waiting first, so each child still holds the code it stopped or exited
// with.
TEST_CASE(kill_overrides_the_signal_of_the_stop_and_spares_a_zombie)
{
    pid_t stopped = spawn([] {
        // Were the pending SIGALRM delivered in place of the kill, this handler would make the
        // status exited(7).
        handle_signal(SIGALRM, [](int) { sys::exit(7); });
        sys::ptrace(PTRACE_TRACEME, 0, 0, 0);
        sys::kill(sys::getpid(), SIGALRM);
        return 0;
    });
    pid_t exited = spawn([] {
        sys::ptrace(PTRACE_TRACEME, 0, 0, 0);
        return 3;
    });
    // Time for one child to stop and the other to exit, as waiting for them would collect the
    // codes that the kills must meet.
    sleep_ms(50);

    CHECK_EQ(sys::ptrace(PTRACE_KILL, stopped, 0, 0), 0);
    CHECK_EQ(sys::ptrace(PTRACE_KILL, exited, 0, 0), 0);
    CHECK_EQ(wait_for(stopped), SIGKILL);
    CHECK_EQ(wait_for(exited), wait_status::exited(3));
}

// Else the child of a traced vfork stops for its own parent, which sleeps until it goes on.
TEST_CASE(a_traced_vfork_child_stops_for_the_tracer_and_a_kill_ends_the_wait)
{
    pid_t parent = traced_child([] {
        // CLONE_PTRACE hands the new child to the same tracer, and CLONE_VFORK keeps the parent
        // asleep until that child exits or executes a program.
        if (sys::clone(CLONE_VFORK | CLONE_PTRACE | SIGCHLD, 0) == 0) {
            sys::kill(sys::getpid(), SIGSTOP);
            sys::exit(0);
        }
        return 1;
    });
    // Not resume(), whose wait would hang: the parent sleeps until its child goes on, and the
    // child is stopped.
    CHECK_EQ(sys::ptrace(PTRACE_CONT, parent, 0, 0), 0);
    sleep_ms(50);
    int status = 0;
    pid_t child = sys::waitpid(-1, &status, WNOHANG);
    CHECK(child > 0 && child != parent, "child %d", child);
    CHECK_EQ(status, wait_status::stopped(SIGSTOP));

    // The child is still stopped here, so the parent can only die if the signal breaks its vfork
    // sleep.
    CHECK_EQ(sys::kill(parent, SIGKILL), 0);
    sleep_ms(50);
    CHECK_EQ(sys::waitpid(parent, &status, WNOHANG), parent);
    CHECK_EQ(status, SIGKILL);
    // A failed CHECK does not end the case, and waitpid may have given 0 or an error instead of a
    // child.
    if (child > 0) {
        CHECK_EQ(sys::ptrace(PTRACE_CONT, child, 0, 0), 0);
        CHECK_EQ(wait_for(child), wait_status::exited(0));
    }
}

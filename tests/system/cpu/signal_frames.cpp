// Starting a signal handler, coming back from it, and what becomes of the call it interrupted.

#include "snippets.h"

namespace {

// Interrupts running code with traps, timer alarms and kill, then checks what the handler was
// given and what the interrupted code finds afterwards. Handlers read and edit the saved registers
// through the frame, and assembly snippets give the outcome in $v0. Calls that sleep are hit after
// a short delay, so those cases need the call to be waiting by then.
constexpr unsigned v0 = 2, t0 = 8, sp = 29;

volatile int handled;

void count_signal(int)
{
    handled = handled + 1;
}

void start_timer(s32 microseconds, s32 repeat = 0)
{
    interval_timer timer{{0, repeat}, {0, microseconds}};
    sys::setitimer(ITIMER_REAL, &timer, nullptr);
}

u32 blocked_signals()
{
    return sys::sgetmask();
}

} // namespace

TEST_CASE(a_handler_gets_the_frame_and_may_edit_it)
{
    catch_with_frame(SIGTRAP, [](int signal, int zero, user_signal_frame& frame) {
        user_signal_context& context = frame.context;
        CHECK_EQ(signal, SIGTRAP);
        CHECK_EQ(zero, 0);
        CHECK_EQ(address_of(&frame), align_down<u32>(context.regs[sp] - sizeof frame, 8));
        CHECK_EQ(__builtin_return_address(0), frame.trampoline);
        CHECK_EQ(frame.trampoline[0], 0x27bd0020);
        CHECK_EQ(frame.trampoline[1], 0x24021017);
        CHECK_EQ(frame.trampoline[2], 0x0000000c);
        CHECK_EQ(context.regs[t0], 0xfffffffbULL);
        CHECK_EQ(context.regs[0] | context.regs[26] | context.regs[27], 0ULL);
        CHECK_EQ(context.blocked.words[0], signal_set::bit(SIGHUP));
        CHECK_EQ(blocked_signals(), signal_set::of(SIGHUP, SIGTRAP).words[0]);

        context.regs[v0] = 40;
        context.lo = 2;
        // epc still points at the break, which would trap again without this step.
        context.epc += 4;
        context.blocked = signal_set::of(SIGINT, SIGKILL, SIGSTOP);
    });

    sys::ssetmask(signal_set::bit(SIGHUP));
    snippet code =
        SNIPPET("addiu $sp, -4; li $t0, -5; break; addiu $sp, 4; mflo $t0; addu $v0, $t0");
    // The handler's 40 in $v0 plus its 2 in lo, which mflo brings to $t0 after the break.
    CHECK_EQ(code(0, 0), 42);
    // SIGKILL and SIGSTOP cannot be blocked, so of the edited mask only SIGINT is left.
    CHECK_EQ(blocked_signals(), signal_set::bit(SIGINT));
}

TEST_CASE(every_register_survives_signals_from_the_timer)
{
    // Holds patterns until the word at $a0 reaches $a1, and gives the bits that changed.
#define HELD                                                                                       \
    "1, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 28, 30"
#define FOR_HELD(text) "\n.irp r, " HELD "\n" text "\n.endr\n"
    // clang-format off
    snippet hold = SNIPPET(
        "addiu $sp, -128" FOR_HELD("sw $\\r, 4 * \\r($sp); li $\\r, 0x101 * \\r") "mthi $8; mtlo $9\n"
        "1: lw $v0, 0($a0); slt $v0, $v0, $a1; bnez $v0, 1b; nop\n"
        "mfhi $a0; mflo $a1; xor $a0, $8; xor $a1, $9; or $v0, $a0, $a1"
        FOR_HELD("xori $\\r, $\\r, 0x101 * \\r; or $v0, $\\r; lw $\\r, 4 * \\r($sp)") "addiu $sp, 128");
    // clang-format on

    handle_signal(SIGALRM, count_signal);
    start_timer(10'000, 10'000);
    // The loop ends after 100 alarms, about a second, and 0 means no difference in any held
    // register, hi or lo.
    CHECK_EQ(hold(address_of(&handled), 100), 0);
}

TEST_CASE(an_interrupted_read_restarts_only_if_the_action_says_so)
{
    for (u32 flags : {0U, SA_RESTART}) {
        static int ends[2];
        REQUIRE_EQ(sys::pipe(ends), 0);
        // Data is waiting whenever the handler returns, so -EINTR means the read was not tried
        // again.
        handle_signal(SIGALRM, [](int) { sys::write(ends[1], "ab", 2); }, flags);
        start_timer(20'000);
        char bytes[4];
        CHECK_EQ(sys::read(ends[0], bytes, sizeof bytes), flags ? 2 : -EINTR);
    }
}

TEST_CASE(a_call_that_is_stopped_and_continued_restarts_with_its_fourth_argument)
{
    pid_t stopped_waiter = spawn([] {
        pid_t child = spawn([] { sleep_ms(100); });
        resource_usage usage;
        // A first word other than -1 shows that the restarted call kept its usage pointer. That
        // argument is in $a3, which also carries the error flag out of a call, so a restart must
        // put it back.
        memset(&usage, 0xff, sizeof usage);
        CHECK_EQ(sys::wait4(child, nullptr, 0, &usage), child);
        CHECK(*reinterpret_cast<s32*>(&usage) != -1);
    });
    sleep_ms(20);
    sys::kill(stopped_waiter, SIGSTOP);
    CHECK_EQ(wait_for(stopped_waiter, WUNTRACED), wait_status::stopped(SIGSTOP));
    sys::kill(stopped_waiter, SIGCONT);
    CHECK_EQ(wait_for(stopped_waiter), 0);
}

TEST_CASE(pause_and_sigsuspend_end_only_for_a_handler)
{
    handle_signal(SIGALRM, count_signal, SA_RESTART);
    pid_t self = sys::getpid();
    spawn([&] {
        // Each call meets a stop and a continue before its alarm, and would return with handled
        // one short if either ended it.
        for (int signal : {SIGSTOP, SIGCONT, SIGALRM, SIGSTOP, SIGCONT, SIGALRM}) {
            sleep_ms(20);
            sys::kill(self, signal);
        }
    });
    CHECK_EQ(sys::pause(), -EINTR);
    CHECK_EQ(handled, 1);

    // Holds the second alarm back until sigsuspend opens the mask; taken earlier, it would leave
    // the call asleep.
    sys::ssetmask(signal_set::bit(SIGALRM));
    signal_set none;
    CHECK_EQ(sys::sigsuspend(&none), -EINTR);
    CHECK_EQ(handled, 2);
    CHECK_EQ(blocked_signals(), signal_set::bit(SIGALRM));
    CHECK_EQ(sys::sigsuspend(bad_pointer<signal_set>()), -EFAULT);
}

TEST_CASE(action_flags_shape_the_delivery)
{
    // 1 means the handler ran with nothing blocked, and 0 that it did not run.
    handle_signal(SIGHUP, [](int) { handled = 1 + blocked_signals(); }, SA_ONESHOT | SA_NOMASK);
    sys::kill(sys::getpid(), SIGHUP);
    CHECK_EQ(handled, 1);
    // The fillers show what the query writes: the 5 becomes SIG_DFL, as the handler was good for
    // one signal, and the 7 stays.
    signal_action now{.action_handler = 5, .reserved = {7, 7}};
    CHECK_EQ(sys::sigaction(SIGHUP, nullptr, &now), 0);
    CHECK_EQ(now.action_handler, SIG_DFL);
    CHECK_EQ(now.reserved[0], 7);

    handle_signal(SIGHUP, count_signal, SA_SIGINFO);
    sys::kill(sys::getpid(), SIGHUP);
    CHECK_EQ(handled, 1);
    CHECK_EQ(blocked_signals(), signal_set::bit(SIGHUP));
}

TEST_CASE(signals_that_are_ignored_by_default_stay_so_after_being_blocked)
{
    // Surviving is the test: a fatal default would end the case once the mask opens.
    sys::ssetmask(~0U);
    for (int signal : {SIGURG, SIGWINCH, SIGCHLD, SIGCONT})
        sys::kill(sys::getpid(), signal);
    sys::ssetmask(0);
}

TEST_CASE(ignoring_children_reaps_them)
{
    set_disposition(SIGCHLD, SIG_IGN);
    pid_t child = spawn([] {});
    sleep_ms(20);
    sleep_ms(20);
    CHECK_EQ(sys::waitpid(child, nullptr, WNOHANG), -ECHILD);
}

TEST_CASE_IN_INIT(the_first_process_takes_no_default_action)
{
    for (int signal : {SIGSTOP, SIGTERM, SIGKILL})
        CHECK_EQ(sys::kill(1, signal), 0);
}

TEST_CASE(an_unusable_stack_ends_the_task)
{
    constexpr size_t page = 4096;
    // One page between two unmapped ones, so a frame that crosses either edge faults. At mapped +
    // page + 8 it would begin inside and end beyond the page.
    address_t mapped = address_of(map_anonymous(3 * page)) + page;
    sys::munmap(mapped - page, page);
    sys::munmap(mapped + page, page);

    snippet take_signal = SNIPPET("move $sp, $a0; break");
    snippet come_back = SNIPPET("move $sp, $a0; li $v0, 4119; syscall");
    const struct {
        snippet code;
        address_t stack;
    } rows[] = {
        {take_signal, 0x2000},
        {take_signal, 0x80003000},
        {take_signal, mapped + 592},
        {take_signal, mapped + page + 8},
        {come_back, mapped + 2},
        {come_back, 0x80002000},
        {come_back, mapped + page - 576},
        {come_back, mapped - 16},
    };
    handle_signal(SIGTRAP, [](int) { sys::exit(1); });
    handle_signal(SIGSEGV, [](int) { sys::exit(2); });
    // An exit status would mean that a handler ran; the task must die of SIGSEGV although that
    // signal has a handler.
    for (auto [code, stack] : rows)
        CHECK_EQ(in_child([&] { code(stack, 0); }), SIGSEGV, "stack at %lx", stack);
}

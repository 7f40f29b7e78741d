// The calling convention, and the calls that belong to the processor.

#include "abi/sysmips.h"
#include "snippets.h"

namespace {

constexpr size_t page = 4096;

} // namespace

TEST_CASE(calls_without_a_handler_are_refused)
{
    for (long number : {0, 12, 3999, 4017, 4101, 4110, 4113, 4148, 4193, 4208, 4210, 5000, -1}) {
        CHECK_EQ(system_call(number), -ENOSYS, "call %ld", number);
        CHECK_EQ(system_call(SYS_indirect, number), -ENOSYS, "indirect call %ld", number);
    }
    // These have handlers, which say only that the system has no such service.
    for (long number : {SYS_acct, SYS_quotactl, SYS_nfs_server_control}) {
        CHECK_EQ(system_call(number), -ENOSYS, "call %ld", number);
        CHECK_EQ(system_call(number, "/tmp/account", 1, 2, 3), -ENOSYS, "call %ld", number);
    }
    CHECK_EQ(system_call(SYS_indirect, SYS_indirect), -EINVAL);
    CHECK_EQ(system_call(SYS_idle), -EPERM);
}

TEST_CASE(code_written_as_data_runs_once_the_caches_are_flushed)
{
    // addiu $v0, $zero, N; jr $ra; nop
    constexpr u32 load_result = 0x24020000, return_to_caller = 0x03e00008;
    auto* words =
        reinterpret_cast<volatile u32*>(map_anonymous(page, PROT_READ | PROT_WRITE | PROT_EXEC));
    words[1] = return_to_caller;
    words[2] = 0;
    auto code = reinterpret_cast<snippet>(const_cast<u32*>(words));

    const struct {
        const char* way;
        long (*flush)();
    } ways[] = {{"cacheflush", [] { return long(sys::cacheflush()); }},
                {"sysmips", [] { return sys::sysmips(SYSMIPS_FLUSH_CACHE); }},
                {"cacheflush again", [] { return long(sys::cacheflush()); }}};
    u32 result = 1;
    for (auto [way, flush] : ways) {
        words[0] = load_result | result;
        CHECK_EQ(flush(), 0, "%s", way);
        CHECK_EQ(code(0, 0), result, "%s", way);
        result++;
    }
}

TEST_CASE(stack_arguments_must_lie_in_user_memory)
{
    // Makes call $a1 with arguments 0, 0, 0 and 0x802 (for mmap: map no bytes), the stack pointer
    // in $a0. The result is an error number or 0.
    snippet call_with_stack = SNIPPET("move $t9, $sp; move $sp, $a0; move $v0, $a1; li $a0, 0;"
                                      "li $a1, 0; li $a2, 0; li $a3, 0x802; syscall;"
                                      "move $sp, $t9");
    // The five-argument calls whose handlers use two: prctl refuses option 0, and init_module an
    // ordinary user, once their arguments are fetched.
    const struct {
        long number;
        u32 highest_stack; // whose last argument word ends at the top of user memory
        long fetched;
    } calls[] = {{SYS_mmap, 0x7fffffe8, 0},
                 {SYS_prctl, 0x7fffffec, EINVAL},
                 {SYS_init_module, 0x7fffffec, EPERM}};
    constexpr uid_t ordinary = 1000;
    REQUIRE_EQ(in_child([&] {
                   sys::setuid(ordinary);
                   for (auto [number, highest, fetched] : calls) {
                       CHECK_EQ(call_with_stack(highest, number), fetched, "call %ld", number);
                       for (u32 stack : {highest + 4, 0x80002000U, 0xfffffff0U, 0x1000U})
                           CHECK_EQ(call_with_stack(stack, number), EFAULT, "call %ld, stack at %x",
                                    number, stack);
                   }
               }),
               0);
}

TEST_CASE(the_indirect_call_shifts_its_arguments)
{
    CHECK_EQ(system_call(SYS_indirect, SYS_getpid), sys::getpid());

    // Maps a page at $a0: the sixth argument, a misaligned offset or 0, is the third on the stack.
    snippet map = SNIPPET("addiu $sp, -32; li $t0, 0x812; sw $t0, 16($sp); sw $0, 20($sp);"
                          "sw $a1, 24($sp); move $a1, $a0; li $a0, 4090; li $a2, 4096; li $a3, 3;"
                          "li $v0, 4000; syscall; addiu $sp, 32");
    constexpr u32 place = 0x30000000;
    CHECK_EQ(map(place, 0), place);
    CHECK_EQ(map(place, 1), EINVAL);

    long child = system_call(SYS_indirect, SYS_fork);
    if (child == 0)
        sys::exit(7);
    CHECK_EQ(wait_for(child), wait_status::exited(7));

    snippet odd_stack = SNIPPET("addiu $sp, -2; li $a0, 4020; li $v0, 4000; syscall; addiu $sp, 2");
    CHECK_EQ(in_child([&] { odd_stack(0, 0); }) & wait_status::signal_mask, SIGSEGV);
}

TEST_CASE(no_kernel_values_are_left_in_the_scratch_registers)
{
    // Makes call $a0 with an unmapped argument, and ORs together what a call does not preserve.
    snippet leftovers = SNIPPET("move $v0, $a0; li $a0, 0x1000; syscall; mfhi $v0; mflo $v1;"
                                ".irp r, 1, 3, 8, 9, 10, 11, 12, 13, 14, 15, 24\n"
                                "or $v0, $\\r\n.endr");
    for (int number : {SYS_times, SYS_sysinfo, SYS_sigsuspend, SYS_sched_yield, 5000})
        CHECK_EQ(leftovers(number, 0), 0, "call %d", number);
}

TEST_CASE(the_atomic_exchange_gives_the_old_word_even_as_an_error)
{
    // The raw result is in $v0, and the error flag goes to bit 30.
    snippet exchange = SNIPPET("move $a2, $a1; move $a1, $a0; li $a0, 2001; li $v0, 4149; syscall;"
                               "sll $a3, 30; xor $v0, $a3");
    constexpr u32 error = 1U << 30;
    const struct {
        s32 old;
        u32 result;
    } rows[] = {{0, 0}, {-5, error | 5}, {-1134, error | 1134}, {-1135, static_cast<u32>(-1135)}};

    auto* word = reinterpret_cast<s32*>(map_anonymous(page));
    CHECK_EQ(sys::sysmips(SYSMIPS_ATOMIC_SET, word, 1), 0);
    for (auto [old, result] : rows) {
        *word = old;
        CHECK_EQ(exchange(address_of(word), 99), result);
        CHECK_EQ(*word, 99);
    }

    CHECK_EQ(in_child([&] { return sys::sysmips(SYSMIPS_ATOMIC_SET, word, 1) + *word; }),
             wait_status::exited(100));
    CHECK_EQ(*word, 99);

    sys::mprotect(word, page, PROT_READ);
    for (address_t refused : {address_of(word), address_of(bad_pointer()), 0x80002000UL})
        CHECK_EQ(sys::sysmips(SYSMIPS_ATOMIC_SET, refused, 1), -EFAULT);
}

TEST_CASE(the_node_name_shows_in_the_old_records)
{
    char longest[MAX_SYSTEM_NAME + 1] = {};
    memset(longest, 'n', MAX_SYSTEM_NAME);
    CHECK_EQ(sys::sysmips(SYSMIPS_SET_NAME, +longest), -EINVAL);
    CHECK_EQ(sys::sysmips(SYSMIPS_SET_NAME, longest + 1), 0);
    CHECK_EQ(sys::sysmips(SYSMIPS_SET_NAME, "a-long-name"), 0);

    struct {
        short_utsname record;
        char after = 'x';
    } fuller;
    CHECK_EQ(system_call(SYS_short_uname, &fuller), 0);
    CHECK_EQ(fuller.record.names[1], "a-long-name");
    CHECK_EQ(fuller.after, 'x');

    old_utsname old;
    CHECK_EQ(system_call(SYS_old_uname, &old), 0);
    CHECK_EQ(old.names[1], "a-long-n");
    CHECK_EQ(system_call(SYS_old_uname, bad_pointer()), -EFAULT);

    sys::setuid(1);
    CHECK_EQ(sys::sysmips(SYSMIPS_SET_NAME, "mine"), -EPERM);
}

TEST_CASE(user_strings_and_buffers_end_where_user_memory_does)
{
    char* text = map_anonymous(2 * page);
    sys::munmap(text + page, page);
    memset(text, 'x', page);
    CHECK_EQ(sys::open(text + page - 10, O_RDONLY), -EFAULT);
    CHECK_CONTAINS(kernel_log(), "Exception at [<");

    descriptor file{sys::open("/bin/sh", O_RDONLY)};
    CHECK_EQ(sys::read(file, pointer_to(0x7ffffff0), 32), -EFAULT);

    auto* top = pointer_to<char>(0x7ffffff8);
    memset(top, 'x', 8);
    const char* arguments[] = {top, nullptr};
    CHECK_EQ(sys::open(top, O_RDONLY), -EFAULT);
    CHECK_EQ(sys::execve("/bin/sh", arguments, arguments + 1), -EFAULT);
}

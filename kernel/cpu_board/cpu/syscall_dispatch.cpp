// The long way through a system call, for those that the entry code cannot simply jump to: traced
// calls, unknown ones, and those that need the frame or arguments from the user stack.

#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/page.h"
#include "cpu_board/syscalls.h"
#include "faults.h"
#include "signal_delivery.h"
#include "syscall_table.h"

namespace {

using argument_list = u32[MAX_ARGUMENTS];

const syscall_row* find_call(u32 number)
{
    u32 index = number - FIRST_SYSCALL;
    return index < sys_call_table.size() ? &sys_call_table[index] : nullptr;
}

// Fetches the arguments from number `first` on, which lie above the room for the register ones.
bool fetch_stack_arguments(const entry_frame& frame, const syscall_row& call, unsigned first,
                           argument_list& arguments)
{
    address_t stack = frame.regs[reg::sp];
    address_t word = stack + REGISTER_ARGUMENTS * sizeof(u32);
    for (unsigned i = first; i < call.argument_count; ++i, word += sizeof(u32))
        if ((stack | (word + sizeof(u32) - 1)) >= USER_SPACE_END || !try_load(arguments[i], word))
            return false;
    return true;
}

// The types differ on purpose: see `syscall_handler`.
[[clang::no_sanitize("function")]] long invoke(const syscall_row& call, entry_frame& frame,
                                               const argument_list& arguments)
{
    auto [a, b, c, d, e, f] = arguments;
    return call.takes_frame ? call.handler(address_of(&frame), a, b, c, d, e)
                            : call.handler(a, b, c, d, e, f);
}

void store_result(entry_frame& frame, long result)
{
    bool failed = is_error(result);
    frame.regs[reg::v0] = failed ? -result : result;
    frame.regs[reg::a3] = failed;
    frame.regs[reg::call_error] = failed ? -result : 0;
}

bool is_traced(const entry_frame& frame)
{
    constexpr u32 both = task_flag::traced | task_flag::tracing_syscalls;
    return (current->flags & both) == both && frame.from_user();
}

void trace_stop()
{
    if (int signal = stop_for_tracer(SIGTRAP))
        send_sig(signal, *current, sent_by::kernel);
}

} // namespace

extern "C" void dispatch_system_call(entry_frame& frame)
{
    const syscall_row* call = find_call(frame.regs[reg::v0]);
    if (!call)
        return store_result(frame, -ENOSYS);

    argument_list arguments = {};
    if (!fetch_stack_arguments(frame, *call, REGISTER_ARGUMENTS, arguments))
        return store_result(frame, -EFAULT);

    bool traced = is_traced(frame);
    if (traced)
        trace_stop();

    for (unsigned i = 0; i < REGISTER_ARGUMENTS; ++i)
        arguments[i] = frame.regs[reg::a0 + i];
    store_result(frame, invoke(*call, frame, arguments));

    if (traced && is_traced(frame))
        trace_stop();
}

// The first argument is the number of the call to make with the others.
long sys_indirect(entry_frame& frame)
{
    u32 number = frame.regs[reg::a0];
    const syscall_row* call = find_call(number);
    if (!call)
        return -ENOSYS;
    if (number == SYS_indirect)
        return -EINVAL;

    if (!is_aligned(frame.regs[reg::sp], sizeof(u32))) {
        printk("unaligned usp -EFAULT\n");
        send_sig(SIGSEGV, *current, sent_by::kernel);
        return -EFAULT;
    }

    argument_list arguments = {frame.regs[reg::a1], frame.regs[reg::a2], frame.regs[reg::a3]};
    if (!fetch_stack_arguments(frame, *call, REGISTER_ARGUMENTS - 1, arguments))
        return -EFAULT;
    return invoke(*call, frame, arguments);
}

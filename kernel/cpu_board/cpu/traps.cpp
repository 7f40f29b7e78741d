// The exceptions that an instruction raises by what it is, and the ones that stop the machine.

#include "../board/board.h"
#include "core/printk.h"
#include "core/signal.h"
#include "core/timer.h"
#include "faults.h"
#include "fpu.h"

namespace {

[[noreturn]] void hang()
{
    for (;;)
        continue;
}

// The default for both bus error hooks. It never returns, so a bus error stops the machine unless
// another hook has been set.
void bus_error_report(entry_frame& frame)
{
    printk("Got Bus Error at %08lx\n", frame.epc);
    print_registers(frame);
    hang();
}

void announce(const char* name, const entry_frame& frame)
{
    printk("Got %s at %08lx.\n", name, frame.epc);
}

// At most `BURST` lines to a window of `WINDOW` ticks.
struct message_limit {
    static constexpr u32 WINDOW = 5 * HZ;
    static constexpr unsigned BURST = 10;

    u32 window_start = 0;
    unsigned printed = 0;

    bool allows()
    {
        // Makes the test and the count one step, since an interrupt handler could otherwise use
        // the same limit in between.
        interrupt_guard masked;
        // The unsigned difference stays right when the tick counter wraps: from 0xfffffff0 to 0x10
        // is 0x20 ticks.
        if (jiffies - window_start >= WINDOW) {
            window_start = jiffies;
            printed = 0;
        }
        // A refused line is not counted, so `printed` stays at BURST until the window is over: the
        // first ten lines pass and the eleventh is dropped.
        if (printed == BURST)
            return false;
        ++printed;
        return true;
    }
};

// Separate allowances, so a program that floods the console with ll and sc cannot use up the lines
// for floating point.
message_limit fp_messages;
message_limit linked_messages;

// The processor has neither, and programs are told so rather than given a slow imitation. Any
// program can raise these, so the console hears of only a few.
void report_linked_access(instruction refused, const entry_frame& frame)
{
    if (refused.major() != opcode::ll && refused.major() != opcode::sc)
        return;
    // The address is worked out as the instruction would have done it, from the base register and
    // the offset.
    if (linked_messages.allows())
        printk("%s: vaddr = 0x%08x, reg = %d\n", refused.major() == opcode::ll ? "ll" : "sc",
               frame.regs[refused.rs()] + refused.offset(), refused.rt());
}

// For an instruction that will not be carried out: execution moves past it, so a program that
// catches the signal resumes behind it. If moving on fails, delay_slot_epc has already sent a
// signal and this one is left out.
void skip_and_signal(entry_frame& frame, int signal)
{
    if (delay_slot_epc(frame) == 0)
        force_sig(signal, *current);
}

} // namespace

bool fp_line_allowed()
{
    return fp_messages.allows();
}

void (*fetch_bus_error_hook)(entry_frame& frame) = bus_error_report;
void (*data_bus_error_hook)(entry_frame& frame) = bus_error_report;

// A user frame may not name a kernel address, because the load runs with the kernel's rights; a
// kernel frame may name any. An empty result also covers a load that faults, so callers must be
// ready for one.
std::optional<instruction> fetch_instruction(const entry_frame& frame, address_t address)
{
    u32 word;
    if ((frame.from_user() && address >= USER_SPACE_END) || !try_load(word, address))
        return {};
    return instruction{word};
}

// Moves `epc` past the instruction that trapped. Outside a delay slot, 0x400100 becomes 0x400104.
// In one, `epc` is the address of the branch, so the branch is emulated to find where execution
// goes on. On a nonzero result a signal has been sent and `epc` is unchanged.
int delay_slot_epc(entry_frame& frame)
{
    // Register zero must read as 0 when the branch is emulated from the saved registers, whatever
    // its slot holds.
    frame.regs[reg::zero] = 0;
    if (!(frame.cause & cause_bit::in_delay_slot)) {
        frame.epc += sizeof(instruction);
        return 0;
    }

    if (!is_aligned(frame.epc, sizeof(instruction))) {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
        force_sig(SIGBUS, *current);
        return -EFAULT;
    }
    std::optional branch = fetch_instruction(frame, frame.epc);
    if (!branch) {
        force_sig(SIGSEGV, *current);
        return -EFAULT;
    }
    // The floating-point status is passed along because an FP branch depends on its condition bit.
    frame.epc = emulate_branch(*branch, frame.epc, frame.regs, current_fp_csr());
    return 0;
}

extern "C" {

// Also for the trap instructions. `epc` stays, for the debugger that planted the breakpoint.
void handle_breakpoint(entry_frame& frame)
{
    die_if_kernel("trap", frame);
    // In a delay slot `epc` is the branch before the breakpoint, so the instruction is looked up
    // by its faulting address. If it can no longer be read, the signal is SIGSEGV.
    force_sig(fetch_instruction(frame, faulting_address(frame)) ? SIGTRAP : SIGSEGV, *current);
}

void handle_reserved_instruction(entry_frame& frame)
{
    die_if_kernel("reserved instruction", frame);
    if (std::optional refused = fetch_instruction(frame, faulting_address(frame))) {
        report_linked_access(*refused, frame);
    } else {
        force_sig(SIGSEGV, *current);
        printk("[%s:%d] Illegal instruction %08x at %08lx, ra=%08x, CP0_STATUS=%08x\n",
               current->comm, current->pid,
               fetch_instruction(frame, frame.epc).value_or(instruction{}).word, frame.epc,
               frame.regs[reg::ra], frame.status);
    }
    skip_and_signal(frame, SIGILL);
}

void handle_coprocessor_unusable(entry_frame& frame)
{
    constexpr unsigned fp_unit = 1;
    // Only unit 1, the floating-point unit, can be handed over; an instruction for another
    // coprocessor ends in SIGILL, with `epc` left on it.
    if ((frame.cause & cause_bit::coprocessor) >> cause_bit::coprocessor_shift != fp_unit) {
        die_if_kernel("coprocessor instruction", frame);
        force_sig(SIGILL, *current);
        return;
    }

    // `epc` is not moved, so the instruction runs again, now with the unit enabled. FP use by the
    // kernel itself does not qualify and ends in die_if_kernel.
    if (has_fpu() && frame.from_user()) {
        give_fpu_to_current(frame);
        return;
    }

    // Without the unit the instruction cannot be carried out, and skipping it would leave the
    // program running on with whatever its destination held.
    if (fp_line_allowed()) {
        instruction refused =
            fetch_instruction(frame, faulting_address(frame)).value_or(instruction{});
        printk("Caught CPU trying to run FP instruction 0x%08x at EPC=0x%08lx\n", refused.word,
               frame.epc);
    }
    die_if_kernel("FP instruction", frame);
    skip_and_signal(frame, SIGILL);
}

void handle_overflow(entry_frame& frame)
{
    die_if_kernel("overflow", frame);
    skip_and_signal(frame, SIGFPE);
}

void handle_floating_point(entry_frame& frame)
{
    u32 csr = read_fp_csr();
    // A cause bit left set together with its enable bit would raise the exception again when the
    // register is next written.
    write_fp_csr(csr & ~fp_csr_bit::causes);

    if (csr & fp_csr_bit::unimplemented) {
        // The first unimplemented operation only turns on flush to zero and returns with `epc` in
        // place, so the instruction is tried again. If it traps once more, the bit is already set
        // and the instruction is simulated.
        if (!(csr & fp_csr_bit::flush_to_zero)) {
            if (fp_line_allowed())
                printk("Setting flush to zero for %s.\n", current->comm);
            write_fp_csr((csr & ~fp_csr_bit::unimplemented) | fp_csr_bit::flush_to_zero);
            return;
        }
        if (std::optional refused = fetch_instruction(frame, faulting_address(frame))) {
            if (fp_line_allowed())
                printk("<7>Unimplemented exception for insn %08x at 0x%08lx in %s.\n",
                       refused->word, frame.epc, current->comm);
            simulate_fp(*refused);
        } else {
            force_sig(SIGSEGV, *current);
        }
    }
    // What the simulation took over is done; anything else is an exception the program enabled.
    if (delay_slot_epc(frame) == 0 && !(csr & fp_csr_bit::unimplemented))
        force_sig(SIGFPE, *current);
}

void handle_fetch_bus_error(entry_frame& frame)
{
    announce("ibe", frame);
    // The hook decides the outcome: if it returns, the task resumes at whatever `epc` the frame
    // then holds.
    fetch_bus_error_hook(frame);
}

void handle_data_bus_error(entry_frame& frame)
{
    // Nothing is announced first, unlike for a fetch, so a hook that accepts the error can stay
    // silent. The default prints its own line.
    data_bus_error_hook(frame);
}

void handle_watch(entry_frame& frame)
{
    announce("watch", frame);
    print_registers(frame);
    panic("Caught WATCH exception - probably caused by stack overflow.");
}

void handle_reserved(entry_frame& frame)
{
    announce("reserved", frame);
    panic("Caught reserved exception - should not happen.");
}

// Takes no frame: a cache error saves its address in ErrorEPC, not in EPC, so it is read from
// there.
[[noreturn]] void report_cache_error()
{
    printk("Cache error exception: c0_errorepc == %08x\n", read_cp0<cp0::error_epc>());
    hang();
}
}

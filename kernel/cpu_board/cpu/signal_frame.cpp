// The record on the user stack that carries a program through a signal handler and back.
//
// For a task that has not used the FP unit (every task, on the VR41xx) the context's FP fields are
// written as zeros and never read.

#include "abi/signal_frame.h"

#include "abi/syscall_numbers.h"
#include "core/process.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/syscalls.h"
#include "cpu_board/thread.h"
#include "faults.h"
#include "fpu.h"
#include "processor.h"
#include "signal_delivery.h"

#include <utility>

extern "C" {
bool store_context_registers(address_t context, const entry_frame& frame);
bool load_context_registers(address_t context, entry_frame& frame);
}

namespace {

using context = user_signal_context;

constexpr size_t STACK_ALIGNMENT = 8;

constexpr u32 ADD_TO_SP = 0x27bd0000;
constexpr u32 LOAD_V0 = 0x24020000;
constexpr u32 SYSCALL = 0x0000000c;
constexpr u32 TRAMPOLINE[] = {ADD_TO_SP | offsetof(user_signal_frame, context),
                              LOAD_V0 | SYS_sigreturn, SYSCALL};

// The record is moved word by word, which costs far less than building it and copying it. Each
// of these tells whether it got through without a fault.

[[gnu::always_inline]] inline bool store_wide(u32 value, address_t to)
{
    return try_store(value, to) && try_store(0, to + sizeof value);
}

template <size_t Count>
[[gnu::always_inline]] inline bool store_words(const u32 (&words)[Count], address_t to)
{
#pragma unroll
    for (size_t i = 0; i < Count; ++i)
        if (!try_store(words[i], to + i * sizeof(u32)))
            return false;
    return true;
}

// Each even register with the odd one above it, as one double in the even one's slot.
bool save_fp_to_context(address_t to)
{
    bool owner = last_fpu_owner == current;
    if (owner)
        save_fp_to_task(*current);
    const task_cpu_state& state = current->thread;
    for (unsigned number = 0; number < std::size(state.fp_regs); number += 2) {
        address_t slot = to + offsetof(context, fp_regs) + number * sizeof(u64);
        if (!try_store(state.fp_regs[number], slot) ||
            !try_store(state.fp_regs[number + 1], slot + sizeof(u32)))
            return false;
    }
    return try_store(owner, to + offsetof(context, owns_fpu)) &&
           try_store(state.fp_csr, to + offsetof(context, fp_csr)) &&
           try_store(read_fp_revision(), to + offsetof(context, fp_revision));
}

// Into the task's record, from which its next FP instruction loads the unit.
bool restore_fp_from_context(address_t from)
{
    if (last_fpu_owner == current) {
        user_frame(*current).status &= ~status_bit::coprocessor1;
        last_fpu_owner = nullptr;
    }
    task_cpu_state& state = current->thread;
    for (unsigned number = 0; number < std::size(state.fp_regs); number += 2) {
        address_t slot = from + offsetof(context, fp_regs) + number * sizeof(u64);
        if (!try_load(state.fp_regs[number], slot) ||
            !try_load(state.fp_regs[number + 1], slot + sizeof(u32)))
            return false;
    }
    return try_load(state.fp_csr, from + offsetof(context, fp_csr));
}

bool save_fp_fields(address_t to)
{
    if (has_fpu() && current->used_math)
        return save_fp_to_context(to);
    return try_store(false, to + offsetof(context, owns_fpu)) &&
           try_store(0, to + offsetof(context, fp_csr)) &&
           try_store(0, to + offsetof(context, fp_revision));
}

bool save_context(address_t to, const entry_frame& frame, const signal_set& blocked)
{
    return store_context_registers(to, frame) &&
           try_store(frame.status, to + offsetof(context, status)) &&
           store_wide(frame.epc, to + offsetof(context, epc)) && save_fp_fields(to) &&
           store_wide(frame.hi, to + offsetof(context, hi)) &&
           store_wide(frame.lo, to + offsetof(context, lo)) &&
           try_store(frame.cause, to + offsetof(context, cause)) &&
           store_words(blocked.words, to + offsetof(context, blocked));
}

// Kept out of its caller, which never returns and so is compiled for size.
[[gnu::noinline, gnu::hot]] bool restore_context(address_t from, entry_frame& frame)
{
    signal_set blocked;
#pragma unroll
    for (address_t at = from + offsetof(context, blocked); u32& word : blocked.words)
        if (!try_load(word, std::exchange(at, at + sizeof word)))
            return false;
    set_blocked_signals(blocked & ~UNBLOCKABLE_SIGNALS);

    return load_context_registers(from, frame) &&
           try_load(frame.epc, from + offsetof(context, epc)) &&
           try_load(frame.hi, from + offsetof(context, hi)) &&
           try_load(frame.lo, from + offsetof(context, lo)) &&
           (!has_fpu() || !current->used_math || restore_fp_from_context(from));
}

} // namespace

void push_signal_frame(entry_frame& frame, int signal, address_t handler,
                       const signal_set& mask_to_restore)
{
    address_t base = align_down(frame.regs[reg::sp] - sizeof(user_signal_frame), STACK_ALIGNMENT);
    address_t trampoline = base + offsetof(user_signal_frame, trampoline);

    if (!user_access_ok(user_ptr<void>{base}, sizeof(user_signal_frame)) ||
        !save_context(base + offsetof(user_signal_frame, context), frame, mask_to_restore) ||
        !store_words(TRAMPOLINE, trampoline))
        task_exit(SIGSEGV);
    flush_cache_trampoline(trampoline);

    frame.regs[reg::a0] = signal;
    frame.regs[reg::a1] = 0;
    frame.regs[reg::a2] = base;
    frame.regs[reg::sp] = base;
    frame.regs[reg::ra] = trampoline;
    frame.regs[reg::t9] = handler;
    frame.epc = handler;
}

// Leaves the kernel directly, because a result would overwrite two of the restored registers.
long sys_sigreturn(entry_frame& frame)
{
    address_t saved = frame.regs[reg::sp];
    if (!is_aligned(saved, sizeof(u32)) ||
        !user_access_ok(user_ptr<void>{saved}, sizeof(context)) || !restore_context(saved, frame))
        task_exit(SIGSEGV);
    resume_frame(frame);
}

// The record on the user stack that carries a program through a signal handler and back.
//
// The processor has no FP unit, so the context's FP fields are written as zeros and never read.

#include "abi/signal_frame.h"

#include "core/process.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/syscalls.h"
#include "faults.h"
#include "signal_delivery.h"
#include "syscall_table.h"

namespace {

using context = user_signal_context;

constexpr size_t STACK_ALIGNMENT = 8;

constexpr u32 ADD_TO_SP = 0x27bd0000;
constexpr u32 LOAD_V0 = 0x24020000;
constexpr u32 SYSCALL = 0x0000000c;
constexpr u32 TRAMPOLINE[] = {ADD_TO_SP | offsetof(user_signal_frame, context),
                              LOAD_V0 | SYS_sigreturn, SYSCALL};

constexpr size_t register_offset(unsigned number)
{
    return offsetof(context, regs) + number * sizeof(u64);
}

// These go word by word, which costs far less than building the record and copying it.

bool store_words(address_t to, size_t step, std::span<const u32> words)
{
#pragma unroll
    for (size_t i = 0; i < words.size(); ++i)
        if (!try_store(words[i], to + i * step))
            return false;
    return true;
}

bool load_words(address_t from, size_t step, std::span<u32> words)
{
#pragma unroll
    for (size_t i = 0; i < words.size(); ++i)
        if (!try_load(words[i], from + i * step))
            return false;
    return true;
}

[[gnu::flatten]] bool save_context(address_t to, const entry_frame& frame,
                                   const signal_set& blocked)
{
    return __bzero(to, 0, sizeof(context)) == 0 &&
           try_store(frame.status, to + offsetof(context, status)) &&
           try_store(frame.epc, to + offsetof(context, epc)) &&
           store_words(to + register_offset(1), sizeof(u64), std::span{frame.regs}.subspan(1)) &&
           try_store(frame.hi, to + offsetof(context, hi)) &&
           try_store(frame.lo, to + offsetof(context, lo)) &&
           try_store(frame.cause, to + offsetof(context, cause)) &&
           store_words(to + offsetof(context, blocked), sizeof(u32), blocked.words);
}

[[gnu::flatten]] bool restore_context(address_t from, entry_frame& frame, signal_set& blocked)
{
    u32 epc;
    if (!try_load(epc, from + offsetof(context, epc)))
        return false;
    frame.epc = epc;
    return load_words(from + register_offset(1), sizeof(u64), std::span{frame.regs}.subspan(1)) &&
           try_load(frame.hi, from + offsetof(context, hi)) &&
           try_load(frame.lo, from + offsetof(context, lo)) &&
           load_words(from + offsetof(context, blocked), sizeof(u32), blocked.words);
}

} // namespace

[[gnu::flatten]] void push_signal_frame(entry_frame& frame, int signal, address_t handler,
                                        const signal_set& mask_to_restore)
{
    address_t base = align_down(frame.regs[reg::sp] - sizeof(user_signal_frame), STACK_ALIGNMENT);
    address_t trampoline = base + offsetof(user_signal_frame, trampoline);

    if (!user_access_ok(user_ptr<void>{base}, sizeof(user_signal_frame)) ||
        !save_context(base + offsetof(user_signal_frame, context), frame, mask_to_restore) ||
        !store_words(trampoline, sizeof(u32), TRAMPOLINE))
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
    signal_set blocked;
    if (!is_aligned(saved, sizeof(u32)) ||
        !user_access_ok(user_ptr<void>{saved}, sizeof(context)) ||
        !restore_context(saved, frame, blocked))
        task_exit(SIGSEGV);

    set_blocked_signals(blocked & ~UNBLOCKABLE_SIGNALS);
    resume_frame(frame);
}

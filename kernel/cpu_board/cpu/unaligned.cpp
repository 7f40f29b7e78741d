// Address errors. A load or store that is merely misaligned is carried out here, byte by byte.

#include "abi/sysmips.h"
#include "core/printk.h"
#include "core/signal.h"
#include "cpu_board/page.h"
#include "faults.h"

u32 unaligned_access_count;

namespace {

struct memory_access {
    size_t size = 0; // 0 when it is not emulated
    bool store = false;
    bool sign_extended = false;
};

// Nothing for an instruction that does not touch memory.
std::optional<memory_access> decode_access(opcode major)
{
    using enum opcode;
    switch (major) {
    case lh:
    case lhu:
        return memory_access{.size = sizeof(u16), .sign_extended = major == lh};
    case lw:
    case lwu:
        return memory_access{.size = sizeof(u32)};
    case ld:
        return memory_access{.size = sizeof(u64)};
    case sh:
        return memory_access{.size = sizeof(u16), .store = true};
    case sw:
        return memory_access{.size = sizeof(u32), .store = true};
    case sd:
        return memory_access{.size = sizeof(u64), .store = true};
        // clang-format off
    case lb: case lbu: case lwl: case lwr: case ldl: case ldr: case ll: case lld:
    case sb: case swl: case swr: case sdl: case sdr: case sc: case scd:
    case lwc1: case ldc1: case swc1: case sdc1:
        // clang-format on
        return memory_access{};
    default:
        return {};
    }
}

// The caller has checked the range.
bool carry_out(memory_access access, unsigned target, entry_frame& frame)
{
    kernel_segment_guard any_address;
    user_ptr<void> address{frame.badvaddr};

    if (access.store) {
        s64 value = static_cast<s32>(frame.regs[target]);
        return user_copy_out(address, &value, access.size) == 0;
    }

    u64 value = 0;
    if (user_copy_in(&value, address, access.size))
        return false;
    if (target != reg::zero)
        frame.regs[target] = access.sign_extended ? static_cast<s16>(value) : value;
    return true;
}

// Returns 0, or the signal that says why not.
int emulate_access(entry_frame& frame, address_t pc)
{
    std::optional faulted = fetch_instruction(frame, pc);
    if (!faulted)
        return SIGSEGV;
    std::optional access = decode_access(faulted->major());
    if (!access)
        return SIGILL;
    if (access->size == 0 || (frame.from_user() && frame.badvaddr > USER_SPACE_END - access->size))
        return SIGBUS;
    return carry_out(*access, faulted->rt(), frame) ? 0 : SIGSEGV;
}

void fail_kernel_access(entry_frame& frame, address_t pc)
{
    address_t fixup = search_exception_table(pc);
    if (!fixup) {
        frame.epc = pc;
        return die_if_kernel("address error", frame);
    }
    printk("<7>%s: Forwarding exception at [<%lx>] (%lx)\n", current->comm, pc, fixup);
    resume_at_fixup(frame, fixup, frame.badvaddr);
}

} // namespace

extern "C" void unaligned_emulate(entry_frame& frame)
{
    if (frame.badvaddr == frame.epc) {
        die_if_kernel("jump", frame);
        force_sig(SIGBUS, *current);
        return;
    }

    // The branch is decided first: the load in its delay slot may change what it tests.
    address_t pc = faulting_address(frame);
    if (delay_slot_epc(frame))
        return;
    if (frame.from_user() && !(current->thread.adder_flags & UNALIGNED_EMULATE)) {
        force_sig(SIGBUS, *current);
        return;
    }

    ++unaligned_access_count;
    int signal = emulate_access(frame, pc);
    if (signal && frame.from_user())
        send_sig(signal, *current, sent_by::kernel);
    else if (signal)
        fail_kernel_access(frame, pc);
}

// The accesses that the page tables do not allow as they stand: served if an area allows them, and
// otherwise turned into a signal, a fixup or an Oops.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "faults.h"
#include "memory/address_space.h"

namespace {

enum class fault_result { served, forbidden, failed };

fault_result serve_fault(address_t address, bool write)
{
    mm_struct& mm = *current->mm;
    if (in_interrupt() || &mm == &boot_mm)
        return fault_result::forbidden;

    // The caller may have been about to sleep. It will look at its condition once more instead.
    set_current_state(task_state::running);

    semaphore_guard locked{mm.mmap_sem};
    vm_area_struct* area = find_vma(&mm, address);
    if (!area)
        return fault_result::forbidden;
    if (address < area->start && !(area->has(AREA_GROWSDOWN) && grow_stack_area(*area, address)))
        return fault_result::forbidden;
    if (!area->has(write ? AREA_WRITE : AREA_READ | AREA_EXEC))
        return fault_result::forbidden;

    return resolve_mm_fault(*current, *area, address, write) ? fault_result::served
                                                             : fault_result::failed;
}

void send_fault_signal(int signal, address_t address, bool write)
{
    current->thread.fault_address = address;
    current->thread.fault_code = write;
    force_sig(signal, *current);
}

// The kernel touches user memory only with a fixup at hand. Any other fault is fatal at once,
// without waiting for a semaphore that the broken code may hold.
void handle_kernel_fault(entry_frame& frame, bool write)
{
    address_t address = frame.badvaddr;
    address_t fixup = search_exception_table(faulting_address(frame));
    if (!fixup) {
        printk("<1>Unable to handle kernel paging request at virtual address %08lx, epc == %08lx, "
               "ra == %08x\n",
               address, frame.epc, frame.regs[reg::ra]);
        return die("Oops", frame, write);
    }

    // A task that was about to sleep must not do so at a reschedule inside the fault.
    set_current_state(task_state::running);
    fault_result result = serve_fault(address, write);
    if (result == fault_result::served)
        return;
    if (result == fault_result::failed)
        send_fault_signal(SIGBUS, address, write);

    printk("<7>%s: Exception at [<%lx>] (%lx)\n", current->comm, frame.epc, fixup);
    resume_at_fixup(frame, fixup, address);
}

} // namespace

extern "C" void page_fault_handler(entry_frame& frame, bool write)
{
    if (!frame.from_user())
        return handle_kernel_fault(frame, write);

    fault_result result = serve_fault(frame.badvaddr, write);
    if (result != fault_result::served)
        send_fault_signal(result == fault_result::failed ? SIGBUS : SIGSEGV, frame.badvaddr, write);
}

bool fault_in_for_writing(address_t address)
{
    return serve_fault(address, true) == fault_result::served;
}

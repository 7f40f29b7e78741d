// Process tracing: a parent reads and changes a stopped child, and says how it goes on.

#include "abi/ptrace.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "cpu_board/cache.h"
#include "cpu_board/syscalls.h"
#include "cpu_board/thread.h"
#include "cpu_board/tlb.h"
#include "cpu_board/user_access.h"
#include "fpu.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "processor.h"

#include <algorithm>
#include <utility>

namespace {

// The entry for a page of the child, once it allows the access, or null.
page_entry* fault_in_child_page(task_record& child, vm_area_struct& area, address_t address,
                                bool write)
{
    for (;;) {
        directory_slot& slot = area.mm->page_dir->slot_for(address);
        if (slot.bad()) {
            printk("ptrace: bad page middle %08lx\n", address_of(slot.table));
            slot.clear();
            return nullptr;
        }

        page_entry& entry = slot.entry_for(address);
        if (entry.present() && (!write || entry.writable()))
            return &entry;

        // The child may have been killed while this slept.
        if (child.mm != area.mm || !resolve_mm_fault(child, area, address, write))
            return nullptr;
    }
}

// Moves bytes that lie within one page. Device memory reads as zeros and is not written.
bool access_child_page(task_record& child, vm_area_struct& area, address_t address,
                       std::span<u8> bytes, bool write)
{
    page_entry* entry = fault_in_child_page(child, area, address, write);
    if (!entry)
        return false;

    if (entry->maps_ram()) {
        void* memory = pointer_to(entry->page() + offset_in_page(address));
        flush_cache_all();
        memcpy(write ? memory : bytes.data(), write ? bytes.data() : memory, bytes.size());
        flush_cache_all();
    }

    // The write fault has made the page writable, whatever the area says.
    if (write) {
        *entry = entry->with_protection(area.page_prot).made_dirty();
        tlb_invalidate_page(area, address);
    }
    return true;
}

// A private page is copied, so a tracer may write even to program text. A shared one is not.
bool allows(const vm_area_struct& area, bool write)
{
    return !write || !area.has(AREA_SHARED) || area.has(AREA_MAYWRITE);
}

// The area of a word's first byte, which may grow a stack down to it, and that of its last byte,
// which must carry on from there: the stack is not grown to meet another area.
std::pair<vm_area_struct*, vm_area_struct*> find_child_areas(task_record& child, address_t address,
                                                             address_t last, bool write)
{
    vm_area_struct* low = find_area_extending_stack(address, child);
    if (!low || !allows(*low, write))
        return {};
    if (last < low->end)
        return {low, low};

    vm_area_struct* high = find_vma(child.mm, last);
    if (!high || high->start != low->end || !allows(*high, write))
        return {};
    return {low, high};
}

// Returns 0 or -EIO.
int access_child_word(task_record& child, address_t address, u32& word, bool write)
{
    ref<mm_struct> space{child.mm};
    semaphore_guard locked{space->mmap_sem};
    if (child.mm != space.get())
        return -EIO;

    std::span bytes{reinterpret_cast<u8*>(&word), sizeof word};
    size_t split = std::min<size_t>(bytes.size(), PAGE_SIZE - offset_in_page(address));
    bool straddles = split < bytes.size();

    auto [low, high] = find_child_areas(child, address, address + bytes.size() - 1, write);
    if (!high || !access_child_page(child, *low, address, bytes.first(split), write))
        return -EIO;
    if (straddles && !access_child_page(child, *high, address + split, bytes.subspan(split), write))
        return -EIO;
    return 0;
}

bool is_fp_register(unsigned number)
{
    return number >= traced_register::first_fp && number < traced_register::pc;
}

// Where a register that can be written is kept, or null.
u32* writable_register(task_record& child, unsigned number)
{
    entry_frame& frame = user_frame(child);
    if (number < reg::count)
        return &frame.regs[number];
    // The record is behind the unit while the child owns it.
    if (is_fp_register(number) || number == traced_register::fp_csr)
        take_fpu_from(child);
    if (is_fp_register(number))
        return &child.thread.fp_regs[number - traced_register::first_fp];

    switch (number) {
    case traced_register::pc:
        return reinterpret_cast<u32*>(&frame.epc);
    case traced_register::hi:
        return &frame.hi;
    case traced_register::lo:
        return &frame.lo;
    case traced_register::fp_csr:
        return &child.thread.fp_csr;
    default:
        return nullptr;
    }
}

constexpr u32 UNUSED_FP_WORD = 0xffffffff;

int read_register(task_record& child, unsigned number, u32& value)
{
    if (is_fp_register(number) && !child.used_math)
        value = UNUSED_FP_WORD;
    else if (u32* kept = writable_register(child, number))
        value = *kept;
    else if (number == traced_register::cause)
        value = user_frame(child).cause;
    else if (number == traced_register::badvaddr)
        value = user_frame(child).badvaddr;
    else if (number == traced_register::fp_revision)
        value = has_fpu() ? read_fp_revision() : 0;
    else
        return -EIO;
    return 0;
}

int write_register(task_record& child, unsigned number, u32 value)
{
    // The control word too: otherwise the child's first FP instruction would start it afresh.
    bool fp_state = is_fp_register(number) || number == traced_register::fp_csr;
    if (fp_state && !std::exchange(child.used_math, true)) {
        std::ranges::fill(child.thread.fp_regs, UNUSED_FP_WORD);
        child.thread.fp_spare = UNUSED_FP_WORD;
        child.thread.fp_csr = 0;
    }

    u32* kept = writable_register(child, number);
    if (!kept)
        return -EIO;
    *kept = value;
    return 0;
}

bool is_own(const task_record& task)
{
    uid_t uid = current->uid;
    gid_t gid = current->gid;
    return task.dumpable && task.uid == uid && task.euid == uid && task.suid == uid &&
           task.gid == gid && task.egid == gid && task.sgid == gid &&
           !(task.cap_permitted & ~current->cap_permitted);
}

int attach(task_record& task)
{
    if (&task == current || (task.flags & task_flag::traced))
        return -EPERM;
    if (!is_own(task) && !capable(capability::sys_ptrace))
        return -EPERM;

    task.flags |= task_flag::traced;
    reparent_task(task, *current);
    send_sig(SIGSTOP, task, sent_by::kernel);
    return 0;
}

long resume(task_record& child, int request, u32 signal)
{
    if (signal > SIGNAL_COUNT)
        return -EIO;

    child.flags &= ~task_flag::tracing_syscalls;
    if (request == PTRACE_SYSCALL)
        child.flags |= task_flag::tracing_syscalls;
    if (request == PTRACE_DETACH) {
        child.flags &= ~task_flag::traced;
        reparent_task(child, *child.birth_parent);
    }

    child.exit_code = signal;
    wake_task(child);
    return request == PTRACE_DETACH ? 0 : signal;
}

long serve_request(task_record& child, int request, address_t address, u32 data)
{
    u32 word = 0;
    int error;
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        error = access_child_word(child, address, word, false);
        return error ? error : user_write_value(word, user_ptr<u32>{data});
    case PTRACE_PEEKUSER:
        error = read_register(child, address, word);
        return error ? error : user_write_value(word, user_ptr<u32>{data});
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return access_child_word(child, address, data, true);
    case PTRACE_POKEUSER:
        return write_register(child, address, data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
    case PTRACE_DETACH:
        return resume(child, request, data);
    case PTRACE_KILL:
        return send_sig(SIGKILL, child, sent_by::kernel); // which wakes a stopped task
    default:
        return -EIO;
    }
}

} // namespace

long ptrace_call(int request, pid_t pid, address_t address, u32 data)
{
    if (request == PTRACE_TRACEME) {
        if (current->flags & task_flag::traced)
            return -EPERM;
        current->flags |= task_flag::traced;
        return 0;
    }

    if (pid == INIT_PID)
        return -EPERM;
    task_record* child = find_task_by_pid(pid);
    if (!child)
        return -ESRCH;
    if (request == PTRACE_ATTACH)
        return attach(*child);

    if (!(child->flags & task_flag::traced) || child->parent != current ||
        (child->state != task_state::stopped && request != PTRACE_KILL))
        return -ESRCH;
    return serve_request(*child, request, address, data);
}

// The TLB and its address-space identifiers.
//
// A space's `context` is its 8-bit identifier under a version number. Identifiers are handed out in
// turn and never taken back, so giving a space a new one drops all of its entries at a stroke. When
// they run out, the whole TLB is emptied and the next version begins.
//
// EntryHi holds the running space's identifier whenever interrupts are enabled.

#include "cpu_board/tlb.h"

#include "core/printk.h"
#include "core/task.h"
#include "lib/compiler.h"
#include "memory/address_space.h"
#include "processor.h"

namespace {

constexpr u32 ASID_MASK = 0xff;
constexpr u32 FIRST_VERSION = ASID_MASK + 1;

// One TLB entry maps an even and an odd page.
constexpr size_t PAIR_SIZE = 2 * PAGE_SIZE;
constexpr u32 PAGE_MASK_4K = 0x1800;

// Beyond this, a new identifier is cheaper than the probes.
constexpr size_t MAX_PAIRS_PROBED = TLB_ENTRIES / 2;

u32 asid_cache = FIRST_VERSION;

// Makes the TLB's registers the caller's for a scope.
class [[nodiscard]] tlb_guard : pinned {
public:
    ~tlb_guard()
    {
        write_cp0<cp0::entry_hi>(asid_);
        cp0_hazard();
    }

private:
    interrupt_guard masked_;
    u32 asid_ = read_cp0<cp0::entry_hi>() & ASID_MASK;
};

// Returns the slot that maps an address of a space, or a negative number. Leaves it in Index.
int probe(const mm_struct& mm, address_t address)
{
    write_cp0<cp0::entry_hi>(align_down(address, PAIR_SIZE) | (mm.context & ASID_MASK));
    cp0_hazard();
    asm volatile("tlbp");
    cp0_hazard();
    return static_cast<int>(read_cp0<cp0::index>());
}

void write_pair(page_entry even, page_entry odd, bool indexed)
{
    write_cp0<cp0::entry_lo0>(even.bits >> page_entry::entry_lo_shift);
    write_cp0<cp0::entry_lo1>(odd.bits >> page_entry::entry_lo_shift);
    cp0_hazard();
    if (indexed)
        asm volatile("tlbwi");
    else
        asm volatile("tlbwr");
    cp0_hazard();
}

// Parks the slot on an address of its own in the unmapped segment, which is never looked up.
void clear_slot(unsigned slot)
{
    write_cp0<cp0::index>(slot);
    write_cp0<cp0::entry_hi>(KERNEL_BASE + slot * PAIR_SIZE);
    write_pair({}, {}, true);
}

void clear_pair(const mm_struct& mm, address_t address)
{
    if (int slot = probe(mm, address); slot >= 0)
        clear_slot(slot);
}

void load_asid(const mm_struct& mm)
{
    write_cp0<cp0::entry_hi>(mm.context & ASID_MASK);
    cp0_hazard();
}

// Interrupts are masked.
void give_new_context(mm_struct& mm)
{
    if ((++asid_cache & ASID_MASK) == 0) {
        tlb_invalidate_all();
        if (asid_cache == 0)
            asid_cache = FIRST_VERSION;

        // The running space would go on filling the TLB under an identifier that is free again.
        if (&mm != current->mm) {
            current->mm->context = asid_cache++;
            load_asid(*current->mm);
        }
    }
    mm.context = asid_cache;
}

[[gnu::cold, gnu::noinline]] void load_new_context(mm_struct& mm)
{
    give_new_context(mm);
    load_asid(mm);
}

} // namespace

void load_address_space_id(mm_struct& mm)
{
    if ((mm.context ^ asid_cache) & ~ASID_MASK)
        load_new_context(mm);
    else
        load_asid(mm);
}

void activate_current_mm()
{
    interrupt_guard masked;
    current->thread.page_dir = address_of(current->mm->page_dir);
    load_address_space_id(*current->mm);
}

void tlb_invalidate_all()
{
    tlb_guard held;
    for (unsigned slot = read_cp0<cp0::wired>(); slot < TLB_ENTRIES; ++slot)
        clear_slot(slot);
}

void tlb_invalidate_mm(mm_struct& mm)
{
    if (!mm.context)
        return;

    interrupt_guard masked;
    give_new_context(mm);
    if (&mm == current->mm)
        load_asid(mm);
}

void tlb_invalidate_range(mm_struct& mm, address_t start, address_t end)
{
    if (!mm.context)
        return;
    if (divide_up(end - start, PAIR_SIZE) > MAX_PAIRS_PROBED)
        return tlb_invalidate_mm(mm);

    tlb_guard held;
    for (address_t pair = align_down(start, PAIR_SIZE); pair < end; pair += PAIR_SIZE)
        clear_pair(mm, pair);
}

void tlb_invalidate_page(const vm_area_struct& area, address_t address)
{
    if (!area.mm->context)
        return;

    tlb_guard held;
    clear_pair(*area.mm, address);
}

void tlb_update_entry(const vm_area_struct& area, address_t address)
{
    if (area.mm != current->mm)
        return;

    address = align_down(address, PAIR_SIZE);
    const page_entry* pair = &area.mm->page_dir->slot_for(address).entry_for(address);

    tlb_guard held;
    bool present = probe(*area.mm, address) >= 0;
    write_pair(pair[0], pair[1], present);
}

BOOT_CODE void tlb_setup()
{
    write_cp0<cp0::wired>(0);
    printk("Setting TLB page size to 4K (CP0_PAGEMASK = 0x%08x)\n", PAGE_MASK_4K);
    write_cp0<cp0::page_mask>(PAGE_MASK_4K);
    write_cp0<cp0::entry_hi>(0);
    cp0_hazard();
    tlb_invalidate_all();
}

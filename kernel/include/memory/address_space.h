// A process's address space: the areas it has mapped, and the page tables behind them.
//
// Whoever changes the areas or serves a fault holds the space's `mmap_sem`, and touches no user
// memory meanwhile. Reclaim, truncation and swapoff change page-table entries without it, so an
// entry has to be read again after every sleep.
#pragma once

#include "core/semaphore.h"
#include "cpu_board/page_table.h"
#include "lib/operations.h"
#include "memory/slab.h"
#include "vfs/forward.h"

struct mm_struct;
struct vm_area_struct;

// Bits of `vm_area_struct::flags`.
constexpr u16 AREA_READ = 0x1;
constexpr u16 AREA_WRITE = 0x2;
constexpr u16 AREA_EXEC = 0x4;
constexpr u16 AREA_SHARED = 0x8;   // stores go to the mapped object
constexpr u16 AREA_MAYREAD = 0x10; // these four: which of the above may be granted
constexpr u16 AREA_MAYWRITE = 0x20;
constexpr u16 AREA_MAYEXEC = 0x40;
constexpr u16 AREA_MAYSHARE = 0x80;
constexpr u16 AREA_GROWSDOWN = 0x100;
constexpr u16 AREA_GROWSUP = 0x200;
constexpr u16 AREA_SHM = 0x400;
constexpr u16 AREA_DENYWRITE = 0x800; // nobody may open the file for writing
constexpr u16 AREA_EXECUTABLE = 0x1000;
constexpr u16 AREA_LOCKED = 0x2000;
constexpr u16 AREA_IO = 0x4000; // a device's or another's memory: never dumped or swapped

constexpr u16 AREA_ACCESS = AREA_READ | AREA_WRITE | AREA_EXEC;
constexpr u16 AREA_MAYACCESS = AREA_MAYREAD | AREA_MAYWRITE | AREA_MAYEXEC;

// Any may be null.
struct vm_area_ops {
    // For an area that was copied by a split or a fork, and for one that goes away whole.
    void (*open)(vm_area_struct& area);
    void (*close)(vm_area_struct& area);

    void (*unmap)(vm_area_struct& area, address_t start, size_t length);
    void (*protect)(vm_area_struct& area, address_t start, size_t length, unsigned protection);
    int (*sync)(vm_area_struct& area, address_t start, size_t length, unsigned flags);
    void (*advise)(vm_area_struct& area, address_t start, size_t length, unsigned advice);

    // Returns the kernel address of a page with one use for the caller, or 0.
    address_t (*nopage)(vm_area_struct& area, address_t address, bool private_copy);
    address_t (*wppage)(vm_area_struct& area, address_t address, address_t page);

    // Saves a modified page that was just unmapped. The area may vanish once this has slept.
    int (*swapout)(vm_area_struct& area, page_frame& page);
    page_entry (*swapin)(vm_area_struct& area, u32 offset, u32 swap_entry);
};

struct vm_area_struct : with_operations {
    mm_struct* mm = nullptr;
    address_t start = 0;
    address_t end = 0;
    list_link link;
    page_protection page_prot = 0;
    u16 flags = 0;
    s16 tree_height = 0;
    vm_area_struct* tree_left = nullptr;
    vm_area_struct* tree_right = nullptr;
    chain_link share_link; // among the mappings of its inode or shared-memory segment
    const vm_area_ops* operations = nullptr;
    u32 offset = 0; // of `start` in the mapped object
    ref<open_file> file;
    u32 private_word = 0; // the owner's; areas merge only when it is equal

    // Whether any of the bits is set.
    bool has(u16 bits) const { return flags & bits; }
    size_t size() const { return end - start; }
    u32 offset_of(address_t address) const { return offset + (address - start); }

    // The following area of the space, or null.
    vm_area_struct* next() const;
};

using area_chain = chain<vm_area_struct, &vm_area_struct::share_link>;

// Where the running program's pieces lie.
struct program_layout {
    address_t start_code = 0, end_code = 0, start_data = 0, end_data = 0;
    address_t start_brk = 0, brk = 0;
    address_t start_stack = 0, arg_start = 0, arg_end = 0, env_start = 0, env_end = 0;
};

struct mm_struct : program_layout {
    list<vm_area_struct, &vm_area_struct::link> areas; // in address order
    vm_area_struct* area_tree = nullptr;               // built once there are many
    vm_area_struct* last_found = nullptr;
    page_directory* page_dir = nullptr;
    int users = 1;
    int area_count = 0;
    counting_sem mmap_sem;
    u32 context = 0; // in the TLB; 0 for none yet

    // In pages.
    unsigned long rss = 0;
    unsigned long total_vm = 0;
    unsigned long locked_vm = 0;

    u16 default_flags = 0;         // given to every new area
    unsigned long swap_budget = 0; // `rss` when this round of swapping began; 0 once scanned
    address_t swap_cursor = 0;
    list_link space_link; // in `address_spaces`
};

inline vm_area_struct* vm_area_struct::next() const
{
    return mm->areas.after(*this);
}

// The space of tasks that have none of their own. It has no areas and is never freed.
extern mm_struct boot_mm;

// Every other space, also those that fork or exec are still building.
extern list<mm_struct, &mm_struct::space_link> address_spaces;

// Drops one user, and with the last the whole space. May sleep.
void memory_context_put(mm_struct& mm);

inline void take_reference(mm_struct& mm)
{
    ++mm.users;
}

inline void drop_reference(mm_struct& mm)
{
    memory_context_put(mm);
}

// For fork: a whole copy-on-write copy of the current space, whose semaphore the caller holds.
// Null when there is no memory.
mm_struct* copy_address_space();

// For exec: a space with the current one's layout and a directory, but no areas; or null.
mm_struct* make_empty_address_space();

// Removes all areas and user page tables. The caller has flushed the cache, and flushes the TLB.
void exit_mmap(mm_struct& mm);

// The bits that new entries of an area with these flags get.
page_protection protection_for(u16 area_flags);

// A record that is in no space yet, with its protection set from `flags`. Empty without memory.
void free_area(vm_area_struct* area);
using owned_area = owned<vm_area_struct, free_area>;
owned_area make_area(mm_struct& mm, address_t start, address_t end, u16 flags);

// The first area that ends above `address`, which may also start above it.
vm_area_struct* find_vma(mm_struct* mm, address_t address);
vm_area_struct* find_vma_prev(mm_struct* mm, address_t address, vm_area_struct*& previous);

// The first area that overlaps the range.
inline vm_area_struct* find_overlapping_area(mm_struct& mm, address_t start, address_t end)
{
    vm_area_struct* area = find_vma(&mm, start);
    return area && area->start < end ? area : nullptr;
}

// Lowers the start of a stack area to the page of `address`, if the caller's limits allow it.
[[nodiscard]] bool grow_stack_area(vm_area_struct& area, address_t address);

// The area of `task` that holds `address`, if need be after growing a stack.
vm_area_struct* find_area_extending_stack(address_t address, task_record& task);

// Neither counts the pages. Merging may free any area of the range.
void insert_vm_struct(mm_struct& mm, vm_area_struct& area);
void merge_adjacent_areas(mm_struct& mm, address_t start, address_t end);

// Inserts an area into a free range of its space, counts its pages, merges it with its neighbours
// and, if it is locked, faults it in.
void add_area(owned_area area);

// These work on the current space. An address comes back as a `long`: test it with `is_error`.
address_t get_unmapped_area(address_t address, size_t length); // 0 for none
long do_mmap(open_file* file, address_t address, size_t length, unsigned protection, unsigned flags,
             u32 offset);
int do_munmap(address_t address, size_t length);
long do_brk(address_t address, size_t length);
void fault_in_range(address_t start, address_t end);

// Whether the caller's address-space limit lets `mm` grow by so many bytes.
bool within_address_limit(const mm_struct& mm, size_t growth);

// Whether memory and swap could hold so many more private pages.
bool vm_enough_memory(long pages);

// Makes the entry for `address` allow the access; false if it cannot. The caller has checked the
// area's rights.
bool resolve_mm_fault(task_record& task, vm_area_struct& area, address_t address, bool write);

// Empties the entries of a range. The caller flushes the cache and the TLB. Never sleeps.
void zap_address_range(mm_struct& mm, address_t address, size_t size);

// The same, with the flushes.
void unmap_pages(mm_struct& mm, address_t address, size_t size);

// For devices, on an empty range of the current space. Both return 0 or -ENOMEM. The second maps
// only reserved pages and what lies outside RAM.
int map_range_to_zero_page(address_t address, size_t size, page_protection protection);
int remap_page_range(address_t address, address_t physical, size_t size,
                     page_protection protection);

// Takes over a page and maps it as modified. Returns it, or 0 after freeing it. The caller counts
// it in `rss`.
address_t put_dirty_page(task_record& task, address_t page, address_t address);

// Drops what lies beyond `offset` from a file's cache and from all of its mappings.
void vmtruncate(inode& node, u32 offset);

void trim_pagetable_cache();
void kill_task_no_memory(task_record& task);
void vma_init();

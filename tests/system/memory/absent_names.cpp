// Any user can fill memory with names that do not exist. Reclaim must hand that memory to whoever
// needs it, and all of it once the names are gone.
// @seconds 120

#include "support/memory.h"

namespace {

// More entries than there is free memory left beside the mapping.
constexpr int names = 125000;
constexpr size_t mapping_size = 20 * MB;

// The figures of /proc/meminfo are in KB.
constexpr long memory_lost = 1024;

void names_cost_nothing_once_pruned(absent_name_lookup how)
{
    set_vm_setting("overcommit_memory", "1");
    long free_at_start = memory_figure("MemFree:");
    char* memory = map_anonymous(mapping_size);

    look_up_absent_names(names, how);
    REQUIRE(unused_dentries() >= names);
    CHECK_EQ(in_child([&] { stamp_pages(memory, mapping_size, 1); }), 0);
    sys::munmap(memory, mapping_size);

    // Only a shortage prunes the rest.
    CHECK_EQ(in_child([] {
                 set_limit(RLIMIT_CORE, 0);
                 char* everything = map_anonymous(100 * MB);
                 for (;; everything += page_size)
                     *static_cast<volatile char*>(everything) = 1;
             }),
             SIGBUS);
    CHECK_EQ(unused_dentries(), 0);
    CHECK_RANGE(memory_figure("MemFree:"), free_at_start - memory_lost,
                free_at_start + memory_lost);
}

} // namespace

TEST_CASE(names_looked_up_by_stat)
{
    names_cost_nothing_once_pruned(absent_name_lookup::stat);
}

TEST_CASE(names_looked_up_by_connect)
{
    names_cost_nothing_once_pruned(absent_name_lookup::connect);
}

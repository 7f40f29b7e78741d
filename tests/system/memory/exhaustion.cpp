// Running out of memory without swap, and the settings and caches that come into it.
// @ram 16
// @seconds 60
// @expect Page-cache hash table entries: 4096 (order: 2, 16384 bytes)

#include "support/memory.h"

namespace {

struct exhaustion {
    int signal;
    long pages; // that the child had touched, to the nearest `pages_per_report` below
};

// The parent empties the pipe only after the child has ended, so the reports must fit into the
// pipe's buffer, or the child would block. 16 MB are 4096 pages, which makes 512 one-byte reports
// at the most.
constexpr long pages_per_report = 8;

exhaustion exhaust_memory()
{
    int ends[2];
    REQUIRE_EQ(sys::pipe(ends), 0);
    int signal = in_child([&] {
        sys::close(ends[0]);
        set_limit(RLIMIT_CORE, 0);
        char* memory = map_anonymous(100 * MB);
        // Nothing but the kill ends this loop; 16 MB run out long before the 25600 pages of the
        // mapping do.
        for (long page = 1;; ++page, memory += page_size) {
            *static_cast<volatile char*>(memory) = 1;
            if (page % pages_per_report == 0)
                sys::write(ends[1], "x", 1);
        }
    });
    // With a writing end still open here, the read below would wait for more instead of returning
    // 0.
    sys::close(ends[1]);
    descriptor reader{ends[0]};
    long reports = 0;
    char reported[64];
    for (long count; (count = sys::read(reader, reported, sizeof reported)) > 0;)
        reports += count;
    // Rounded down: after 1003 pages there are 125 reports, which count as 1000.
    return {signal, reports * pages_per_report};
}

struct slab_figures {
    long in_use, allocated;
};

// The name must occur in the text, and its first occurrence counts. One that begins another name
// needs its trailing blank: "size-32" would also match "size-32768".
slab_figures slabs_of(const char* cache)
{
    std::string_view text = file_text("/proc/slabinfo");
    text.remove_prefix(text.find(cache));
    return {*parse_number(word_at(text, 1)), *parse_number(word_at(text, 2))};
}

} // namespace

TEST_CASE(the_settings_follow_from_the_size_of_memory)
{
    CHECK_EQ(file_text("/proc/sys/vm/freepages"), "31\t62\t93\n");
    CHECK_EQ(file_text("/proc/sys/vm/page-cluster"), "2\n");
    CHECK_EQ(file_text("/proc/sys/vm/kswapd"), "512\t32\t32\n");
    CHECK_EQ(file_text("/proc/sys/vm/pagetable_cache"), "25\t50\n");
}

TEST_CASE(the_general_caches_waste_little)
{
    std::string_view text = file_text("/proc/slabinfo");
    CHECK(text.starts_with("slabinfo - version: 1.0\nkmem_cache "));
    CHECK(text.find("size-131072 ") < text.find("size-32 "));
    CHECK(text.find("size-32 ") < text.find("slab_cache "));
    CHECK_EQ(slabs_of("size-32 ").allocated % 63, 0);
}

TEST_CASE(a_process_that_takes_everything_dies_and_nothing_is_lost)
{
    // Otherwise the 100 MB could be refused at once, and the child would have nothing to touch.
    set_vm_setting("overcommit_memory", "1");
    for (int round = 0; round < 3; ++round)
        CHECK_EQ(exhaust_memory().signal, SIGBUS);
    long available = available_memory();
    for (int round = 0; round < 10; ++round)
        CHECK_EQ(exhaust_memory().signal, SIGBUS);
    CHECK_RANGE(available - available_memory(), -64, 16);
    CHECK_EQ(run_shell("true"), 0);
}

TEST_CASE(free_slabs_are_reaped_under_pressure)
{
    constexpr int areas = 1000;
    slab_figures before = slabs_of("vm_area_struct");
    // Each page unmapped below leaves its neighbour as an area of its own: 2000 pages become 1000
    // areas of one page.
    char* memory = map_anonymous(2 * areas * page_size, PROT_NONE);
    for (int area = 0; area < areas; ++area)
        sys::munmap(memory + 2 * area * page_size, page_size);
    CHECK_EQ(slabs_of("vm_area_struct").in_use, before.in_use + areas);

    sys::munmap(memory, 2 * areas * page_size);
    CHECK(slabs_of("vm_area_struct").allocated > areas);

    // Each pass looks at a few caches only, and spares those that have just grown.
    for (int round = 0; round < 6; ++round)
        exhaust_memory();
    CHECK_RANGE(slabs_of("vm_area_struct").allocated, 1, before.allocated + 126);
}

TEST_CASE(the_pages_of_pruned_names_go_to_the_next_allocation)
{
    constexpr int names = 20000;
    set_vm_setting("overcommit_memory", "1");
    long reach = exhaust_memory().pages;
    look_up_absent_names(names, absent_name_lookup::stat);
    REQUIRE(unused_dentries() >= names);
    for (int child = 0; child < 2; ++child) {
        exhaustion next = exhaust_memory();
        CHECK_EQ(next.signal, SIGBUS);
        // The names took memory that must come back in full; two reports, or 16 pages, are allowed
        // either way.
        CHECK_RANGE(next.pages, reach - 2 * pages_per_report, reach + 2 * pages_per_report);
    }
    CHECK_EQ(unused_dentries(), 0);
}

TEST_CASE(kswapd_restores_the_reserve_from_clean_pages)
{
    // A hole without data: its cached pages are clean and can be dropped without being written.
    REQUIRE_EQ(sys::ftruncate(descriptor{sys::creat("/tmp/holes", 0600)}, 4 * MB), 0);
    CHECK_EQ(read_file("/tmp/holes", {map_anonymous(4 * MB), 4 * MB}), 4 * MB);
    // The figure is in KB, four to a page. With 8192 KB free this asks for 2048 + 256 = 2304
    // pages, 1 MB more than there is.
    long wanted = memory_figure("MemFree:") / 4 + 256;
    char marks[32];
    bounded_writer{marks}.print("31 62 %ld", wanted);

    // This must come before the higher mark: with a least share of 100 percent kswapd has to spare
    // the cache, however short memory is.
    set_vm_setting("pagecache", "100 100 100");
    set_vm_setting("freepages", marks);
    sleep_ms(1500);
    CHECK_RANGE(memory_figure("Cached:"), 4 * KB, 6 * KB, "the cache is below its least share");
    set_vm_setting("pagecache", "2 15 75");
    sleep_ms(2500);
    CHECK_RANGE(memory_figure("MemFree:") / 4, wanted - 16, wanted + 40);
}

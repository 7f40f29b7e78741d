// Measures the caches, so that the right routines can be chosen for them.

#include "cache_lines.h"
#include "core/printk.h"
#include "cpu_board/cache.h"
#include "lib/compiler.h"

// Reads the primary cache geometry from the Config register, measures the secondary cache by
// experiment, and installs matching flush and page routines. cache_setup() drives it all and
// shares its results through these three globals, which cache_lines() and the flush routines use
// from then on. The order is fixed: primary sizes, secondary size, erratum, installation, and only
// then the first flush.
cache_geometry icache, dcache, scache;

namespace {

struct config_field {
    unsigned shift;
    u32 mask;

    // The shift binds tighter than `&`, so `mask` describes the field after it has been moved down
    // to bit 0.
    u32 in(u32 config) const { return config >> shift & mask; }
};

namespace config {
constexpr config_field kernel_caching{0, 7};
constexpr config_field dcache_line{4, 1};
constexpr config_field icache_line{5, 1};
constexpr config_field dcache_size{6, 7};
constexpr config_field icache_size{9, 7};
constexpr config_field no_scache{17, 1};
constexpr config_field scache_line{22, 3};
constexpr u32 write_back = 3;
} // namespace config

// The Config register gives each size as a power of two times these.
constexpr size_t SMALLEST_LINE = 16;
constexpr size_t SMALLEST_PRIMARY = 1 * KB;

// Fills the line at every possible size, wipes the tag of the first, and finds the distance at
// which that tag comes round again. It must run uncached, or its own fetches would disturb it.
BOOT_CODE size_t measure_secondary_cache()
{
    constexpr size_t smallest = 128 * KB, largest = 4 * MB;
    // Aligned to the largest size, so that begin and begin + size select the same line once `size`
    // reaches the real cache size.
    address_t begin = align_down(address_of(__text_start), largest);

    static_cast<void>(*pointer_to<volatile u32>(begin));
    for (size_t size = smallest; size < largest; size *= 2)
        static_cast<void>(*pointer_to<volatile u32>(begin + size));

    write_cp0<cp0::tag_lo>(0);
    write_cp0<cp0::tag_hi>(0);
    cp0_hazard();
    // The primary tags go too, so that no primary copy outlives the secondary line it belongs to.
    cache_line<cache_op::index_store_tag_i>(begin);
    cache_line<cache_op::index_store_tag_d>(begin);
    cache_line<cache_op::index_store_tag_sd>(begin);

    size_t size = smallest;
    // With 512 KB, the probes at 128 and 256 KB find the tags loaded above; the one at 512 KB
    // wraps to the wiped line, reads 0 and ends the loop. If no probe reads 0, the loop runs out
    // and the answer is 4 MB.
    for (; size < largest; size *= 2) {
        cache_line<cache_op::index_load_tag_sd>(begin + size);
        cp0_hazard();
        if (read_cp0<cp0::tag_lo>() == 0)
            break;
    }
    return size;
}

BOOT_CODE void find_secondary_cache(u32 config)
{
    if (config::no_scache.in(config)) {
        printk("No secondary cache\n");
        // Leaves scache.size at 0, which install_flush_routines() takes as absent.
        return;
    }

    auto* measure = pointer_to<size_t()>(uncached_address(address_of(measure_secondary_cache)));
    // The two-bit field gives lines of 16, 32, 64 or 128 bytes, the sizes cache_lines()
    // distinguishes.
    scache = {.size = measure(), .line_size = SMALLEST_LINE << config::scache_line.in(config)};
    printk("Secondary cache sized at %luK linesize %u\n", scache.size / KB, scache.line_size);
    printk("Setting up secondary cache functions\n");
    // A shorter secondary line could not cover a whole primary line, and the flush routines count
    // on one secondary operation to clear both.
    if (scache.line_size < dcache.line_size)
        panic("Invalid cache configuration detected");
}

BOOT_CODE cache_erratum find_erratum()
{
    constexpr u32 major_revision = 0xfff0, r4600_v1 = 0x2010, r4600_v2 = 0x2020;
    // The mask drops the minor revision, so 0x2013 is matched as 0x2010.
    switch (read_cp0<cp0::processor_id>() & major_revision) {
    case r4600_v1:
        return cache_erratum::pause_before_create;
    case r4600_v2:
        return cache_erratum::drain_before_use;
    default:
        return cache_erratum::none;
    }
}

} // namespace

BOOT_CODE void cache_setup()
{
    u32 config = read_cp0<cp0::config>();
    // The mask serves unshifted only because this field starts at bit 0.
    write_cp0<cp0::config>((config & ~config::kernel_caching.mask) | config::write_back);
    cp0_hazard();

    // A size field of 3 gives 1 KB << 3, or 8 KB; a set line bit gives 16 << 1, or 32 bytes.
    icache = {.size = SMALLEST_PRIMARY << config::icache_size.in(config),
              .line_size = SMALLEST_LINE << config::icache_line.in(config)};
    dcache = {.size = SMALLEST_PRIMARY << config::dcache_size.in(config),
              .line_size = SMALLEST_LINE << config::dcache_line.in(config)};
    printk("Primary instruction cache %lukb, linesize %u bytes)\n", icache.size / KB,
           icache.line_size);
    printk("Primary data cache %lukb, linesize %u bytes)\n", dcache.size / KB, dcache.line_size);
    // Compares against dcache.line_size, so it has to follow the primary caches.
    find_secondary_cache(config);

    using enum cpu_type;
    bool two_way = cpu_is(r4600, r4700, r5000, nevada);
    if (two_way)
        printk("Using QED-style two-way cache\n");
    cache_erratum erratum = find_erratum();
    if (erratum == cache_erratum::drain_before_use)
        printk("Using special R4600v20 cach flush\n");

    install_flush_routines(two_way, erratum);
    install_page_routines(erratum);
    // The pointer is null until install_flush_routines() has run.
    flush_cache_all();
}

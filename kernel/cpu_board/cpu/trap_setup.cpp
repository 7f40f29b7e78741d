// Installs the exception vectors that suit the processor, and the table they jump through.

#include "../board/board.h"
#include "core/printk.h"
#include "cpu_board/cache.h"
#include "cpu_board/page.h"
#include "faults.h"
#include "lib/compiler.h"
#include "lib/string.h"

// The code follows this header.
struct vector_template {
    // Length in bytes of the code alone, without this header.
    u32 size;
};

extern "C" {
extern const vector_template vr41xx_refill, r4000_refill, r4600_refill, nevada_refill, r3000_refill,
    wide_refill, cache_error_vector, general_vector, coherency_vector;

using entry_point = void();
entry_point tlb_modified_entry, tlb_load_entry, tlb_store_entry, address_error_entry,
    fetch_bus_error_entry, data_bus_error_entry, syscall_entry, breakpoint_entry,
    reserved_instruction_entry, coprocessor_unusable_entry, overflow_entry, floating_point_entry,
    watch_entry, reserved_entry;

// Indexed by exception code. Change entries through install_exception_handler, since the interrupt
// entry may also have a jump instruction to keep in step.
entry_point* exception_handler_table[exception_code::count];
u32 vced_count, vcei_count;
}

int EISA_bus;
bool has_watchpoint;
bool has_extra_int_vector;
bool has_vce_handlers;

namespace {

namespace vector {
// The vectors up to `interrupt` lie 0x80 bytes apart, so a template of more than 32 instructions
// would run into the next one.
constexpr address_t refill = KERNEL_BASE;
constexpr address_t wide_refill = KERNEL_BASE + 0x80; // the general vector of an R3000
constexpr address_t cache_error = KERNEL_BASE + 0x100;
constexpr address_t general = KERNEL_BASE + 0x180;
constexpr address_t interrupt = KERNEL_BASE + 0x200;
} // namespace vector

BOOT_CODE void install_vector(address_t address, const vector_template& code)
{
    // `&code + 1` is the first byte after the header. Nothing is flushed here: the copied code may
    // be fetched only after the caller has flushed the caches, which trap_setup does once at the
    // end.
    memcpy(pointer_to(address), &code + 1, code.size);
}

BOOT_CODE void install_handlers()
{
    using namespace exception_code;
    // Codes may share a handler, as the two address errors do. A code without a row keeps
    // reserved_entry.
    static constexpr struct {
        unsigned code;
        entry_point* handler;
    } handlers[] = {
        {tlb_modified, tlb_modified_entry},
        {tlb_load, tlb_load_entry},
        {tlb_store, tlb_store_entry},
        {load_address_error, address_error_entry},
        {store_address_error, address_error_entry},
        {fetch_bus_error, fetch_bus_error_entry},
        {data_bus_error, data_bus_error_entry},
        {system_call, syscall_entry},
        {breakpoint, breakpoint_entry},
        {reserved_instruction, reserved_instruction_entry},
        {coprocessor_unusable, coprocessor_unusable_entry},
        {overflow, overflow_entry},
        {trap, breakpoint_entry},
        {floating_point, floating_point_entry},
    };

    // Every slot is filled first, so that no code is left with a null pointer to jump through. The
    // rows then overwrite their own slots.
    for (unsigned code = 0; code < count; ++code)
        install_exception_handler(code, reserved_entry);
    for (auto [code, handler] : handlers)
        install_exception_handler(code, handler);

    using enum cpu_type;
    // The range test depends on the order of the enumerators in cpu_type: a type inserted between
    // r4000pc and r4400mc counts as having watchpoints.
    has_watchpoint =
        (mips_cputype >= r4000pc && mips_cputype <= r4400mc) || cpu_is(r10000, r4300, vr41xx);
    if (has_watchpoint)
        install_exception_handler(watch, watch_entry);

    has_extra_int_vector = cpu_is(nevada);
    // The order matters. The flag is already set, so installing the interrupt handler also writes
    // the jump at the separate vector; only then does the Cause bit send interrupts there.
    if (has_extra_int_vector) {
        install_exception_handler(interrupt, reserved_entry);
        write_cp0<cp0::cause>(read_cp0<cp0::cause>() | cause_bit::separate_interrupt_vector);
    }
}

BOOT_CODE void install_r4000_vectors(const char* name, const vector_template& refill)
{
    printk("Using %s TLB exception handler\n", name);
    install_vector(vector::refill, refill);
    install_vector(vector::cache_error, refill);

    has_vce_handlers = detects_cache_aliases();
    // Replaces the general vector that trap_setup installed just before.
    if (has_vce_handlers)
        install_vector(vector::general, coherency_vector);
}

BOOT_CODE void install_processor_vectors()
{
    using enum cpu_type;
    // The types with a refill handler of their own come first, because the generic branch further
    // down also takes any processor that detects cache aliases.
    if (cpu_is(vr41xx)) {
        install_r4000_vectors("VR41XX", vr41xx_refill);
    } else if (cpu_is(nevada)) {
        install_r4000_vectors("Nevada", nevada_refill);
    } else if (cpu_is(r4600)) {
        install_r4000_vectors("R4600", r4600_refill);
    } else if (cpu_is(r4000pc, r4200, r4400pc, r4300, r5000) || detects_cache_aliases()) {
        install_r4000_vectors("generic R4000", r4000_refill);
    } else if (cpu_is(r2000, r3000, r3000a, r6000, r6000a)) {
        install_vector(vector::refill, r3000_refill);
        // On these processors offset 0x80 is the general vector, so this overwrites the wide
        // refill code that trap_setup put there for all types.
        install_vector(vector::wide_refill, general_vector);
    } else if (cpu_is(r3041, r3051, r3052, r3081, r3081e, r8000)) {
        printk("Detected unsupported CPU type %s.\n", cpu_name());
        panic("Can't handle CPU");
    } else if (cpu_is(r10000)) {
        constexpr u32 extended_instructions = 1U << 31;
        write_cp0<cp0::frame_mask>(0);
        write_status(read_status() | extended_instructions);
        panic("Unsupported CPU type R10000");
    } else {
        panic("Unknown CPU type");
    }
}

} // namespace

// Takes effect at once for codes dispatched through the table. With a separate interrupt vector,
// the interrupt code also needs its jump rewritten, or interrupts would go on reaching the old
// handler.
void install_exception_handler(unsigned code, void (*handler)())
{
    exception_handler_table[code] = handler;
    if (code == exception_code::interrupt && has_extra_int_vector) {
        instruction* jump = pointer_to<instruction>(vector::interrupt);
        // A MIPS jump keeps the upper four address bits, so the handler must lie in the same 256
        // MB region as the vector. The second word fills the jump's delay slot.
        jump[0] = instruction::jump_to(address_of(handler));
        jump[1] = {};
        // The new instructions were written as data, and the instruction cache may still hold the
        // old ones.
        flush_cache_all();
    }
}

BOOT_CODE void trap_setup()
{
    constexpr unsigned first_type_without_eisa = 2;
    // Types 0 and 1 give 1, and every type from 2 on gives 0.
    EISA_bus = machine_type < first_type_without_eisa;

    sort_exception_table({__exception_table_start, __exception_table_end});

    // The common vectors go in first, because install_processor_vectors overwrites some of them.
    // The table is filled before that too, and the flush must follow the last copy.
    install_vector(vector::wide_refill, wide_refill);
    install_vector(vector::cache_error, cache_error_vector);
    install_vector(vector::general, general_vector);
    install_handlers();
    install_processor_vectors();
    flush_cache_all();
}

// The processor's name and features, and the text of /proc/cpuinfo.

#include "../board/board.h"
#include "core/boot.h"
#include "core/delay.h"
#include "core/printk.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "processor.h"

#include <iterator>

// Turns the detected processor type into a name, a feature flag and the /proc/cpuinfo text.
// cpu_name() and check_wait_instruction() depend on mips_cputype, so early_boot() must have set
// it. list_cpu_info() prints the stored flag and the counters as they stand when it is called, and
// reports "no" for the wait instruction if the check has not run.
bool cpu_has_wait;

namespace {

const char* yes_or_no(bool answer)
{
    return answer ? "yes" : "no";
}

void list_coherency_count(bounded_writer& out, char cache, u32 count)
{
    out.print("VCE%c exceptions\t\t: ", cache);
    // The counters mean something only where handlers exist to raise them, so otherwise the line
    // says so instead of showing a misleading 0.
    if (has_vce_handlers)
        out.print("%d\n", count);
    else
        out.append("not available\n");
}

} // namespace

const char* cpu_name()
{
    static constexpr const char* names[] = {
        "unknown", "R2000",   "R3000",   "R3000A",  "R3041",      "R3051",   "R3052",   "R3081",
        "R3081E",  "R4000PC", "R4000SC", "R4000MC", "R4200",      "R4400PC", "R4400SC", "R4400MC",
        "R4600",   "R6000",   "R6000A",  "R8000",   "R10000",     "R4300",   "R4650",   "R4700",
        "R5000",   "R5000A",  "R4640",   "Nevada",  "NEC Vr41xx",
    };
    // Catches a missing or extra name but not two in the wrong order: the list must follow
    // cpu_type value by value.
    static_assert(std::size(names) == static_cast<size_t>(cpu_type::vr41xx) + 1);
    return names[static_cast<size_t>(mips_cputype)];
}

BOOT_CODE void check_wait_instruction()
{
    using enum cpu_type;
    cpu_has_wait = cpu_is(r4200, r4600, r4300, r4650, r4700, r5000, r4640, nevada);
    printk("Checking for 'wait' instruction...  %s.\n", cpu_has_wait ? "available" : "unavailable");
}

void list_cpu_info(bounded_writer& out)
{
    constexpr unsigned long loops_per_hundredth = 5000;
    // Works in hundredths, rounded to the nearest by adding half the divisor: 1234567 loops per
    // second give 1237067 / 5000 = 247, printed as 2.47.
    unsigned long delay_rate = (loops_per_sec + loops_per_hundredth / 2) / loops_per_hundredth;
    // Narrowing to u8 keeps just the revision byte, whose halves are the major and minor numbers:
    // 0x21 prints as V2.1.
    u8 revision = read_cp0<cp0::processor_id>();

    out.append("cpu\t\t\t: MIPS\n");
    out.print("cpu model\t\t: %s V%d.%d\n", cpu_name(), revision >> 4, revision & 0xf);
    out.print("system type\t\t: %s %s\n", machine_group_name(), machine_type_name());
    out.print("delay rate\t\t: %lu.%02lu\n", delay_rate / 100, delay_rate % 100);
    out.append("byteorder\t\t: little endian\n");
    out.print("unaligned accesses\t: %u\n", unaligned_access_count);
    out.print("wait instruction\t: %s\n", yes_or_no(cpu_has_wait));
    out.append("microsecond timers\t: no\n");
    out.print("extra interrupt vector\t: %s\n", yes_or_no(has_extra_int_vector));
    out.print("hardware watchpoint\t: %s\n", yes_or_no(has_watchpoint));
    list_coherency_count(out, 'D', vced_count);
    list_coherency_count(out, 'I', vcei_count);
}

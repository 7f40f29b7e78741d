// /proc/giuinfo: the state of the general-purpose I/O unit, for diagnosis.

#include "abi/stat.h"
#include "cpu_board/board_devices.h"
#include "filesystems/procfs.h"
#include "lib/compiler.h"
#include "shared_registers.h"

namespace {

constexpr mode_t READABLE_BY_ALL = 0444;

constexpr struct {
    const char* label;
    device_register<u16> source;
} shown[] = {
    {"giuiosell:", giu::direction_low}, {"giuioselh:", giu::direction_high},
    {"giupiodl:", giu::pins_low},       {"giupiodh:", giu::pins_high},
    {"giupodatl:", giu::output_low},
};

int giuinfo_read(proc_read& read)
{
    // The registers are read afresh for every call, in table order. The label is padded to 12
    // columns so the values line up: "giuiosell:" gets two spaces, "giupiodl:" three. Showing
    // another register takes only another row.
    for (auto [label, source] : shown)
        read.page.print("%-12s0x%04hx\n", label, source.read());
    return read.window();
}

constinit proc_node giuinfo_entry = {
    .name = "giuinfo",
    .mode = S_IFREG | READABLE_BY_ALL,
    .info_reader = giuinfo_read,
};

} // namespace

BOOT_CODE void giuinfo_register()
{
    proc_register(proc_root, giuinfo_entry);
}

// What the system tells about itself: its names and its figures.

#include "core/identity.h"
#include "core/statistics.h"
#include "core/syscalls.h"
#include "cpu_board/memory_report.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/swap.h"

// Builds the version strings at compile time and answers the calls that read or change the
// system's names or report its load, memory and swap. The names live in system_utsname, and the
// calls here hold `uts_sem` while they copy them out or replace them, so that sys_uname() does not
// see a half-changed name.
#define RELEASE "1.0"
#define BUILD "#1 " __DATE__
#define TEXT_OF(token) #token
// The extra step lets __clang_major__ expand first: major version 18 gives "clang 18", where
// TEXT_OF alone would give the macro's name.
#define CLANG(major) "clang " TEXT_OF(major)

const char version_banner[] =
    "Orvek version " RELEASE " (builder@orvek) (" CLANG(__clang_major__) ") " BUILD "\n";

utsname system_utsname = {.system_name = "Orvek",
                          .node_name = "(none)",
                          .release = RELEASE,
                          .version = BUILD,
                          .machine = "mips",
                          .domain_name = "(none)"};

constinit counting_sem uts_sem;

namespace {

constexpr unsigned USER_LOAD_FRACTION_BITS = 16;

long set_name(char (&field)[MAX_SYSTEM_NAME + 1], user_ptr<const char> name, size_t length)
{
    if (!capable(capability::sys_admin))
        return -EPERM;
    if (length > MAX_SYSTEM_NAME)
        return -EINVAL;

    // Zeroed and one longer than the longest name, so the result is terminated and nothing of a
    // longer old name remains.
    char wanted[sizeof(field)] = {};
    if (user_copy_in(wanted, name, length))
        return -EFAULT;
    semaphore_guard held{uts_sem};
    memcpy(field, wanted, sizeof(field));
    return 0;
}

} // namespace

long sys_uname(user_ptr<utsname> names)
{
    semaphore_guard held{uts_sem};
    return user_write_value(system_utsname, names);
}

long sys_set_hostname(user_ptr<const char> name, size_t length)
{
    return set_name(system_utsname.node_name, name, length);
}

long sys_set_domainname(user_ptr<const char> name, size_t length)
{
    return set_name(system_utsname.domain_name, name, length);
}

long sys_sysinfo(user_ptr<system_info> info)
{
    system_info figures{.uptime = jiffies / HZ, .tasks = static_cast<u16>(nr_tasks - 1)};
    // Moves the binary point to 16 fraction bits, so a load of 1.0 is reported as 65536.
    for (u32* shown = figures.loads; u32 load : load_average)
        *shown++ = load << (USER_LOAD_FRACTION_BITS - LOAD_FRACTION_BITS);
    si_meminfo(figures);

    swap_summary swap;
    swap_usage_info(swap);
    figures.total_swap = swap.total;
    figures.free_swap = swap.free;
    return user_write_value(figures, info);
}

// The call statistics of the RPC programs, as files under /proc/net/rpc, and the four debug masks
// under the sysctl directory "sunrpc".
//
// All of it runs in tasks; a statistics file is read while its counters go on changing.

#include "abi/errno.h"
#include "core/printk.h"
#include "core/sysctl.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "lib/format.h"
#include "lib/string.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "vfs/file.h"

#include <algorithm>

// Two kinds of text pass through here: the call counters of an RPC program, formatted afresh on
// each read, and the debug masks, read and written as decimal numbers. A program is registered
// with its rpc_call_stats, which the proc entry carries as its data and rpc_proc_read gets back.
// The directory is made on demand, and proc_net_rpc tells whether it exists. The masks share one
// sysctl handler, which finds its mask through the row it is called for.
u32 rpc_debug;
u32 nfs_debug;
u32 nfsd_debug;
u32 nlm_debug;

namespace {

proc_node* proc_net_rpc;
sysctl_table_header* sunrpc_table_header;

constexpr int CTL_SUNRPC = 7249;
constexpr int CTL_RPCDEBUG = 1;
// A u32 has at most 10 decimal digits and an int at most 11 characters with its sign, so either
// fits with its terminator.
constexpr size_t LONGEST_VALUE = 20; // characters of a written value, and more

// The entry holds only a pointer to the statistics, so they and their program must outlive it. No
// lock is taken, so the numbers of one read may come from slightly different moments.
int rpc_proc_read(proc_read& read)
{
    auto& stats = *static_cast<rpc_call_stats*>(read.data);
    bounded_writer& out = read.page;
    out.print("net %d %d %d %d\n", stats.packets, stats.udp_packets, stats.tcp_packets,
              stats.tcp_connections);
    out.print("rpc %d %d %d\n", stats.calls, stats.retransmissions, stats.credential_refreshes);
    const rpc_program_info& program = *stats.program;
    for (u32 index = 0; index < program.version_count; ++index) {
        const rpc_version_info* version = program.versions[index];
        // Version tables may have gaps. The line is labelled with the version's own number, not
        // its index.
        if (!version)
            continue;
        out.print("proc%d %d", version->number, version->procedure_count);
        for (u32 procedure = 0; procedure < version->procedure_count; ++procedure)
            out.print(" %d", version->procedures[procedure].calls);
        out.put('\n');
    }
    return read.window();
}

// Sets the mask from a decimal number between spaces; writing `rpc_debug` also lists the tasks.
// `used` becomes the bytes taken.
int write_mask(sysctl_entry& row, user_ptr<char> buffer, size_t length, size_t& used)
{
    // Leading spaces are read one at a time, so they don't count against LONGEST_VALUE however
    // many there are.
    used = 0;
    char character = 0;
    while (used < length) {
        if (user_read_value(character, buffer + used))
            return -EFAULT;
        if (!is_space(character))
            break;
        ++used;
    }
    size_t left = length - used;
    // A write of nothing but spaces succeeds, with all its bytes taken and the mask unchanged.
    if (!left)
        return 0;
    // At most 19 characters get through, which leaves a zero at the end of text to stop
    // simple_strtoul.
    if (left >= LONGEST_VALUE)
        return -EINVAL;
    char text[LONGEST_VALUE] = {};
    if (user_copy_in(text, buffer + used, left))
        return -EFAULT;
    const char* end;
    u32 value = simple_strtoul(text, &end, 10);
    while (*end && is_space(*end))
        ++end;
    // Writing "  7\n" skips two spaces, copies "7\n", parses 7 and steps over the newline to the
    // terminator. "7x" stops at the x and "x" has no digits, so both are refused before the mask
    // is touched.
    if (*end || end == text)
        return -EINVAL;
    used = length;
    *static_cast<u32*>(row.data) = value;
    if (row.number == CTL_RPCDEBUG)
        rpc_dump_tasks();
    return 0;
}

// The mask in decimal and a newline, as much as fits. `used` becomes the bytes given.
int read_mask(const sysctl_entry& row, user_ptr<char> buffer, size_t length, size_t& used)
{
    char text[LONGEST_VALUE];
    bounded_writer out{text};
    out.print("%d", *static_cast<int*>(row.data));
    // With the mask at 1234 and room for 2 bytes, the reader gets "12" and no newline; with room
    // for 10 it gets "1234\n" and used is 5.
    used = std::min(out.length(), length);
    if (user_copy_out(buffer, text, used))
        return -EFAULT;
    if (used < length) {
        if (user_write_value('\n', buffer + used))
            return -EFAULT;
        ++used;
    }
    return 0;
}

int rpc_debug_sysctl_handler(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                             size_t& length)
{
    // A read gives the whole value at once, so one from any later position reports the end of the
    // file. Without this, a program reading until the end would get the value over and over. A
    // write ignores the position.
    if (!length || (file.position && !write)) {
        length = 0;
        return 0;
    }
    if (!user_access_ok(buffer, length))
        return -EFAULT;

    size_t used = 0;
    // On an error the caller's length and the file position stay as they were.
    if (int error =
            write ? write_mask(row, buffer, length, used) : read_mask(row, buffer, length, used))
        return error;
    // The length comes in as the bytes asked for and goes out as the bytes handled.
    length = used;
    file.position += static_cast<s64>(used);
    return 0;
}

constexpr sysctl_entry debug_row(int number, const char* name, u32& mask)
{
    return {.number = number,
            .name = name,
            .data = &mask,
            .max_length = sizeof(u32),
            .mode = 0644,
            .text_handler = rpc_debug_sysctl_handler};
}

sysctl_entry debug_table[] = {
    debug_row(CTL_RPCDEBUG, "rpc_debug", rpc_debug),
    debug_row(2, "nfs_debug", nfs_debug),
    debug_row(3, "nfsd_debug", nfsd_debug),
    debug_row(4, "nlm_debug", nlm_debug),
    {},
};

sysctl_entry sunrpc_table[] = {
    sysctl_directory(CTL_SUNRPC, "sunrpc", debug_table),
    {},
};

} // namespace

// May be called repeatedly: a directory already made is kept, and one that could not be made is
// tried again at the next call.
void rpc_proc_init()
{
    if (rpc_tracing(rpc_trace::stats))
        printk("RPC: registering /proc/net/rpc\n");
    if (!proc_net_rpc)
        proc_net_rpc = create_proc_entry("net/rpc", S_IFDIR, nullptr);
}

void rpc_proc_remove_dir()
{
    if (rpc_tracing(rpc_trace::stats))
        printk("RPC: unregistering /proc/net/rpc\n");
    if (proc_net_rpc) {
        // Once this is null, rpc_proc_unregister does nothing, so programs have to be unregistered
        // before the directory goes. A later registration makes the directory anew.
        proc_net_rpc = nullptr;
        remove_proc_entry("net/rpc", nullptr);
    }
}

// Returns null when the directory or the entry cannot be made; the statistics are then not
// attached to anything.
proc_node* rpc_proc_register(rpc_call_stats& stats)
{
    if (rpc_tracing(rpc_trace::stats))
        printk("RPC: registering /proc/net/rpc/%s\n", stats.program->name);
    if (!proc_net_rpc)
        rpc_proc_init();
    if (!proc_net_rpc)
        return nullptr;
    proc_node* entry = create_proc_entry(stats.program->name, 0, proc_net_rpc);
    if (entry) {
        entry->text_reader = rpc_proc_read;
        entry->data = &stats;
    }
    return entry;
}

void rpc_proc_unregister(const char* name)
{
    if (proc_net_rpc)
        remove_proc_entry(name, proc_net_rpc);
}

void rpc_register_sysctl()
{
    // The header doubles as the mark that the table is registered, so a second call does not
    // register it twice.
    if (!sunrpc_table_header)
        sunrpc_table_header = register_sysctl_table(sunrpc_table, true);
}

void rpc_sysctl_remove()
{
    if (sunrpc_table_header) {
        unregister_sysctl_table(sunrpc_table_header);
        // Cleared so that the table can be registered again, and a repeated removal does nothing.
        sunrpc_table_header = nullptr;
    }
}

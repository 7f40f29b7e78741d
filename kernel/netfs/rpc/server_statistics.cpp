// The call statistics of a served program, as a file under /proc/net/rpc named after it.
//
// Read in tasks while the service's threads go on counting.

#include "core/printk.h"
#include "filesystems/procfs.h"
#include "lib/format.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/svc.h"

namespace {

constexpr size_t LONGEST_PATH = 64;

int svc_proc_read(proc_read& read)
{
    auto& stats = *static_cast<svc_call_stats*>(read.data);
    bounded_writer& out = read.page;
    out.print("net %d %d %d %d\n", stats.packets, stats.udp_packets, stats.tcp_packets,
              stats.tcp_connections);
    out.print("rpc %d %d %d %d %d\n", stats.calls,
              stats.bad_format + stats.bad_authentication + stats.bad_client, stats.bad_format,
              stats.bad_authentication, stats.bad_client);
    const svc_program_info& program = *stats.program;
    for (u32 index = 0; index < program.version_count; ++index) {
        const svc_version_info* version = program.versions[index];
        if (!version || !version->procedures)
            continue;
        out.print("proc%d %d", index, version->procedure_count);
        for (u32 procedure = 0; procedure < version->procedure_count; ++procedure)
            out.print(" %d", version->procedures[procedure].calls);
        out.put('\n');
    }
    return read.window();
}

// The entry's path from the root, or false when the name does not fit.
bool path_of(const char* name, char (&path)[LONGEST_PATH])
{
    bounded_writer out{path};
    out.print("net/rpc/%s", name);
    return !out.overflowed();
}

} // namespace

proc_node* svc_proc_register(svc_call_stats& stats)
{
    const char* name = stats.program->name;
    if (rpc_tracing(rpc_trace::stats))
        printk("RPC: registering /proc/net/rpc/%s\n", name);
    rpc_proc_init();
    char path[LONGEST_PATH];
    if (!path_of(name, path))
        return nullptr;
    proc_node* entry = create_proc_entry(path, 0, nullptr);
    if (entry) {
        entry->text_reader = svc_proc_read;
        entry->data = &stats;
    }
    return entry;
}

void svc_proc_unregister(const char* name)
{
    char path[LONGEST_PATH];
    if (path_of(name, path))
        remove_proc_entry(path, nullptr);
}

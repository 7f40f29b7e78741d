// /proc/net/unix: one line for each Unix sock, chain by chain.

#include "filesystems/procfs.h"
#include "unix_internal.h"

namespace {

// What the report shows for the state of a sock whose socket has gone.
constexpr s32 ORPHAN_CONNECTED = socket_state::connecting;
constexpr s32 ORPHAN_OTHER = socket_state::disconnecting;

void print_name(bounded_writer& page, const unix_addr& address)
{
    page.put(' ');
    const unix_socket_address& name = address.name;
    // The length counts the two family bytes, so they come off first. A bound path usually carries
    // its terminating 0 in the length, and the cut at the first 0 drops it; a path of the longest
    // length has none, and `substr` then takes it whole.
    size_t bytes = address.len - sizeof(u16);
    if (!is_abstract(name)) {
        std::string_view path{name.path, bytes};
        page.append(path.substr(0, path.find('\0')));
        return;
    }
    // An abstract name starts with a 0 byte, shown as `@`. An autobound name has length 11: 9
    // bytes after the family, printed as `@` and 8 digits.
    page.put('@');
    page.append({name.path + 1, bytes - 1});
}

void print_sock(bounded_writer& page, sock& sk)
{
    const unix_sock_area& area = unix_area(sk);
    const socket* owner = sk.socket;
    // A sock without a socket has no state of its own to show, so one is derived from whether it
    // is connected.
    s32 state = owner ? owner->state
                      : (sk.state == sock_state::established ? ORPHAN_CONNECTED : ORPHAN_OTHER);
    long inode_number = owner ? static_cast<long>(owner->inode->number) : 0;
    // The RefCount column is the lock count, and Protocol is a constant 0.
    page.print("%p: %08X %08X %08lX %04X %02X %5ld", static_cast<void*>(&sk),
               static_cast<unsigned>(area.locks), 0U,
               static_cast<unsigned long>(owner ? owner->flags : 0), static_cast<unsigned>(sk.type),
               static_cast<unsigned>(state), inode_number);
    if (area.address)
        print_name(page, *area.address);
    page.put('\n');
}

} // namespace

int unix_proc_read(proc_read& read)
{
    read.page.append("Num       RefCount Protocol Flags    Type St Inode Path\n");
    // Each read walks the table from the first chain again and stops early once the page satisfies
    // it.
    for (const sock_hash_chain& chain : unix_socket_table)
        for (sock_lookup_fields& fields : chain) {
            print_sock(read.page, sock_of(fields));
            if (read.satisfied())
                return read.window();
        }
    return read.window();
}

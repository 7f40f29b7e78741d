// portmap [ADDRESS]: tells callers on which port each program version listens. It serves program
// 100000 version 2 over UDP and TCP on port 111 of ADDRESS (127.0.0.1 unless given) and keeps its
// table in memory. Only callers on this machine may change the table, and a port below 1024 only
// from a port below 1024, since those are the ones that only the administrator can bind.

#include "commands/commands.h"
#include "runtime/rpc_service.h"

#include <algorithm>
#include <array>

namespace {

using namespace rpc;

struct mapping {
    u32 program;
    u32 version;
    u32 protocol;
    u32 port;

    // Leaves out the protocol and port: unset() drops a version's UDP and TCP rows together, while
    // find() compares the protocol as well.
    bool same_service(const mapping& other) const
    {
        return program == other.program && version == other.version;
    }
};

constexpr size_t MAX_MAPPINGS = 64;
constexpr u32 RESERVED_PORTS = 1024;
constexpr u8 LOOPBACK_NETWORK = 127;
// 64 rows of five words are 1280 bytes, and the closing word makes 1284 before the header.
constexpr size_t REPLY_ROOM = 2048; // a full table dumped, with the header

// Only the first `count` rows hold mappings; the rest are uninitialized, so every search stops at
// rows.begin() + count.
struct mapping_table {
    std::array<mapping, MAX_MAPPINGS> rows;
    size_t count = 0;

    mapping* find(const mapping& wanted)
    {
        auto* end = rows.begin() + count;
        auto* found = std::ranges::find_if(rows.begin(), end, [&](const mapping& row) {
            return row.same_service(wanted) && row.protocol == wanted.protocol;
        });
        return found == end ? nullptr : found;
    }

    bool set(const mapping& wanted)
    {
        // A service already listed is refused even with a different port, so moving it takes an
        // unset first.
        if (find(wanted) || count == rows.size())
            return false;
        rows[count++] = wanted;
        return true;
    }

    // Every protocol of the version goes, or none when one of them may not.
    bool unset(const mapping& wanted, bool caller_reserved)
    {
        auto* end = rows.begin() + count;
        // This looks at all the rows before any is removed. With UDP on port 900 and TCP on 2000,
        // a caller from port 5000 removes neither.
        if (!caller_reserved && std::any_of(rows.begin(), end, [&](const mapping& row) {
                return row.same_service(wanted) && row.port < RESERVED_PORTS;
            }))
            return false;
        // The rows kept are moved to the front in their order, and what comes back is the leftover
        // tail, whose length is the number removed.
        auto removed = std::ranges::remove_if(
            rows.begin(), end, [&](const mapping& row) { return row.same_service(wanted); });
        count -= size_t(removed.size());
        return !removed.empty();
    }
};

// The words are taken in the order they have on the wire. A short message is not noticed here, so
// the caller must ask in.failed() before using the row.
mapping read_mapping(xdr_reader& in)
{
    mapping row{};
    row.program = in.word();
    row.version = in.word();
    row.protocol = in.word();
    row.port = in.word();
    return row;
}

bool is_local(const origin& from)
{
    return from.peer.address.host() >> 24 == LOOPBACK_NETWORK;
}

bool is_reserved(const origin& from)
{
    return from.peer.port.host() < RESERVED_PORTS;
}

void serve(mapping_table& table, const origin& from, xdr_reader& in, const call_header& call,
           xdr_writer& out)
{
    if (call.rpc_version != RPC_VERSION)
        return write_mismatch(out, call.xid, reject_status::version_mismatch, RPC_VERSION,
                              RPC_VERSION);
    if (call.program != portmap::program)
        return write_accepted(out, call.xid, accept_status::program_unavailable);
    if (call.version != portmap::version)
        return write_mismatch(out, call.xid, accept_status::program_mismatch, portmap::version,
                              portmap::version);
    if (call.procedure > portmap::dump)
        return write_accepted(out, call.xid, accept_status::procedure_unavailable);

    mapping row{};
    // These two procedures take no arguments, so nothing is read for them and the row stays zero.
    if (call.procedure != portmap::null && call.procedure != portmap::dump) {
        row = read_mapping(in);
        if (in.failed())
            return write_accepted(out, call.xid, accept_status::garbage_arguments);
    }
    // The header has to precede the results. From here on a refusal can only be told by the result
    // word, not by another status.
    write_accepted(out, call.xid, accept_status::success);
    switch (call.procedure) {
    case portmap::set:
        // The table is touched only if the tests before it pass; a forbidden or duplicate mapping
        // is answered with 0. Port 900 asked for from port 5000 stops at is_reserved().
        return out.word(is_local(from) && (row.port >= RESERVED_PORTS || is_reserved(from)) &&
                        table.set(row));
    case portmap::unset:
        return out.word(is_local(from) && table.unset(row, is_reserved(from)));
    // The port in the request is ignored, and 0 means that nothing is registered.
    case portmap::getport: {
        const mapping* found = table.find(row);
        return out.word(found ? found->port : 0);
    }
    case portmap::dump:
        // The list has no count: a 1 announces each row and a 0 ends it, so an empty table is a
        // single 0.
        for (size_t each = 0; each < table.count; ++each) {
            const mapping& listed = table.rows[each];
            out.word(1);
            out.word(listed.program);
            out.word(listed.version);
            out.word(listed.protocol);
            out.word(listed.port);
        }
        return out.word(0);
    default:
        return;
    }
}

} // namespace

void command_portmap(const invocation& call)
{
    be32 address = INADDR_LOOPBACK;
    if (!call.operands.empty() && !parse_address(call.operands.front(), address))
        exit_with_usage();

    service doors;
    if (!check("portmap", doors.open(address, portmap::port)))
        return;
    mapping_table table;
    // The portmapper's own rows go in directly, without the caller checks in serve(). As port 111
    // is below 1024, only a local caller on a reserved port can remove them later.
    table.set({portmap::program, portmap::version, IPPROTO_UDP, portmap::port});
    table.set({portmap::program, portmap::version, IPPROTO_TCP, portmap::port});

    // Each reply is written over the last one, so it must be sent before the next call is served.
    static u8 reply_buffer[REPLY_ROOM];
    for (;;) {
        origin from;
        if (doors.receive(-1, from) <= 0)
            continue;
        xdr_reader in(doors.message());
        call_header header;
        if (!read_call(in, header))
            continue;
        xdr_writer out(reply_buffer);
        serve(table, from, in, header, out);
        // A reply that did not fit is dropped rather than sent cut short.
        if (!out.overflowed())
            doors.reply(from, out.written());
    }
}

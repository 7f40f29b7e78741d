// statd [PORT]: the status monitor. It serves program 100024 version 1 over UDP and TCP on
// 127.0.0.1, on PORT (1021 unless given), which it registers with the local portmapper. Local
// programs ask it to watch a host (SM_MON); when that host says it has restarted (SM_NOTIFY), the
// monitor calls back the procedure each watcher named, on this machine, from a reserved port, with
// the host's name, its new state and the watcher's private data. Its own state is odd while it
// runs; a simulated crash advances it by two.
//
// Only callers on this machine may change what is watched; a notice may come from anywhere, but
// its call back only ever goes to this machine.

#include "commands/commands.h"
#include "runtime/calls.h"
#include "runtime/rpc_service.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

using namespace rpc;

namespace monitor {
constexpr u32 program = 100024;
constexpr u32 version = 1;
constexpr u16 port = 1021;
constexpr u32 stat = 1;
constexpr u32 mon = 2;
constexpr u32 unmon = 3;
constexpr u32 unmon_all = 4;
constexpr u32 simu_crash = 5;
constexpr u32 notify = 6;
} // namespace monitor

constexpr u32 RESULT_SUCCESS = 0;
constexpr u32 RESULT_FAILURE = 1;
constexpr size_t MAX_NAME = 1024;
constexpr size_t PRIVATE_SIZE = 16;
constexpr size_t MAX_WATCHES = 64;
constexpr u8 LOOPBACK_NETWORK = 127;
constexpr u16 FIRST_RESERVED_PORT = 600;
constexpr u16 RESERVED_PORTS = 1024;
constexpr int ANSWER_WAIT_MS = 1000;
constexpr int CALL_ATTEMPTS = 3;
constexpr size_t MESSAGE_ROOM = 2048;

// Who asked to hear of a host's restart, and how to call it back.
struct watch {
    std::string host;
    std::string caller; // the watcher's own name, as it gave it
    u32 program;
    u32 version;
    u32 procedure;
    std::array<u8, PRIVATE_SIZE> private_data;

    bool same_watcher(const watch& other) const
    {
        return caller == other.caller && program == other.program && version == other.version &&
               procedure == other.procedure;
    }
};

struct monitor_state {
    std::vector<watch> watches;
    u32 state = 1;
    u32 next_xid = 1;
    int callback_socket = -1; // bound to a reserved port
};

bool is_local(const origin& from)
{
    return from.peer.address.host() >> 24 == LOOPBACK_NETWORK;
}

// A datagram socket on 127.0.0.1 and the first free port in [600, 1024).
int reserved_socket()
{
    int descriptor = int(sys::socket(AF_INET, SOCK_DGRAM, 0));
    if (descriptor < 0)
        return descriptor;
    for (u16 port = FIRST_RESERVED_PORT; port < RESERVED_PORTS; ++port) {
        inet_socket_address name = socket_address_of(INADDR_LOOPBACK, port);
        if (sys::bind(descriptor, &name, sizeof name) == 0)
            return descriptor;
    }
    sys::close(descriptor);
    return -EADDRINUSE;
}

// One call over UDP to 127.0.0.1, sent again while no answer comes. Gives the accept status and
// leaves `answer` at the results, or -1.
long call_local(monitor_state& monitor, u16 port, u32 program, u32 version, u32 procedure,
                std::span<const u8> arguments, std::vector<u8>& reply, xdr_reader& answer)
{
    static u8 message[MESSAGE_ROOM];
    u32 xid = monitor.next_xid++ ^ (u32(sys::getpid()) << 16);
    xdr_writer out(message);
    write_call(out, xid, program, version, procedure);
    out.fixed(arguments);
    if (out.overflowed())
        return -1;
    inet_socket_address to = socket_address_of(INADDR_LOOPBACK, port);
    reply.assign(MESSAGE_ROOM, 0);
    for (int attempt = 0; attempt < CALL_ATTEMPTS; ++attempt) {
        auto written = out.written();
        if (sys::sendto(monitor.callback_socket, written.data(), written.size(), 0, &to,
                        sizeof to) < 0)
            return -1;
        poll_record ready = {.descriptor = monitor.callback_socket, .events = POLLIN};
        while (sys::poll(&ready, 1, ANSWER_WAIT_MS) > 0) {
            long length = sys::recvfrom(monitor.callback_socket, reply.data(), reply.size(), 0,
                                        nullptr, nullptr);
            if (length < 0)
                return -1;
            answer = xdr_reader(std::span<const u8>(reply.data(), size_t(length)));
            long status = read_reply(answer, xid);
            if (status >= 0)
                return status;
        }
    }
    return -1;
}

// The port of a program on this machine, or 0.
u16 local_port(monitor_state& monitor, u32 program, u32 version, u32 protocol)
{
    u8 arguments[16];
    xdr_writer out(arguments);
    out.word(program);
    out.word(version);
    out.word(protocol);
    out.word(0);
    std::vector<u8> reply;
    xdr_reader answer({});
    if (call_local(monitor, portmap::port, portmap::program, portmap::version, portmap::getport,
                   out.written(), reply, answer) != accept_status::success)
        return 0;
    u32 port = answer.word();
    return answer.failed() || port >= 65536 ? 0 : u16(port);
}

bool set_mapping(monitor_state& monitor, u32 procedure, u32 protocol, u16 port)
{
    u8 arguments[16];
    xdr_writer out(arguments);
    out.word(monitor::program);
    out.word(monitor::version);
    out.word(protocol);
    out.word(port);
    std::vector<u8> reply;
    xdr_reader answer({});
    if (call_local(monitor, portmap::port, portmap::program, portmap::version, procedure,
                   out.written(), reply, answer) != accept_status::success)
        return false;
    return answer.word() == 1 && !answer.failed();
}

// Tells every watcher of `host` that it restarted with `state`.
void tell_watchers(monitor_state& monitor, std::string_view host, u32 state)
{
    for (const watch& each : monitor.watches) {
        if (each.host != host)
            continue;
        u16 port = local_port(monitor, each.program, each.version, IPPROTO_UDP);
        if (!port) {
            print("statd: no port for program %u version %u\n", each.program, each.version);
            continue;
        }
        u8 arguments[MAX_NAME + PRIVATE_SIZE + 16];
        xdr_writer out(arguments);
        out.string(each.host);
        out.word(state);
        out.fixed(each.private_data);
        std::vector<u8> reply;
        xdr_reader answer({});
        if (call_local(monitor, port, each.program, each.version, each.procedure, out.written(),
                       reply, answer) != accept_status::success)
            print("statd: %s did not take the notice of %s\n", each.caller.c_str(),
                  each.host.c_str());
    }
}

// The watcher: its name, program, version and procedure.
bool read_watcher(xdr_reader& in, watch& row)
{
    row.caller = std::string(in.string(MAX_NAME));
    row.program = in.word();
    row.version = in.word();
    row.procedure = in.word();
    return !in.failed();
}

// A restart notice is answered before its watchers are called, so that its sender does not send it
// again while they are.
struct pending_notice {
    std::string host;
    u32 state = 0;
    bool due = false;
};

void serve(monitor_state& monitor, const origin& from, xdr_reader& in, const call_header& call,
           xdr_writer& out, pending_notice& notice)
{
    if (call.rpc_version != RPC_VERSION)
        return write_mismatch(out, call.xid, reject_status::version_mismatch, RPC_VERSION,
                              RPC_VERSION);
    if (call.program != monitor::program)
        return write_accepted(out, call.xid, accept_status::program_unavailable);
    if (call.version != monitor::version)
        return write_mismatch(out, call.xid, accept_status::program_mismatch, monitor::version,
                              monitor::version);
    if (call.procedure > monitor::notify)
        return write_accepted(out, call.xid, accept_status::procedure_unavailable);

    watch row{};
    std::string notified;
    u32 notified_state = 0;
    switch (call.procedure) {
    case monitor::stat:
        row.host = std::string(in.string(MAX_NAME));
        break;
    case monitor::mon:
        row.host = std::string(in.string(MAX_NAME));
        if (read_watcher(in, row))
            std::ranges::copy(in.fixed(PRIVATE_SIZE), row.private_data.begin());
        break;
    case monitor::unmon:
        row.host = std::string(in.string(MAX_NAME));
        read_watcher(in, row);
        break;
    case monitor::unmon_all:
        read_watcher(in, row);
        break;
    case monitor::notify:
        notified = std::string(in.string(MAX_NAME));
        notified_state = in.word();
        break;
    default:
        break;
    }
    if (in.failed())
        return write_accepted(out, call.xid, accept_status::garbage_arguments);

    bool changes = call.procedure == monitor::mon || call.procedure == monitor::unmon ||
                   call.procedure == monitor::unmon_all || call.procedure == monitor::simu_crash;
    if (changes && !is_local(from))
        return write_auth_error(out, call.xid, auth_status::too_weak);

    write_accepted(out, call.xid, accept_status::success);
    switch (call.procedure) {
    case monitor::stat:
        out.word(RESULT_SUCCESS);
        return out.word(monitor.state);
    case monitor::mon: {
        auto same = [&](const watch& each) {
            return each.host == row.host && each.same_watcher(row);
        };
        auto found = std::ranges::find_if(monitor.watches, same);
        bool room = found != monitor.watches.end() || monitor.watches.size() < MAX_WATCHES;
        if (found != monitor.watches.end())
            *found = row;
        else if (room)
            monitor.watches.push_back(row);
        out.word(room ? RESULT_SUCCESS : RESULT_FAILURE);
        return out.word(monitor.state);
    }
    case monitor::unmon:
        std::erase_if(monitor.watches, [&](const watch& each) {
            return each.host == row.host && each.same_watcher(row);
        });
        return out.word(monitor.state);
    case monitor::unmon_all:
        std::erase_if(monitor.watches, [&](const watch& each) { return each.same_watcher(row); });
        return out.word(monitor.state);
    case monitor::simu_crash:
        monitor.state += 2;
        return;
    case monitor::notify:
        notice = {.host = notified, .state = notified_state, .due = true};
        return;
    default:
        return;
    }
}

} // namespace

void command_statd(const invocation& call)
{
    u16 port = monitor::port;
    if (!call.operands.empty()) {
        long given = number_operand(call.operands.front());
        if (given <= 0 || given > 65535)
            exit_with_usage();
        port = u16(given);
    }

    monitor_state monitor;
    monitor.callback_socket = reserved_socket();
    if (!check("statd", monitor.callback_socket))
        return;
    service doors;
    if (!check("statd", doors.open(INADDR_LOOPBACK, port)))
        return;
    if (!set_mapping(monitor, portmap::set, IPPROTO_UDP, port) ||
        !set_mapping(monitor, portmap::set, IPPROTO_TCP, port)) {
        complain("statd", "the portmapper refused the registration");
        return;
    }

    static u8 reply_buffer[MESSAGE_ROOM];
    for (;;) {
        origin from;
        if (doors.receive(-1, from) <= 0)
            continue;
        xdr_reader in(doors.message());
        call_header header;
        if (!read_call(in, header))
            continue;
        xdr_writer out(reply_buffer);
        pending_notice notice;
        serve(monitor, from, in, header, out, notice);
        if (!out.overflowed() && out.length())
            doors.reply(from, out.written());
        if (notice.due)
            tell_watchers(monitor, notice.host, notice.state);
    }
}

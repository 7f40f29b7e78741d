// mount -t nfs SERVER:PATH DIRECTORY: fills the network file system's mount record. The root
// handle comes from the option fh=HEX, or else from the server itself: a LOOKUP of the whole PATH
// in the all-zero handle, which the test server takes as its top (docs/nfs.md). The server's
// address comes from addr=, from SERVER written as an address, or from /etc/hosts.

#include "abi/nfs_mount.h"
#include "abi/poll.h"
#include "commands/addresses.h"
#include "commands/commands.h"
#include "commands/nfs_mount.h"
#include "runtime/rpc_service.h"
#include "runtime/text.h"

#include <algorithm>
#include <string.h>

namespace {

using namespace rpc;

constexpr u32 NFS_LOOKUP = 4;
constexpr u32 NFS_OK = 0;
constexpr int TRIES = 3;
constexpr int WAIT_MS = 1000;
constexpr size_t MESSAGE_ROOM = 1536;
constexpr unsigned HEX = 16;

struct number_option {
    std::string_view name;
    u32 nfs_mount_args::* field;
};
constexpr number_option number_options[] = {
    {"rsize", &nfs_mount_args::rsize},       {"wsize", &nfs_mount_args::wsize},
    {"timeo", &nfs_mount_args::timeo},       {"retrans", &nfs_mount_args::retrans},
    {"acregmin", &nfs_mount_args::acregmin}, {"acregmax", &nfs_mount_args::acregmax},
    {"acdirmin", &nfs_mount_args::acdirmin}, {"acdirmax", &nfs_mount_args::acdirmax},
    {"namlen", &nfs_mount_args::namlen},     {"bsize", &nfs_mount_args::bsize},
};

struct flag_option {
    std::string_view name;
    u32 set;
    u32 clear = 0;
};
constexpr flag_option flag_options[] = {
    {"soft", nfs_mount_flag::soft},     {"hard", 0, nfs_mount_flag::soft},
    {"intr", nfs_mount_flag::intr},     {"nointr", 0, nfs_mount_flag::intr},
    {"secure", nfs_mount_flag::secure}, {"posix", nfs_mount_flag::posix},
    {"nocto", nfs_mount_flag::nocto},   {"noac", nfs_mount_flag::noac},
    {"tcp", nfs_mount_flag::tcp},       {"udp", 0, nfs_mount_flag::tcp},
    {"nolock", nfs_mount_flag::nonlm},
};

struct nfs_request {
    nfs_mount_args record = {};
    std::string_view address_text;
    std::string_view handle_text;
    u16 port = 0;
};

nfs_mount_args default_record()
{
    return {.version = NFS_MOUNT_VERSION,
            .descriptor = 0,
            .root_handle = {},
            .flags = 0,
            .rsize = 4096,
            .wsize = 4096,
            .timeo = 7,
            .retrans = 3,
            .acregmin = 3,
            .acregmax = 60,
            .acdirmin = 30,
            .acdirmax = 60,
            .server = {},
            .hostname = {},
            .namlen = 0,
            .bsize = 0};
}

// Gives false, after a complaint, for an option it does not know.
bool read_options(std::string_view options, nfs_request& request)
{
    while (!options.empty()) {
        std::string_view option = take_until(options, ',');
        std::string_view name = option.substr(0, option.find('='));
        std::string_view value =
            option.size() > name.size() ? option.substr(name.size() + 1) : std::string_view{};
        if (const auto* flag = std::ranges::find(flag_options, option, &flag_option::name);
            flag != std::end(flag_options)) {
            request.record.flags = (request.record.flags & ~flag->clear) | flag->set;
        } else if (name == "addr") {
            request.address_text = value;
        } else if (name == "fh") {
            request.handle_text = value;
        } else if (name == "port" || name == "actimeo" ||
                   std::ranges::find(number_options, name, &number_option::name) !=
                       std::end(number_options)) {
            std::optional<long> number = parse_number(value);
            if (value.empty() || !number || *number < 0) {
                complain(option, "Invalid argument");
                return false;
            }
            if (name == "port") {
                request.port = u16(*number);
            } else if (name == "actimeo") {
                nfs_mount_args& record = request.record;
                record.acregmin = record.acregmax = record.acdirmin = record.acdirmax = *number;
            } else {
                request.record.*
                    std::ranges::find(number_options, name, &number_option::name)->field =
                    u32(*number);
            }
        } else {
            complain(option, "Unknown option");
            return false;
        }
    }
    return true;
}

bool read_handle(std::string_view text, u8 (&handle)[NFS_FHSIZE])
{
    if (text.size() != 2 * NFS_FHSIZE)
        return false;
    for (size_t each = 0; each < NFS_FHSIZE; ++each) {
        std::optional<long> byte = parse_number(text.substr(2 * each, 2), HEX);
        if (!byte || *byte < 0)
            return false;
        handle[each] = u8(*byte);
    }
    return true;
}

// One call over UDP, tried a few times. Gives the reply's length, or a negative error number.
long exchange(const inet_socket_address& server, std::span<const u8> call, std::span<u8> reply)
{
    descriptor socket{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    if (socket < 0)
        return socket;
    if (long error = sys::connect(socket, &server, sizeof server); error < 0)
        return error;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        if (long error = sys::send(socket, call.data(), call.size(), 0); error < 0)
            return error;
        poll_record waiting = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
        long ready = sys::poll(&waiting, 1, WAIT_MS);
        if (ready < 0)
            return ready;
        if (ready > 0)
            return sys::recv(socket, reply.data(), reply.size(), 0);
    }
    return -ETIMEDOUT;
}

// The port of the server's NFS service over UDP, from its portmapper.
long nfs_port(be32 address, u32 xid)
{
    u8 call[MESSAGE_ROOM], reply[MESSAGE_ROOM];
    xdr_writer out(call);
    write_call(out, xid, portmap::program, portmap::version, portmap::getport);
    for (u32 word : {nfs::program, nfs::version, u32(IPPROTO_UDP), 0U})
        out.word(word);
    long length = exchange(socket_address_of(address, portmap::port), out.written(), reply);
    if (length < 0)
        return length;
    xdr_reader in({reply, size_t(length)});
    long status = read_reply(in, xid);
    u32 port = in.word();
    if (status != accept_status::success || in.failed())
        return -EIO;
    return port ? long(port) : -ECONNREFUSED;
}

// The handle of `path`, from a lookup of it in the zero handle.
int look_up_root(const inet_socket_address& server, std::string_view path, u32 xid,
                 u8 (&handle)[NFS_FHSIZE])
{
    u8 call[MESSAGE_ROOM], reply[MESSAGE_ROOM];
    xdr_writer out(call);
    write_call(out, xid, nfs::program, nfs::version, NFS_LOOKUP);
    out.fixed(std::span<const u8>(handle));
    out.string(path);
    if (out.overflowed())
        return -ENAMETOOLONG;
    long length = exchange(server, out.written(), reply);
    if (length < 0)
        return int(length);
    xdr_reader in({reply, size_t(length)});
    long status = read_reply(in, xid);
    u32 nfs_status = in.word();
    if (status != accept_status::success || in.failed())
        return -EIO;
    if (nfs_status != NFS_OK)
        return -ENOENT;
    std::span<const u8> found = in.fixed(NFS_FHSIZE);
    if (in.failed())
        return -EIO;
    std::ranges::copy(found, handle);
    return 0;
}

u32 first_xid()
{
    s32 now = 0;
    sys::time(&now);
    return u32(now) << 12 | u32(sys::getpid());
}

} // namespace

void mount_nfs(const char* source, const char* directory, u32 flags, std::string_view options)
{
    std::string_view server_text = source;
    const size_t colon = server_text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == server_text.size())
        return complain(source, "Not SERVER:PATH");
    const std::string_view host = server_text.substr(0, colon);
    const std::string_view path = server_text.substr(colon + 1);

    nfs_request request{.record = default_record()};
    if (!read_options(options, request))
        return;
    nfs_mount_args& record = request.record;

    std::string_view address_text = request.address_text.empty() ? host : request.address_text;
    std::optional<be32> found = host_address(address_text);
    if (!found)
        return complain(address_text, "Unknown host");
    be32 address = *found;
    record.server = socket_address_of(address, request.port);
    memcpy(record.hostname, host.data(), std::min(host.size(), NFS_MOUNT_HOSTNAME - 1));

    if (!request.handle_text.empty()) {
        if (!read_handle(request.handle_text, record.root_handle))
            return complain(request.handle_text, "Not a handle");
    } else {
        u32 xid = first_xid();
        long port = request.port ? long(request.port) : nfs_port(address, xid++);
        if (!check(host, port))
            return;
        if (!check(source, look_up_root(socket_address_of(address, u16(port)), path, xid,
                                        record.root_handle)))
            return;
    }
    // The kernel copies the data up to the end of its memory area, so not from the stack.
    static nfs_mount_args handed_over;
    static constexpr char type[] = "nfs";
    handed_over = record;
    if (check(directory, sys::access(directory, F_OK)))
        check(source, sys::mount(source, directory, type, flags,
                                 reinterpret_cast<const char*>(&handed_over)));
}

// A small RPC client for tests of the network file system's peers, and the start of those peers:
// the portmappers on 127.0.0.1 and 127.0.0.2 and the test server, with its log and its control
// FIFO.
#pragma once

#include "abi/inet.h"
#include "abi/poll.h"
#include "abi/stat.h"
#include "runtime/rpc_service.h"
#include "support/harness.h"

#include <optional>
#include <span>
#include <string.h>
#include <string>
#include <vector>

namespace nfs_test {

using namespace rpc;

inline constexpr const char* SERVER_LOG = "/tmp/nfs.log";
inline constexpr const char* SERVER_CONTROL = "/tmp/nfs.control";
inline constexpr const char* MACHINE = "tester";
inline constexpr be32 SERVER_ADDRESS = be32::from_host(0x7f000002);
inline constexpr size_t ROOM = 12 * 1024;
inline constexpr int ANSWER_MS = 300;       // before a datagram is sent again
inline constexpr int STREAM_WAIT_MS = 1000; // before a stream's reply counts as lost
inline constexpr int TRIES = 3;
inline constexpr u32 NFS_FH = 32;
inline constexpr u32 ATTRIBUTE_WORDS = 17;
inline constexpr u32 STARTUP_MS = 2000;

namespace procedure {
inline constexpr u32 null = 0, getattr = 1, setattr = 2, lookup = 4, readlink = 5, read = 6,
                     write = 8, create = 9, remove = 10, rename = 11, link = 12, symlink = 13,
                     mkdir = 14, rmdir = 15, readdir = 16, statfs = 17;
} // namespace procedure

namespace nfs_status {
inline constexpr u32 ok = 0, noent = 2, exist = 17, notdir = 20, nospc = 28, nametoolong = 63,
                     notempty = 66, stale = 70;
} // namespace nfs_status

struct handle {
    u8 bytes[NFS_FH] = {};
};

// One transport to one service. A reply is checked against its call's XID.
class peer : pinned {
public:
    peer(bool stream, be32 address, u16 port, bool with_ids = true, u16 own_port = 0)
        : stream_(stream), with_ids_(with_ids)
    {
        socket_ = int(sys::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0));
        REQUIRE(socket_ >= 0, "socket: %d", socket_);
        if (own_port) {
            inet_socket_address own = socket_address_of(INADDR_ANY, own_port);
            REQUIRE_EQ(sys::bind(socket_, &own, sizeof own), 0);
        }
        inet_socket_address to = socket_address_of(address, port);
        REQUIRE_EQ(sys::connect(socket_, &to, sizeof to), 0);
        // Each peer of each process has a range of its own, so that no two calls look alike.
        static u32 peers_made;
        xid_ = u32(sys::getpid()) << 24 | ++peers_made << 16;
    }
    ~peer() { sys::close(socket_); }

    // Makes a call with its arguments; gives a reader at the reply's results, or a failed one.
    template <typename Arguments>
    xdr_reader call(u32 program, u32 version, u32 number, Arguments arguments,
                    long* accept = nullptr)
    {
        xdr_writer out({request_, sizeof request_});
        if (stream_)
            out.word(0);
        const u32 xid = ++xid_;
        unix_credential ids{.stamp = 1,
                            .machine = MACHINE,
                            .uid = 0,
                            .gid = 0,
                            .group_count = 2,
                            .groups = {10, 20}};
        write_call(out, xid, program, version, number, with_ids_ ? &ids : nullptr);
        arguments(out);
        REQUIRE(!out.overflowed());
        if (stream_)
            out.patch_word(0, (out.length() - RECORD_MARK) | LAST_FRAGMENT);
        long length = exchange(out.written());
        xdr_reader in({reply_, size_t(length > 0 ? length : 0)});
        const long status = read_reply(in, xid);
        if (accept)
            *accept = status;
        if (status != accept_status::success)
            in.fixed(sizeof reply_ + 1); // fails the reader
        return in;
    }

    xdr_reader nfs(u32 number, auto arguments)
    {
        return call(nfs::program, nfs::version, number, arguments);
    }

    // The fragments that the last reply on a stream came in.
    unsigned fragments() const { return fragments_; }
    size_t reply_length() const { return reply_length_; }
    bool closed() const { return closed_; }

private:
    long exchange(std::span<const u8> message)
    {
        for (int attempt = 0; attempt < (stream_ ? 1 : TRIES); ++attempt) {
            REQUIRE_EQ(sys::send(socket_, message.data(), message.size(), 0), long(message.size()));
            long got = stream_ ? read_record() : read_datagram();
            if (got >= 0)
                return reply_length_ = size_t(got);
        }
        return reply_length_ = 0, -1;
    }

    bool wait(int milliseconds) const
    {
        poll_record waiting = {.descriptor = socket_, .events = POLLIN, .returned_events = 0};
        return sys::poll(&waiting, 1, milliseconds) > 0;
    }

    long read_datagram()
    {
        if (!wait(ANSWER_MS))
            return -1;
        return sys::recv(socket_, reply_, sizeof reply_, 0);
    }

    // Whole bytes, or -1 when the connection ends first.
    bool read_exactly(u8* into, size_t size)
    {
        while (size) {
            if (!wait(STREAM_WAIT_MS))
                return false;
            long got = sys::recv(socket_, into, size, 0);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            into += got;
            size -= size_t(got);
        }
        return true;
    }

    long read_record()
    {
        size_t length = 0;
        fragments_ = 0;
        for (;;) {
            be32 mark;
            if (!read_exactly(reinterpret_cast<u8*>(&mark), sizeof mark))
                return -1;
            const u32 size = mark.host() & FRAGMENT_LENGTH;
            if (size > sizeof reply_ - length)
                return -1;
            if (!read_exactly(reply_ + length, size))
                return -1;
            length += size;
            ++fragments_;
            if (mark.host() & LAST_FRAGMENT)
                return long(length);
        }
    }

    int socket_;
    bool stream_;
    bool with_ids_;
    u32 xid_;
    unsigned fragments_ = 0;
    size_t reply_length_ = 0;
    bool closed_ = false;
    u8 request_[ROOM];
    u8 reply_[ROOM];
};

inline auto nothing = [](xdr_writer&) {};

// A call that came to a socket of the test's own: its header, a reader at its arguments, and
// where it came from.
struct incoming_call {
    call_header call;
    xdr_reader in;
    inet_socket_address from;
};

// Waits up to `milliseconds` for a call to `socket`, which is read into `room`; none when none
// came.
inline std::optional<incoming_call> receive_call(int socket, int milliseconds, std::span<u8> room)
{
    poll_record waiting = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
    if (sys::poll(&waiting, 1, milliseconds) <= 0)
        return std::nullopt;
    inet_socket_address from{};
    int from_length = sizeof from;
    long length = sys::recvfrom(socket, room.data(), room.size(), 0, &from, &from_length);
    REQUIRE(length > 0);
    incoming_call came{.call = {}, .in = xdr_reader({room.data(), size_t(length)}), .from = from};
    REQUIRE(read_call(came.in, came.call));
    return came;
}

inline auto mapping_of(u32 program, u32 version, u32 protocol, u32 port)
{
    return [=](xdr_writer& out) {
        for (u32 word : {program, version, protocol, port})
            out.word(word);
    };
}

// Brings lo up, names the server "srv" in /etc/hosts, and starts the portmappers and the server,
// with its lock manager if asked.
inline void start_services(bool with_lock_manager = false)
{
    REQUIRE_EQ(write_file("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.2\tsrv\n"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(sys::mknod(SERVER_CONTROL, S_IFIFO | 0600, 0), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    spawn([] { run_program({"/sbin/portmap", "127.0.0.2"}); });
    sleep_ms(STARTUP_MS / 4);
    spawn([with_lock_manager] {
        if (with_lock_manager)
            run_program({"/bin/nfs_server", "-l", SERVER_LOG, "-c", SERVER_CONTROL, "-d", "/export",
                         "-k", "4045"});
        else
            run_program(
                {"/bin/nfs_server", "-l", SERVER_LOG, "-c", SERVER_CONTROL, "-d", "/export"});
    });
    for (unsigned waited = 0; waited < STARTUP_MS; waited += 100) {
        if (sys::access(SERVER_LOG, F_OK) == 0 &&
            std::string_view(file_text(SERVER_LOG)).find("serving") != std::string_view::npos)
            return;
        sleep_ms(100);
    }
    REQUIRE(false, "the server did not start: %s", file_text(SERVER_LOG).data());
}

// The log from `start` on, up to 64 KB of it. The text lasts until the next call.
inline std::string_view log_after(size_t start)
{
    static char text[64 * 1024];
    descriptor log{sys::open(SERVER_LOG, O_RDONLY)};
    if (log < 0 || sys::lseek(log, s32(start), SEEK_SET) < 0)
        return {};
    size_t length = 0;
    for (long got; length < sizeof text - 1 &&
                   (got = sys::read(log, text + length, sizeof text - 1 - length)) > 0;)
        length += size_t(got);
    text[length] = 0;
    return {text, length};
}

inline size_t log_size()
{
    stat_record status;
    return sys::stat(SERVER_LOG, &status) == 0 ? size_t(status.size) : 0;
}

// Gives the server a rule, and waits until its log shows it.
inline void fault(const char* rule)
{
    const size_t start = log_size();
    descriptor control{sys::open(SERVER_CONTROL, O_WRONLY)};
    REQUIRE(control >= 0);
    REQUIRE_EQ(write_all(control, formatted("%s\n", rule)), 0);
    for (int waited = 0; waited < TRIES * 10; ++waited) {
        if (log_after(start).contains(std::string_view(formatted("control: %s\n", rule))))
            return;
        sleep_ms(10);
    }
    REQUIRE(false, "the server did not take %s", rule);
}

inline handle take_handle(xdr_reader& in)
{
    handle found;
    std::span<const u8> bytes = in.fixed(NFS_FH);
    if (!in.failed())
        memcpy(found.bytes, bytes.data(), NFS_FH);
    return found;
}

inline auto handle_of(const handle& file)
{
    return [file](xdr_writer& out) { out.fixed(file.bytes); };
}

inline auto directory_name(const handle& directory, std::string_view name)
{
    return [=](xdr_writer& out) {
        out.fixed(directory.bytes);
        out.string(name);
    };
}

inline void write_settable(xdr_writer& out, u32 mode, u32 size = ~0U)
{
    for (u32 word : {mode, ~0U, ~0U, size, ~0U, ~0U, ~0U, ~0U})
        out.word(word);
}

// Gives the status, and the handle and attributes of a directory operation's result.
inline u32 directory_result(xdr_reader in, handle* found = nullptr, u32* attributes = nullptr)
{
    const u32 status = in.word();
    if (status == nfs_status::ok) {
        handle made = take_handle(in);
        for (u32 each = 0; each < ATTRIBUTE_WORDS; ++each) {
            u32 word = in.word();
            if (attributes)
                attributes[each] = word;
        }
        if (found)
            *found = made;
    }
    return in.failed() ? ~0U : status;
}

inline handle export_root(peer& server)
{
    handle top;
    handle root;
    REQUIRE_EQ(
        directory_result(server.nfs(procedure::lookup, directory_name(top, "/export")), &root),
        nfs_status::ok);
    return root;
}

inline handle create(peer& server, const handle& directory, std::string_view name, u32 number)
{
    handle made;
    CHECK_EQ(directory_result(server.nfs(number,
                                         [&](xdr_writer& out) {
                                             directory_name(directory, name)(out);
                                             write_settable(out, 0644);
                                         }),
                              &made),
             nfs_status::ok, "%.*s", int(name.size()), name.data());
    return made;
}

inline u32 status_only(xdr_reader in)
{
    const u32 status = in.word();
    return in.failed() ? ~0U : status;
}

} // namespace nfs_test

// The network file system's peers in user space, spoken to by a small RPC client over lo: the
// portmapper, the test server with its faults and its log, and what mount -t nfs asks of them.
// @module lo_capture
// @helper nfs_server
// @capture nfs.pcap
// @after $TOP/tools/check-capture nfs.pcap
// @seconds 120

#include "abi/inet.h"
#include "abi/poll.h"
#include "abi/stat.h"
#include "runtime/rpc_wire.h"
#include "support/harness.h"

#include <string.h>
#include <string>
#include <vector>

namespace {

using namespace rpc;

constexpr const char* SERVER_LOG = "/tmp/nfs.log";
constexpr const char* SERVER_CONTROL = "/tmp/nfs.control";
constexpr const char* MACHINE = "tester";
constexpr be32 SERVER_ADDRESS = be32::from_host(0x7f000002);
constexpr size_t ROOM = 12 * 1024;
constexpr int ANSWER_MS = 300;       // before a datagram is sent again
constexpr int STREAM_WAIT_MS = 1000; // before a stream's reply counts as lost
constexpr int TRIES = 3;
constexpr u32 NFS_FH = 32;
constexpr u32 ATTRIBUTE_WORDS = 17;
constexpr u32 FILE_SIZE = 5000;
constexpr u32 STARTUP_MS = 2000;

namespace procedure {
constexpr u32 null = 0, getattr = 1, setattr = 2, lookup = 4, readlink = 5, read = 6, write = 8,
              create = 9, remove = 10, rename = 11, link = 12, symlink = 13, mkdir = 14, rmdir = 15,
              readdir = 16, statfs = 17;
} // namespace procedure

namespace nfs_status {
constexpr u32 ok = 0, noent = 2, exist = 17, notdir = 20, nospc = 28, nametoolong = 63,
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
        xid_ = u32(ticks()) << 16 | u32(port);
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

auto nothing = [](xdr_writer&) {};

auto mapping_of(u32 program, u32 version, u32 protocol, u32 port)
{
    return [=](xdr_writer& out) {
        for (u32 word : {program, version, protocol, port})
            out.word(word);
    };
}

void start_services()
{
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    REQUIRE_EQ(load_module("lo_capture"), 0);
    REQUIRE_EQ(sys::mknod(SERVER_CONTROL, S_IFIFO | 0600, 0), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    spawn([] { run_program({"/sbin/portmap", "127.0.0.2"}); });
    sleep_ms(STARTUP_MS / 4);
    spawn([] {
        run_program({"/bin/nfs_server", "-l", SERVER_LOG, "-c", SERVER_CONTROL, "-d", "/export"});
    });
    for (unsigned waited = 0; waited < STARTUP_MS; waited += 100) {
        if (sys::access(SERVER_LOG, F_OK) == 0 &&
            std::string_view(file_text(SERVER_LOG)).find("serving") != std::string_view::npos)
            return;
        sleep_ms(100);
    }
    REQUIRE(false, "the server did not start: %s", file_text(SERVER_LOG).data());
}

// Gives the server a rule, and waits until its log shows it.
void fault(const char* rule)
{
    descriptor control{sys::open(SERVER_CONTROL, O_WRONLY)};
    REQUIRE(control >= 0);
    REQUIRE_EQ(write_all(control, formatted("%s\n", rule)), 0);
    for (int waited = 0; waited < TRIES * 10; ++waited) {
        if (std::string_view(file_text(SERVER_LOG))
                .find(std::string_view(formatted("control: %s\n", rule))) != std::string_view::npos)
            return;
        sleep_ms(10);
    }
    REQUIRE(false, "the server did not take %s", rule);
}

std::string_view log_after(size_t start)
{
    std::string_view all = file_text(SERVER_LOG);
    return all.substr(std::min(start, all.size()));
}

size_t log_size()
{
    return file_text(SERVER_LOG).size();
}

handle take_handle(xdr_reader& in)
{
    handle found;
    std::span<const u8> bytes = in.fixed(NFS_FH);
    if (!in.failed())
        memcpy(found.bytes, bytes.data(), NFS_FH);
    return found;
}

auto handle_of(const handle& file)
{
    return [file](xdr_writer& out) { out.fixed(file.bytes); };
}

auto directory_name(const handle& directory, std::string_view name)
{
    return [=](xdr_writer& out) {
        out.fixed(directory.bytes);
        out.string(name);
    };
}

void write_settable(xdr_writer& out, u32 mode, u32 size = ~0U)
{
    for (u32 word : {mode, ~0U, ~0U, size, ~0U, ~0U, ~0U, ~0U})
        out.word(word);
}

// Gives the status, and the handle and attributes of a directory operation's result.
u32 directory_result(xdr_reader in, handle* found = nullptr, u32* attributes = nullptr)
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

handle export_root(peer& server)
{
    handle top;
    handle root;
    REQUIRE_EQ(
        directory_result(server.nfs(procedure::lookup, directory_name(top, "/export")), &root),
        nfs_status::ok);
    return root;
}

handle create(peer& server, const handle& directory, std::string_view name, u32 number)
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

u32 status_only(xdr_reader in)
{
    const u32 status = in.word();
    return in.failed() ? ~0U : status;
}

// What reading the file gives, in pieces of `count`.
std::vector<u8> read_all(peer& server, const handle& file, u32 count)
{
    std::vector<u8> data;
    for (;;) {
        xdr_reader in = server.nfs(procedure::read, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            out.word(u32(data.size()));
            out.word(count);
            out.word(count);
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
        in.fixed(ATTRIBUTE_WORDS * sizeof(u32));
        std::span<const u8> piece = in.opaque(count);
        REQUIRE(!in.failed());
        data.insert(data.end(), piece.begin(), piece.end());
        if (piece.size() < count)
            return data;
    }
}

// Every procedure, and what it answers, over one transport.
void every_procedure(bool stream)
{
    peer server(stream, SERVER_ADDRESS, nfs::port);
    long accept = -1;
    server.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::success));

    const handle root = export_root(server);
    const char* directory_name_text = stream ? "tcp" : "udp";
    const handle directory = create(server, root, directory_name_text, procedure::mkdir);
    const handle file = create(server, directory, "file", procedure::create);
    CHECK_EQ(directory_result(server.nfs(procedure::create,
                                         [&](xdr_writer& out) {
                                             directory_name(directory, "file")(out);
                                             write_settable(out, 0644);
                                         })),
             nfs_status::exist);

    // Written in two pieces, the second unaligned, and read back in pieces of another size.
    std::vector<u8> pattern(FILE_SIZE);
    for (u32 each = 0; each < FILE_SIZE; ++each)
        pattern[each] = u8(each * 7 + each / 256);
    constexpr u32 first_piece = 4096;
    for (u32 offset : {0U, first_piece}) {
        xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            out.word(offset);
            out.word(offset);
            out.word(0);
            out.opaque(std::span<const u8>(pattern).subspan(offset).first(
                std::min(first_piece, FILE_SIZE - offset)));
        });
        CHECK_EQ(in.word(), nfs_status::ok);
        in.fixed(5 * sizeof(u32));
        CHECK_EQ(in.word(), offset + std::min(first_piece, FILE_SIZE - offset), "size");
    }
    CHECK(read_all(server, file, 3000) == pattern);

    // Shrunk, then looked at.
    xdr_reader shrunk = server.nfs(procedure::setattr, [&](xdr_writer& out) {
        out.fixed(file.bytes);
        write_settable(out, 0600, 100);
    });
    CHECK_EQ(shrunk.word(), nfs_status::ok);
    xdr_reader facts = server.nfs(procedure::getattr, handle_of(file));
    CHECK_EQ(facts.word(), nfs_status::ok);
    u32 attributes[ATTRIBUTE_WORDS];
    for (u32& word : attributes)
        word = facts.word();
    CHECK_EQ(attributes[0], 1U, "type");
    CHECK_EQ(attributes[1], S_IFREG | 0600U, "mode");
    CHECK_EQ(attributes[5], 100U, "size");

    // Names: a link, a symbolic link, a rename, and removals.
    CHECK_EQ(status_only(server.nfs(procedure::link,
                                    [&](xdr_writer& out) {
                                        out.fixed(file.bytes);
                                        directory_name(directory, "second")(out);
                                    })),
             nfs_status::ok);
    std::string text(1025, 'l');
    for (size_t length : {size_t(1024), size_t(1025)}) {
        CHECK_EQ(status_only(server.nfs(procedure::symlink,
                                        [&](xdr_writer& out) {
                                            directory_name(directory,
                                                           formatted("link%u", length))(out);
                                            out.string(std::string_view(text).substr(0, length));
                                            write_settable(out, 0777);
                                        })),
                 length == 1024 ? nfs_status::ok : nfs_status::nametoolong);
    }
    handle link;
    CHECK_EQ(directory_result(server.nfs(procedure::lookup, directory_name(directory, "link1024")),
                              &link),
             nfs_status::ok);
    xdr_reader link_text = server.nfs(procedure::readlink, handle_of(link));
    CHECK_EQ(link_text.word(), nfs_status::ok);
    CHECK(link_text.string(1024) == std::string_view(text).substr(0, 1024));
    CHECK_EQ(status_only(server.nfs(procedure::rename,
                                    [&](xdr_writer& out) {
                                        directory_name(directory, "file")(out);
                                        directory_name(root, "moved")(out);
                                    })),
             nfs_status::ok);
    CHECK_EQ(directory_result(server.nfs(procedure::lookup, directory_name(directory, "file"))),
             nfs_status::noent);
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, directory_name_text))),
             nfs_status::notempty);
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, "moved"))),
             nfs_status::notdir);
    for (const char* name : {"second", "link1024"})
        CHECK_EQ(status_only(server.nfs(procedure::remove, directory_name(directory, name))),
                 nfs_status::ok, "%s", name);
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, directory_name_text))),
             nfs_status::ok);
    CHECK_EQ(status_only(server.nfs(procedure::remove, directory_name(root, "moved"))),
             nfs_status::ok);
    CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(file))), nfs_status::stale);

    xdr_reader usage = server.nfs(procedure::statfs, handle_of(root));
    CHECK_EQ(usage.word(), nfs_status::ok);
    CHECK_EQ(usage.word(), 8192U, "transfer size");
}

// The names a listing gives in pieces of `count` bytes, from the cookie 0 on.
std::vector<std::string> list(peer& server, const handle& directory, u32 count, unsigned& calls)
{
    std::vector<std::string> names;
    u32 cookie = 0;
    for (calls = 1;; ++calls) {
        xdr_reader in = server.nfs(procedure::readdir, [&](xdr_writer& out) {
            out.fixed(directory.bytes);
            out.word(cookie);
            out.word(count);
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
        while (in.word() == 1) {
            in.word();
            names.emplace_back(in.string(nfs::MAX_NAME));
            cookie = in.word();
        }
        const bool at_end = in.word();
        REQUIRE(!in.failed());
        if (at_end)
            return names;
    }
}

} // namespace

TEST_CASE(services_start)
{
    start_services();
}

TEST_CASE(portmapper_answers_each_procedure_on_both_transports)
{
    for (bool stream : {false, true}) {
        peer local(stream, INADDR_LOOPBACK, portmap::port, false);
        long accept = -1;
        local.call(portmap::program, portmap::version, portmap::null, nothing, &accept);
        CHECK_EQ(accept, long(accept_status::success));

        const u32 program = stream ? 300001 : 300000;
        auto getport = [&](u32 protocol) {
            return local
                .call(portmap::program, portmap::version, portmap::getport,
                      mapping_of(program, 1, protocol, 0))
                .word();
        };
        auto change = [&](u32 number, u32 port) {
            return local
                .call(portmap::program, portmap::version, number,
                      mapping_of(program, 1, IPPROTO_UDP, port))
                .word();
        };
        CHECK_EQ(getport(IPPROTO_UDP), 0U);
        CHECK_EQ(change(portmap::set, 5000), 1U);
        CHECK_EQ(change(portmap::set, 5001), 0U, "a second mapping of the same version");
        CHECK_EQ(getport(IPPROTO_UDP), 5000U);
        CHECK_EQ(getport(IPPROTO_TCP), 0U);

        xdr_reader dump = local.call(portmap::program, portmap::version, portmap::dump, nothing);
        unsigned listed = 0, ours = 0;
        while (dump.word() == 1) {
            ++listed;
            u32 row[4] = {dump.word(), dump.word(), dump.word(), dump.word()};
            ours += row[0] == program && row[3] == 5000;
        }
        CHECK(!dump.failed());
        CHECK_EQ(listed, 3U, "itself on both transports, and ours");
        CHECK_EQ(ours, 1U);

        CHECK_EQ(change(portmap::unset, 0), 1U);
        CHECK_EQ(change(portmap::unset, 0), 0U);
        CHECK_EQ(getport(IPPROTO_UDP), 0U);

        struct refusal {
            u32 program, version, procedure;
            long accept;
        };
        for (refusal each :
             {refusal{portmap::program, portmap::version, 9, accept_status::procedure_unavailable},
              refusal{portmap::program, 3, portmap::null, accept_status::program_mismatch},
              refusal{7, 1, 0, accept_status::program_unavailable}}) {
            local.call(each.program, each.version, each.procedure, nothing, &accept);
            CHECK_EQ(accept, each.accept, "program %u version %u procedure %u", each.program,
                     each.version, each.procedure);
        }
    }
}

TEST_CASE(portmapper_keeps_reserved_ports_for_reserved_callers)
{
    constexpr u32 program = 300002;
    constexpr u16 reserved = 700;
    constexpr u16 own_reserved = 720;
    peer ordinary(false, INADDR_LOOPBACK, portmap::port, false);
    CHECK_EQ(ordinary
                 .call(portmap::program, portmap::version, portmap::set,
                       mapping_of(program, 1, IPPROTO_UDP, reserved))
                 .word(),
             0U);
    peer privileged(false, INADDR_LOOPBACK, portmap::port, false, own_reserved);
    CHECK_EQ(privileged
                 .call(portmap::program, portmap::version, portmap::set,
                       mapping_of(program, 1, IPPROTO_UDP, reserved))
                 .word(),
             1U);
    for (peer* caller : {&ordinary, &privileged})
        CHECK_EQ(caller
                     ->call(portmap::program, portmap::version, portmap::unset,
                            mapping_of(program, 1, IPPROTO_UDP, 0))
                     .word(),
                 caller == &privileged ? 1U : 0U);
}

TEST_CASE(the_server_registers_with_its_own_portmapper)
{
    peer portmapper(false, SERVER_ADDRESS, portmap::port, false);
    for (u32 protocol : {u32(IPPROTO_UDP), u32(IPPROTO_TCP)})
        CHECK_EQ(portmapper
                     .call(portmap::program, portmap::version, portmap::getport,
                           mapping_of(nfs::program, nfs::version, protocol, 0))
                     .word(),
                 u32(nfs::port));
    peer local(false, INADDR_LOOPBACK, portmap::port, false);
    CHECK_EQ(local
                 .call(portmap::program, portmap::version, portmap::getport,
                       mapping_of(nfs::program, nfs::version, IPPROTO_UDP, 0))
                 .word(),
             0U, "not with the first");
}

TEST_CASE(every_procedure_over_udp)
{
    every_procedure(false);
}

TEST_CASE(every_procedure_over_tcp)
{
    every_procedure(true);
}

TEST_CASE(a_listing_comes_whole_in_small_pieces)
{
    constexpr unsigned names = 300;
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    const handle directory = create(server, root, "many", procedure::mkdir);
    for (unsigned each = 0; each < names; ++each)
        create(server, directory, formatted("name-%010u", each), procedure::create);
    unsigned calls = 0;
    std::vector<std::string> listed = list(server, directory, 512, calls);
    CHECK_EQ(listed.size(), size_t(names + 2));
    CHECK(calls > 10, "%u calls", calls);
    for (unsigned each = 0; each < names; ++each)
        CHECK(listed[each + 2] == std::string_view(formatted("name-%010u", each)), "%u", each);
}

TEST_CASE(the_log_tells_each_call_and_caller)
{
    const size_t start = log_size();
    peer server(true, SERVER_ADDRESS, nfs::port);
    export_root(server);
    std::string_view logged = log_after(start);
    CHECK_CONTAINS(logged, "tcp port=");
    CHECK_CONTAINS(logged, " auth=1 uid=0 gid=0 groups=2 machine=tester xid=");
    CHECK_CONTAINS(logged, " lookup dir=top '/export' -> 0\n");

    peer anonymous(false, SERVER_ADDRESS, nfs::port, false);
    CHECK_EQ(status_only(anonymous.nfs(procedure::getattr, handle_of(handle{}))),
             nfs_status::stale);
    CHECK_CONTAINS(log_after(start), " auth=0 xid=");
    CHECK_CONTAINS(log_after(start), " getattr fh=top -> 70\n");
}

TEST_CASE(scripted_faults_change_the_replies)
{
    peer datagrams(false, SERVER_ADDRESS, nfs::port);
    peer stream(true, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(datagrams);
    long accept = -1;

    // Dropped once: the retry is answered.
    fault("getattr drop");
    const size_t start = log_size();
    CHECK_EQ(status_only(datagrams.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    CHECK_CONTAINS(log_after(start), "-> 0 [drop]\n");

    // A status answers in place of the operation, which is not done.
    fault("create status 28");
    CHECK_EQ(directory_result(datagrams.nfs(procedure::create,
                                            [&](xdr_writer& out) {
                                                directory_name(root, "full")(out);
                                                write_settable(out, 0644);
                                            })),
             nfs_status::nospc);
    CHECK_EQ(directory_result(datagrams.nfs(procedure::lookup, directory_name(root, "full"))),
             nfs_status::noent);

    // Late.
    fault("getattr delay 50");
    const long before = ticks();
    CHECK_EQ(status_only(stream.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    CHECK_RANGE(ticks() - before, 50L, 60L);

    // Cut to 11 bytes, garbage, refused.
    fault("getattr cut 11");
    datagrams.nfs(procedure::getattr, handle_of(root));
    CHECK_EQ(datagrams.reply_length(), 11U);
    fault("null garbage");
    datagrams.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::garbage_arguments));
    fault("any auth 2");
    datagrams.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    CHECK_EQ(accept, -1L, "denied");

    // On a stream: three fragments, then a record cut off by the connection's end.
    fault("getattr split 3");
    CHECK_EQ(status_only(stream.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    CHECK_EQ(stream.fragments(), 3U);
    fault("statfs close 20 after 1");
    CHECK_EQ(status_only(stream.nfs(procedure::statfs, handle_of(root))), nfs_status::ok);
    CHECK_EQ(status_only(stream.nfs(procedure::statfs, handle_of(root))), ~0U);
    CHECK(stream.closed());
    peer again(true, SERVER_ADDRESS, nfs::port);
    CHECK_EQ(status_only(again.nfs(procedure::statfs, handle_of(root))), nfs_status::ok);
    CHECK_CONTAINS(log_after(start), "[close 20]\n");
}

TEST_CASE(mount_asks_the_server_for_the_handle_of_its_path)
{
    const size_t start = log_size();
    REQUIRE_EQ(sys::mkdir("/mnt/nfs", 0755), 0);
    // The kernel's side may not be there: the command's own calls are what this shows.
    run_shell("mount -t nfs -o addr=127.0.0.2,soft,timeo=5 srv:/export /mnt/nfs; umount /mnt/nfs");
    CHECK_CONTAINS(log_after(start), " lookup dir=top '/export' -> 0\n");
    CHECK_EQ(run_shell("mount -t nfs -o addr=127.0.0.2 srv:/nowhere /mnt/nfs 2>/tmp/out"),
             wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "srv:/nowhere: ");
    CHECK_EQ(run_shell("mount -t nfs -o addr=127.0.0.2,bogus srv:/export /mnt/nfs 2>/tmp/out"),
             wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "bogus: Unknown option");
}

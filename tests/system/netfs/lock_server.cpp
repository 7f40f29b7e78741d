// The lock manager's server side over an exported-file service: conflicting locks are refused, a
// blocked one is offered by GRANTED_MSG once its conflict has gone, and again until the client
// takes it or cancels it, a cancelled one never is, shares deny what they deny until they are
// given back, and FREE_ALL gives back all that a client holds. The message forms are answered by
// calls back, and NM_LOCK goes without the status monitor. The client is this program, speaking
// from 127.0.0.3, with its own portmapper there.
// @module lo_capture lock_exports
// @capture served.pcap
// @after $TOP/tools/check-capture served.pcap any 'nlm.procedure_v1 == 10' 8 'nlm.procedure_v1 >= 11 && nlm.procedure_v1 <= 15' 12 'nlm.procedure_v3 == 20' 18 'nlm.procedure_v3 == 21' 2 'nlm.procedure_v3 == 22' 2 'nlm.procedure_v3 == 23' 4 'stat.procedure_v1 == 2' 4 'nlm && rpc.msgtyp == 0' 45 'nlm && rpc.msgtyp == 1' 45
// @seconds 240

#include "support/nfs_locking.h"

#include <vector>

namespace {

using namespace nfs_test;
using nfs_locking::wait_until_registered;

constexpr be32 CLIENT = be32::from_host(0x7f000003);
constexpr u32 LOCK_PROGRAM = 100021;
constexpr u32 MONITOR_PROGRAM = 100024;
constexpr u32 TEST = 1, LOCK = 2, CANCEL = 3, UNLOCK = 4, TEST_MSG = 6, LOCK_MSG = 7,
              CANCEL_MSG = 8, UNLOCK_MSG = 9, GRANTED_MSG = 10, SHARE = 20, UNSHARE = 21,
              NM_LOCK = 22, FREE_ALL = 23;
constexpr u32 MESSAGE_OFFSET = TEST_MSG - TEST; // from a procedure to its message form
constexpr u32 RESULT_OFFSET = 5;                // from a message to the call that answers it
constexpr u32 GRANTED = 0, DENIED = 1, NOLOCKS = 2, BLOCKED = 3;
constexpr u32 READ_ACCESS = 1, WRITE_ACCESS = 2;
constexpr u16 CALLBACK_PORT = 4000;
constexpr u32 GRACE_MS = 1000 * 10;
constexpr int CALLBACK_WAIT_MS = 5000;
constexpr long GRANT_REPEAT_TICKS = 6000;
constexpr int REPEAT_WAIT_MS = 70000;
constexpr u32 NAME_OFFSET = 16;
constexpr u32 INODE_OFFSET = 4;
constexpr const char* NLM_DEBUG = "/proc/sys/sunrpc/nlm_debug";
constexpr const char* MONITOR_TRACE = "16";

u16 daemon_port()
{
    peer portmapper(false, INADDR_LOOPBACK, portmap::port);
    return u16(portmapper
                   .call(portmap::program, portmap::version, portmap::getport,
                         mapping_of(LOCK_PROGRAM, 1, IPPROTO_UDP, 0))
                   .word());
}

// The handle of /tmp/exported-NAME, as the service reads it.
std::vector<u8> handle_of(char name, u8 inode)
{
    std::vector<u8> handle(NFS_FH);
    handle[INODE_OFFSET] = inode;
    handle[NAME_OFFSET] = u8(name);
    return handle;
}

struct lock_call {
    u32 procedure;
    char file;
    u32 svid;
    u32 offset, length;
    u32 block = 0;
    u32 exclusive = 1;
};

u8 cookie_of(const lock_call& call)
{
    return u8(call.svid << 4 | call.procedure);
}

// The procedure whose arguments a message form or NM_LOCK takes.
u32 plain_form(u32 procedure)
{
    if (procedure == NM_LOCK)
        return LOCK;
    return procedure >= TEST_MSG && procedure <= GRANTED_MSG ? procedure - MESSAGE_OFFSET
                                                             : procedure;
}

auto arguments_of(const lock_call& call)
{
    return [call](xdr_writer& out) {
        const u32 form = plain_form(call.procedure);
        const u8 cookie[4] = {cookie_of(call), 0, 0, 0};
        out.opaque(cookie);
        if (form == LOCK || form == CANCEL)
            out.word(call.block);
        if (form != UNLOCK)
            out.word(call.exclusive);
        out.string("peer");
        out.opaque(handle_of(call.file, u8(call.file)));
        out.string(formatted("%u@peer", call.svid));
        for (u32 word : {call.svid, call.offset, call.length})
            out.word(word);
        if (form == LOCK) {
            out.word(0); // reclaim
            out.word(1); // state
        }
    };
}

struct share_call {
    const char* owner;
    u32 access;
    u32 deny;
};

auto share_arguments(const share_call& call)
{
    return [call](xdr_writer& out) {
        const u8 cookie[4] = {9, 9, 9, 9};
        out.opaque(cookie);
        out.string("peer");
        out.opaque(handle_of('b', 'b'));
        out.string(call.owner);
        out.word(call.deny);
        out.word(call.access);
        out.word(0); // reclaim
    };
}

u32 status_of(xdr_reader in)
{
    in.opaque(8);
    u32 status = in.word();
    return in.failed() ? ~0U : status;
}

struct grant_offer {
    u8 cookie = 0;
    u32 svid = 0, offset = 0, length = 0;
};

// Takes a call that the server makes within the wait, has `read` read its arguments, and
// answers it; false when none came.
template <typename Read>
bool answer_a_call(int socket, int milliseconds, Read read)
{
    static u8 message[ROOM];
    static u8 reply[ROOM];
    std::optional<incoming_call> came = receive_call(socket, milliseconds, message);
    if (!came)
        return false;
    read(came->call, came->in);
    CHECK(!came->in.failed());
    xdr_writer out(reply);
    write_accepted(out, came->call.xid, accept_status::success);
    sys::sendto(socket, out.written().data(), out.written().size(), 0, &came->from,
                sizeof came->from);
    return true;
}

u8 first_byte_of_cookie(xdr_reader& in)
{
    auto cookie = in.opaque(8);
    return cookie.empty() ? 0 : cookie[0];
}

// Takes the GRANTED_MSG calls that come within the wait, up to `most`, and answers each.
std::vector<grant_offer> take_offers(int socket, int milliseconds, size_t most = SIZE_MAX)
{
    std::vector<grant_offer> offers;
    while (offers.size() < most &&
           answer_a_call(socket, milliseconds, [&](const call_header& call, xdr_reader& in) {
               CHECK_EQ(call.procedure, GRANTED_MSG);
               grant_offer offer;
               offer.cookie = first_byte_of_cookie(in);
               in.word(); // exclusive
               in.string(1024);
               CHECK_EQ(in.opaque(64).size(), size_t(NFS_FH));
               in.opaque(1024);
               offer.svid = in.word();
               offer.offset = in.word();
               offer.length = in.word();
               offers.push_back(offer);
           })) {
    }
    return offers;
}

// A _RES call: the result of a message form, which the server sends back as a call of its own.
struct message_result {
    u32 procedure = 0;
    u8 cookie = 0;
    u32 status = ~0U;
    u32 holder_svid = 0, holder_offset = 0, holder_length = 0; // of a denied TEST
};

message_result take_result(int socket)
{
    message_result result;
    CHECK(answer_a_call(socket, CALLBACK_WAIT_MS,
                        [&](const call_header& call, xdr_reader& in) {
                            result.procedure = call.procedure;
                            result.cookie = first_byte_of_cookie(in);
                            result.status = in.word();
                            if (call.procedure != TEST_MSG + RESULT_OFFSET ||
                                result.status != DENIED)
                                return;
                            in.word(); // exclusive
                            result.holder_svid = in.word();
                            in.opaque(1024);
                            result.holder_offset = in.word();
                            result.holder_length = in.word();
                        }),
          "no result came");
    return result;
}

int callback_socket()
{
    int socket = int(sys::socket(AF_INET, SOCK_DGRAM, 0));
    REQUIRE(socket >= 0);
    inet_socket_address own = socket_address_of(CLIENT, CALLBACK_PORT);
    REQUIRE_EQ(sys::bind(socket, &own, sizeof own), 0);
    peer portmapper(false, CLIENT, portmap::port);
    portmapper.call(portmap::program, portmap::version, portmap::unset,
                    mapping_of(LOCK_PROGRAM, 1, IPPROTO_UDP, CALLBACK_PORT));
    REQUIRE_EQ(portmapper
                   .call(portmap::program, portmap::version, portmap::set,
                         mapping_of(LOCK_PROGRAM, 1, IPPROTO_UDP, CALLBACK_PORT))
                   .word(),
               1U);
    return socket;
}

u16 local_lock_type(const char* path, s32 start, s32 length)
{
    int file = int(sys::open(path, O_RDWR));
    lock_record record = nfs_locking::range(F_WRLCK, start, length);
    CHECK_EQ(sys::fcntl(file, F_GETLK, &record), 0);
    sys::close(file);
    return record.type;
}

TEST_CASE(the_server_keeps_locks_blocks_and_shares_for_its_clients)
{
    REQUIRE_EQ(load_module("lo_capture"), 0);
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);
    spawn([] { run_program({"/sbin/portmap"}); });
    spawn([] { run_program({"/sbin/portmap", "127.0.0.3"}); });
    sleep_ms(STARTUP_MS / 4);
    spawn([] { run_program({"/sbin/statd"}); });
    wait_until_registered(INADDR_LOOPBACK, MONITOR_PROGRAM);
    for (const char* path : {"/tmp/exported-a", "/tmp/exported-b"})
        REQUIRE_EQ(write_file(path, "0123456789abcdef"), 0);
    int callbacks = callback_socket();

    clear_kernel_log();
    REQUIRE_EQ(load_module("lock_exports"), 0);
    wait_until_registered(INADDR_LOOPBACK, LOCK_PROGRAM);
    sleep_ms(GRACE_MS + 100);
    const u16 port = daemon_port();

    peer stranger(false, INADDR_LOOPBACK, port);
    CHECK_EQ(status_of(stranger.call(LOCK_PROGRAM, 1, LOCK, arguments_of({LOCK, 'a', 1, 0, 10}))),
             NOLOCKS, "an unknown client");
    CHECK_CONTAINS(kernel_log(), "lockd: unauthenticated request from (7f000001:");

    peer client(false, CLIENT, port);
    auto call = [&](const lock_call& each) {
        return status_of(client.call(LOCK_PROGRAM, 1, each.procedure, arguments_of(each)));
    };
    const lock_call cancelled{LOCK, 'a', 3, 5, 5, 1};
    struct step {
        lock_call call;
        u32 status;
    } steps[] = {
        {{LOCK, 'a', 1, 0, 10}, GRANTED},     {{LOCK, 'a', 2, 0, 10}, DENIED},
        {{LOCK, 'a', 2, 5, 5, 1}, BLOCKED},   {cancelled, BLOCKED},
        {{CANCEL, 'a', 3, 5, 5, 1}, GRANTED}, {{LOCK, 'z', 4, 0, 1}, DENIED}, // no such file
        {{UNLOCK, 'a', 7, 0, 0}, GRANTED},
    };
    for (const step& each : steps)
        CHECK_EQ(call(each.call), each.status, "procedure %u svid %u", each.call.procedure,
                 each.call.svid);

    xdr_reader tested = client.call(LOCK_PROGRAM, 1, TEST, arguments_of({TEST, 'a', 2, 8, 1}));
    tested.opaque(8);
    CHECK_EQ(tested.word(), DENIED);
    CHECK_EQ(tested.word(), 1U, "exclusive");
    CHECK_EQ(tested.word(), 1U, "the holder's svid");
    tested.opaque(1024);
    CHECK_EQ(tested.word(), 0U);
    CHECK_EQ(tested.word(), 10U);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 0, 1), F_WRLCK, "the holder's lock is the VFS's");

    // The holder's unlock frees the waiter, which is offered its lock and takes it.
    CHECK_EQ(call({UNLOCK, 'a', 1, 0, 10}), GRANTED);
    std::vector<grant_offer> offers = take_offers(callbacks, CALLBACK_WAIT_MS);
    REQUIRE_EQ(offers.size(), 1U, "only the waiter that was not cancelled");
    CHECK_EQ(offers[0].svid, 2U);
    CHECK_EQ(offers[0].offset, 5U);
    CHECK_EQ(offers[0].length, 5U);
    CHECK_EQ(offers[0].cookie, cookie_of({LOCK, 'a', 2, 5, 5, 1}));
    CHECK_EQ(call({LOCK, 'a', 2, 5, 5, 1}), GRANTED);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 0, 5), F_UNLCK);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 5, 5), F_WRLCK);

    // A grant that the client neither takes nor gives up is offered again; a CANCEL then gives
    // back the lock that was granted for it.
    CHECK_EQ(call({LOCK, 'a', 5, 20, 5}), GRANTED);
    CHECK_EQ(call({LOCK, 'a', 6, 20, 5, 1}), BLOCKED);
    CHECK_EQ(call({UNLOCK, 'a', 5, 20, 5}), GRANTED);
    const long offered_at = ticks();
    CHECK_EQ(take_offers(callbacks, CALLBACK_WAIT_MS, 1).size(), 1U);
    std::vector<grant_offer> again = take_offers(callbacks, REPEAT_WAIT_MS, 1);
    REQUIRE_EQ(again.size(), 1U, "offered again");
    CHECK_EQ(again[0].svid, 6U);
    CHECK(ticks() - offered_at >= GRANT_REPEAT_TICKS, "after %ld ticks", ticks() - offered_at);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 20, 5), F_WRLCK);
    CHECK_EQ(call({CANCEL, 'a', 6, 20, 5, 1}), GRANTED);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 20, 5), F_UNLCK);

    // Every other owner's reservation counts against a change, also an older one.
    const struct {
        share_call share;
        u32 status;
    } shares[] = {
        {{"x", READ_ACCESS, 0}, GRANTED},          {{"y", READ_ACCESS, 0}, GRANTED},
        {{"y", READ_ACCESS, READ_ACCESS}, DENIED}, {{"y", READ_ACCESS, WRITE_ACCESS}, GRANTED},
        {{"w", WRITE_ACCESS, 0}, DENIED},          {{"x", READ_ACCESS, 0}, GRANTED},
    };
    for (const auto& each : shares)
        CHECK_EQ(status_of(client.call(LOCK_PROGRAM, 3, SHARE, share_arguments(each.share))),
                 each.status, "owner %s access %u deny %u", each.share.owner, each.share.access,
                 each.share.deny);

    // FREE_ALL gives back the client's locks and shares, and the files are closed.
    long accept = -1;
    client.call(
        LOCK_PROGRAM, 3, FREE_ALL,
        [](xdr_writer& out) {
            out.string("peer");
            out.word(2);
        },
        &accept);
    CHECK_EQ(accept, long(accept_status::success));
    CHECK_EQ(local_lock_type("/tmp/exported-a", 5, 5), F_UNLCK);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "lock exports: closed exported-a\n");
    CHECK_CONTAINS(log, "lock exports: closed exported-b\n");
    CHECK_EQ(call({LOCK, 'a', 1, 0, 10}), GRANTED, "the locks have gone");
    CHECK_EQ(call({UNLOCK, 'a', 1, 0, 10}), GRANTED);
    CHECK_EQ(take_offers(callbacks, 0).size(), 0U);
    sys::close(callbacks);
    CHECK_EQ(unload_module("lock_exports"), 0);
}

// The message forms are answered with no body, and then by a _RES call to the client's lock
// manager; NM_LOCK takes a lock without asking the status monitor, and UNSHARE gives a share back.
TEST_CASE(the_message_forms_answer_by_a_call_and_nm_lock_and_unshare_serve)
{
    int callbacks = callback_socket();
    REQUIRE_EQ(load_module("lock_exports"), 0);
    wait_until_registered(INADDR_LOOPBACK, LOCK_PROGRAM);
    sleep_ms(GRACE_MS + 100);
    peer client(false, CLIENT, daemon_port());

    REQUIRE_EQ(write_file(NLM_DEBUG, MONITOR_TRACE), 0);
    clear_kernel_log();
    CHECK_EQ(
        status_of(client.call(LOCK_PROGRAM, 3, NM_LOCK, arguments_of({NM_LOCK, 'a', 1, 30, 1}))),
        GRANTED);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 30, 1), F_WRLCK);
    CHECK(!kernel_log().contains("nsm_mon_unmon("), "%s", kernel_log().data());

    const struct {
        lock_call call;
        u32 status;
    } messages[] = {
        {{TEST_MSG, 'a', 2, 30, 1}, DENIED},     {{LOCK_MSG, 'a', 2, 40, 5}, GRANTED},
        {{LOCK_MSG, 'a', 3, 40, 5, 1}, BLOCKED}, {{CANCEL_MSG, 'a', 3, 40, 5, 1}, GRANTED},
        {{UNLOCK_MSG, 'a', 2, 40, 5}, GRANTED},  {{GRANTED_MSG, 'a', 9, 0, 1}, DENIED},
    };
    for (const auto& each : messages) {
        const lock_call& call = each.call;
        long accept = -1;
        xdr_reader in = client.call(LOCK_PROGRAM, 1, call.procedure, arguments_of(call), &accept);
        CHECK_EQ(accept, long(accept_status::success), "procedure %u", call.procedure);
        in.word();
        CHECK(in.failed(), "procedure %u: a reply without a body", call.procedure);
        const message_result result = take_result(callbacks);
        CHECK_EQ(result.procedure, call.procedure + RESULT_OFFSET);
        CHECK_EQ(result.cookie, cookie_of(call), "procedure %u", call.procedure);
        CHECK_EQ(result.status, each.status, "procedure %u", call.procedure);
        if (call.procedure == TEST_MSG) {
            CHECK_EQ(result.holder_svid, 1U);
            CHECK_EQ(result.holder_offset, 30U);
            CHECK_EQ(result.holder_length, 1U);
        }
    }
    CHECK_CONTAINS(kernel_log(), "nsm_mon_unmon(127.0.0.3, monitor)\n", "LOCK_MSG watches");
    REQUIRE_EQ(write_file(NLM_DEBUG, "0"), 0);
    CHECK_EQ(local_lock_type("/tmp/exported-a", 40, 5), F_UNLCK);
    CHECK_EQ(take_offers(callbacks, 0).size(), 0U, "the cancelled lock is offered to nobody");

    const struct {
        u32 procedure;
        share_call share;
        u32 status;
    } shares[] = {
        {SHARE, {"z", READ_ACCESS, WRITE_ACCESS}, GRANTED},
        {SHARE, {"v", WRITE_ACCESS, 0}, DENIED},
        {UNSHARE, {"z", READ_ACCESS, WRITE_ACCESS}, GRANTED},
        {SHARE, {"v", WRITE_ACCESS, 0}, GRANTED},
    };
    for (const auto& each : shares) {
        xdr_reader in = client.call(LOCK_PROGRAM, 3, each.procedure, share_arguments(each.share));
        CHECK_EQ(first_byte_of_cookie(in), 9U);
        CHECK_EQ(in.word(), each.status, "procedure %u owner %s", each.procedure, each.share.owner);
        CHECK_EQ(in.word(), 0U, "the sequence");
        CHECK(!in.failed());
    }

    client.call(LOCK_PROGRAM, 3, FREE_ALL, [](xdr_writer& out) {
        out.string("peer");
        out.word(2);
    });
    CHECK_EQ(local_lock_type("/tmp/exported-a", 30, 1), F_UNLCK);
    sys::close(callbacks);
    CHECK_EQ(unload_module("lock_exports"), 0);
}

} // namespace

// The NFS test server's lock manager: a table of held locks, the callers that wait for one, and
// the GRANTED call that tells a waiter to ask again.

#include "support/lock_server.h"

#include "abi/poll.h"
#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/rpc_service.h"
#include "support/nfs_faults.h"
#include "support/rule_lines.h"

#include <algorithm>
#include <string>
#include <vector>

namespace lock_server {
namespace {

using namespace rpc;

constexpr u32 PROGRAM = 100021;
constexpr u32 TEST = 1, LOCK = 2, CANCEL = 3, UNLOCK = 4, GRANTED_CALL = 5, NM_LOCK = 22;
constexpr u32 GRANTED = 0, DENIED = 1, BLOCKED = 3;
constexpr size_t HANDLE_SIZE = 32;
constexpr size_t MAX_NAME = 1024;
constexpr size_t MAX_COOKIE = 1024;
constexpr int ANSWER_WAIT_MS = 1000;
constexpr size_t ROOM = 2048;
constexpr size_t FAULTS_ROOM = 128;

// The names that fault rules give the procedures, by number.
constexpr const char* RULE_NAMES[] = {
    "null",     "test",       "lock",       "cancel",      "unlock",      "granted",
    "test_msg", "lock_msg",   "cancel_msg", "unlock_msg",  "granted_msg", "test_res",
    "lock_res", "cancel_res", "unlock_res", "granted_res", "-",           "-",
    "-",        "-",          "share",      "unshare",     "nm_lock",     "free_all",
};

// The arguments of one call. The same record then serves as a held lock or as a waiter, which is
// why it keeps the cookie and the sender's address: GRANTED needs both later.
struct request {
    std::vector<u8> cookie;
    u32 block = 0, exclusive = 0, reclaim = 0;
    std::string caller, owner;
    std::vector<u8> handle;
    u32 svid = 0, offset = 0, length = 0;
    origin from;
    u32 version = 0;

    // One past the last byte, where a length of 0 means without end. The sum is in 64 bits so that
    // it cannot wrap: offset 0xffffffff with length 2 ends at 0x100000001.
    u64 end() const { return length ? u64(offset) + length : ~u64{0}; }
    bool same_holder(const request& other) const
    {
        // The owner bytes are not compared; they are only logged and sent back.
        return caller == other.caller && svid == other.svid;
    }
    bool overlaps(const request& other) const
    {
        // Ranges are half open, so 0+10 and 10+5 on one handle do not overlap: 10 < 10 is false.
        return handle == other.handle && offset < other.end() && other.offset < end();
    }
    bool conflicts(const request& other) const
    {
        // Two shared locks can stand together, and a holder never conflicts with itself, so it can
        // replace its own lock.
        return !same_holder(other) && overlaps(other) && (exclusive || other.exclusive);
    }
};

// All the state of the one serving loop. Calls are handled one at a time, so nothing here is
// locked. Waiters stay in the order in which they were queued.
struct server {
    service doors;
    int log;
    int rules;
    nfs_faults::script faults{RULE_NAMES};
    nfs_faults::rule_lines lines;
    std::vector<request> held;
    std::vector<request> waiting;
    // The process number in the high half keeps the ids of two servers apart; each outgoing call
    // adds one first, and its reply must carry the same id.
    u32 xid = u32(sys::getpid()) << 16;
};

const char* procedure_name(u32 procedure)
{
    switch (procedure) {
    case TEST:
        return "TEST";
    case LOCK:
        return "LOCK";
    case CANCEL:
        return "CANCEL";
    case UNLOCK:
        return "UNLOCK";
    case NM_LOCK:
        return "NM_LOCK";
    default:
        return "NULL";
    }
}

// Takes the fields in wire order, which depends on the procedure: TEST has no block word, UNLOCK
// has neither block nor exclusive, and only the two locks end with reclaim and state. Failure is
// looked at once, at the end, so on false the request may be partly filled and must not be used.
bool read_request(u32 procedure, xdr_reader& in, request& asked)
{
    auto cookie = in.opaque(MAX_COOKIE);
    asked.cookie.assign(cookie.begin(), cookie.end());
    bool is_lock = procedure == LOCK || procedure == NM_LOCK;
    if (is_lock || procedure == CANCEL)
        asked.block = in.word();
    if (procedure != UNLOCK)
        asked.exclusive = in.word();
    asked.caller = std::string(in.string(MAX_NAME));
    auto handle = in.opaque(HANDLE_SIZE);
    asked.handle.assign(handle.begin(), handle.end());
    auto owner = in.opaque(MAX_NAME);
    asked.owner.assign(owner.begin(), owner.end());
    asked.svid = in.word();
    asked.offset = in.word();
    asked.length = in.word();
    if (is_lock) {
        asked.reclaim = in.word();
        in.word(); // the caller's monitor state
    }
    return !in.failed();
}

// Gives the first held lock in the way, or null. It points into `held`, so it is good only until
// that vector changes.
const request* conflict_with(const server& self, const request& asked)
{
    for (const request& lock : self.held)
        if (lock.conflicts(asked))
            return &lock;
    return nullptr;
}

// The caller's locks in the range go; a range that was cut is kept whole, which the tests never
// tell apart.
void release(server& self, const request& asked)
{
    // Any overlap removes the whole entry: unlocking 10+5 of a held 0+100 frees all 100 bytes.
    std::erase_if(self.held, [&](const request& lock) {
        return lock.same_holder(asked) && lock.overlaps(asked);
    });
}

// Asks the portmapper for the UDP port of version 1. Gives 0 for no socket, no answer in time or a
// refusal, and send_granted then sends nothing.
u16 lock_manager_port(server& self, be32 address)
{
    descriptor socket{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    const inet_socket_address portmapper = socket_address_of(address, portmap::port);
    if (socket < 0 || sys::connect(socket, &portmapper, sizeof portmapper) < 0)
        return 0;
    u8 message[128];
    xdr_writer out(message);
    const u32 xid = ++self.xid;
    write_call(out, xid, portmap::program, portmap::version, portmap::getport);
    // The fourth word is the port, which a query leaves at 0.
    for (u32 word : {PROGRAM, 1U, u32(IPPROTO_UDP), 0U})
        out.word(word);
    sys::send(socket, out.written().data(), out.length(), 0);
    poll_record ready = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
    if (sys::poll(&ready, 1, ANSWER_WAIT_MS) <= 0)
        return 0;
    const long length = sys::recv(socket, message, sizeof message, 0);
    // A failed recv is negative and reads as an empty message.
    xdr_reader in({message, size_t(std::max(length, 0L))});
    if (read_reply(in, xid) != accept_status::success)
        return 0;
    return u16(in.word());
}

// Tells the waiter's lock manager that its lock is free now; it asks for it again. A caller on this
// one machine speaks from our own address, but its lock manager is found through the portmapper
// of 127.0.0.1.
void send_granted(server& self, const request& waiter)
{
    be32 address = waiter.from.peer.address;
    if (address == self.doors.address().address)
        address = INADDR_LOOPBACK;
    const u16 port = lock_manager_port(self, address);
    descriptor socket{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    const inet_socket_address to = socket_address_of(address, port);
    // Stays -1 unless a well-formed answer comes, so the log line below tells a silent waiter from
    // one that answered with a status.
    long status = -1;
    if (port && socket >= 0 && sys::connect(socket, &to, sizeof to) == 0) {
        u8 message[ROOM];
        xdr_writer out(message);
        const u32 xid = ++self.xid;
        write_call(out, xid, PROGRAM, 1, GRANTED_CALL);
        // The cookie of the call that was blocked, not a new one.
        out.opaque(waiter.cookie);
        out.word(waiter.exclusive);
        out.string("srv");
        out.opaque(waiter.handle);
        out.opaque({reinterpret_cast<const u8*>(waiter.owner.data()), waiter.owner.size()});
        for (u32 word : {waiter.svid, waiter.offset, waiter.length})
            out.word(word);
        // Sent once and not repeated. The server does nothing else while it waits, for up to a
        // second here and another in the portmapper query.
        sys::send(socket, out.written().data(), out.length(), 0);
        poll_record ready = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
        if (sys::poll(&ready, 1, ANSWER_WAIT_MS) > 0) {
            const long length = sys::recv(socket, message, sizeof message, 0);
            xdr_reader in({message, size_t(std::max(length, 0L))});
            if (read_reply(in, xid) == accept_status::success) {
                // The answer repeats the cookie before its status.
                in.opaque(MAX_COOKIE);
                status = in.failed() ? -1 : long(in.word());
            }
        }
    }
    print_to(self.log, "nlm GRANTED to port=%u svid=%u range=%u+%u -> %ld\n", port, waiter.svid,
             waiter.offset, waiter.length, status);
}

// Tells each waiter whose conflict has gone. Nothing is added to `held` here, so two waiters for
// the same range are both told; the first to ask again gets the lock and the other can be queued
// once more.
void wake_waiters(server& self)
{
    for (size_t each = 0; each < self.waiting.size();) {
        // A copy, since the erase below would leave a reference pointing at the next waiter.
        const request waiter = self.waiting[each];
        if (conflict_with(self, waiter)) {
            ++each;
            continue;
        }
        // The next waiter slides into this index, so it is not advanced. The entry goes before the
        // call is sent, so each is told once, answered or not.
        self.waiting.erase(self.waiting.begin() + long(each));
        send_granted(self, waiter);
    }
}

// Carries out one call and gives its status. Only a denied TEST writes to `out` itself, because
// the holder's details must follow the status; handle_call adds the status in the other cases.
u32 run(server& self, u32 procedure, const request& asked, xdr_writer& out)
{
    const request* conflict = conflict_with(self, asked);
    switch (procedure) {
    case TEST:
        if (!conflict)
            return GRANTED;
        out.word(DENIED);
        out.word(conflict->exclusive);
        out.word(conflict->svid);
        out.opaque({reinterpret_cast<const u8*>(conflict->owner.data()), conflict->owner.size()});
        out.word(conflict->offset);
        out.word(conflict->length);
        return DENIED;
    case LOCK:
    case NM_LOCK:
        // A client that repeats its LOCK takes the place of its earlier entry, so it is not queued
        // twice.
        std::erase_if(self.waiting, [&](const request& waiter) {
            return waiter.same_holder(asked) && waiter.offset == asked.offset;
        });
        // A reclaim is granted even against a conflict.
        if (conflict && !asked.reclaim) {
            if (!asked.block)
                return DENIED;
            self.waiting.push_back(asked);
            return BLOCKED;
        }
        // The new lock replaces the caller's own overlapping ones: a shared 0+10 taken again as
        // exclusive leaves one entry, not two.
        release(self, asked);
        self.held.push_back(asked);
        return GRANTED;
    case CANCEL:
        // Matches by holder and offset alone, and is granted even when nothing was waiting.
        std::erase_if(self.waiting, [&](const request& waiter) {
            return waiter.same_holder(asked) && waiter.offset == asked.offset;
        });
        return GRANTED;
    default:
        // UNLOCK comes here, as handle_call lets no other procedure through to this case. Its own
        // reply goes out only after the waiters have been told.
        release(self, asked);
        wake_waiters(self);
        return GRANTED;
    }
}

void handle_call(server& self, const origin& from)
{
    static u8 reply[ROOM];
    xdr_reader in(self.doors.message());
    call_header call;
    // What cannot be read as a call gets no answer.
    if (!read_call(in, call))
        return;
    xdr_writer out(reply);
    if (call.program != PROGRAM) {
        write_accepted(out, call.xid, accept_status::program_unavailable);
    } else if (call.version != 1 && call.version != 3) {
        // The reply can only name a range, so a caller of version 2 is refused with 1 to 3.
        write_mismatch(out, call.xid, accept_status::program_mismatch, 1, 3);
    } else if (call.procedure == 0) {
        write_accepted(out, call.xid, accept_status::success);
    } else if (call.procedure > UNLOCK && !(call.version == 3 && call.procedure == NM_LOCK)) {
        write_accepted(out, call.xid, accept_status::procedure_unavailable);
    } else {
        request asked;
        asked.from = from;
        asked.version = call.version;
        const nfs_faults::effects faults = self.faults.take(call.procedure);
        if (!read_request(call.procedure, in, asked) || faults.garbage) {
            write_accepted(out, call.xid, accept_status::garbage_arguments);
        } else {
            write_accepted(out, call.xid, accept_status::success);
            out.opaque(asked.cookie);
            // Marks where the status belongs: if the length has not moved after run, the status is
            // still to be written.
            const size_t status_at = out.length();
            // With a status given, the operation is not done.
            const u32 status =
                faults.status_given ? faults.status : run(self, call.procedure, asked, out);
            if (out.length() == status_at)
                out.word(status);
            char faulted[FAULTS_ROOM];
            bounded_writer line(faulted);
            nfs_faults::describe(faults, line);
            print_to(self.log,
                     "nlm %s v%u %s port=%u caller=%s owner=%s svid=%u range=%u+%u excl=%u "
                     "block=%u reclaim=%u -> %u%.*s\n",
                     procedure_name(call.procedure), call.version, from.is_stream() ? "tcp" : "udp",
                     from.peer.port.host(), asked.caller.c_str(), asked.owner.c_str(), asked.svid,
                     asked.offset, asked.length, asked.exclusive, asked.block, asked.reclaim,
                     status, int(line.text().size()), line.text().data());
        }
        // The drop comes after the work and the log line, so the client sees a lost reply to an
        // operation that took effect, and may repeat it.
        if (faults.drop)
            return;
    }
    self.doors.reply(from, out.written());
}

// Each rule is logged as "control: nlm RULE" once taken.
void read_rules(server& self)
{
    self.lines.read(self.rules, [&](std::string_view rule) {
        // The rule is added while the line's arguments are worked out, so the line tells whether
        // it was accepted.
        print_to(self.log, "control: nlm %s%.*s\n",
                 self.faults.add(rule) ? "" : "not a rule: ", int(rule.size()), rule.data());
    });
}

// Makes four registrations, versions 1 and 3 over UDP and TCP each. The answers are awaited but
// not examined, and a missing one only costs its second.
void register_with(server& self, u16 port, be32 portmapper)
{
    descriptor socket{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    const inet_socket_address to = socket_address_of(portmapper, portmap::port);
    if (socket < 0 || sys::connect(socket, &to, sizeof to) < 0)
        return;
    for (u32 version : {1U, 3U}) {
        for (u32 protocol : {u32(IPPROTO_UDP), u32(IPPROTO_TCP)}) {
            u8 message[128];
            xdr_writer out(message);
            const u32 xid = ++self.xid;
            write_call(out, xid, portmap::program, portmap::version, portmap::set);
            for (u32 word : {PROGRAM, version, protocol, u32(port)})
                out.word(word);
            sys::send(socket, out.written().data(), out.length(), 0);
            poll_record ready = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
            if (sys::poll(&ready, 1, ANSWER_WAIT_MS) > 0)
                sys::recv(socket, message, sizeof message, 0);
        }
    }
}

} // namespace

void serve(be32 address, u16 port, be32 portmapper, int log, int rules)
{
    static server self{.doors = {}, .log = log, .rules = rules};
    if (int error = self.doors.open(address, port); error < 0) {
        print_to(log, "nlm: cannot open its sockets (%d)\n", error);
        sys::exit(1);
    }
    // Comes before "nlm ready", so whoever waits for that line finds the registration already
    // tried.
    register_with(self, port, portmapper);
    self.doors.watch(rules);
    print_to(log, "nlm ready\n");
    for (;;) {
        origin from;
        const long length = self.doors.receive(-1, from);
        if (self.doors.watched_ready())
            read_rules(self);
        else if (length > 0)
            handle_call(self, from);
    }
}

} // namespace lock_server

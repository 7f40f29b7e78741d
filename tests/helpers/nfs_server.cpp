// nfs_server [-a ADDRESS] [-p PORT] [-m PORTMAPPER] [-l LOG] [-c CONTROL] [-d DIRECTORY]...
//            [-f RULE]... [-k LOCK_PORT]
// The network file system's peer in tests: version 2 of the protocol over UDP and TCP on ADDRESS
// (127.0.0.2) and PORT (2049), serving a tree held in memory, registered with the portmapper on
// PORTMAPPER (ADDRESS) when one answers; with -k, the lock manager's program on LOCK_PORT too.
// Each call is a line of LOG (standard output). RULEs, given here or as lines of the FIFO CONTROL,
// make chosen replies go wrong; docs/nfs.md lists them.

#include "abi/resource.h"
#include "abi/stat.h"
#include "runtime/calls.h"
#include "runtime/files.h"
#include "runtime/output.h"
#include "runtime/program.h"
#include "runtime/rpc_service.h"
#include "runtime/text.h"
#include "support/lock_server.h"
#include "support/nfs_faults.h"
#include "support/nfs_tree.h"
#include "support/rule_lines.h"

#include <algorithm>
#include <optional>
#include <string.h>
#include <utility>

namespace {

using namespace rpc;
using nfs_tree::attributes;
using nfs_tree::handle;
using nfs_tree::node;
using nfs_tree::settable;
namespace status = nfs_tree::status;

constexpr u32 TRANSFER_SIZE = 8192;
constexpr u32 TOTAL_BLOCKS = 8192;
// The largest read or listing, with room beside it for the RPC header, the status and the
// attributes. A reply that still does not fit is dropped by handle_call().
constexpr size_t REPLY_ROOM = TRANSFER_SIZE + 512;
constexpr size_t DETAIL_ROOM = 400;
constexpr int REGISTER_WAIT_MS = 500;
// Once this many replies wait, a further one is delivered at once although its rule asks for a
// delay.
constexpr size_t MAX_DELAYED = 32;
constexpr int MS_PER_TICK = 10;

// One call on its way through the server.
struct exchange {
    // These refer to locals of answer() and its caller, so an exchange must not outlive the call
    // that it describes.
    const call_header& call;
    xdr_reader& in;
    xdr_writer& out;
    bounded_writer& detail;
    bool only_read = false; // a rule gives the answer: read and log the arguments, no more
};

struct delayed_reply {
    long due; // in ticks
    origin to;
    // A copy, because the next call is answered in the same static buffer.
    std::vector<u8> message;
    nfs_faults::effects delivery;
};

// A reply to an operation that was done, kept so that a call sent again is not done twice.
struct remembered_reply {
    u32 xid = 0;
    be32 address;
    u32 procedure = 0;
    std::vector<u8> reply;
};

struct server {
    static constexpr size_t REMEMBERED = 64;

    nfs_tree::tree files;
    // A ring: next_remembered only counts up, and its remainder by 64 picks the slot, so the 65th
    // reply kept replaces the first.
    remembered_reply recent[REMEMBERED];
    size_t next_remembered = 0;
    nfs_faults::script faults;
    service doors;
    int log = standard_output;
    int control = -1;
    nfs_faults::rule_lines lines;
    // Stays -1 without -k; read_control() then treats a line for the lock manager like any other
    // rule.
    int lock_rules = -1; // where the lock manager's rules go
    std::vector<delayed_reply> delayed;
    u32 calls = 0;
};

long now_ticks()
{
    return sys::times(nullptr);
}

// --- Arguments and results ---

handle read_handle(xdr_reader& in)
{
    handle name;
    std::span<const u8> bytes = in.fixed(nfs_tree::HANDLE_SIZE);
    // After a failed read the span need not hold a whole handle, so nothing is copied from it.
    if (!in.failed())
        std::ranges::copy(bytes, name.bytes);
    return name;
}

nfs_tree::timestamp read_time(xdr_reader& in)
{
    nfs_tree::timestamp stamp;
    stamp.seconds = in.word();
    stamp.microseconds = in.word();
    return stamp;
}

settable read_settable(xdr_reader& in)
{
    settable given;
    // Each statement takes the next words off the message, so their order is the wire order and
    // must not change.
    given.mode = in.word();
    given.uid = in.word();
    given.gid = in.word();
    given.size = in.word();
    given.atime = read_time(in);
    given.mtime = read_time(in);
    return given;
}

void write_attributes(xdr_writer& out, const attributes& facts)
{
    // The order is that of the protocol, 17 words or 68 bytes. rewrite_results() counts on the
    // mode being the second word and the link count the third.
    for (u32 word : {facts.type, facts.mode, facts.nlink, facts.uid, facts.gid, facts.size,
                     facts.block_size, facts.rdev, facts.blocks, facts.fsid, facts.fileid,
                     facts.atime.seconds, facts.atime.microseconds, facts.mtime.seconds,
                     facts.mtime.microseconds, facts.ctime.seconds, facts.ctime.microseconds})
        out.word(word);
}

// The node a handle names, with its number in the log; null after writing NFSERR_STALE.
node* handle_argument(server& self, exchange& call, const char* label = "fh")
{
    handle name = read_handle(call.in);
    // A handle that cannot be read and one that names no node both give null, which the procedures
    // turn into their own stale answer.
    node* file = call.in.failed() ? nullptr : self.files.find(name);
    // Tested first, so a zero handle is logged as the top whatever the search gave.
    if (name.is_zero())
        call.detail.print(" %s=top", label);
    else if (file)
        call.detail.print(" %s=%u", label, file->id);
    else
        call.detail.print(" %s=stale", label);
    return file;
}

// The tree judges a name's length, so a path's is the bound here.
std::string_view name_argument(exchange& call)
{
    constexpr size_t longest_logged = 64;
    std::string_view name = call.in.string(nfs::MAX_PATH);
    call.detail.append(" '");
    // Only the log gets the shortened name; the caller gets all of it.
    call.detail.append(name.substr(0, longest_logged));
    call.detail.append("'");
    return name;
}

void write_status(exchange& call, u32 result)
{
    call.out.word(result);
}

void attribute_status(server& self, exchange& call, u32 result, const node* file)
{
    write_status(call, result);
    // The node is looked at only on success, so it may be null whenever the result is an error.
    if (result == status::ok)
        write_attributes(call.out, self.files.attributes_of(*file));
}

void directory_result(server& self, exchange& call, u32 result, const node* file)
{
    write_status(call, result);
    if (result == status::ok) {
        // The handle goes before the attributes, and attributes_offset() relies on that when a
        // rule rewrites them.
        call.out.fixed(self.files.handle_of(*file).bytes);
        write_attributes(call.out, self.files.attributes_of(*file));
    }
}

// --- The procedures. Each reads its arguments, and gives the status it answered. ---

u32 do_getattr(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    // By now the arguments have been read and logged, which is all that is wanted when a rule
    // gives the answer. The value returned here is not sent: answer() puts the rule's status in
    // its place. The other procedures leave early in the same way.
    if (call.only_read)
        return status::ok;
    const u32 result = file ? status::ok : status::stale;
    attribute_status(self, call, result, file);
    return result;
}

u32 do_setattr(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    settable given = read_settable(call.in);
    if (given.size != nfs_tree::NO_CHANGE)
        call.detail.print(" size=%u", given.size);
    if (given.mode != nfs_tree::NO_CHANGE)
        call.detail.print(" mode=%o", given.mode);
    if (call.only_read)
        return status::ok;
    const u32 result = file ? self.files.set(*file, given) : status::stale;
    attribute_status(self, call, result, file);
    return result;
}

u32 do_lookup(server& self, exchange& call)
{
    handle directory_name = read_handle(call.in);
    node* directory = self.files.find(directory_name);
    node* found = nullptr;
    // Stands unless one of the two searches below runs, so a directory that is not known answers
    // stale, though its name argument is still read and logged.
    u32 result = status::stale;
    // A zero handle stands for the top, and the name after it is then a whole path to resolve in
    // one call. With a real directory handle it is a single name within that directory. There is
    // no test of only_read here: whatever is written under such a rule is cut off again by
    // answer().
    if (directory_name.is_zero()) {
        call.detail.append(" dir=top");
        std::string_view path = name_argument(call);
        result = self.files.look_up_path(path, found);
    } else {
        if (directory)
            call.detail.print(" dir=%u", directory->id);
        else
            call.detail.append(" dir=stale");
        std::string_view name = name_argument(call);
        if (directory)
            result = self.files.look_up(*directory, name, found);
    }
    directory_result(self, call, result, found);
    return result;
}

u32 do_readlink(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    if (call.only_read)
        return status::ok;
    u32 result = !file ? status::stale : file->type != nfs_tree::type::link ? status::nxio : 0;
    write_status(call, result);
    if (result == status::ok)
        call.out.opaque(file->data);
    return result;
}

u32 do_read(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    const u32 offset = call.in.word();
    // The limit keeps the data within the reply buffer however much the client asks for.
    const u32 count = std::min(call.in.word(), TRANSFER_SIZE);
    call.in.word(); // the total, which version 2 does not use
    call.detail.print(" offset=%u count=%u", offset, count);
    if (call.only_read)
        return status::ok;
    u32 result = !file                                     ? status::stale
                 : file->type == nfs_tree::type::directory ? status::isdir
                                                           : 0;
    attribute_status(self, call, result, file);
    if (result == status::ok) {
        const size_t size = file->data.size();
        // Reading past the end gives no data rather than an error. Of a file of 100 bytes, offset
        // 60 and count 100 give 40 bytes; offset 150 is moved back to 100 and gives none.
        const size_t start = std::min<size_t>(offset, size);
        call.out.opaque({file->data.data() + start, std::min<size_t>(count, size - start)});
        // Set after the attributes were written, so this reply still shows the earlier access time
        // and the next one shows the new.
        file->atime = nfs_tree::now();
    }
    return result;
}

u32 do_write(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    call.in.word(); // the first offset, which version 2 does not use
    const u32 offset = call.in.word();
    call.in.word(); // the total
    std::span<const u8> data = call.in.opaque(TRANSFER_SIZE);
    call.detail.print(" offset=%u count=%u", offset, data.size());
    if (call.in.padding_dirty())
        call.detail.append(" padding=dirty");
    // Leaves before the tree is touched, so a message cut short changes nothing. This status does
    // not reach the client: answer() sees the failed reader and replaces the reply with one about
    // garbage arguments. The procedures below that make, remove or rename entries do the same.
    if (call.in.failed())
        return status::io;
    if (call.only_read)
        return status::ok;
    const u32 result = file ? self.files.write(*file, offset, data) : status::stale;
    attribute_status(self, call, result, file);
    return result;
}

u32 do_create(server& self, exchange& call, u32 file_type)
{
    node* directory = handle_argument(self, call, "dir");
    std::string_view name = name_argument(call);
    settable given = read_settable(call.in);
    if (call.in.failed())
        return status::io;
    call.detail.print(" mode=%o", given.mode);
    if (call.only_read)
        return status::ok;
    // A device comes as a file whose mode says so, with its number in the size.
    u32 device = 0;
    const u32 kind = given.mode & S_IFMT;
    // Only a plain create can mean a device; mkdir comes with the directory type and skips this.
    // With mode 020644 and size 0x501 the node becomes a character device numbered 0x501, and the
    // size is reset to NO_CHANGE so that the number is not taken for a length.
    if (file_type == nfs_tree::type::regular && (kind == S_IFCHR || kind == S_IFBLK)) {
        file_type = kind == S_IFCHR ? nfs_tree::type::character : nfs_tree::type::block;
        device = std::exchange(given.size, nfs_tree::NO_CHANGE);
        call.detail.print(" device=%x", device);
    }
    node* made = nullptr;
    const u32 result =
        directory ? self.files.create(*directory, name, file_type, given, made) : status::stale;
    // Must come before the reply is written, since the attributes in it include the device number.
    // For anything but a device this stores 0.
    if (made)
        made->rdev = device;
    directory_result(self, call, result, made);
    return result;
}

u32 do_remove(server& self, exchange& call, bool directory_wanted)
{
    node* directory = handle_argument(self, call, "dir");
    std::string_view name = name_argument(call);
    if (call.in.failed())
        return status::io;
    if (call.only_read)
        return status::ok;
    // The flag is what tells rmdir from remove; the tree gets it and judges whether the entry is
    // of the wanted kind.
    const u32 result =
        directory ? self.files.remove(*directory, name, directory_wanted) : status::stale;
    write_status(call, result);
    return result;
}

u32 do_rename(server& self, exchange& call)
{
    // Both pairs are read in full before either handle is judged. Stopping at a stale source would
    // leave the rest of the arguments out of the log and unchecked.
    node* from = handle_argument(self, call, "from");
    std::string_view from_name = name_argument(call);
    node* to = handle_argument(self, call, "to");
    std::string_view to_name = name_argument(call);
    if (call.in.failed())
        return status::io;
    if (call.only_read)
        return status::ok;
    const u32 result =
        from && to ? self.files.rename(*from, from_name, *to, to_name) : status::stale;
    write_status(call, result);
    return result;
}

u32 do_link(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    node* directory = handle_argument(self, call, "dir");
    std::string_view name = name_argument(call);
    if (call.in.failed())
        return status::io;
    if (call.only_read)
        return status::ok;
    const u32 result = file && directory ? self.files.link(*file, *directory, name) : status::stale;
    write_status(call, result);
    return result;
}

u32 do_symlink(server& self, exchange& call)
{
    constexpr size_t longest_taken = 4096; // longer than allowed, to answer it properly
    node* directory = handle_argument(self, call, "dir");
    std::string_view name = name_argument(call);
    std::string_view text = call.in.string(longest_taken);
    settable given = read_settable(call.in);
    call.detail.print(" length=%u", text.size());
    if (call.in.failed())
        return status::io;
    if (call.only_read)
        return status::ok;
    u32 result = status::stale;
    node* made = nullptr;
    // Tested before the directory, so a text that is too long gets this answer even with a stale
    // handle, and no node is made for it.
    if (text.size() > nfs_tree::MAX_LINK)
        result = status::nametoolong;
    else if (directory)
        result = self.files.create(*directory, name, nfs_tree::type::link, given, made);
    // The text becomes the node's data, which is what readlink sends back. Unlike create, this
    // procedure answers with the status alone, so nothing of the new node has to be encoded.
    if (made)
        made->data.assign(text.begin(), text.end());
    write_status(call, result);
    return result;
}

u32 do_readdir(server& self, exchange& call)
{
    constexpr size_t ending = 2 * sizeof(u32); // no further entry, and the end flag
    // The four words are the flag that an entry follows, its number, the length of its name and
    // its cookie. The name itself is added with its padding, so "." takes 16 + 4 = 20 bytes.
    constexpr size_t entry_words = 4 * sizeof(u32);
    node* directory = handle_argument(self, call);
    const u32 cookie = call.in.word();
    const u32 count = std::min(call.in.word(), TRANSFER_SIZE);
    call.detail.print(" cookie=%u count=%u", cookie, count);
    if (call.only_read)
        return status::ok;
    u32 result = !directory                                     ? status::stale
                 : directory->type != nfs_tree::type::directory ? status::notdir
                                                                : status::ok;
    write_status(call, result);
    if (result != status::ok)
        return result;

    struct listed {
        // A view that owns nothing; the list is used up within this call, while the directory
        // stays as it is.
        std::string_view name;
        u32 id;
        u32 cookie;
    };
    std::vector<listed> all = {{".", directory->id, nfs_tree::DOT_COOKIE},
                               {"..", directory->parent, nfs_tree::DOT_DOT_COOKIE}};
    for (const nfs_tree::entry& each : directory->entries)
        all.push_back({each.name, each.id, each.cookie});

    size_t used = sizeof(u32); // the status
    unsigned sent = 0;
    bool at_end = true;
    for (const listed& each : all) {
        // A client goes on by sending the last cookie it got, and entries up to that one are
        // skipped. The list must therefore run in rising cookie order, or an entry could be passed
        // over between two calls.
        if (each.cookie <= cookie)
            continue;
        const size_t size = entry_words + padded(each.name.size());
        // Room for the ending is held back before each entry, so the closing words always fit the
        // client's count once an entry was sent. For "." alone that is 4 + 20 + 8 = 32 bytes: a
        // count of 32 takes it, and 31 gives an empty list without the end flag.
        if (used + size + ending > count) {
            at_end = false;
            break;
        }
        used += size;
        call.out.word(1);
        call.out.word(each.id);
        call.out.string(each.name);
        call.out.word(each.cookie);
        ++sent;
    }
    // Zero where an entry's flag would stand closes the list; the word after it is 1 only if no
    // entry was left out.
    call.out.word(0);
    call.out.word(at_end);
    call.detail.print(" entries=%u%s", sent, at_end ? " end" : "");
    return result;
}

u32 do_statfs(server& self, exchange& call)
{
    node* file = handle_argument(self, call);
    if (call.only_read)
        return status::ok;
    const u32 result = file ? status::ok : status::stale;
    write_status(call, result);
    if (result == status::ok) {
        const u32 used = self.files.blocks_used();
        // The tree may hold more than the advertised total; the test keeps the unsigned difference
        // from wrapping to a huge number. The result is sent twice, as the free blocks and as
        // those open to ordinary users.
        const u32 free = TOTAL_BLOCKS > used ? TOTAL_BLOCKS - used : 0;
        for (u32 word : {TRANSFER_SIZE, nfs_tree::BLOCK_SIZE, TOTAL_BLOCKS, free, free})
            call.out.word(word);
    }
    return result;
}

// Gives the status answered, or 0 for the procedures without one.
u32 run_procedure(server& self, exchange& call)
{
    using nfs_faults::procedure;
    // create and mkdir share one function, as do remove and rmdir; the last argument tells them
    // apart.
    switch (procedure(call.call.procedure)) {
    case procedure::getattr:
        return do_getattr(self, call);
    case procedure::setattr:
        return do_setattr(self, call);
    case procedure::lookup:
        return do_lookup(self, call);
    case procedure::readlink:
        return do_readlink(self, call);
    case procedure::read:
        return do_read(self, call);
    case procedure::write:
        return do_write(self, call);
    case procedure::create:
        return do_create(self, call, nfs_tree::type::regular);
    case procedure::remove:
        return do_remove(self, call, false);
    case procedure::rename:
        return do_rename(self, call);
    case procedure::link:
        return do_link(self, call);
    case procedure::symlink:
        return do_symlink(self, call);
    case procedure::mkdir:
        return do_create(self, call, nfs_tree::type::directory);
    case procedure::rmdir:
        return do_remove(self, call, true);
    case procedure::readdir:
        return do_readdir(self, call);
    case procedure::statfs:
        return do_statfs(self, call);
    default: // null, root and writecache take and give nothing
        return 0;
    }
}

// Where the attributes lie in a successful reply that carries them, from the results.
std::optional<size_t> attributes_offset(u32 number)
{
    using nfs_faults::procedure;
    constexpr size_t STATUS = 4;
    switch (procedure(number)) {
    case procedure::getattr:
    case procedure::setattr:
    case procedure::read:
    case procedure::write:
        return STATUS;
    case procedure::lookup:
    case procedure::create:
    case procedure::mkdir:
        // directory_result() writes the handle first. With the 32-byte handles of version 2, the
        // attributes of these three start at byte 36.
        return STATUS + nfs::HANDLE_SIZE;
    default:
        return std::nullopt;
    }
}

// The faults that change what a done operation answers.
void rewrite_results(const nfs_faults::effects& faults, u32 number, xdr_writer& out, size_t results)
{
    constexpr size_t MODE = 4, LINKS = 8; // within the attributes
    // Only the encoded reply is patched, so the node keeps its real mode and link count. For
    // getattr the mode lies 4 + 4 = 8 bytes after the start of the results. Procedures whose
    // replies carry no attributes are left as they are.
    if (std::optional<size_t> at = attributes_offset(number)) {
        if (faults.mode_given)
            out.patch_word(results + *at + MODE, faults.mode);
        if (faults.links_given)
            out.patch_word(results + *at + LINKS, faults.links);
    }
    if (faults.unended && nfs_faults::procedure(number) == nfs_faults::procedure::readdir) {
        // Drops the entries already written but keeps the RPC header in front of them.
        out.truncate(results);
        for (u32 word : {u32{status::ok}, u32{0}, u32{0}}) // no entry, and not the end
            out.word(word);
    }
}

// --- Calls ---

void describe_caller(bounded_writer& line, const origin& from, const call_header& call,
                     const unix_credential* caller)
{
    line.print("%s port=%u auth=%u", from.is_stream() ? "tcp" : "udp", from.peer.port.host(),
               call.credential_flavour);
    // Null when the call brought no readable Unix credential. The machine name is printed by
    // length because a view need not end in a zero byte.
    if (caller)
        line.print(" uid=%u gid=%u groups=%u machine=%.*s", caller->uid, caller->gid,
                   caller->group_count, int(caller->machine.size()), caller->machine.data());
    line.print(" xid=%08x %s", call.xid, nfs_faults::procedure_name(call.procedure));
}

// Writes the reply, or nothing for a message that earns none. Gives the effects that its delivery
// still has to take.
nfs_faults::effects answer(server& self, const origin& from, xdr_writer& out, bounded_writer& line)
{
    xdr_reader in(self.doors.message());
    call_header call;
    if (!read_call(in, call)) {
        line.print("%s not a call", from.is_stream() ? "tcp" : "udp");
        return {.drop = true};
    }
    unix_credential caller{};
    const bool has_ids = call.credential_flavour == flavour::unix_ids &&
                         read_unix_credential(call.credential, caller);
    describe_caller(line, from, call, has_ids ? &caller : nullptr);

    // The checks run from the outside in: RPC version, credential, program, its version,
    // procedure. Each has its own kind of refusal, and a call refused here neither reaches the
    // rules nor is remembered.
    if (call.rpc_version != RPC_VERSION) {
        write_mismatch(out, call.xid, reject_status::version_mismatch, RPC_VERSION, RPC_VERSION);
        return {};
    }
    // A call without a credential is accepted. A Unix credential must also decode, and any other
    // flavour is refused.
    if (call.credential_flavour != flavour::none && !has_ids) {
        write_auth_error(out, call.xid, auth_status::bad_credential);
        return {};
    }
    if (call.program != nfs::program) {
        write_accepted(out, call.xid, accept_status::program_unavailable);
        return {};
    }
    if (call.version != nfs::version) {
        write_mismatch(out, call.xid, accept_status::program_mismatch, nfs::version, nfs::version);
        return {};
    }
    if (call.procedure >= nfs_faults::PROCEDURE_COUNT) {
        write_accepted(out, call.xid, accept_status::procedure_unavailable);
        return {};
    }

    // Asked only now, so a rule is matched against calls that name a procedure of this service.
    nfs_faults::effects faults = self.faults.take(call.procedure);
    if (faults.auth_error) {
        write_auth_error(out, call.xid, faults.auth_status);
        return faults;
    }
    if (faults.garbage) {
        write_accepted(out, call.xid, accept_status::garbage_arguments);
        return faults;
    }
    auto* repeated = std::ranges::find_if(self.recent, [&](const remembered_reply& reply) {
        // Unused slots have an empty reply and must not match, since a call could also have the
        // number 0. The port is not compared, so a client that sends again from another port still
        // gets the kept answer.
        return !reply.reply.empty() && reply.xid == call.xid &&
               reply.address == from.peer.address && reply.procedure == call.procedure;
    });
    if (repeated != std::end(self.recent) && !faults.status_given) {
        // The kept bytes include the RPC header, which fits because the call number is part of the
        // match. Finding it before the procedure runs is what keeps a repeated remove from
        // answering that the name is gone. The rules for delivery still apply to the repeated
        // reply.
        out.fixed(repeated->reply);
        line.append(" repeated");
        return faults;
    }
    write_accepted(out, call.xid, accept_status::success);
    // Marks the end of the RPC header, so that the results can be cut off or patched without
    // touching it.
    const size_t results = out.length();
    exchange one{.call = call, .in = in, .out = out, .detail = line};
    u32 result = 0;
    if (faults.status_given && nfs_faults::has_status(call.procedure)) {
        // The operation is not done: the answer is the status alone.
        one.only_read = true;
        // Run for its reading and logging, which also finds arguments that do not decode. Whatever
        // it wrote is then cut off.
        run_procedure(self, one);
        result = faults.status;
        out.truncate(results);
        out.word(result);
    } else {
        result = run_procedure(self, one);
        if (result == status::ok)
            rewrite_results(faults, call.procedure, out, results);
    }
    // Checked after the procedure because that is what reads the arguments. The success header has
    // already been written, so the reply starts again from nothing, and it is not remembered.
    if (in.failed()) {
        out.truncate(0);
        write_accepted(out, call.xid, accept_status::garbage_arguments);
        line.append(" garbage arguments");
        return faults;
    }
    if (nfs_faults::has_status(call.procedure))
        line.print(" -> %u", result);
    // A status given by a rule is not kept: the operation was not done, so the same call sent
    // again must be able to run.
    if (!one.only_read) {
        remembered_reply& kept = self.recent[self.next_remembered++ % server::REMEMBERED];
        kept = {.xid = call.xid,
                .address = from.peer.address,
                .procedure = call.procedure,
                .reply = {out.written().begin(), out.written().end()}};
    }
    return faults;
}

// Puts the reply on its way, as the faults say.
void deliver(server& self, const origin& to, std::span<const u8> message,
             const nfs_faults::effects& faults)
{
    // Shortens the message itself, so over a stream too the piece that is sent counts as complete.
    if (faults.cut_given)
        message = message.first(std::min<size_t>(faults.cut, message.size()));
    // A datagram goes out whole or not at all; the rule that closes a connection just means no
    // reply here.
    if (!to.is_stream()) {
        if (!faults.close_given)
            self.doors.reply(to, message);
        return;
    }
    if (faults.close_given) {
        // Sends only the first part but passes on the full length of the message, and then closes
        // the connection.
        self.doors.send_fragment(
            to, message.first(std::min<size_t>(faults.close_after, message.size())), true,
            message.size());
        self.doors.close(to);
        return;
    }
    const unsigned pieces = faults.split_given ? std::max(faults.split, 1U) : 1;
    // Rounded up so that the pieces cover everything: 10 bytes in 4 pieces go as 3, 3, 3 and 1. A
    // split of 0 counts as 1, which avoids dividing by zero.
    const size_t piece = (message.size() + pieces - 1) / pieces;
    for (unsigned each = 0; each < pieces; ++each) {
        // Rounding up can use the bytes early. With 5 bytes in 4 pieces the size is 2, and the
        // last piece would start at 6; the limit makes it an empty one at 5, which still carries
        // the mark of the last fragment.
        std::span<const u8> part = message.subspan(std::min(each * piece, message.size()));
        if (!self.doors.send_fragment(to, part.first(std::min(piece, part.size())),
                                      each + 1 == pieces))
            return;
    }
}

void handle_call(server& self, const origin& from)
{
    // One buffer serves all calls, so a reply has to be sent or copied before the next call is
    // handled.
    static u8 reply_buffer[REPLY_ROOM];
    char text[DETAIL_ROOM];
    bounded_writer line(text);
    line.print("%u ticks=%ld ", ++self.calls, now_ticks());
    xdr_writer out(reply_buffer);
    nfs_faults::effects faults = answer(self, from, out, line);
    nfs_faults::describe(faults, line);
    if (out.overflowed()) {
        line.append(" reply too long");
        faults.drop = true;
    }
    line.append("\n");
    // Logged before anything is sent, so whoever has the reply can already find its line in the
    // log.
    write_all(self.log, line.text());
    // Streams stay stalled until the line "clear" arrives on the control FIFO. Over UDP the rule
    // only loses this one reply.
    if (faults.stall && from.is_stream())
        self.doors.stall_streams(true);
    if (faults.drop || faults.stall || out.length() == 0)
        return;
    if (faults.delay && self.delayed.size() < MAX_DELAYED) {
        std::span<const u8> message = out.written();
        // The whole set of effects goes along, so a cut or split still applies when the reply is
        // finally sent.
        self.delayed.push_back({.due = now_ticks() + faults.delay,
                                .to = from,
                                .message = {message.begin(), message.end()},
                                .delivery = faults});
        return;
    }
    deliver(self, from, out.written(), faults);
}

void send_due(server& self)
{
    const long now = now_ticks();
    for (size_t each = 0; each < self.delayed.size();) {
        delayed_reply& waiting = self.delayed[each];
        if (waiting.due - now > 0) {
            // Moves on only past an entry that stays. After an erase the next one has moved into
            // this place, and stepping on would skip it.
            ++each;
            continue;
        }
        // Must come before the erase, because waiting refers to the element in the list.
        deliver(self, waiting.to, waiting.message, waiting.delivery);
        self.delayed.erase(self.delayed.begin() + long(each));
    }
}

int wait_milliseconds(const server& self)
{
    // With nothing delayed there is no time to wake up for, which -1 stands for.
    if (self.delayed.empty())
        return -1;
    long soonest = self.delayed.front().due;
    for (const delayed_reply& waiting : self.delayed)
        soonest = std::min(soonest, waiting.due);
    // A reply that is overdue gives 0, not a negative time that could be read as no limit. One due
    // in 5 ticks gives 50 ms.
    return int(std::max(soonest - now_ticks(), 0L) * MS_PER_TICK);
}

// Rules for the lock manager, "nlm RULE", go on to its process, which logs them.
void read_control(server& self)
{
    self.lines.read(self.control, [&](std::string_view line) {
        if (line.starts_with("nlm ") && self.lock_rules >= 0)
            print_to(self.lock_rules, "%.*s\n", int(line.size() - 4), line.data() + 4);
        else if (!self.faults.add(line))
            print_to(self.log, "control: not a rule: %.*s\n", int(line.size()), line.data());
        else
            print_to(self.log, "control: %.*s\n", int(line.size()), line.data());
        // The line has gone through the rules above like any other; here it also lets stalled
        // streams move again.
        if (line == "clear")
            self.doors.stall_streams(false);
    });
}

// Tells the portmapper on `address` where both transports listen.
void register_with(server& self, be32 address, u16 port)
{
    descriptor socket{sys::socket(AF_INET, SOCK_DGRAM, 0)};
    const inet_socket_address portmapper = socket_address_of(address, portmap::port);
    // Connecting the datagram socket fixes the peer, so send() needs no address and recv() takes
    // only what the portmapper sent. A failure is not fatal: the server then runs unregistered.
    if (socket < 0 || sys::connect(socket, &portmapper, sizeof portmapper) < 0)
        return;
    struct step {
        u32 procedure;
        u32 protocol;
    };
    // Each step gets its own number, so a late answer to one is not taken for the answer to the
    // next. Process 42 uses 0x2a0001 to 0x2a0003.
    u32 xid = u32(sys::getpid()) << 16;
    // The old entry is removed first, as the portmapper would refuse to set another port over it.
    // One unset is enough for both transports, because that call ignores the protocol it is given.
    for (auto [procedure, protocol] :
         {step{portmap::unset, IPPROTO_UDP}, step{portmap::set, IPPROTO_UDP},
          step{portmap::set, IPPROTO_TCP}}) {
        u8 message[128];
        xdr_writer out(message);
        write_call(out, ++xid, portmap::program, portmap::version, procedure);
        for (u32 word : {nfs::program, nfs::version, protocol, u32(port)})
            out.word(word);
        sys::send(socket, out.written().data(), out.length(), 0);
        poll_record waiting = {.descriptor = socket, .events = POLLIN, .returned_events = 0};
        // Silence ends the whole registration, so a missing portmapper costs one wait and not
        // three.
        if (sys::poll(&waiting, 1, REGISTER_WAIT_MS) <= 0) {
            print_to(self.log, "no portmapper answers\n");
            return;
        }
        const long length = sys::recv(socket, message, sizeof message, 0);
        // A failed receive becomes an empty message, so the reader has nothing left over from the
        // request to decode.
        xdr_reader in({message, size_t(std::max(length, 0L))});
        const long accepted = read_reply(in, xid);
        const u32 done = in.word();
        if (procedure == portmap::set)
            print_to(self.log, "registered %s: %s\n", protocol == IPPROTO_TCP ? "tcp" : "udp",
                     accepted == accept_status::success && done ? "yes" : "no");
    }
}

[[noreturn]] void usage()
{
    print_to(standard_error, "usage: nfs_server [-a ADDRESS] [-p PORT] [-m PORTMAPPER] [-l LOG] "
                             "[-c CONTROL] [-d DIRECTORY]... [-f RULE]... [-k LOCK_PORT]\n");
    sys::exit(2);
}

} // namespace

int program_main(argument_list arguments)
{
    server self;
    be32 address = to_be32(0x7f000002);
    be32 portmapper = address;
    bool portmapper_given = false;
    u16 lock_port = 0;
    u16 port = nfs::port;
    std::vector<const char*> directories;
    for (size_t each = 1; each < arguments.size(); ++each) {
        std::string_view option = arguments[each];
        // Options come in pairs, so one that stands last without its value is refused here, before
        // the value is fetched.
        if (option.size() != 2 || option[0] != '-' || each + 1 == arguments.size())
            usage();
        const char* value = arguments[++each];
        switch (option[1]) {
        case 'a':
            if (!parse_address(value, address))
                usage();
            break;
        case 'm':
            if (!parse_address(value, portmapper))
                usage();
            portmapper_given = true;
            break;
        case 'p': {
            std::optional<long> number = parse_number(value);
            if (!number || *number <= 0 || *number > 0xffff)
                usage();
            port = u16(*number);
            break;
        }
        case 'l':
            self.log = int(sys::open(value, O_WRONLY | O_CREAT | O_APPEND, 0644));
            if (self.log < 0)
                usage();
            break;
        case 'c':
            // Kept open for writing too, so that the FIFO never reads as ended.
            self.control = int(sys::open(value, O_RDWR | O_NONBLOCK));
            if (self.control < 0)
                usage();
            break;
        case 'd':
            // Only noted for now; the tree is filled after all options have been accepted.
            directories.push_back(value);
            break;
        case 'f':
            if (!self.faults.add(value))
                usage();
            break;
        case 'k': {
            std::optional<long> number = parse_number(value);
            if (!number || *number <= 0 || *number > 0xffff)
                usage();
            lock_port = u16(*number);
            break;
        }
        default:
            usage();
        }
    }
    // Done after the loop so that the order of -a and -m does not matter: without -m the
    // portmapper is looked for at the final address.
    if (!portmapper_given)
        portmapper = address;

    for (const char* path : directories) {
        node* directory = self.files.find(nfs_tree::tree::ROOT);
        std::string_view rest = path;
        while (!rest.empty()) {
            std::string_view part = take_until(rest, '/');
            // Leading, doubled and trailing slashes give empty parts, so "/export//home" makes the
            // same two directories as "export/home".
            if (part.empty())
                continue;
            node* next = nullptr;
            // Parts that exist are reused, so "/a/b" and "/a/c" share one "a".
            if (self.files.look_up(*directory, part, next) != status::ok)
                self.files.create(*directory, part, nfs_tree::type::directory, {.mode = 0755},
                                  next);
            directory = next;
        }
    }

    // The lock manager answers in a process of its own, beside the files.
    if (lock_port) {
        // The rules reach the other process through this pipe. The fork comes before the service
        // opens its sockets, so the child does not hold copies of them.
        int rules[2];
        if (sys::pipe(rules) < 0)
            return 1;
        if (sys::fork() == 0) {
            // Each side closes the end that it does not use. If the child kept a writing end, its
            // reads would never see the pipe end when this process goes away.
            sys::close(rules[1]);
            lock_server::serve(address, lock_port, portmapper, self.log, rules[0]);
        }
        sys::close(rules[0]);
        self.lock_rules = rules[1];
    }

    // The port must be open before the portmapper announces it, or a client could be sent to a
    // port where nothing listens yet.
    if (int error = self.doors.open(address, port); error < 0) {
        print_to(standard_error, "nfs_server: %s\n", error_text(error));
        return 1;
    }
    self.doors.watch(self.control);
    register_with(self, portmapper, port);
    // Written once the sockets are open and the registration has been tried, so calls can be sent
    // as soon as this line shows.
    print_to(self.log, "serving\n");

    for (;;) {
        origin from;
        const long length = self.doors.receive(wait_milliseconds(self), from);
        if (self.doors.watched_ready())
            read_control(self);
        else if (length > 0)
            handle_call(self, from);
        // Runs after every wake-up, since the timeout of receive() is what brings the loop here
        // when a delayed reply falls due.
        send_due(self);
    }
}

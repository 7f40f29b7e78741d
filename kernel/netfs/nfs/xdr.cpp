// The NFS version 2 program: each procedure's encoder and decoder, and the description that a
// mount's RPC client is made from.
//
// READ and READDIR replies and READLINK texts land in the caller's page and WRITE data leaves from
// it: the encoders split the call's buffers so that no file data is copied. Every read of a reply
// is bounded by what arrived. Runs in the task that makes the call, or in `rpciod`.

#include "netfs/rpc/xdr.h"
#include "abi/errno.h"
#include "core/printk.h"
#include "lib/string.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/xprt.h"

#include <algorithm>

namespace {

constexpr u32 WORD = sizeof(be32);
constexpr u32 FH_WORDS = NFS_FHSIZE / WORD;
constexpr u32 ATTR_WORDS = sizeof(nfs_attr_block) / WORD;
constexpr u32 PAGE_BYTES = 4096;

// A reply's header before the results: XID, direction, reply state and acceptance, besides the
// verifier that the authenticator sizes.
constexpr u32 REPLY_HEADER_WORDS = 4;
// Status, attributes and the data's length.
constexpr u32 READ_RESULT_WORDS = 1 + ATTR_WORDS + 1;
// An entry's marker, file id, name length and cookie, beside its name.
constexpr u32 ENTRY_FIXED_WORDS = 4;
// Less room than this after a listing is no room for another reply.
constexpr u32 READDIR_ROOM_WORDS = 276;

u8* bytes_of(void* at)
{
    return static_cast<u8*>(at);
}

u32 bytes_between(const void* from, const void* to)
{
    return static_cast<u32>(static_cast<const u8*>(to) - static_cast<const u8*>(from));
}

void set_message_length(rpc_request_slot& request, const be32* end)
{
    u32 length = bytes_between(request.send.segments[0].base, end);
    request.send.length = length;
    request.send.segments[0].len = length;
}

// Words of the reply's header before the results, with the largest verifier.
u32 reply_header_words(const rpc_request_slot& request)
{
    return REPLY_HEADER_WORDS + request.task->client->auth->reply_slack;
}

// The end of what arrived in the reply's first piece.
const be32* first_piece_end(const rpc_request_slot& request)
{
    const rpc_segment& first = request.receive.segments[0];
    u32 stored = std::min(first.len, request.receive.length);
    return static_cast<const be32*>(first.base) + stored / WORD;
}

// Bytes that arrived in the reply's second piece, the caller's buffer.
u32 second_piece_stored(const rpc_request_slot& request)
{
    u32 first = request.receive.segments[0].len;
    u32 received = request.receive.length;
    return received > first ? std::min(received - first, request.receive.segments[1].len) : 0;
}

// Splits the receive area: the reply's header and `head_words` of results in the call's buffer,
// then the caller's `count` bytes, and with `tail` the rest of the call's buffer after them.
void receive_into(rpc_request_slot& request, u32 head_words, void* buffer, u32 count, bool tail)
{
    rpc_buffer_area& area = request.receive;
    rpc_segment whole = area.segments[0];
    u32 head = std::min(head_words * WORD, whole.len);
    area.segments[0] = {whole.base, head};
    area.segments[1] = {buffer, count};
    area.count = 2;
    area.length = head + count;
    if (tail) {
        area.segments[2] = {bytes_of(whole.base) + head, whole.len - head};
        area.count = 3;
        area.length = whole.len + count;
    }
}

be32* encode_fh(be32* at, const nfs_fh& fh)
{
    memcpy(at, fh.data, NFS_FHSIZE);
    return at + FH_WORDS;
}

be32* encode_name(be32* at, const char* name, u32 length)
{
    *at++ = to_be32(length);
    return xdr_encode_opaque_bytes(at, name, length);
}

be32* encode_sattr(be32* at, const nfs_attr_update& update)
{
    for (u32 word : {update.mode, update.uid, update.gid, update.size, update.atime.seconds,
                     update.atime.useconds, update.mtime.seconds, update.mtime.useconds})
        *at++ = to_be32(word);
    return at;
}

// Reads words from a reply up to the end of what arrived; each read refuses to pass it.
class reply_reader {
public:
    reply_reader(be32* at, const be32* end) : at_(at), end_(end) {}

    bool has(u32 words) const { return at_ <= end_ && static_cast<u32>(end_ - at_) >= words; }

    u32 next() { return (at_++)->host(); }

    be32* position() const { return at_; }

    // 0, or the error of a status word that is missing or not 0.
    int status()
    {
        if (!has(1))
            return -EIO;
        int status = static_cast<int>(next());
        return status ? -nfs_stat_to_errno(status) : 0;
    }

    bool attributes(nfs_attr_block& attributes)
    {
        if (!has(ATTR_WORDS))
            return false;
        u32* words = &attributes.type;
        for (u32 index = 0; index < ATTR_WORDS; ++index)
            words[index] = next();
        return true;
    }

    bool fh(nfs_fh& fh)
    {
        if (!has(FH_WORDS))
            return false;
        memcpy(fh.data, at_, NFS_FHSIZE);
        at_ += FH_WORDS;
        return true;
    }

private:
    be32* at_;
    const be32* end_;
};

reply_reader reader_of(rpc_request_slot& request, be32* at)
{
    return {at, first_piece_end(request)};
}

// Whether the results before the caller's buffer filled the head the encoder sized for them: a
// header of any other size would put the data out of place.
bool head_filled(const rpc_request_slot& request, const reply_reader& reply)
{
    const rpc_segment& head = request.receive.segments[0];
    return reply.position() == static_cast<be32*>(head.base) + head.len / WORD;
}

// Encoders.

int nfs_xdr_enc_void(rpc_request_slot& request, be32* at, void*)
{
    set_message_length(request, at);
    return 0;
}

int nfs_xdr_enc_fh(rpc_request_slot& request, be32* at, void* argument)
{
    set_message_length(request, encode_fh(at, *static_cast<const nfs_fh*>(argument)));
    return 0;
}

int nfs_xdr_enc_sattrargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_sattrargs*>(argument);
    at = encode_fh(at, *args.fh);
    set_message_length(request, encode_sattr(at, *args.attributes));
    return 0;
}

int nfs_xdr_enc_diropargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_diropargs*>(argument);
    at = encode_fh(at, *args.fh);
    set_message_length(request, encode_name(at, args.name, args.length));
    return 0;
}

int nfs_xdr_enc_readargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_readargs*>(argument);
    at = encode_fh(at, *args.fh);
    *at++ = to_be32(args.offset);
    *at++ = to_be32(args.count);
    *at++ = to_be32(args.count); // the total, which the protocol ignores
    set_message_length(request, at);
    receive_into(request, reply_header_words(request) + READ_RESULT_WORDS, args.buffer, args.count,
                 true);
    return 0;
}

constexpr u8 zero_padding[WORD] = {};

int nfs_xdr_enc_writeargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_writeargs*>(argument);
    at = encode_fh(at, *args.fh);
    *at++ = to_be32(args.offset); // where the write begins, which the protocol ignores
    *at++ = to_be32(args.offset);
    *at++ = to_be32(args.count); // the total, which the protocol ignores
    *at++ = to_be32(args.count);
    set_message_length(request, at);

    rpc_buffer_area& area = request.send;
    area.segments[1] = {const_cast<void*>(args.buffer), args.count};
    area.count = 2;
    area.length += args.count;
    if (u32 padding = (WORD - args.count % WORD) % WORD) {
        area.segments[2] = {const_cast<u8*>(zero_padding), padding};
        area.count = 3;
        area.length += padding;
    }
    return 0;
}

int nfs_xdr_enc_createargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_createargs*>(argument);
    at = encode_fh(at, *args.fh);
    at = encode_name(at, args.name, args.length);
    set_message_length(request, encode_sattr(at, *args.attributes));
    return 0;
}

int nfs_xdr_enc_renameargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_renameargs*>(argument);
    at = encode_fh(at, *args.from_fh);
    at = encode_name(at, args.from_name, args.from_length);
    at = encode_fh(at, *args.to_fh);
    set_message_length(request, encode_name(at, args.to_name, args.to_length));
    return 0;
}

int nfs_xdr_enc_linkargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_linkargs*>(argument);
    at = encode_fh(at, *args.from_fh);
    at = encode_fh(at, *args.to_fh);
    set_message_length(request, encode_name(at, args.to_name, args.to_length));
    return 0;
}

int nfs_xdr_enc_symlinkargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_symlinkargs*>(argument);
    at = encode_fh(at, *args.from_fh);
    at = encode_name(at, args.from_name, args.from_length);
    at = encode_name(at, args.to_path, args.to_length);
    set_message_length(request, encode_sattr(at, *args.attributes));
    return 0;
}

u32& client_flags(const rpc_request_slot& request)
{
    return request.task->client->reserved[0];
}

int nfs_xdr_enc_readdirargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_readdirargs*>(argument);
    u32 count = args.count;
    if (client_flags(request) & NFS_CLIENT_SHORT_READDIR)
        count /= 4;
    at = encode_fh(at, *args.fh);
    *at++ = to_be32(args.cookie);
    *at++ = to_be32(count);
    set_message_length(request, at);
    receive_into(request, reply_header_words(request) + 1, args.buffer, args.count, false);
    return 0;
}

int nfs_xdr_enc_readlinkargs(rpc_request_slot& request, be32* at, void* argument)
{
    auto& args = *static_cast<nfs_readlinkargs*>(argument);
    set_message_length(request, encode_fh(at, *args.fh));
    receive_into(request, reply_header_words(request) + 1, args.buffer, NFS_READLINK_RECEIVE,
                 false);
    return 0;
}

// Decoders.

int nfs_xdr_dec_void(rpc_request_slot&, be32*, void*)
{
    return 0;
}

int nfs_xdr_dec_stat(rpc_request_slot& request, be32* at, void*)
{
    return reader_of(request, at).status();
}

int nfs_xdr_dec_attrstat(rpc_request_slot& request, be32* at, void* result)
{
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    return reply.attributes(*static_cast<nfs_attr_block*>(result)) ? 0 : -EIO;
}

int nfs_xdr_dec_diropres(rpc_request_slot& request, be32* at, void* result)
{
    auto& res = *static_cast<nfs_diropok*>(result);
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    return reply.fh(*res.fh) && reply.attributes(*res.attributes) ? 0 : -EIO;
}

int nfs_xdr_dec_readres(rpc_request_slot& request, be32* at, void* result)
{
    auto& res = *static_cast<nfs_readres*>(result);
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    if (!reply.attributes(*res.attributes) || !reply.has(1))
        return -EIO;
    u32 count = reply.next();

    if (!head_filled(request, reply)) {
        printk("NFS: Odd RPC header size in read reply: %d\n",
               static_cast<int>(bytes_between(request.receive.segments[0].base, reply.position())));
        return -EIO;
    }
    u32 stored = second_piece_stored(request);
    if (count > stored) {
        printk("NFS: server cheating in read reply: count %d > recvd %d\n", count, stored);
        // Data the buffer had no room for is data not asked for; data that never came would
        // reach the caller as zeros.
        if (stored < std::min(count, res.count))
            return -EIO;
        count = stored;
    }
    const rpc_segment& data = request.receive.segments[1];
    count = std::min(count, res.count);
    if (count < data.len)
        memset(bytes_of(data.base) + count, 0, data.len - count);
    res.count = count;
    return static_cast<int>(count);
}

// Where the entries of a READDIR reply ended.
struct listing_end {
    u32* marker; // the list's end marker, or null for a list that did not arrive
    int entries;
    bool end_of_directory;
};

// Turns each entry's words into host order where they lie, ending the list before an entry that
// did not arrive whole; the next call then asks for less.
listing_end convert_entries(rpc_request_slot& request, nfs_readdirres& res)
{
    const rpc_segment& list = request.receive.segments[1];
    // The entries are rewritten in place, so they are read as plain words.
    auto* entry = static_cast<u32*>(list.base);
    const u32* stored_end = entry + second_piece_stored(request) / WORD;
    const u32* buffer_end = entry + list.len / WORD;
    auto words_left = [&](const u32* from) {
        return from <= stored_end ? static_cast<u32>(stored_end - from) : 0;
    };
    auto wire = [](u32 word) { return be32::from_raw(word).host(); };

    for (int entries = 0;; ++entries) {
        if (words_left(entry) < 2)
            return {}; // neither another entry nor the list's end arrived
        if (!entry[0])
            return {entry, entries, entry[1] != 0};
        u32 length = words_left(entry) >= 3 ? wire(entry[2]) : 0;
        if (length > NFS_MAXNAMLEN)
            return {};
        u32 entry_words = ENTRY_FIXED_WORDS + xdr_quadlen(length);
        if (words_left(entry) < entry_words + 2) {
            if (entry + 2 > buffer_end)
                return {};
            client_flags(request) |= NFS_CLIENT_SHORT_READDIR;
            entry[0] = 0;
            entry[1] = 0;
            return {entry, entries, false};
        }
        entry[0] = 1;
        entry[1] = wire(entry[1]);
        entry[2] = length;
        u32& cookie = entry[entry_words - 1];
        cookie = wire(cookie);
        res.cookie = cookie;
        entry += entry_words;
    }
}

// The list's end marker is where a further reply into the same page would begin.
void place_next_reply(const rpc_request_slot& request, nfs_readdirres& res, const listing_end& end)
{
    const rpc_segment& list = request.receive.segments[1];
    const u32* buffer_end = static_cast<const u32*>(list.base) + list.len / WORD;
    res.ended = end.end_of_directory;
    if (end.end_of_directory) {
        address_t page_start = address_of(res.buffer) & ~address_t{PAGE_BYTES - 1};
        res.size = -static_cast<int>(address_of(end.marker) - page_start);
    } else if (static_cast<u32>(buffer_end - end.marker) < READDIR_ROOM_WORDS) {
        res.size = 0;
    } else {
        res.size -= static_cast<int>(bytes_between(res.buffer, end.marker));
        res.buffer = end.marker;
    }
}

// Returns the entries, or -EIO.
int nfs_xdr_dec_readdirres(rpc_request_slot& request, be32* at, void* result)
{
    auto& res = *static_cast<nfs_readdirres*>(result);
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    if (!head_filled(request, reply)) {
        printk("NFS: Odd RPC header size in readdirres reply\n");
        return -EIO;
    }
    listing_end end = convert_entries(request, res);
    if (!end.marker)
        return -EIO;
    place_next_reply(request, res, end);
    if (nfs_debug & nfs_trace::xdr)
        printk("NFS: readdirres %d entries, last cookie %u\n", end.entries, res.cookie);
    return end.entries;
}

int nfs_xdr_dec_readlinkres(rpc_request_slot& request, be32* at, void* result)
{
    auto& res = *static_cast<nfs_readlinkres*>(result);
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    if (!head_filled(request, reply))
        return -EIO;
    u32 stored = second_piece_stored(request);
    if (stored < WORD)
        return -EIO;
    auto* text = static_cast<be32*>(res.buffer);
    u32 length = text->host();
    if (length > NFS_MAXPATHLEN || WORD + length > stored)
        return -EIO;
    *text = be32::from_raw(length);
    bytes_of(res.buffer)[WORD + length] = 0;
    return 0;
}

int nfs_xdr_dec_statfsres(rpc_request_slot& request, be32* at, void* result)
{
    auto& info = *static_cast<nfs_fsinfo*>(result);
    reply_reader reply = reader_of(request, at);
    if (int error = reply.status())
        return error;
    if (!reply.has(5))
        return -EIO;
    info.transfer_size = reply.next();
    info.block_size = reply.next();
    info.blocks = reply.next();
    info.free_blocks = reply.next();
    info.available_blocks = reply.next();
    return 0;
}

rpc_call_stats nfs_stats = {.program = &nfs_program};

// The buffer sizes bound the largest arguments or results kept in the call's own buffer.
rpc_procedure_info nfs_procedures[nfs_procedure::count] = {
    {.name = "nfs_null", .encode = nfs_xdr_enc_void, .decode = nfs_xdr_dec_void, .buffer_size = 0},
    {.name = "nfs_getattr",
     .encode = nfs_xdr_enc_fh,
     .decode = nfs_xdr_dec_attrstat,
     .buffer_size = 72},
    {.name = "nfs_setattr",
     .encode = nfs_xdr_enc_sattrargs,
     .decode = nfs_xdr_dec_attrstat,
     .buffer_size = 72},
    {.name = "nfs_root", .encode = nfs_xdr_enc_void, .decode = nfs_xdr_dec_void, .buffer_size = 0},
    {.name = "nfs_lookup",
     .encode = nfs_xdr_enc_diropargs,
     .decode = nfs_xdr_dec_diropres,
     .buffer_size = 288},
    {.name = "nfs_readlink",
     .encode = nfs_xdr_enc_readlinkargs,
     .decode = nfs_xdr_dec_readlinkres,
     .buffer_size = 32},
    {.name = "nfs_read",
     .encode = nfs_xdr_enc_readargs,
     .decode = nfs_xdr_dec_readres,
     .buffer_size = 76},
    {.name = "nfs_writecache",
     .encode = nfs_xdr_enc_void,
     .decode = nfs_xdr_dec_void,
     .buffer_size = 0},
    {.name = "nfs_write",
     .encode = nfs_xdr_enc_writeargs,
     .decode = nfs_xdr_dec_attrstat,
     .buffer_size = 72},
    {.name = "nfs_create",
     .encode = nfs_xdr_enc_createargs,
     .decode = nfs_xdr_dec_diropres,
     .buffer_size = 320},
    {.name = "nfs_remove",
     .encode = nfs_xdr_enc_diropargs,
     .decode = nfs_xdr_dec_stat,
     .buffer_size = 288},
    {.name = "nfs_rename",
     .encode = nfs_xdr_enc_renameargs,
     .decode = nfs_xdr_dec_stat,
     .buffer_size = 576},
    {.name = "nfs_link",
     .encode = nfs_xdr_enc_linkargs,
     .decode = nfs_xdr_dec_stat,
     .buffer_size = 320},
    {.name = "nfs_symlink",
     .encode = nfs_xdr_enc_symlinkargs,
     .decode = nfs_xdr_dec_stat,
     .buffer_size = 1348},
    {.name = "nfs_mkdir",
     .encode = nfs_xdr_enc_createargs,
     .decode = nfs_xdr_dec_diropres,
     .buffer_size = 320},
    {.name = "nfs_rmdir",
     .encode = nfs_xdr_enc_diropargs,
     .decode = nfs_xdr_dec_stat,
     .buffer_size = 288},
    {.name = "nfs_readdir",
     .encode = nfs_xdr_enc_readdirargs,
     .decode = nfs_xdr_dec_readdirres,
     .buffer_size = 40},
    {.name = "nfs_statfs",
     .encode = nfs_xdr_enc_fh,
     .decode = nfs_xdr_dec_statfsres,
     .buffer_size = 32},
};

constexpr u32 NFS_VERSION_COUNT = 3;

rpc_version_info nfs_version2 = {
    .number = NFS_VERSION,
    .procedure_count = nfs_procedure::count,
    .procedures = nfs_procedures,
};

rpc_version_info* nfs_versions[NFS_VERSION_COUNT] = {nullptr, nullptr, &nfs_version2};

} // namespace

constinit rpc_program_info nfs_program = {
    .name = "nfs",
    .number = NFS_PROGRAM,
    .version_count = NFS_VERSION_COUNT,
    .versions = nfs_versions,
    .stats = &nfs_stats,
};

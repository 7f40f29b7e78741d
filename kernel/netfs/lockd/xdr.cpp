// The lock-manager records in XDR words: cookies, locks and the server's arguments and results.
//
// Nothing here sleeps. Every decoder is bounded by the end of the received data.

#include "netfs/lockd/xdr.h"

#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "network/utilities.h"
#include "xdr_internal.h"

#include <initializer_list>

// Translates between lock-manager records and XDR words by moving a position through a buffer.
// Small helpers code cookies, locks and holders, and the procedure coders chain them in wire
// order, each taking the position the last one returned; a decoder turns null as soon as a step
// fails. Server encoders measure a reply before writing it, while client encoders take no end and
// rely on the caller for room. The status constants here are shared state in network order, and
// nlm_xdr_constants_init must fill them before a status is sent or compared.
be32 nlm_granted, nlm_lck_denied, nlm_lck_denied_nolocks, nlm_lck_blocked,
    nlm_lck_denied_grace_period;

namespace {

bool constants_set;

// A cookie of no bytes stands for four zero bytes.
constexpr u32 EMPTY_COOKIE_LENGTH = 4;

// The next word, or false at the end of the data.
bool take_word(be32*& at, const be32* end, u32& value)
{
    // A null position counts as the end of the data, so the result of a failed step can be passed
    // straight in.
    if (!at || at >= end)
        return false;
    value = at->host();
    ++at;
    return true;
}

// On failure the earlier values have already been stored and the position has moved. The lock
// decoders therefore read into locals and fill the lock's numbers only when all of them have
// arrived.
bool take_words(be32*& at, const be32* end, std::initializer_list<u32*> values)
{
    for (u32* value : values)
        if (!take_word(at, end, *value))
            return false;
    return true;
}

// A file handle of the one size we serve, as a length and its bytes.
be32* decode_file_handle(be32* at, const be32* end, nlm_file_handle& handle)
{
    if (!at || at >= end)
        return nullptr;
    // Anyone on the network can send these, so they are told of only as often as the network's
    // other complaints.
    if (at->host() != NLM_FILE_HANDLE_SIZE) {
        if (net_ratelimit())
            printk("<5>lockd: bad fhandle size %x (should be %d)\n", at->host(),
                   NLM_FILE_HANDLE_SIZE);
        return nullptr;
    }
    // The position is still on the length word, hence the extra 1 before the handle's own words.
    if (at + 1 + xdr_quadlen(NLM_FILE_HANDLE_SIZE) > end)
        return nullptr;
    return xdr_decode_fixed_opaque(at, handle.data, NLM_FILE_HANDLE_SIZE);
}

u8 type_of(u32 exclusive)
{
    // Any nonzero word counts as exclusive, not just 1.
    return exclusive ? nlm_type::write : nlm_type::read;
}

be32 flag_word(u32 flag)
{
    // Any nonzero flag goes out as 1: a flag of 4 is sent as 1.
    return flag ? to_be32(1) : to_be32(0);
}

be32 exclusive_word(const nlm_lock& lock)
{
    // Derived from the lock's type rather than from the arguments' exclusive field, so a client
    // must set the type before encoding.
    return flag_word(lock.lock.type == nlm_type::write);
}

be32* decode_netobj(be32* at, const be32* end, xdr_netobj& object)
{
    if (at >= end)
        return nullptr;
    // This call is not told where the data ends, so an object whose length runs too far is caught
    // by comparing the position after it with the end.
    be32* after = xdr_decode_netobj(at, object);
    if (!after || after > end)
        return nullptr;
    return after;
}

} // namespace

// Until this has run the constants are all zero, so granted and denied would compare equal and a
// granted test would be treated as carrying a holder. Later calls return at once.
void nlm_xdr_constants_init()
{
    if (constants_set)
        return;
    nlm_granted = to_be32(0);
    nlm_lck_denied = to_be32(1);
    nlm_lck_denied_nolocks = to_be32(2);
    nlm_lck_blocked = to_be32(3);
    nlm_lck_denied_grace_period = to_be32(4);
    constants_set = true;
}

void nlm_address_name(be32 address, char (&name)[NLM_HOST_NAME_SIZE])
{
    u32 value = address.host();
    bounded_writer writer{name};
    // The shifts work on the host-order value, highest byte first: 0x7f000001 gives 127.0.0.1.
    writer.print("%u.%u.%u.%u", value >> 24, value >> 16 & 0xff, value >> 8 & 0xff, value & 0xff);
}

void nlm_set_range(nlm_range& lock, u32 offset, u32 length)
{
    lock.start = static_cast<s32>(offset);
    // Ends are inclusive: offset 100 and length 50 give 149. The sum is made in 64 bits because
    // offset 2147483647 with length 10 would overflow 32. A length of 0 would give offset - 1, so
    // it is tested separately below.
    s64 last = static_cast<s64>(static_cast<s32>(offset)) + static_cast<s32>(length) - 1;
    if (length == 0 || last < 0 || last > NLM_TO_END)
        lock.end = NLM_TO_END;
    else
        lock.end = static_cast<s32>(last);
}

// Inverse of nlm_set_range: 100 to 149 gives 50. A range reaching the end gives 0, even if it
// arrived with an explicit length that ran too far.
u32 nlm_range_length(const nlm_range& lock)
{
    if (lock.end == NLM_TO_END)
        return 0;
    return static_cast<u32>(lock.end - lock.start + 1);
}

be32* nlm_decode_cookie(be32* at, const be32* end, nlm_cookie& cookie)
{
    u32 length = 0;
    if (!take_word(at, end, length))
        return nullptr;
    // The record gets a length of 4, so a reply that returns this cookie carries four zero bytes,
    // not an empty cookie. Only the length word is consumed.
    if (length == 0) {
        cookie.length = EMPTY_COOKIE_LENGTH;
        memset(cookie.data, 0, EMPTY_COOKIE_LENGTH);
        return at;
    }
    if (length > NLM_MAX_COOKIE) {
        if (net_ratelimit())
            printk("<5>lockd: bad cookie size %d (only cookies under 8 bytes are supported.)\n",
                   static_cast<int>(length));
        return nullptr;
    }
    // XDR pads opaque bytes to whole words: a 5-byte cookie takes 2 words, of which 5 bytes are
    // copied and 8 are skipped.
    if (at + xdr_quadlen(length) > end)
        return nullptr;
    cookie.length = length;
    memcpy(cookie.data, at, length);
    return at + xdr_quadlen(length);
}

be32* nlm_encode_cookie(be32* at, const nlm_cookie& cookie)
{
    *at++ = to_be32(cookie.length);
    return xdr_encode_opaque_bytes(at, cookie.data, cookie.length);
}

be32* nlm_decode_lock(be32* at, const be32* end, nlm_lock& lock)
{
    at = xdr_decode_string(at, end, lock.caller, &lock.caller_length, NLM_MAX_STRING);
    at = decode_file_handle(at, end, lock.handle);
    if (!at)
        return nullptr;
    at = decode_netobj(at, end, lock.owner);
    u32 svid = 0, offset = 0, length = 0;
    if (!at || !take_words(at, end, {&svid, &offset, &length}))
        return nullptr;

    lock.svid = static_cast<s32>(svid);
    // This clears the type as well, and the lock on the wire has none, so a caller must set the
    // type after this function returns, never before.
    lock.lock = {};
    lock.lock.pid = lock.svid;
    nlm_set_range(lock.lock, offset, length);
    return at;
}

be32* nlm_encode_lock(be32* at, const nlm_lock& lock)
{
    at = xdr_encode_string(at, lock.caller);
    at = xdr_encode_netobj(
        at, {.len = NLM_FILE_HANDLE_SIZE, .data = const_cast<u8*>(lock.handle.data)});
    at = xdr_encode_netobj(at, lock.owner);
    *at++ = to_be32(static_cast<u32>(lock.svid));
    *at++ = to_be32(static_cast<u32>(lock.lock.start));
    *at++ = to_be32(nlm_range_length(lock.lock));
    return at;
}

// The owner has a variable length and lies between svid and offset, so the fixed words are taken
// in two goes. Unlike a plain lock, a holder carries its own exclusive word and the type is set
// here.
be32* nlm_decode_holder(be32* at, const be32* end, nlm_lock& lock)
{
    u32 exclusive = 0, svid = 0, offset = 0, length = 0;
    if (!take_words(at, end, {&exclusive, &svid}))
        return nullptr;
    at = decode_netobj(at, end, lock.owner);
    if (!at || !take_words(at, end, {&offset, &length}))
        return nullptr;
    lock.svid = static_cast<s32>(svid);
    lock.lock = {};
    lock.lock.type = type_of(exclusive);
    lock.lock.pid = lock.svid;
    nlm_set_range(lock.lock, offset, length);
    return at;
}

// The svid word is taken from the range's pid, not from lock.svid. No room is checked: the server
// measures with nlm_holder_words first.
be32* nlm_encode_holder(be32* at, const nlm_lock& lock)
{
    *at++ = exclusive_word(lock);
    *at++ = to_be32(static_cast<u32>(lock.lock.pid));
    at = xdr_encode_netobj(at, lock.owner);
    *at++ = to_be32(static_cast<u32>(lock.lock.start));
    *at++ = to_be32(nlm_range_length(lock.lock));
    return at;
}

u32 nlm_holder_words(const nlm_lock& lock)
{
    constexpr u32 fixed_words = 5; // exclusive, svid, owner's length, offset, length
    // An owner of 10 bytes takes 3 words, so its holder takes 8.
    return fixed_words + xdr_quadlen(lock.owner.len);
}

// The server's decoders.

be32* nlmsvc_decode_testargs(be32* at, const be32* end, nlm_args& arguments)
{
    u32 exclusive = 0;
    at = nlm_decode_cookie(at, end, arguments.cookie);
    if (!at || !take_word(at, end, exclusive))
        return nullptr;
    at = nlm_decode_lock(at, end, arguments.lock);
    if (!at)
        return nullptr;
    arguments.exclusive = exclusive;
    // Must follow nlm_decode_lock, which resets the type.
    arguments.lock.lock.type = type_of(exclusive);
    return at;
}

be32* nlmsvc_decode_cancargs(be32* at, const be32* end, nlm_args& arguments)
{
    u32 block = 0, exclusive = 0;
    at = nlm_decode_cookie(at, end, arguments.cookie);
    if (!at || !take_words(at, end, {&block, &exclusive}))
        return nullptr;
    at = nlm_decode_lock(at, end, arguments.lock);
    if (!at)
        return nullptr;
    arguments.block = block;
    arguments.exclusive = exclusive;
    arguments.lock.lock.type = type_of(exclusive);
    return at;
}

// LOCK's arguments are CANCEL's, then the reclaim flag and the caller's monitor state.
be32* nlmsvc_decode_lockargs(be32* at, const be32* end, nlm_args& arguments)
{
    u32 reclaim = 0, state = 0;
    at = nlmsvc_decode_cancargs(at, end, arguments);
    if (!at || !take_words(at, end, {&reclaim, &state}))
        return nullptr;
    arguments.reclaim = reclaim;
    arguments.state = state;
    // Not read from the wire: a decoded LOCK request has this set whatever the caller sent.
    arguments.monitor = 1;
    return at;
}

be32* nlmsvc_decode_unlockargs(be32* at, const be32* end, nlm_args& arguments)
{
    at = nlm_decode_cookie(at, end, arguments.cookie);
    if (at)
        at = nlm_decode_lock(at, end, arguments.lock);
    if (!at)
        return nullptr;
    // UNLOCK carries no exclusive word; the type is fixed here, after the lock has been decoded.
    arguments.lock.lock.type = nlm_type::unlock;
    return at;
}

// A share names no range: the lock record holds the caller, the handle and the owner.
be32* nlmsvc_decode_shareargs(be32* at, const be32* end, nlm_args& arguments)
{
    nlm_lock& lock = arguments.lock;
    at = nlm_decode_cookie(at, end, arguments.cookie);
    if (at)
        at = xdr_decode_string(at, end, lock.caller, &lock.caller_length, NLM_MAX_STRING);
    at = decode_file_handle(at, end, lock.handle);
    if (!at)
        return nullptr;
    at = decode_netobj(at, end, lock.owner);
    u32 mode = 0, access = 0, reclaim = 0;
    if (!at || !take_words(at, end, {&mode, &access, &reclaim}))
        return nullptr;
    // A share request carries no svid, so the record gets -1, which also becomes the pid.
    lock.svid = static_cast<s32>(~0U);
    lock.lock = {};
    lock.lock.pid = lock.svid;
    arguments.share_mode = mode;
    arguments.share_access = access;
    arguments.reclaim = reclaim;
    return at;
}

// Fills the name and the state only; the address is added by nlmsvc_decode_reboot, whose message
// has private data after these.
be32* nlmsvc_decode_notify(be32* at, const be32* end, nlm_reboot& arguments)
{
    at = xdr_decode_string(at, end, arguments.name, &arguments.length, NLM_MAX_STRING);
    if (!at || !take_word(at, end, arguments.state))
        return nullptr;
    return at;
}

namespace {

// SM_MON's private data, which the monitor hands back in its reboot notice: the address word
// in network order, then zeros.
struct nsm_private_data {
    be32 address;
    u8 unused[12] = {};
};
static_assert(sizeof(nsm_private_data) == 16);

// Four words, kept signed because it is compared with a pointer difference.
constexpr int PRIVATE_DATA_WORDS = static_cast<int>(sizeof(nsm_private_data) / sizeof(be32));

} // namespace

be32* nlmsvc_decode_reboot(be32* at, const be32* end, nlm_reboot& arguments)
{
    at = nlmsvc_decode_notify(at, end, arguments);
    if (!at || end - at < PRIVATE_DATA_WORDS)
        return nullptr;
    // The private data holds the address word as we sent it: its bytes are already in order.
    arguments.address = at[0];
    // All four words are skipped, although only the first is used.
    return at + PRIVATE_DATA_WORDS;
}

be32* nlmsvc_decode_res(be32* at, const be32* end, nlm_res& result)
{
    at = nlm_decode_cookie(at, end, result.cookie);
    if (!at || at >= end)
        return nullptr;
    // The status stays in network order, as the constants are, so the two compare without
    // conversion.
    result.status = *at++;
    return at;
}

// The server's encoders.

namespace {

u32 cookie_words(const nlm_cookie& cookie)
{
    // The length word and the padded bytes: a cookie of 8 bytes takes 3 words.
    return 1 + xdr_quadlen(cookie.length);
}

} // namespace

be32* nlmsvc_encode_res(be32* at, const be32* end, const nlm_res& result)
{
    if (at + cookie_words(result.cookie) + 1 > end)
        return nullptr;
    return nlmclnt_encode_res(at, result);
}

be32* nlmsvc_encode_testres(be32* at, const be32* end, const nlm_res& result)
{
    bool denied = result.status == nlm_lck_denied;
    // A denied reply is measured whole, holder included, before its first word is written, because
    // nlm_encode_holder has no limit of its own. Other statuses need only the check in
    // nlmsvc_encode_res.
    if (denied && at + cookie_words(result.cookie) + 1 + nlm_holder_words(result.lock) > end)
        return nullptr;
    at = nlmsvc_encode_res(at, end, result);
    if (at && denied)
        at = nlm_encode_holder(at, result.lock);
    return at;
}

be32* nlmsvc_encode_shareres(be32* at, const be32* end, const nlm_res& result)
{
    // The 2 covers the status and the sequence word. Passing this test also means that
    // nlmsvc_encode_res cannot return null, so the write after it needs no check.
    if (at + cookie_words(result.cookie) + 2 > end)
        return nullptr;
    at = nlmsvc_encode_res(at, end, result);
    *at++ = to_be32(result.sequence);
    return at;
}

// The client's encoders and decoders.

be32* nlmclnt_encode_testargs(be32* at, const nlm_args& arguments)
{
    at = nlm_encode_cookie(at, arguments.cookie);
    *at++ = exclusive_word(arguments.lock);
    return nlm_encode_lock(at, arguments.lock);
}

be32* nlmclnt_encode_cancargs(be32* at, const nlm_args& arguments)
{
    at = nlm_encode_cookie(at, arguments.cookie);
    *at++ = flag_word(arguments.block);
    *at++ = exclusive_word(arguments.lock);
    return nlm_encode_lock(at, arguments.lock);
}

// Must keep the order nlmsvc_decode_lockargs reads: CANCEL's words first, then reclaim and state.
be32* nlmclnt_encode_lockargs(be32* at, const nlm_args& arguments)
{
    at = nlmclnt_encode_cancargs(at, arguments);
    *at++ = flag_word(arguments.reclaim);
    *at++ = to_be32(arguments.state);
    return at;
}

be32* nlmclnt_encode_unlockargs(be32* at, const nlm_args& arguments)
{
    at = nlm_encode_cookie(at, arguments.cookie);
    return nlm_encode_lock(at, arguments.lock);
}

// Also the body of the server's nlmsvc_encode_res, which checks the room beforehand.
be32* nlmclnt_encode_res(be32* at, const nlm_res& result)
{
    at = nlm_encode_cookie(at, result.cookie);
    *at++ = result.status;
    return at;
}

be32* nlmclnt_encode_testres(be32* at, const nlm_res& result)
{
    at = nlmclnt_encode_res(at, result);
    if (result.status == nlm_lck_denied)
        at = nlm_encode_holder(at, result.lock);
    return at;
}

be32* nlmclnt_decode_res(be32* at, const be32* end, nlm_res& result)
{
    return nlmsvc_decode_res(at, end, result);
}

be32* nlmclnt_decode_testres(be32* at, const be32* end, nlm_res& result)
{
    at = nlmsvc_decode_res(at, end, result);
    // The holder is present only after a denied status; with any other, result.lock is left as the
    // caller had it.
    if (at && result.status == nlm_lck_denied)
        at = nlm_decode_holder(at, end, result.lock);
    return at;
}

// The status monitor's calls.

be32* nsm_encode_monitor(be32* at, const nsm_args& arguments, bool with_private_data)
{
    char name[NLM_HOST_NAME_SIZE];
    // The peer is named to the monitor by its dotted address, not by its host name.
    nlm_address_name(arguments.address, name);
    at = xdr_encode_string(at, name);
    at = xdr_encode_string(at, arguments.node_name);
    *at++ = to_be32(arguments.program);
    *at++ = to_be32(arguments.version);
    *at++ = to_be32(arguments.procedure);
    if (with_private_data) {
        // Sent for SM_MON only. The address comes back in the reboot notice, where
        // nlmsvc_decode_reboot takes it from the first word.
        const nsm_private_data data{.address = arguments.address};
        at = xdr_encode_opaque_bytes(at, &data, sizeof data);
    }
    return at;
}

be32* nsm_decode_stat_res(be32* at, const be32* end, nsm_res& result)
{
    if (!take_words(at, end, {&result.status, &result.state}))
        return nullptr;
    return at;
}

be32* nsm_decode_stat(be32* at, const be32* end, nsm_res& result)
{
    if (!take_word(at, end, result.state))
        return nullptr;
    return at;
}

// Encoding and decoding of opaque data and strings, and the constant words of replies.

#include "netfs/rpc/xdr.h"

#include "lib/string.h"

// Writes and reads XDR items as runs of 4-byte big-endian words. The coding functions take an
// item's position and return the one after it, so calls chain through a message; decoders return
// null for a length they refuse. The reply constants are kept in network byte order and are valid
// only after xdr_constants_init.
be32 xdr_zero, xdr_one, xdr_two;
be32 rpc_success, rpc_prog_unavail, rpc_prog_mismatch, rpc_proc_unavail, rpc_garbage_args,
    rpc_system_err;
be32 rpc_auth_ok, rpc_autherr_badcred, rpc_autherr_rejectedcred, rpc_autherr_badverf,
    rpc_autherr_rejectedverf, rpc_autherr_tooweak;

namespace {

bool constants_set;

u8* bytes_of(be32* at)
{
    return reinterpret_cast<u8*>(at);
}

} // namespace

void xdr_constants_init()
{
    if (constants_set)
        return;
    xdr_zero = to_be32(0);
    xdr_one = to_be32(1);
    xdr_two = to_be32(2);
    rpc_success = to_be32(0);
    rpc_prog_unavail = to_be32(1);
    rpc_prog_mismatch = to_be32(2);
    rpc_proc_unavail = to_be32(3);
    rpc_garbage_args = to_be32(4);
    rpc_system_err = to_be32(5);
    rpc_auth_ok = to_be32(0);
    rpc_autherr_badcred = to_be32(1);
    rpc_autherr_rejectedcred = to_be32(2);
    rpc_autherr_badverf = to_be32(3);
    rpc_autherr_rejectedverf = to_be32(4);
    rpc_autherr_tooweak = to_be32(5);
    constants_set = true;
}

// The last word is cleared before the copy so that the padding is zero: 5 bytes take 2 words, and
// bytes 5 to 7 stay 0. A length of 0 has no last word to clear.
be32* xdr_encode_opaque_bytes(be32* at, const void* bytes, u32 length)
{
    u32 words = xdr_quadlen(length);
    if (words)
        at[words - 1] = {};
    memcpy(at, bytes, length);
    return at + words;
}

be32* xdr_encode_netobj(be32* at, const xdr_netobj& object)
{
    *at++ = to_be32(object.len);
    return xdr_encode_opaque_bytes(at, object.data, object.len);
}

// `object.data` points into the message, so it lasts only as long as that buffer.
be32* xdr_decode_netobj(be32* at, xdr_netobj& object)
{
    u32 length = at->host();
    if (length > XDR_MAX_NETOBJ)
        return nullptr;
    object.len = length;
    object.data = bytes_of(at + 1);
    return at + 1 + xdr_quadlen(length);
}

be32* xdr_encode_string(be32* at, const char* string)
{
    u32 length = static_cast<u32>(strlen(string));
    *at++ = to_be32(length);
    return xdr_encode_opaque_bytes(at, string, length);
}

// Changes the message, so an item can be decoded only once. After 5 bytes the terminator goes into
// the padding; 4 bytes first move back over the length word, and it lands where the text began.
be32* xdr_decode_string(be32* at, const be32* end, char*& string, u32* length, u32 maximum)
{
    if (at >= end)
        return nullptr;
    u32 size = at->host();
    if (size > maximum)
        return nullptr;
    be32* after = at + 1 + xdr_quadlen(size);
    if (after > end)
        return nullptr;
    if (length)
        *length = size;
    u8* text = bytes_of(at + 1);
    if (size % 4 == 0) {
        // No padding to hold the terminator: the bytes move back over the length word.
        memmove(bytes_of(at), text, size);
        text = bytes_of(at);
    }
    text[size] = 0;
    string = reinterpret_cast<char*>(text);
    return after;
}

// The length must match exactly; a shorter item is refused too.
be32* xdr_decode_fixed_opaque(be32* at, void* destination, u32 length)
{
    if (at->host() != length)
        return nullptr;
    memcpy(destination, at + 1, length);
    return at + 1 + xdr_quadlen(length);
}

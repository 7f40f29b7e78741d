// External Data Representation: sequences of big-endian words, with opaque data and strings as a
// length word and the bytes, padded with zeros to a whole word. The routines take and give word
// positions inside a buffer; a decoder gives null for data it refuses.
#pragma once

#include "lib/byte_order.h"

constexpr u32 XDR_MAX_NETOBJ = 1024;

// The words of a message's direction, and the one protocol version spoken.
constexpr u32 RPC_CALL = 0;
constexpr u32 RPC_REPLY = 1;
constexpr u32 RPC_VERSION = 2;

// What opens every call, before its credential and verifier.
struct rpc_call_header {
    be32 xid;
    be32 direction; // RPC_CALL
    be32 rpc_version;
    be32 program;
    be32 version;
    be32 procedure;
};
static_assert(sizeof(rpc_call_header) == 24);

// Words that `length` bytes take.
constexpr u32 xdr_quadlen(u32 length)
{
    return (length + 3) >> 2;
}

// Counted opaque data; the bytes stay where they were decoded.
struct xdr_netobj {
    u32 len = 0;
    u8* data = nullptr;
};

// The server's constant words, set by `xdr_constants_init`.
extern be32 xdr_zero;
extern be32 xdr_one;
extern be32 xdr_two;
extern be32 rpc_success;
extern be32 rpc_prog_unavail;
extern be32 rpc_prog_mismatch;
extern be32 rpc_proc_unavail;
extern be32 rpc_garbage_args;
extern be32 rpc_system_err;
extern be32 rpc_auth_ok;
extern be32 rpc_autherr_badcred;
extern be32 rpc_autherr_rejectedcred;
extern be32 rpc_autherr_badverf;
extern be32 rpc_autherr_rejectedverf;
extern be32 rpc_autherr_tooweak;

void xdr_constants_init();

be32* xdr_encode_netobj(be32* at, const xdr_netobj& object);
be32* xdr_decode_netobj(be32* at, xdr_netobj& object);
be32* xdr_encode_string(be32* at, const char* string);

// `end` bounds the read: data that would run past it is refused.
be32* xdr_decode_string(be32* at, const be32* end, char*& string, u32* length, u32 maximum);
be32* xdr_decode_fixed_opaque(be32* at, void* destination, u32 length);

// Opaque bytes of `length` after nothing: the bytes, then zeros to a whole word.
be32* xdr_encode_opaque_bytes(be32* at, const void* bytes, u32 length);

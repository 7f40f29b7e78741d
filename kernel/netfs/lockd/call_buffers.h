// The send and receive buffers of a call, as the client's codings of the lock manager and the
// status monitor see them.
#pragma once

#include "netfs/rpc/xprt.h"

// Ends the call's message at `end`, the word after the encoded arguments.
inline void nlm_set_message_length(rpc_request_slot& request, const be32* end)
{
    auto length = static_cast<u32>(reinterpret_cast<const u8*>(end) -
                                   static_cast<const u8*>(request.send.segments[0].base));
    request.send.length = length;
    request.send.segments[0].len = length;
}

// The reply ends at the received length.
inline const be32* nlm_reply_end(const rpc_request_slot& request)
{
    auto* start = static_cast<const u8*>(request.receive.segments[0].base);
    return reinterpret_cast<const be32*>(start + (request.receive.length & ~3U));
}

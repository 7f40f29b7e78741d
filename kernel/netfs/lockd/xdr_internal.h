// The record codings that the client and the server share.
#pragma once

#include "netfs/lockd/xdr.h"

// Each decoder returns the word after what it read, or null; it never reads at or past `end`.
be32* nlm_decode_cookie(be32* at, const be32* end, nlm_cookie& cookie);
be32* nlm_encode_cookie(be32* at, const nlm_cookie& cookie);
be32* nlm_decode_lock(be32* at, const be32* end, nlm_lock& lock);
be32* nlm_encode_lock(be32* at, const nlm_lock& lock);

// A DENIED test result's holder: exclusive, svid, owner, offset and length.
be32* nlm_decode_holder(be32* at, const be32* end, nlm_lock& lock);
be32* nlm_encode_holder(be32* at, const nlm_lock& lock);

// Words that `lock` takes, for checking that a reply fits.
u32 nlm_holder_words(const nlm_lock& lock);

// A lock's range from the wire's offset and length; a length of 0, or one that runs past the
// largest offset, reaches the end of the file.
void nlm_set_range(nlm_range& lock, u32 offset, u32 length);
u32 nlm_range_length(const nlm_range& lock);

// What the neighbour table's entries and its proxy entries share: the key hash and comparison,
// and the proxy steps that the table's own set-up and teardown call.
#pragma once

#include "lib/string.h"
#include "network/neighbour.h"

inline u32 neigh_key_hash(const neigh_table& table, const void* key)
{
    u32 k = load_unaligned<u32>(static_cast<const u8*>(key) + table.key_len - sizeof(u32));
    u32 h = k ^ (k >> 16);
    return h ^ (h >> 8);
}

inline bool neigh_same_key(const neigh_table& table, const u8* a, const void* b)
{
    return memcmp(a, b, table.key_len) == 0;
}

// The sysctl values are the administrator's: a period of 0 would re-arm a timer at now for ever.
inline s32 at_least_one(s32 value)
{
    return value > 0 ? value : 1;
}

// Frees the proxy entries of one device, or of all with null. Bottom halves are held off.
void pneigh_flush_device(neigh_table& table, netdevice* device);
// Hands the proxy queue's buffers that are due to `proxy_redo`.
void neigh_proxy_timer(void* data);

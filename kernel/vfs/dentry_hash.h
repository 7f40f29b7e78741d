// The hash table of the dentry cache. Its search is here so that the path walk can inline it.
#pragma once

#include "vfs/dentry.h"

using dentry_chain = chain<dentry, &dentry::hash_link>;

constexpr unsigned DENTRY_HASH_BITS = 10;

extern dentry_chain dentry_buckets[1U << DENTRY_HASH_BITS];

inline dentry_chain& dentry_bucket(const dentry* parent, u32 name_hash)
{
    u32 sum = address_of(parent) + name_hash;
    u32 mixed = sum ^ sum >> DENTRY_HASH_BITS ^ sum >> 2 * DENTRY_HASH_BITS;
    return dentry_buckets[mixed % std::size(dentry_buckets)];
}

// Most names are a few bytes long, for which `memcmp` would cost more than the comparison.
inline bool same_text(const name_record& a, const name_record& b)
{
    if (a.length != b.length)
        return false;
    const char* other = b.text;
    for (char character : a.view())
        if (character != *other++)
            return false;
    return true;
}

// Takes no reference.
template <typename Match>
dentry* find_hashed(const dentry& parent, const name_record& name, Match matches)
{
    for (dentry& entry : dentry_bucket(&parent, name.hash))
        if (entry.name.hash == name.hash && entry.parent == &parent && matches(entry.name, name))
            return &entry;
    return nullptr;
}

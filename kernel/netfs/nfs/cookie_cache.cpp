// A directory's cookie cache: where each of its pages in the page cache starts in the server's
// listing. Page 0 starts at cookie 0; slot k of the chain holds the start of page k + 1.
//
// Changed in tasks only, without locks. Clearing keeps the chunks; they go with the inode.

#include "memory/page_cache.h"
#include "memory/slab.h"
#include "nfs_internal.h"

void nfs_clear_cookies(inode& directory)
{
    nfs_inode_info& info = nfs_info(directory);
    for (nfs_dcookie* chunk = info.cookies; chunk; chunk = chunk->next)
        for (u32& cookie : chunk->cookies)
            cookie = 0;
    info.end_cookie = 0;
}

void nfs_free_cookies(inode& directory)
{
    nfs_inode_info& info = nfs_info(directory);
    while (nfs_dcookie* chunk = info.cookies) {
        info.cookies = chunk->next;
        kmem_cache_free(nfs_dcookie_cache, chunk);
    }
    info.end_cookie = 0;
}

void nfs_reset_directory_caches(inode& directory)
{
    invalidate_inode_pages(directory);
    nfs_clear_cookies(directory);
}

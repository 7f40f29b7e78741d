// Symbolic links of an NFS mount: page 0 of the link's page cache holds its text as
// [length word][text][NUL], read by one READLINK straight into the page.
//
// Runs in tasks and sleeps; the page is filled under its lock, and a page that could not be read
// is dropped again, so that the next use asks the server afresh.

#include "abi/errno.h"
#include "cpu_board/user_access.h"
#include "memory/page_alloc.h"
#include "memory/page_cache.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/clnt.h"
#include "nfs_internal.h"
#include "vfs/path.h"

#include <algorithm>

namespace {

constexpr u32 LINK_PAGE = 0;
constexpr u32 LENGTH_WORD = 4;

void nfs_symlink_fill_page(dentry& entry, page_frame& page)
{
    inode& link = *entry.inode;
    nfs_readlinkargs args = {.fh = nfs_dentry_fh(entry), .buffer = page.data()};
    nfs_readlinkres res = {.buffer = page.data(), .size = NFS_MAXPATHLEN};
    int error = rpc_call(*nfs_server(link).client, nfs_procedure::readlink, &args, &res, 0);
    page.set(error ? PAGE_ERROR : PAGE_UPTODATE);
    unlock_page(page);
}

// Page 0, read if it was not cached. Empty without memory.
ref<page_frame> link_page(dentry& entry)
{
    return nfs_cached_or_filled(*entry.inode, LINK_PAGE,
                                [&](page_frame& page) { nfs_symlink_fill_page(entry, page); });
}

// The text of a page that was read, or null after dropping one that was not.
const char* link_text(dentry& entry, ref<page_frame>& page, u32& length)
{
    page = link_page(entry);
    if (!page)
        return nullptr;
    if (!page->has(PAGE_UPTODATE)) {
        page = {}; // or it is still in use as it goes
        invalidate_inode_pages(*entry.inode);
        return nullptr;
    }
    length = *reinterpret_cast<const u32*>(page->data());
    return reinterpret_cast<const char*>(page->data() + LENGTH_WORD);
}

int nfs_readlink(dentry& entry, user_ptr<char> buffer, size_t size)
{
    ref<page_frame> page;
    u32 length = 0;
    const char* text = link_text(entry, page, length);
    if (!text)
        return -EIO;
    size_t copied = std::min(size_t{length}, size);
    return user_copy_out(buffer, text, copied) ? -EFAULT : static_cast<int>(copied);
}

error_or<ref<dentry>> nfs_follow_link(dentry& entry, ref<dentry> base, unsigned lookup_flags)
{
    ref<page_frame> page;
    u32 length = 0;
    const char* text = link_text(entry, page, length);
    if (!text)
        return -EIO;
    return lookup_dentry(text, std::move(base), lookup_flags);
}

} // namespace

constinit const inode_operations nfs_symlink_inode_ops = {
    .readlink = nfs_readlink,
    .follow_link = nfs_follow_link,
};

// Reading NFS directories: the pages of a directory's page cache hold the server's listing as the
// READDIR decoder leaves it, page n at offset n x 4096, and the cookie cache says where each page
// starts. A file position is the cookie of the last entry handed over.
//
// Runs in tasks and sleeps; a page is filled under its lock. Pages and page starts are only valid
// together: whoever drops the starts drops the pages too.

#include "abi/errno.h"
#include "memory/page_alloc.h"
#include "memory/page_cache.h"
#include "memory/slab.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/clnt.h"
#include "nfs_internal.h"
#include "vfs/file.h"

#include <optional>
#include <string_view>

namespace {

constexpr u32 PAGE_BYTES = 4096;
constexpr u32 PAGE_WORDS = PAGE_BYTES / 4;
constexpr u32 ENTRY_HEAD_WORDS = 3; // marker, file id, name length

// The chunk at `link`, made when `grow` is set. Null when it is not there.
nfs_dcookie* chunk_at(nfs_dcookie*& link, bool grow)
{
    if (!link && grow) {
        link = static_cast<nfs_dcookie*>(kmem_cache_alloc(nfs_dcookie_cache, ALLOC_KERNEL));
        if (link)
            *link = {};
    }
    return link;
}

// Slot `index` of the chain, made when `grow` is set. Null when it is not there.
u32* cookie_slot(inode& directory, u32 index, bool grow)
{
    nfs_dcookie* chunk = chunk_at(nfs_info(directory).cookies, grow);
    for (; chunk && index >= NFS_DCOOKIE_SLOTS; index -= NFS_DCOOKIE_SLOTS)
        chunk = chunk_at(chunk->next, grow);
    return chunk ? &chunk->cookies[index] : nullptr;
}

ref<page_frame> cached_page(inode& directory, u32 index)
{
    u32 offset = index * PAGE_BYTES;
    return lookup_page_wait_unlocked(directory, offset, page_hash(directory, offset));
}

// The page that holds the cookie, if the known page starts tell.
std::optional<u32> page_index(inode& directory, u32 cookie)
{
    if (cookie == 0)
        return 0;
    // Counts the known starts at or below the cookie, up to the first unknown one.
    u32 index = 0;
    for (u32* slot; (slot = cookie_slot(directory, index, false)) && *slot; ++index) {
        if (*slot > cookie)
            return index;
    }
    if (nfs_info(directory).end_cookie)
        return index;
    return std::nullopt;
}

std::optional<u32> start_of_page(inode& directory, u32 index)
{
    if (index == 0)
        return 0;
    u32* slot = cookie_slot(directory, index - 1, false);
    if (!slot || !*slot)
        return std::nullopt;
    return *slot;
}

// Lists the directory from `cookie` into the locked page until it is full or the listing ends.
void read_listing(open_file& file, page_frame& page, u32 index, u32 cookie)
{
    inode& directory = *file.dentry->inode;
    nfs_mount_info& mount = nfs_server(directory);
    nfs_readdirres res = {.buffer = page.data(), .size = PAGE_BYTES, .cookie = cookie};
    for (;;) {
        nfs_readdirargs args = {.fh = nfs_dentry_fh(*file.dentry),
                                .cookie = res.cookie,
                                .buffer = res.buffer,
                                .count = static_cast<u32>(res.size)};
        int entries = rpc_call(*mount.client, nfs_procedure::readdir, &args, &res, 0);
        if (entries < 0) {
            page.set(PAGE_ERROR);
            return;
        }
        if (res.ended) {
            nfs_info(directory).end_cookie = res.cookie;
            page.set(PAGE_UPTODATE);
            return;
        }
        if (res.size == 0) {
            u32* slot = cookie_slot(directory, index, true);
            if (!slot) {
                page.set(PAGE_ERROR);
                return;
            }
            *slot = res.cookie;
            page.set(PAGE_UPTODATE);
            return;
        }
        // Room left, yet nothing came and the listing did not end: asking again gives the same.
        if (entries == 0) {
            page.set(PAGE_ERROR);
            return;
        }
    }
}

ref<page_frame> fill_page_at(open_file& file, u32 index, u32 start)
{
    return nfs_cached_or_filled(*file.dentry->inode, index * PAGE_BYTES, [&](page_frame& page) {
        read_listing(file, page, index, start);
        unlock_page(page);
    });
}

std::optional<u32> nfs_readdir_search(open_file& file, u32 cookie);

ref<page_frame> nfs_readdir_fill_page(open_file& file, u32 cookie, bool search)
{
    inode& directory = *file.dentry->inode;
    std::optional<u32> index = page_index(directory, cookie);
    if (!index && search)
        index = nfs_readdir_search(file, cookie);
    if (!index)
        return {};
    std::optional<u32> start = start_of_page(directory, *index);
    if (!start)
        return {};
    return fill_page_at(file, *index, *start);
}

// Reads pages from the first until the page that holds the cookie is known.
std::optional<u32> nfs_readdir_search(open_file& file, u32 cookie)
{
    inode& directory = *file.dentry->inode;
    bool restarted = false;
    for (u32 index = 0;; ++index) {
        ref<page_frame> page = cached_page(directory, index);
        if (page) {
            if (!page->has(PAGE_UPTODATE))
                return std::nullopt;
        } else {
            std::optional<u32> start = start_of_page(directory, index);
            if (!start)
                return std::nullopt;
            page = fill_page_at(file, index, *start);
            if (!page || !page->has(PAGE_UPTODATE)) {
                // Once from the first page again; a failure that repeats ends the search.
                if (index == 0 || restarted)
                    return std::nullopt;
                // Let go of the failed page first, or it is still in use as it goes.
                page = {};
                invalidate_inode_pages(directory);
                restarted = true;
                index = static_cast<u32>(-1);
                continue;
            }
        }
        if (std::optional<u32> found = page_index(directory, cookie))
            return found;
    }
}

// The page of the listing that holds `position`, from the cache or the server; null when it
// could not be read.
ref<page_frame> listing_page(open_file& file, inode& directory, u32 position)
{
    std::optional<u32> index = page_index(directory, position);
    ref<page_frame> page;
    if (index)
        page = cached_page(directory, *index);
    if (!page)
        page = nfs_readdir_fill_page(file, position, true);
    if (page && !page->has(PAGE_UPTODATE)) {
        // Dropped, so that the next call asks the server again; let go of it first, or it is
        // still in use as it goes.
        page = {};
        invalidate_inode_pages(directory);
    }
    return page;
}

// An entry is handed over with the position before it, which moves on only once it is taken.
void hand_over_entries(open_file& file, const page_frame& page, directory_filler& filler)
{
    auto position = static_cast<u32>(file.position);
    const auto* words = reinterpret_cast<const u32*>(page.data());
    for (u32 at = 0; at + ENTRY_HEAD_WORDS <= PAGE_WORDS && words[at];) {
        u32 fileid = words[at + 1];
        u32 length = words[at + 2];
        u32 name_words = (length + 3) / 4;
        if (at + ENTRY_HEAD_WORDS + name_words + 1 > PAGE_WORDS)
            break;
        u32 cookie = words[at + ENTRY_HEAD_WORDS + name_words];
        std::string_view name{reinterpret_cast<const char*>(words + at + ENTRY_HEAD_WORDS), length};
        at += ENTRY_HEAD_WORDS + name_words + 1;
        if (cookie <= position)
            continue;
        if (filler.add(name, position, fileid) < 0)
            break;
        position = cookie;
        file.position = position;
    }
}

int nfs_readdir(open_file& file, directory_filler& filler)
{
    dentry& entry = *file.dentry;
    inode& directory = *entry.inode;
    if (int error = nfs_revalidate_if_aged(entry))
        return error;

    auto position = static_cast<u32>(file.position);
    u32 end = nfs_info(directory).end_cookie;
    if (end && position >= end)
        return 0;
    ref<page_frame> page = listing_page(file, directory, position);
    if (!page)
        return -EIO;
    hand_over_entries(file, *page, filler);
    return 0;
}

long nfs_dir_read(open_file&, user_ptr<char>, size_t, s64&)
{
    return -EISDIR;
}

int nfs_dir_open(inode&, open_file&)
{
    return 0;
}

int nfs_dir_release(inode&, open_file*)
{
    return 0;
}

} // namespace

constinit const open_file_operations nfs_dir_file_ops = {
    .read = nfs_dir_read,
    .readdir = nfs_readdir,
    .open = nfs_dir_open,
    .release = nfs_dir_release,
};

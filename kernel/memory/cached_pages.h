// What the files of this folder share about the page cache.
#pragma once

#include "lib/error_or.h"
#include "memory/page_cache.h"
#include "vfs/file.h"

// The cached page, marked as referenced, whatever state it is in. Never sleeps.
ref<page_frame> find_page(inode& node, u32 offset);

// Adds a page and leaves it locked by the caller. Null if another task was quicker; or -ENOMEM.
error_or<ref<page_frame>> add_new_page(inode& node, u32 offset);

// For a locked page. The cache's use passes to the caller.
void remove_page_from_cache(page_frame& page);

// Hands a locked page to the file system, which unlocks it when it is filled. Returns 0 or an
// error.
int start_page_read(open_file& file, page_frame& page);

// Starts to read a page if it is in the file and not cached. Failures are left for the reader.
void read_ahead_page(open_file& file, u32 offset);

// The processor caches a page once for each address it is seen at. This writes back and drops the
// kernel's view of a file's page and the views through areas with one of the flags.
void flush_page_views(inode& node, page_frame& page, u16 area_flags);

// Flags for that: before a page is read, the areas that can have changed it; when it is changed,
// all that can show it.
constexpr u16 WRITING_VIEWS = AREA_SHARED;
constexpr u16 ALL_VIEWS = AREA_MAYACCESS;

inline u32 size_of(const inode& node)
{
    return static_cast<u32>(node.size);
}

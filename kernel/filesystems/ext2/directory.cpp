// The records in a directory's blocks: searching, adding, deleting and listing them.
//
// No record is looked into, and no length followed, before it has been found sound.

#include "directory.h"

#include "filesystems/block.h"
#include "lib/string.h"

namespace {

// Steps through a block's records with a record_walk, which tests each one before handing it out
// and reports damage. Lookups draw their blocks from a search_window that keeps reads running
// ahead. Adding splits the spare tail off a record, and deleting gives a record's bytes to the one
// before it, so a block stays filled end to end. Both then change the directory's version, which
// tells a listing under way that its saved offset may no longer start a record.
constexpr u32 READ_AHEAD_BYTES = 16 * SECTOR_SIZE;
constexpr u32 MAX_READ_AHEAD = READ_AHEAD_BYTES / EXT2_MIN_BLOCK_SIZE;

// Goes through the records of one block. `for (record_walk at{...}; at; at.advance())` ends early,
// with a report, at a damaged one.
class record_walk {
public:
    record_walk(const char* function, inode& directory, buffer_head& block, u32 file_block,
                u32 offset = 0)
        : function_(function), directory_(directory), data_(block.data), size_(block.size),
          inode_count_(ext2_info(*directory.superblock).disk->inode_count), file_block_(file_block),
          offset_(offset)
    {}

    // The bounds test comes first, so that find_damage can subtract without wrapping. A false
    // result leaves the offset alone: it equals the block's size after a full walk and is below it
    // at damage, which is what met_damage tests.
    explicit operator bool() const { return offset_ < size_ && ext2_entry_is_sound(); }
    ext2_dir_record* get() const { return reinterpret_cast<ext2_dir_record*>(data_ + offset_); }
    ext2_dir_record* operator->() const { return get(); }
    // Only for a record that has just tested true: an untested length of 0 would hold the loop in
    // place for ever.
    void advance() { offset_ += get()->length; }
    u32 offset() const { return offset_; }

    // After the loop.
    bool met_damage() const { return offset_ < size_; }

    bool is_named(std::string_view name) const
    {
        const ext2_dir_record& record = *get();
        // The name must not be empty, as its last character is read. The length is compared first,
        // which keeps that index inside the record's name.
        return record.name_length == name.size() && record.inode_number != 0 &&
               record.text[name.size() - 1] == name.back() && record.name() == name;
    }

private:
    [[gnu::always_inline]] bool ext2_entry_is_sound() const
    {
        const char* damage = find_damage();
        if (damage)
            report(*this, damage);
        return !damage;
    }

    // Null for a sound record. The header must fit in the block before its fields are read; the
    // later tests put the name inside the record and the record inside the block. With 12 bytes
    // left, a length of 16 fails against the room.
    [[gnu::always_inline]] const char* find_damage() const
    {
        constexpr const char* across = "directory entry across blocks";
        u32 room = size_ - offset_;
        if (room < sizeof(ext2_dir_record))
            return across;
        const ext2_dir_record& record = *get();
        if (record.length < EXT2_MIN_RECORD)
            return "rec_len is smaller than minimal";
        if (!is_aligned(record.length, record.alignment))
            return "rec_len % 4 != 0";
        if (record.length < sizeof(record) + record.name_length)
            return "rec_len is too small for name_len";
        if (record.length > room)
            return across;
        return record.inode_number > inode_count_ ? "inode out of bounds" : nullptr;
    }

    // Takes a copy, so that the walk itself can stay in registers.
    [[gnu::cold, gnu::noinline]] static void report(record_walk at, const char* damage)
    {
        ext2_dir_record head = {};
        // Fewer than eight bytes may be left in the block; just those are copied, and the rest
        // prints as zeros.
        memcpy(&head, at.get(), std::min<size_t>(sizeof(head), at.size_ - at.offset_));
        ext2_fs_error(*at.directory_.superblock, at.function_,
                      "bad entry in directory #%u: %s - offset=%u, inode=%u, rec_len=%d, "
                      "name_len=%d",
                      at.directory_.number, damage, at.file_block_ * at.size_ + at.offset_,
                      head.inode_number, head.length, head.name_length);
    }

    const char* function_;
    inode& directory_;
    u8* data_;
    u32 size_;
    u32 inode_count_;
    u32 file_block_;
    u32 offset_;
};

// Null for a hole or a failure, which whoever needs the block will meet again.
ref<buffer_head> buffer_for(inode& directory, u32 file_block)
{
    if (file_block >= ext2_size_in_blocks(directory))
        return nullptr;
    error_or<ref<buffer_head>> buffer = ext2_map_buffer(directory, file_block, false);
    return buffer ? buffer.take() : nullptr;
}

// Hands out a directory's blocks in order, and keeps the reads of the next ones under way.
class search_window {
public:
    explicit search_window(inode& directory) : directory_(directory)
    {
        u32 blocks = std::min(ext2_size_in_blocks(directory), width);
        for (u32 file_block = 0; file_block < blocks; ++file_block)
            prepare(file_block);
    }

    // Must be called for 0, 1, 2 and so on, without gaps, since a block's slot is its number
    // modulo 8. Taking block 1 puts block 8 into the slot that block 0 left. Taking block 4 sends
    // the queued reads among 8 to 11; those of 5 to 7 went out with block 0.
    error_or<ref<buffer_head>> take(u32 file_block)
    {
        if (file_block > 0)
            prepare(file_block - 1 + width);
        if (file_block % batch == 0 && queued_ > 0)
            ll_rw_block(block_command::read, {queue_, std::exchange(queued_, 0)});

        ref<buffer_head> buffer = std::move(buffers_[file_block % width]);
        // An empty slot can mean a hole or a failed mapping, so the block is asked for again to
        // tell the caller which.
        if (!buffer)
            return ext2_read_block(directory_, file_block, false);
        if (!read_buffer(*buffer))
            return -EIO;
        return buffer;
    }

private:
    static constexpr u32 width = 8;
    static constexpr u32 batch = 4;

    void prepare(u32 file_block)
    {
        ref<buffer_head>& buffer = buffers_[file_block % width];
        buffer = buffer_for(directory_, file_block);
        if (buffer && !buffer->uptodate)
            queue_[queued_++] = buffer.get();
    }

    inode& directory_;
    ref<buffer_head> buffers_[width];
    // Plain pointers, kept valid by buffers_: a queued block is sent before its slot is emptied or
    // reused.
    buffer_head* queue_[width];
    size_t queued_ = 0;
};

ext2_file_type file_type_of(const inode& node)
{
    switch (node.type()) {
    case S_IFREG:
        return ext2_file_type::regular;
    case S_IFDIR:
        return ext2_file_type::directory;
    case S_IFCHR:
        return ext2_file_type::char_device;
    case S_IFBLK:
        return ext2_file_type::block_device;
    case S_IFIFO:
        return ext2_file_type::fifo;
    case S_IFLNK:
        return ext2_file_type::symlink;
    default:
        return ext2_file_type::unknown;
    }
}

u32 space_in_use(const ext2_dir_record& record)
{
    return record.inode_number ? record.space_for(record.name_length) : 0;
}

// Puts a name into the room that `host` does not use, and returns its record.
ext2_dir_record* insert_into(ext2_dir_record& host, std::string_view name, const inode& named)
{
    u32 used = space_in_use(host);
    u32 rest = host.length - used;
    auto* record = pointer_to<ext2_dir_record>(address_of(&host) + used);
    // In an unused host `used` is 0 and both names mean the same record. Its length must be
    // written through `host` first, so that `rest` replaces the 0.
    host.length = used;
    record->length = rest;
    record->name_length = name.size();
    memcpy(record->text, name.data(), name.size());
    ext2_set_entry(*record, named);
    return record;
}

// Moves a walk from the start of a directory to "..". False unless it and "." are as they must be.
bool walk_to_parent(record_walk& at, const inode& directory)
{
    if (!at || at->inode_number != directory.number || at->name() != ".")
        return false;
    at.advance();
    // On success the walk rests on "..", which ext2_find_parent_entry hands out and empty_dir
    // steps over.
    return at && at.is_named("..");
}

void read_ahead_after(inode& directory, u32 file_block)
{
    // These references keep the buffers in `wanted` alive until the reads are issued. An unwanted
    // buffer's slot is reused for the next block.
    ref<buffer_head> held[MAX_READ_AHEAD];
    buffer_head* wanted[MAX_READ_AHEAD];
    size_t count = 0;
    for (u32 left = READ_AHEAD_BYTES >> directory.superblock->block_size_bits; left > 0; --left) {
        held[count] = buffer_for(directory, ++file_block);
        if (buffer_head* buffer = held[count].get(); buffer && !buffer->uptodate && !buffer->locked)
            wanted[count++] = buffer;
    }
    if (count > 0)
        ll_rw_block(block_command::read_ahead, {wanted, count});
}

// The first record at or after `offset`, which may have come to lie inside one. Stops at damage.
u32 realign(const buffer_head& block, u32 offset)
{
    // Records have no link backwards, so the search starts at the block's beginning. If the record
    // at 24 was merged into the one at 12, whose length became 28, an offset of 24 moves on to 40.
    u32 boundary = 0;
    while (boundary < offset && block.size - boundary >= EXT2_MIN_RECORD) {
        u32 length = block.as<ext2_dir_record>(boundary)->length;
        // Such a length would stall the loop or overrun the block. The caller's walk then starts
        // at this record and reports it.
        if (length < EXT2_MIN_RECORD || !is_aligned(length, ext2_dir_record::alignment) ||
            length > block.size - boundary)
            break;
        boundary += length;
    }
    return boundary;
}

// Lists a block from `offset` on, and leaves the file's position at the first name not listed.
// Returns whether the call is over: a name was offered, or there was damage.
bool list_block(open_file& file, directory_filler& filler, buffer_head& block, u32 file_block,
                u32 offset)
{
    inode& directory = file.inode();
    u32 block_start = file_block * block.size;
    bool offered = false;
    while (offset < block.size) {
        // The filler may sleep, so this can come true in the middle of a block too.
        if (std::exchange(file.version, directory.version) != directory.version) {
            offset = realign(block, offset);
            continue;
        }
        record_walk at{"ext2_readdir", directory, block, file_block, offset};
        if (!at)
            break;
        u32 position = block_start + offset;
        // The length is read before the filler runs, since the record may change while that
        // sleeps.
        offset += at->length;
        if (at->inode_number == 0)
            continue;
        offered = true;
        // For a refused name the position is set to its own record, so the next call offers it
        // again.
        if (filler.add(at->name(), position, at->inode_number) != 0) {
            file.position = position;
            return true;
        }
    }
    file.position = s64{block_start} + block.size;
    // A block of unused records alone gives false, so that the caller goes on: a call that offers
    // no names would look like the directory's end.
    return offered || offset < block.size;
}

int ext2_readdir(open_file& file, directory_filler& filler)
{
    inode& directory = file.inode();
    superblock& super = *directory.superblock;
    while (static_cast<u64>(file.position) < static_cast<u32>(directory.size)) {
        u32 position = file.position;
        u32 file_block = position >> super.block_size_bits;
        u32 offset = position & (super.block_size - 1);
        error_or<ref<buffer_head>> block = ext2_read_block(directory, file_block, false);
        if (!block || !block.value()) {
            // Moved to the next block before an error is returned, so that a repeated call gets
            // past this one.
            file.position = s64{position - offset} + super.block_size;
            if (!block)
                return block.error();
            ext2_fs_error(super, "ext2_readdir", "directory #%u contains a hole at offset %u",
                          directory.number, position);
            continue;
        }
        if (offset == 0)
            read_ahead_after(directory, file_block);
        if (list_block(file, filler, *block, file_block, offset))
            break;
    }
    update_atime(directory);
    return 0;
}

} // namespace

int ext2_find_entry(inode& directory, std::string_view name, ext2_entry& found)
{
    if (name.empty() || name.size() > EXT2_MAX_NAME)
        return -ENOENT;
    search_window window{directory};
    for (u32 file_block = 0; file_block < ext2_size_in_blocks(directory); ++file_block) {
        error_or<ref<buffer_head>> block = window.take(file_block);
        if (!block)
            return block.error();
        if (!block.value())
            continue;

        record_walk at{"ext2_find_entry", directory, *block, file_block};
        for (; at; at.advance()) {
            if (at.is_named(name)) {
                // The record points into the block's data, so the reference travels with it and
                // keeps it valid.
                found = {block.take(), at.get()};
                return 0;
            }
        }
        // Damage ends the whole search; later blocks are not looked at.
        if (at.met_damage())
            break;
    }
    return -ENOENT;
}

int ext2_find_parent_entry(inode& directory, ext2_entry& found)
{
    error_or<ref<buffer_head>> block = ext2_read_block(directory, 0, false);
    if (!block || !block.value())
        return -EIO;
    record_walk at{"ext2_rename", directory, *block, 0};
    if (!walk_to_parent(at, directory))
        return -EIO;
    found = {block.take(), at.get()};
    return 0;
}

// Takes the first record with enough spare room: one of length 40 with a five-letter name uses 16,
// and the 24 left hold a nine-letter name, which needs 20. The new name is compared just with
// records met before that room.
int ext2_add_entry(inode& directory, std::string_view name, const inode& named, ext2_entry& added)
{
    if (directory.link_count == 0 || name.empty())
        return -EINVAL;
    if (directory.size == 0)
        return -ENOENT;

    u32 needed = ext2_dir_record::space_for(name.size());
    // Needs no upper limit: the block past the end becomes one unused record, and the longest name
    // takes 264 of its 1024 bytes or more.
    for (u32 file_block = 0;; ++file_block) {
        error_or<ref<buffer_head>> block = ext2_read_block(directory, file_block, true);
        if (!block)
            return block.error();
        if (file_block >= ext2_size_in_blocks(directory)) {
            // It may have been allocated in advance by a kernel that leaves such blocks all zeros.
            *block->as<ext2_dir_record>() = {.length = block->size};
            ext2_mark_dirty(*block);
            directory.size = (file_block + 1) * block->size;
            mark_inode_dirty(directory);
        }

        record_walk at{"ext2_add_entry", directory, *block, file_block};
        for (; at; at.advance()) {
            if (at.is_named(name))
                return -EEXIST;
            if (at->length >= space_in_use(*at.get()) + needed) {
                // Comes before block.take(), which gives the reference away; the walk has its own
                // pointer to the data.
                ext2_mark_dirty(*block);
                added = {block.take(), insert_into(*at.get(), name, named)};
                ext2_directory_changed(directory);
                return 0;
            }
        }
        if (at.met_damage())
            return -ENOENT;
    }
}

// Walks the block again to find the record before the deleted one. Records are compared by
// address, so the entry must hold the buffer being walked.
int ext2_delete_entry(inode& directory, const ext2_entry& entry)
{
    ext2_dir_record* previous = nullptr;
    record_walk at{"ext2_delete_entry", directory, *entry.block, 0};
    for (; at; at.advance()) {
        if (at.get() == entry.record) {
            // The record before absorbs the length: 12 bytes and a deleted 16 make 28. The first
            // in a block has none before it, so it stays in place, marked unused.
            if (previous)
                previous->length += entry->length;
            else
                entry->inode_number = 0;
            ext2_mark_dirty(*entry.block);
            ext2_directory_changed(directory);
            return 0;
        }
        previous = at.get();
    }
    return at.met_damage() ? -EIO : -ENOENT;
}

void ext2_set_entry(ext2_dir_record& record, const inode& named)
{
    // Without the feature the byte must be 0, because such a file system treats it as the upper
    // half of a 16-bit name length.
    bool typed = ext2_info(*named.superblock).incompatible_features & ext2_incompatible::file_types;
    record.inode_number = named.number;
    record.type = typed ? file_type_of(named) : ext2_file_type::unknown;
}

int ext2_start_directory(inode& directory, const inode& parent)
{
    directory.size = directory.superblock->block_size;
    error_or<ref<buffer_head>> block = ext2_read_block(directory, 0, true);
    if (!block)
        return block.error();
    // The first call returns the record of ".", and the second splits it. If an unused record
    // spans a 1024-byte block, "." ends up with 12 bytes and ".." with 1012.
    ext2_dir_record* self = insert_into(*block->as<ext2_dir_record>(), ".", directory);
    insert_into(*self, "..", parent);
    ext2_commit_block(directory, *block);
    return 0;
}

void ext2_directory_changed(inode& directory)
{
    directory.modification_time = directory.change_time = current_second();
    // A fresh value from the shared counter makes list_block realign the offset of a listing under
    // way.
    directory.version = ++event;
    // No index is kept up to date here, so the flag must not go on vouching for one.
    ext2_part(directory).flags &= ~ext2_flag::indexed;
    mark_inode_dirty(directory);
}

bool empty_dir(inode& directory)
{
    // Warns and returns true, so that a directory without its basic parts counts as empty.
    auto lacks = [&](const char* what) {
        ext2_fs_warning(*directory.superblock, "empty_dir", "bad directory (dir #%u) - no %s",
                        directory.number, what);
        return true;
    };
    if (static_cast<u32>(directory.size) < 2 * EXT2_MIN_RECORD)
        return lacks("data block");

    for (u32 file_block = 0; file_block < ext2_size_in_blocks(directory); ++file_block) {
        error_or<ref<buffer_head>> block = ext2_read_block(directory, file_block, false);
        if (!block || !block.value()) {
            if (file_block == 0)
                return lacks("data block");
            continue;
        }
        record_walk at{"empty_dir", directory, *block, file_block};
        if (file_block == 0) {
            if (!walk_to_parent(at, directory))
                return lacks("`.' or `..'");
            at.advance();
        }
        for (; at; at.advance()) {
            if (at->inode_number != 0)
                return false;
        }
        if (at.met_damage())
            break;
    }
    return true;
}

constinit const open_file_operations ext2_directory_file_operations = {
    .read = [](open_file&, user_ptr<char>, size_t, s64&) -> long { return -EISDIR; },
    .readdir = ext2_readdir,
    .ioctl = ext2_ioctl,
    .fsync = ext2_sync_file,
};

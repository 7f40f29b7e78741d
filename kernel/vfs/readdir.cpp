// Reading directories. A name that cannot be stored is refused, so the next call starts with it.

#include "cpu_board/user_access.h"
#include "vfs/descriptors.h"
#include "vfs/syscalls.h"

namespace {

// Stores a record's fixed fields, and its name with a terminator.
template <typename Record>
int store_record(user_ptr<Record> destination, const Record& fixed, std::string_view name)
{
    // Copying stops where the name begins, as the name follows from its own source and its length
    // varies.
    constexpr size_t fixed_size = offsetof(Record, name);
    user_ptr<char> text = destination.template as<char>() + fixed_size;
    if (user_copy_out(destination, &fixed, fixed_size) ||
        user_copy_out(text, name.data(), name.size()))
        return -EFAULT;
    return user_write_value('\0', text + name.size());
}

// Takes one name and refuses the next, which tells the file system to stop. `result` serves as the
// call's return value: 0 while nothing has come, 1 for a stored record, or the error.
struct single_record : directory_filler {
    user_ptr<old_directory_record> destination;
    int result = 0;

    int take(std::string_view name, u32 offset, u32 inode_number)
    {
        if (result != 0)
            return -EINVAL;

        int error =
            store_record(destination, {inode_number, offset, static_cast<u16>(name.size())}, name);
        result = error ? error : 1;
        return error;
    }
};

// Packs records of varying length into the buffer. `error` keeps the outcome of the latest name,
// so that an empty result can be told from a failed one.
struct record_cursor : directory_filler {
    user_ptr<char> buffer;
    size_t size;
    size_t used = 0;
    user_ptr<directory_record> previous = nullptr;
    int error = 0;

    int take(std::string_view name, u32 offset, u32 inode_number)
    {
        // Counts the terminator and rounds up to a multiple of 4, so the next record starts
        // aligned: 17 bytes become 20.
        u16 length = align_up(offsetof(directory_record, name) + name.size() + 1, sizeof(u32));
        auto record = (buffer + used).as<directory_record>();
        // `used` grows only by lengths that fitted, so the subtraction cannot wrap. The offset of
        // this name is also the previous record's `next_offset`.
        error = length > size - used ? -EINVAL : close_previous(offset);
        if (!error)
            error = store_record(record, {.inode_number = inode_number, .length = length}, name);
        // Until the record is complete `used` stays put, so a partly stored one is not counted in
        // what the caller gets.
        if (!error) {
            previous = record;
            used += length;
        }
        return error;
    }

    // Where a record's successor lies is only known once the file system has come to it.
    int close_previous(u32 offset) const
    {
        if (!previous)
            return 0;
        auto field = previous.field(&directory_record::next_offset);
        return user_copy_out(field, &offset, sizeof offset) ? -EFAULT : 0;
    }
};

// Does the work of a virtual call. The cast is valid only if the filler was set up with the
// instance for its own type.
template <typename Filler>
int call_take(directory_filler& self, std::string_view name, u32 offset, u32 inode_number)
{
    return static_cast<Filler&>(self).take(name, offset, inode_number);
}

int read_directory(const ref<open_file>& file, directory_filler& filler)
{
    if (!file)
        return -EBADF;

    auto readdir = file->operation(&open_file_operations::readdir);
    if (!readdir)
        return -ENOTDIR;

    // Held for the whole walk, so `take` writes to user memory with the directory's semaphore
    // held.
    semaphore_guard locked{file->inode().sem};
    int result = readdir(*file, filler);
    return result < 0 ? result : 0;
}

} // namespace

long sys_readdir(unsigned descriptor, user_ptr<old_directory_record> record, size_t)
{
    single_record filler{{call_take<single_record>}, record};
    if (int error = read_directory(file_from_descriptor(descriptor), filler))
        return error;
    return filler.result;
}

long sys_get_dir_entries(unsigned descriptor, user_ptr<directory_record> buffer, size_t count)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    record_cursor cursor{{call_take<record_cursor>}, buffer.as<char>(), count};
    if (int error = read_directory(file, cursor))
        return error;
    // With nothing stored, 0 means the end of the directory, and an error means that the first
    // name did not fit or could not be written.
    if (cursor.used == 0)
        return cursor.error;
    // The last record has no successor to supply its `next_offset`, so the position where the walk
    // stopped fills it.
    if (int error = cursor.close_previous(static_cast<u32>(file->position)))
        return error;
    return cursor.used;
}

// Reading, writing and seeking through a descriptor.
//
// A file's operations can change at any sleep, at a hang-up for one, so a slot is fetched only
// when it is about to be called.

#include "cpu_board/user_access.h"
#include "vfs/descriptors.h"
#include "vfs/locks.h"
#include "vfs/syscalls.h"

namespace {

constexpr size_t VECTOR_ON_STACK = 8;
// The byte count goes back in a signed result whose negative values mean errors, so a vector's sum
// must stay in the positive range of 32 bits.
constexpr size_t LONGEST_TRANSFER = INT32_MAX;

constexpr s64 join_words(u32 high, u32 low)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296; all bits set in both halves give -1.
    return static_cast<s64>(u64{high} << 32 | low);
}

s64 seek(unsigned descriptor, s64 offset, unsigned origin)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file)
        return -EBADF;
    if (origin > SEEK_END)
        return -EINVAL;

    auto own_seek = file->operation(&open_file_operations::seek);
    return (own_seek ? own_seek : default_file_seek)(*file, offset, origin);
}

// What differs between reading and writing.
struct reading {
    static constexpr io_direction direction = io_direction::read;
    static constexpr u32 mode = file_mode::read;
    static constexpr lock_access access = lock_access::read;
    // A pointer to the member and not to a function, so that `call_file` can look up the function
    // in the file's operations at the moment of the call.
    static constexpr auto slot = &open_file_operations::read;
};

struct writing {
    static constexpr io_direction direction = io_direction::write;
    static constexpr u32 mode = file_mode::write;
    static constexpr lock_access access = lock_access::write;
    static constexpr auto slot = &open_file_operations::write;
};

// Null also when the file is not open for it.
template <typename Way>
ref<open_file> file_for(unsigned descriptor)
{
    open_file* file = current->files->find(descriptor);
    // The reference keeps the file in being while a transfer sleeps, even if another task closes
    // the descriptor meanwhile.
    return file && (file->mode & Way::mode) ? ref{file} : nullptr;
}

// May sleep until a conflicting lock is gone, which is why callers run it before `call_file`
// fetches the operation.
template <typename Way>
int check_locks(open_file& file, s64 position, size_t count)
{
    inode& node = file.inode();
    if (!node.has_mandatory_locking())
        return 0;

    // An appending write lands at the end of the file whatever the position says, so that is the
    // range to check. With size 1000, position 0 and count 50, bytes 1000 to 1049 are checked.
    bool appends = Way::direction == io_direction::write && (file.flags & O_APPEND);
    return check_mandatory_lock_area(Way::access, node, &file, appends ? node.size : position,
                                     count);
}

// The operation gets `position` by reference and may advance it. `transfer` and
// `transfer_elements` hand in the file's own position, `transfer_at` a private copy.
template <typename Way>
long call_file(open_file& file, address_t buffer, size_t count, s64& position)
{
    auto operation = file.operation(Way::slot);
    return operation ? operation(file, user_ptr<char>{buffer}, count, position) : -EINVAL;
}

template <typename Way>
long transfer(unsigned descriptor, address_t buffer, size_t count)
{
    ref<open_file> file = file_for<Way>(descriptor);
    if (!file)
        return -EBADF;
    if (int error = check_locks<Way>(*file, file->position, count))
        return error;
    return call_file<Way>(*file, buffer, count, file->position);
}

// `position` is a parameter by value, so what the operation adds to it is dropped on return and
// the file's own position is not passed on at all.
template <typename Way>
long transfer_at(unsigned descriptor, address_t buffer, size_t count, s64 position)
{
    ref<open_file> file = file_for<Way>(descriptor);
    if (!file)
        return -EBADF;
    // Has to be refused here, because the lock check lets a negative offset pass as free of
    // conflicts.
    if (position < 0)
        return -EINVAL;
    if (int error = check_locks<Way>(*file, position, count))
        return error;
    return call_file<Way>(*file, buffer, count, position);
}

template <typename Way>
long transfer_elements(open_file& file, std::span<io_vector> vector)
{
    size_t total = 0;
    for (const io_vector& element : vector) {
        // Comparing with the room left avoids a sum that wraps. `total` never exceeds the limit,
        // so the subtraction cannot wrap either. At a total of 2147483640 the room is 7, and an
        // element of 8 bytes is refused.
        if (element.length > LONGEST_TRANSFER - total)
            return -EINVAL;
        total += element.length;
    }
    // One check covers the whole range before the first byte moves, so a lock conflict cannot
    // leave the vector half done.
    if (int error = check_locks<Way>(file, file.position, total))
        return error;
    // A socket gets the whole vector in one call, where the loop below would make a separate call
    // for each element.
    if (file.inode().holds_socket)
        return socket_files->vector_io(Way::direction, file.inode(), file, vector, total);

    long done = 0;
    for (const io_vector& element : vector) {
        long result = call_file<Way>(file, element.base, element.length, file.position);
        // Bytes already moved have advanced the position and must be reported, so a later error
        // gives way to their count.
        if (result < 0)
            return done ? done : result;
        done += result;
        // Going on after a short result would leave a gap in this buffer and put the following
        // bytes into the next. With elements of 100 and 50 bytes, a first result of 60 ends the
        // call with 60.
        if (static_cast<size_t>(result) < element.length)
            break;
    }
    return done;
}

template <typename Way>
long file_vector_io(unsigned descriptor, user_ptr<const io_vector> user_vector, size_t count)
{
    ref<open_file> file = file_for<Way>(descriptor);
    // This looks for the operation early, before memory is spent on the vector; `call_file` still
    // fetches it anew for each element.
    if (!file || !file->operation(Way::slot))
        return -EBADF;
    if (count == 0)
        return 0;
    if (count > IOV_MAX)
        return -EINVAL;

    io_vector few[VECTOR_ON_STACK];
    owned<io_vector> many;
    if (count > VECTOR_ON_STACK) {
        many = make_owned_array<io_vector>(ALLOC_KERNEL, count);
        if (!many)
            return -ENOMEM;
    }

    std::span vector{many ? many.get() : few, count};
    // Lengths are summed and later used from this one copy, so a task that changes the user's
    // vector meanwhile cannot get past the limit on the total.
    if (user_copy_in(vector.data(), user_vector, vector.size_bytes()))
        return -EFAULT;
    return transfer_elements<Way>(*file, vector);
}

} // namespace

s64 default_file_seek(open_file& file, s64 offset, unsigned origin)
{
    s64 base = origin == SEEK_CUR ? file.position : origin == SEEK_END ? file.inode().size : 0;
    s64 position;
    // There is no upper bound but overflow, so a position beyond the end is accepted. From base
    // 100, an offset of -101 gives -1 and is refused with the file unchanged.
    if (__builtin_add_overflow(base, offset, &position) || position < 0)
        return -EINVAL;

    // Seeking to where the file already stands, as a program does to ask for its position, leaves
    // the read-ahead state and the version alone.
    if (position != file.position) {
        file.position = position;
        file.read_ahead.sequential = false;
        file.version = ++event;
    }
    return position;
}

long sys_lseek(unsigned descriptor, s32 offset, unsigned origin)
{
    return static_cast<long>(seek(descriptor, offset, origin));
}

long sys_lseek_wide(unsigned descriptor, u32 offset_high, u32 offset_low, user_ptr<s64> result,
                    unsigned origin)
{
    s64 position = seek(descriptor, join_words(offset_high, offset_low), origin);
    // The result is 0 or an error, and the position itself goes through `result`. If that store
    // fails, the file has already moved.
    return position < 0 ? static_cast<long>(position) : user_write_value(position, result);
}

long sys_read(unsigned descriptor, user_ptr<char> buffer, size_t count)
{
    return transfer<reading>(descriptor, buffer.address(), count);
}

long sys_write(unsigned descriptor, user_ptr<const char> buffer, size_t count)
{
    return transfer<writing>(descriptor, buffer.address(), count);
}

long sys_pread(unsigned descriptor, user_ptr<char> buffer, size_t count, u32, u32 position_low,
               u32 position_high)
{
    // The halves arrive low first, while `join_words` takes the high one first.
    return transfer_at<reading>(descriptor, buffer.address(), count,
                                join_words(position_high, position_low));
}

long sys_pwrite(unsigned descriptor, user_ptr<const char> buffer, size_t count, u32,
                u32 position_low, u32 position_high)
{
    return transfer_at<writing>(descriptor, buffer.address(), count,
                                join_words(position_high, position_low));
}

long sys_readv(unsigned descriptor, user_ptr<const io_vector> vector, size_t count)
{
    return file_vector_io<reading>(descriptor, vector, count);
}

long sys_writev(unsigned descriptor, user_ptr<const io_vector> vector, size_t count)
{
    return file_vector_io<writing>(descriptor, vector, count);
}

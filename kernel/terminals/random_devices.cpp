// /dev/random, which gives no more than the pool is thought to hold, and /dev/urandom.

#include "char_devices.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "entropy.h"
#include "vfs/file.h"
#include "vfs/poll.h"

#include <algorithm>

namespace {

// Both devices draw on system_entropy and share their write and ioctl handlers. random_read sleeps
// until the estimate covers a whole byte and caps its request by that estimate, while urandom_read
// goes to extract_entropy without looking at it. Writes stir bytes into the pool without raising
// the estimate; changing it through ioctl takes a privileged request, which random_ioctl finds in
// a table that pairs each number with its handler.
constexpr size_t WRITE_PIECE_PAIRS = 8;

size_t bytes_on_hand()
{
    // Rounds down: 15 bits of estimate count as one byte, and 7 as none.
    return system_entropy.entropy_count / BITS_PER_BYTE;
}

long random_read(open_file& file, user_ptr<char> buffer, size_t count, s64&)
{
    if (!count)
        return 0;
    if (!bytes_on_hand() && file.is_nonblocking())
        return -EAGAIN;
    if (int error = wait_until_interruptible(entropy_readers, bytes_on_hand))
        return error;

    long result = extract_entropy(buffer, std::min(count, bytes_on_hand()));
    if (result > 0)
        update_atime(file.inode());
    return result;
}

long urandom_read(open_file&, user_ptr<char> buffer, size_t count, s64&)
{
    return extract_entropy(buffer, count);
}

unsigned random_poll(open_file& file, poll_wait_table* table)
{
    poll_wait(file, entropy_readers, table);
    poll_wait(file, entropy_writers, table);
    return bytes_on_hand() ? POLLIN | POLLRDNORM : POLLOUT;
}

// Anyone may stir the pool, so this earns no credit.
long random_write(open_file& file, user_ptr<const char> buffer, size_t count, s64&)
{
    size_t done = 0;
    while (done < count) {
        // Cleared for each piece, so that a last pair filled only in part is padded with zeros. A
        // piece of 20 bytes becomes three pairs of 8, the last with 4 bytes of data.
        u32 pairs[WRITE_PIECE_PAIRS][2] = {};
        size_t size = std::min(count - done, sizeof pairs);
        size -= user_copy_in(pairs, buffer + done, size);
        if (!size)
            break;
        for (size_t pair = divide_up(size, sizeof pairs[0]); pair--;)
            system_entropy.add(pairs[pair][0], pairs[pair][1]);
        done += size;
    }
    // A fault after some bytes went in gives a short write; only a write that took nothing fails.
    if (!done)
        return count ? -EFAULT : 0;

    file.inode().modification_time = current_second();
    mark_inode_dirty(file.inode());
    return done;
}

int add_to_estimate(open_file&, unsigned long argument)
{
    int bits;
    if (int error = user_read_value(bits, user_ptr<int>{argument}))
        return error;
    credit_entropy(bits);
    return 0;
}

int get_pool(open_file&, unsigned long argument)
{
    user_ptr<entropy_header> header{argument};
    s32 wanted;
    // The wanted size is read first, because the reply overwrites that same header with the
    // estimate and the full pool size.
    if (user_read_value(wanted, header.field(&entropy_header::size)) ||
        user_write_value({system_entropy.entropy_count, ENTROPY_POOL_WORDS}, header))
        return -EFAULT;
    // A negative count would turn into a huge size once multiplied by sizeof.
    if (wanted < 0)
        return -EINVAL;
    size_t size = std::min(wanted, ENTROPY_POOL_WORDS) * sizeof(u32);
    return user_copy_out(header + 1, system_entropy.words, size) ? -EFAULT : 0;
}

int add_entropy(open_file& file, unsigned long argument)
{
    user_ptr<const entropy_header> place{argument};
    entropy_header header;
    if (int error = user_read_value(header, place))
        return error;
    if (header.entropy < 0 || header.size < 0)
        return -EINVAL;
    // Credit is given only if the whole payload was mixed in. A fault part of the way returns an
    // error, although the bytes already copied stay in the pool.
    if (random_write(file, (place + 1).as<const char>(), header.size, file.position) != header.size)
        return -EFAULT;
    credit_entropy(header.entropy);
    return 0;
}

int zero_estimate(open_file&, unsigned long)
{
    system_entropy.entropy_count = 0;
    return 0;
}

int clear_pool(open_file&, unsigned long)
{
    restart_entropy_pool();
    return 0;
}

constexpr struct {
    unsigned number;
    int (*serve)(open_file& file, unsigned long argument);
} privileged_requests[] = {
    {random_request::add_to_estimate, add_to_estimate},
    {random_request::get_pool, get_pool},
    {random_request::add_entropy, add_entropy},
    {random_request::zero_estimate, zero_estimate},
    {random_request::clear_pool, clear_pool},
};

int random_ioctl(inode&, open_file& file, unsigned request, unsigned long argument)
{
    // Reading the estimate needs no privilege. A request from the table is refused with -EPERM
    // before its handler runs, and an unknown number gives -EINVAL.
    if (request == random_request::get_estimate)
        return user_write_value(system_entropy.entropy_count, user_ptr<int>{argument});
    for (auto [number, serve] : privileged_requests)
        if (number == request)
            return capable(capability::sys_admin) ? serve(file, argument) : -EPERM;
    return -EINVAL;
}

} // namespace

constinit const open_file_operations random_operations = {
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .ioctl = random_ioctl,
};

constinit const open_file_operations urandom_operations = {
    .read = urandom_read,
    .write = random_write,
    .ioctl = random_ioctl,
};

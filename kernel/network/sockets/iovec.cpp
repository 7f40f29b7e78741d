// Moving data between kernel buffers and the vectors of a message.
//
// A vector is an array of `iovec` whose bases are the caller's addresses. The plain copies consume
// it: each element that is used moves its base on and shrinks, so that the next copy goes on where
// this one ended. The copies at an offset leave it as it is. All may sleep in a page fault.

#include "network/iovec.h"
#include "cpu_board/checksum.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "network/socket_layer.h"

#include <algorithm>

namespace {

template <typename Copy>
int consume(iovec* vector, size_t length, Copy copy)
{
    for (; length > 0; ++vector) {
        if (vector->len == 0)
            continue;
        size_t piece = std::min<size_t>(vector->len, length);
        if (!copy(vector->base, piece))
            return -EFAULT;
        vector->base += piece;
        vector->len -= piece;
        length -= piece;
    }
    return 0;
}

// The first element that `offset` reaches, with the offset left within it.
const iovec* skip_to(const iovec* vector, size_t& offset)
{
    while (offset >= vector->len) {
        offset -= vector->len;
        ++vector;
    }
    return vector;
}

} // namespace

int memcpy_toiovec(iovec* vector, const void* data, size_t length)
{
    const u8* from = static_cast<const u8*>(data);
    return consume(vector, length, [&](address_t base, size_t piece) {
        if (user_copy_out(user_ptr<void>{base}, from, piece))
            return false;
        from += piece;
        return true;
    });
}

void memcpy_tokerneliovec(iovec* vector, const void* data, size_t length)
{
    const u8* from = static_cast<const u8*>(data);
    consume(vector, length, [&](address_t base, size_t piece) {
        memcpy(pointer_to(base), from, piece);
        from += piece;
        return true;
    });
}

int memcpy_fromiovec(void* data, iovec* vector, size_t length)
{
    u8* to = static_cast<u8*>(data);
    return consume(vector, length, [&](address_t base, size_t piece) {
        if (user_copy_in(to, user_ptr<const void>{base}, piece))
            return false;
        to += piece;
        return true;
    });
}

int memcpy_fromiovec_at(void* data, const iovec* vector, size_t offset, size_t length)
{
    u8* to = static_cast<u8*>(data);
    if (length == 0)
        return 0;
    vector = skip_to(vector, offset);
    while (length > 0) {
        size_t piece = std::min<size_t>(vector->len - offset, length);
        if (user_copy_in(to, user_ptr<const void>{vector->base + offset}, piece))
            return -EFAULT;
        to += piece;
        length -= piece;
        offset = 0;
        ++vector;
    }
    return 0;
}

// The sum runs over groups of 4 bytes counted from the start of the copied stream, so that bytes
// of a group split between two elements are summed together, as one element would have them.
int csum_copy_fromiovec_at(u8* data, const iovec* vector, size_t offset, size_t length,
                           u32& checksum)
{
    constexpr size_t GROUP = sizeof(u32);
    u32 sum = checksum;
    size_t pending = 0; // bytes copied and not summed, just before `data`
    if (length == 0)
        return 0;
    vector = skip_to(vector, offset);
    for (; length > 0; ++vector, offset = 0) {
        address_t base = vector->base + offset;
        size_t piece = std::min<size_t>(vector->len - offset, length);
        length -= piece;

        if (pending) {
            size_t wanted = GROUP - pending;
            size_t taken = std::min(wanted, piece);
            if (user_copy_in(data, user_ptr<const void>{base}, taken))
                return -EFAULT;
            data += taken;
            base += taken;
            piece -= taken;
            pending += taken;
            if (pending < GROUP)
                continue;
            sum = csum_partial(data - GROUP, GROUP, sum);
            pending = 0;
        }

        size_t left_over = length > 0 ? piece % GROUP : 0;
        size_t summed = piece - left_over;
        int error = 0;
        sum = csum_copy_from_user(user_ptr<const void>{base}, data, summed, sum, error);
        if (error)
            return error;
        data += summed;
        if (left_over) {
            if (user_copy_in(data, user_ptr<const void>{base + summed}, left_over))
                return -EFAULT;
            data += left_over;
            pending = left_over;
        }
    }
    if (pending)
        sum = csum_partial(data - pending, pending, sum);
    checksum = sum;
    return 0;
}

long msghdr_import_iovec(msghdr& message, iovec* vector, void* address, io_way direction)
{
    if (message.name_len) {
        if (direction == io_way::sending) {
            if (int error = sockaddr_copy_in(user_ptr<const void>{message.name},
                                             static_cast<int>(message.name_len), address))
                return error;
        }
        message.name = address_of(address);
    } else {
        message.name = 0;
    }

    if (user_copy_in(vector, user_ptr<const void>{message.iov}, message.iov_count * sizeof(iovec)))
        return -EFAULT;
    message.iov = address_of(vector);

    u64 total = 0;
    for (const iovec& element : std::span{vector, message.iov_count}) {
        total += element.len;
        if (total > LONGEST_MESSAGE)
            return -EMSGSIZE;
    }
    return static_cast<long>(total);
}

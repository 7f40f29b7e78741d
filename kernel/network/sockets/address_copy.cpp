// Socket addresses across the user boundary. Every kernel copy of one has room for the longest.

#include "cpu_board/user_access.h"
#include "network/socket_layer.h"

int sockaddr_copy_in(user_ptr<const void> address, int length, void* buffer)
{
    if (static_cast<unsigned>(length) > MAX_SOCKET_ADDRESS)
        return -EINVAL;
    if (length == 0)
        return 0;
    return user_copy_in(buffer, address, length) ? -EFAULT : 0;
}

int sockaddr_copy_out(const void* address, int length, user_ptr<void> user_address,
                      user_ptr<int> user_length)
{
    int room;
    if (int error = user_read_value(room, user_length))
        return error;
    int copied = room < length ? room : length;
    if (static_cast<unsigned>(copied) > MAX_SOCKET_ADDRESS)
        return -EINVAL;
    if (copied > 0 && user_copy_out(user_address, address, copied))
        return -EFAULT;
    return user_write_value(length, user_length);
}

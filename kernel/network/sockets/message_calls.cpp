// Sending and receiving: the system calls that carry data, and the two routines through which
// they and the kernel's own callers reach a family with the socket-level control data attached.
//
// A message's vector and control data are copied into the kernel for the call. Small ones stay on
// the stack; larger ones are charged to the sock as option memory, which bounds what one caller
// can pin.

#include "cpu_board/user_access.h"
#include "network/iovec.h"
#include "network/scm_messages.h"
#include "network/sock_helpers.h"
#include "network/socket_layer.h"
#include "network/syscalls.h"
#include "socket_in_use.h"

namespace {

// Eight elements still fit on the stack; a vector of nine makes its buffer charge the sock.
constexpr unsigned VECTOR_ON_STACK = 8;
constexpr u32 CONTROL_ON_STACK = 32;

// A nonblocking file adds the flag to this one call. On a blocking file the caller's own
// MSG_DONTWAIT, if given, still stands.
unsigned with_dont_wait(unsigned flags, const open_file& file)
{
    return file.is_nonblocking() ? flags | MSG_DONTWAIT : flags;
}

// Memory for the call, on the stack when it is small, else charged to the sock until the end.
template <size_t StackBytes>
class call_buffer : pinned {
public:
    // The sock is read once, so the charge goes back to the one that paid it. It may be null, and
    // then only sizes that fit the stack can be had.
    explicit call_buffer(socket& sock) : sock_(sock.sock) {}
    ~call_buffer()
    {
        if (charged_)
            sock_kfree_s(*sock_, charged_, size_);
    }

    // Null when the sock will not pay for it.
    void* take(size_t size)
    {
        // The limit itself still fits: 32 bytes of control data stay on the stack and 33 are
        // charged. Call this once per object, since the destructor gives back a single charge.
        if (size <= StackBytes)
            return on_stack_;
        charged_ = sock_ ? sock_kmalloc(*sock_, size, ALLOC_KERNEL) : nullptr;
        // Kept because sock_kfree_s must be told how much to take off the charge.
        size_ = size;
        return charged_;
    }

private:
    struct sock* sock_;
    void* charged_ = nullptr;
    size_t size_ = 0;
    alignas(u32) u8 on_stack_[StackBytes];
};

// Importing points the header's name at `address`, so the two live together and must last until
// the family is done. The zeros keep old stack contents from reaching the caller where a family
// fills less than it reports.
struct imported_message {
    msghdr header;
    alignas(u32) u8 address[MAX_SOCKET_ADDRESS] = {};
};

// Copies the vector of a header that is already in. Returns the total length or an error.
long import_vector(imported_message& message, call_buffer<VECTOR_ON_STACK * sizeof(iovec)>& vector,
                   io_way direction)
{
    // This comes before the multiplication, which a huge count could wrap to a small size; the
    // walk over the elements would then run past the buffer. A count of zero passes and gives a
    // total of 0.
    if (message.header.iov_count > MAX_IOVEC_COUNT)
        return -EINVAL;
    auto* elements = static_cast<iovec*>(vector.take(message.header.iov_count * sizeof(iovec)));
    if (!elements)
        return -ENOMEM;
    return msghdr_import_iovec(message.header, elements, message.address, direction);
}

} // namespace

// The caller's pid, uid and gid are filled in first, so the family gets credentials even when the
// message has no control data.
int sock_sendmsg(socket& sock, msghdr& message, int length)
{
    scm_data control = {
        .creds = {.pid = current->pid, .uid = current->uid, .gid = current->gid},
        .fd_list = nullptr,
        .sequence = 0,
    };
    if (message.control_len)
        if (int error = __scm_send(sock, message, control))
            return error;
    int result = sock.ops->sendmsg(sock, message, length, control);
    __scm_destroy(control);
    return result;
}

// Control data is delivered only after a successful receive. With no control pointer, MSG_CTRUNC
// is set only if there was something to deliver.
int sock_recvmsg(socket& sock, msghdr& message, int length, unsigned flags)
{
    scm_data control = {};
    int result = sock.ops->recvmsg(sock, message, length, flags, control);
    if (result >= 0) {
        if (!message.control) {
            if (sock.pass_cred || control.fd_list)
                message.flags |= MSG_CTRUNC;
        } else {
            // The result is dropped on purpose: the data has already been received, so trouble
            // with the credentials does not turn the call into a failure.
            if (sock.pass_cred)
                (void)put_cmsg(message, SOL_SOCKET, SCM_CREDENTIALS, sizeof control.creds,
                               &control.creds);
            if (control.fd_list)
                scm_detach_fds(message, control);
        }
    }
    // Files that were not handed over would otherwise be held for ever.
    __scm_destroy(control);
    return result;
}

long sys_sendto(unsigned descriptor, user_ptr<const void> buffer, size_t length, unsigned flags,
                user_ptr<const void> address, int address_length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;

    // A vector of one element on the stack lets a plain buffer take the same path as a full
    // message.
    iovec piece = {.base = buffer.address(), .len = length};
    alignas(u32) u8 name[MAX_SOCKET_ADDRESS];
    msghdr message = {.iov = address_of(&piece), .iov_count = 1};
    if (address) {
        if (int error = sockaddr_copy_in(address, address_length, name))
            return error;
        message.name = address_of(name);
        message.name_len = address_length;
    }
    message.flags = with_dont_wait(flags, *in_use.file);
    return sock_sendmsg(*in_use.sock, message, message_length(length));
}

long sys_send(unsigned descriptor, user_ptr<const void> buffer, size_t length, unsigned flags)
{
    return sys_sendto(descriptor, buffer, length, flags, nullptr, 0);
}

long sys_recvfrom(unsigned descriptor, user_ptr<void> buffer, size_t length, unsigned flags,
                  user_ptr<void> address, user_ptr<int> address_length)
{
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;

    iovec piece = {.base = buffer.address(), .len = length};
    alignas(u32) u8 name[MAX_SOCKET_ADDRESS] = {};
    // The name length starts as the room available. After the receive it is read back as the
    // length of the sender's address.
    msghdr message = {
        .name = address_of(name),
        .name_len = MAX_SOCKET_ADDRESS,
        .iov = address_of(&piece),
        .iov_count = 1,
    };
    int result = sock_recvmsg(*in_use.sock, message, message_length(length),
                              with_dont_wait(flags, *in_use.file));
    // The data has been received by now, so a failure to copy the address out returns the error in
    // place of the byte count.
    if (result >= 0 && address)
        if (int error = sockaddr_copy_out(name, message.name_len, address, address_length))
            return error;
    return result;
}

long sys_recv(unsigned descriptor, user_ptr<void> buffer, size_t length, unsigned flags)
{
    return sys_recvfrom(descriptor, buffer, length, flags, nullptr, nullptr);
}

long sys_sendmsg(unsigned descriptor, user_ptr<const msghdr> user_message, unsigned flags)
{
    imported_message message;
    // The header is read before the descriptor is looked up, so when both are bad the header's
    // error is the one returned.
    if (int error = user_read_value(message.header, user_message))
        return error;
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    socket& sock = *in_use.sock;

    // Both buffers are declared after `in_use`, and locals are destroyed in reverse, so their
    // charges are returned before it goes.
    call_buffer<VECTOR_ON_STACK * sizeof(iovec)> vector{sock};
    long total = import_vector(message, vector, io_way::sending);
    // A total of zero is no error; such a message goes on to the family.
    if (total < 0)
        return total;

    msghdr& header = message.header;
    if (header.control_len > LONGEST_MESSAGE)
        return -ENOBUFS;
    call_buffer<CONTROL_ON_STACK> control{sock};
    if (header.control_len) {
        void* copy = control.take(header.control_len);
        if (!copy)
            return -ENOBUFS;
        if (user_copy_in(copy, user_ptr<const void>{header.control}, header.control_len))
            return -EFAULT;
        // From here on the header holds a kernel address, as it already does for the name and the
        // vector.
        header.control = address_of(copy);
    }
    header.flags = with_dont_wait(flags, *in_use.file);
    return sock_sendmsg(sock, header, total);
}

long sys_recvmsg(unsigned descriptor, user_ptr<msghdr> user_message, unsigned flags)
{
    imported_message message;
    if (int error = user_read_value(message.header, user_message))
        return error;
    socket_in_use in_use{descriptor};
    if (!in_use.sock)
        return in_use.error;
    socket& sock = *in_use.sock;

    msghdr& header = message.header;
    // Both addresses are saved before anything changes them: the import replaces the name with a
    // kernel address, and storing control messages moves `control` on.
    user_ptr<void> user_name{header.name};
    address_t user_control = header.control;
    call_buffer<VECTOR_ON_STACK * sizeof(iovec)> vector{sock};
    long total = import_vector(message, vector, io_way::receiving);
    if (total < 0)
        return total;

    // Clears what the caller passed in, so that the flags written back below are those set during
    // the receive.
    header.flags = 0;
    int result = sock_recvmsg(sock, header, total, with_dont_wait(flags, *in_use.file));
    if (result < 0)
        return result;
    if (user_name)
        if (int error = sockaddr_copy_out(message.address, header.name_len, user_name,
                                          user_message.field(&msghdr::name_len).as<int>()))
            return error;
    if (int error = user_write_value(header.flags, user_message.field(&msghdr::flags)))
        return error;
    // The length is how far `control` moved: from 0x1000 to 0x101c, 28 is written. If nothing was
    // stored, it is 0.
    if (int error = user_write_value(static_cast<u32>(header.control - user_control),
                                     user_message.field(&msghdr::control_len)))
        return error;
    return result;
}

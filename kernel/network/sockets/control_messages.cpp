// Passing descriptors and credentials in control messages at the socket level.
//
// A passed file is held by a reference in the sender's list from the moment it is named until the
// receiver either installs it, which takes a reference of its own, or the list is destroyed. The
// receiver's control area is user memory (or kernel memory under a `kernel_segment_guard`): what
// does not fit is cut, never written past its end.

#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/byte_order.h"
#include "memory/slab.h"
#include "network/scm_messages.h"
#include "vfs/descriptors.h"

#include <algorithm>

namespace {

constexpr u32 HEADER = sizeof(cmsghdr);

int append_files(scm_data& control, const cmsghdr& header, const u8* data)
{
    u32 count = (header.cmsg_len - HEADER) / sizeof(s32);
    if (count == 0)
        return 0;
    if (count > SCM_MAX_FILES)
        return -EINVAL;

    scm_fd_list*& list = control.fd_list;
    if (!list) {
        // Only the count is cleared: the slots are written as they fill.
        list = static_cast<scm_fd_list*>(kmalloc(sizeof(scm_fd_list), ALLOC_KERNEL));
        if (!list)
            return -ENOMEM;
        list->count = 0;
    }
    if (list->count + count > SCM_MAX_FILES)
        return -EINVAL;

    for (u32 index = 0; index < count; ++index) {
        auto descriptor = load_unaligned<s32>(data + index * sizeof(s32));
        open_file* file = descriptor >= 0 ? current->files->find(descriptor) : nullptr;
        if (!file)
            return -EBADF;
        take_reference(*file);
        list->files[list->count++] = file;
    }
    return count;
}

bool is_own(u32 id, u32 real, u32 effective, u32 saved)
{
    return id == real || id == effective || id == saved;
}

// A sender may name only itself, unless it holds the privilege to say otherwise.
int check_credentials(const credentials& claimed)
{
    if (claimed.pid != current->pid && !capable(capability::sys_admin))
        return -EPERM;
    if (!is_own(claimed.uid, current->uid, current->euid, current->suid) &&
        !capable(capability::set_uid))
        return -EPERM;
    if (!is_own(claimed.gid, current->gid, current->egid, current->sgid) &&
        !capable(capability::set_gid))
        return -EPERM;
    return 0;
}

int parse_one(scm_data& control, const cmsghdr& header, const u8* data)
{
    switch (header.cmsg_type) {
    case SCM_RIGHTS: {
        int added = append_files(control, header, data);
        return added < 0 ? added : 0;
    }
    case SCM_CREDENTIALS:
        if (header.cmsg_len != HEADER + sizeof(credentials))
            return -EINVAL;
        control.creds = load_unaligned<credentials>(data);
        return check_credentials(control.creds);
    default:
        return -EINVAL;
    }
}

int parse_all(const msghdr& message, scm_data& control)
{
    const u8* at = pointer_to<const u8>(message.control);
    u32 left = message.control_len;
    while (left >= HEADER) {
        auto header = load_unaligned<cmsghdr>(at);
        if (header.cmsg_len < HEADER || header.cmsg_len > left)
            return -EINVAL;
        if (header.cmsg_level == SOL_SOCKET)
            if (int error = parse_one(control, header, at + HEADER))
                return error;
        u32 step = cmsg_align(header.cmsg_len);
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
    if (control.fd_list && control.fd_list->count == 0) {
        kfree(control.fd_list);
        control.fd_list = nullptr;
    }
    return message.flags & MSG_CONTROL_ONLY ? -EINVAL : 0;
}

// Moves the control area on past `length` bytes, but never past its end.
void advance(msghdr& message, u32 length)
{
    u32 step = std::min(length, message.control_len);
    message.control += step;
    message.control_len -= step;
}

} // namespace

int __scm_send(socket&, msghdr& message, scm_data& control)
{
    int error = parse_all(message, control);
    if (error)
        __scm_destroy(control);
    return error;
}

void __scm_destroy(scm_data& control)
{
    scm_fd_list* list = std::exchange(control.fd_list, nullptr);
    if (!list)
        return;
    while (list->count > 0)
        fput(*list->files[--list->count]);
    kfree(list);
}

int put_cmsg(msghdr& message, int level, int type, u32 length, const void* data)
{
    if (!message.control || message.control_len < HEADER) {
        message.flags |= MSG_CTRUNC;
        return 0;
    }
    u32 message_length = HEADER + length;
    if (message.control_len < message_length) {
        message.flags |= MSG_CTRUNC;
        message_length = message.control_len;
    }

    cmsghdr header = {.cmsg_len = message_length, .cmsg_level = level, .cmsg_type = type};
    user_ptr<u8> area{message.control};
    if (user_copy_out(area, &header, HEADER) ||
        user_copy_out(area + HEADER, data, message_length - HEADER))
        return -EFAULT;
    advance(message, cmsg_align(HEADER + length));
    return 0;
}

void scm_detach_fds(msghdr& message, scm_data& control)
{
    scm_fd_list* list = control.fd_list;
    if (!list)
        return;
    u32 room = message.control && message.control_len >= HEADER
                   ? (message.control_len - HEADER) / sizeof(s32)
                   : 0;
    u32 wanted = std::min<u32>(room, list->count);
    user_ptr<s32> slots{message.control + HEADER};

    u32 installed = 0;
    for (; installed < wanted; ++installed) {
        int descriptor = get_unused_fd();
        if (descriptor < 0)
            break;
        if (user_write_value(descriptor, slots + installed)) {
            release_unused_fd(descriptor);
            break;
        }
        install_descriptor(descriptor, ref{list->files[installed]});
    }

    // Descriptors that are installed are the caller's now, and must be reported even when the
    // rest could not be.
    if (installed) {
        u32 length = HEADER + installed * sizeof(s32);
        cmsghdr header = {.cmsg_len = length, .cmsg_level = SOL_SOCKET, .cmsg_type = SCM_RIGHTS};
        (void)user_copy_out(user_ptr<void>{message.control}, &header, HEADER);
        advance(message, length);
    }
    if (installed < static_cast<u32>(list->count))
        message.flags |= MSG_CTRUNC;
    __scm_destroy(control);
}

scm_fd_list* scm_fp_dup(const scm_fd_list* list)
{
    if (!list)
        return nullptr;
    auto* copy = kmalloc_new<scm_fd_list>(ALLOC_KERNEL, *list);
    if (!copy)
        return nullptr;
    for (open_file* file : std::span{copy->files, static_cast<size_t>(copy->count)})
        take_reference(*file);
    return copy;
}

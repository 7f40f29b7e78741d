// The root's files that are not generated text: kmsg, self, kcore and profile.

#include "private.h"

#include "abi/poll.h"
#include "core/boot.h"
#include "core/console.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "vfs/path.h"
#include "vfs/poll.h"

namespace {

// Serves four files whose content is not built as text. The kmsg functions forward to the kernel
// log, and self makes a link target from the pid of whoever is asking. kcore and profile both use
// read_joined to show a small head and a stretch of kernel memory as one file. The operation
// tables at the end tie the functions to the inode operations that the root's nodes point to.
long kmsg_read(open_file&, user_ptr<char> buffer, size_t count, s64&)
{
    return log_control(log_command::read, buffer, static_cast<int>(count));
}

unsigned kmsg_poll(open_file& file, poll_wait_table* table)
{
    // Joins the wait queue before log_unread is tested, so a message that arrives in between is
    // not missed.
    poll_wait(file, log_readers, table);
    return log_unread ? POLLIN | POLLRDNORM : 0;
}

// The second parameter is unused and left as auto, so one template fits both the open and the
// release hook.
template <log_command Command>
int tell_log(inode&, auto)
{
    return static_cast<int>(log_control(Command, nullptr, 0));
}

// Has room for five digits and the terminator; pids above 32767 would need a longer array.
struct own_pid {
    own_pid() { bounded_writer{digits}.print("%d", current->pid); }

    char digits[sizeof "32767"];
};

int self_readlink(dentry&, user_ptr<char> buffer, size_t size)
{
    // The temporary lives until the end of the full expression, so its digits stay valid during
    // the call.
    return copy_link_target(own_pid{}.digits, buffer, size);
}

error_or<ref<dentry>> self_follow(dentry&, ref<dentry> base, unsigned flags)
{
    return lookup_dentry(own_pid{}.digits, std::move(base), flags);
}

// Reads a file that is `head` followed by `body`.
long read_joined(std::string_view head, std::string_view body, user_ptr<char> buffer, size_t count,
                 s64& position)
{
    // Relies on read_from_text advancing position. With a head of 4096 bytes, position 4090 and a
    // count of 100, the head gives 6 bytes and position becomes 4096. The body is then read from
    // offset 0 for 94 bytes, and position ends at 4190.
    long from_head = read_from_text(head, buffer, count, position);
    if (from_head < 0 || position < head.size())
        return from_head;

    s64 in_body = position - head.size();
    long from_body = read_from_text(body, buffer + from_head, count - from_head, in_body);
    // If the body fails after head bytes were copied, those are reported; position already stands
    // just after them.
    if (from_body < 0)
        return from_head ? from_head : from_body;
    position += from_body;
    return from_head + from_body;
}

// A page with a core file's header, and then all of memory.
long kcore_read(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    constexpr size_t page_count_offset = 440;
    constexpr size_t magic_offset = 468;
    constexpr u32 core_magic = 0x111;

    owned_page header = owned_page::allocate_zeroed();
    if (!header)
        return -ENOMEM;
    // The offsets are in bytes and the header is indexed in words, so these are words 110 and 117.
    // The rest of the page reads as zeros.
    header.as<u32>()[page_count_offset / sizeof(u32)] = max_mapnr;
    header.as<u32>()[magic_offset / sizeof(u32)] = core_magic;
    return read_joined({header.text(), PAGE_SIZE},
                       {pointer_to<char>(KERNEL_BASE), max_mapnr * PAGE_SIZE}, buffer, count,
                       position);
}

// The bytes of code for each counter, and then the counters.
long profile_read(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    // The step takes the first 4 bytes, so counter n starts at 4 + 4n, counter 10 at byte 44.
    const u32 step = 1U << profile_shift;
    return read_joined(
        {reinterpret_cast<const char*>(&step), sizeof step},
        {reinterpret_cast<const char*>(profile_buffer), profile_length * sizeof(u32)}, buffer,
        count, position);
}

// Any write clears all counters; its content is never looked at. The full count is returned so
// that the writer does not try again with a remainder.
long profile_write(open_file&, user_ptr<const char>, size_t count, s64&)
{
    memset(profile_buffer, 0, profile_length * sizeof(u32));
    return static_cast<long>(count);
}

constexpr open_file_operations kmsg_file_ops = {
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = tell_log<log_command::open>,
    .release = tell_log<log_command::close>,
};

constexpr open_file_operations kcore_file_ops = {.read = kcore_read};
constexpr open_file_operations profile_file_ops = {.read = profile_read, .write = profile_write};

} // namespace

constinit const inode_operations procfs_kmsg_ops = {.default_file_operations = &kmsg_file_ops};
constinit const inode_operations procfs_kcore_ops = {.default_file_operations = &kcore_file_ops};
constinit const inode_operations procfs_profile_ops = {.default_file_operations =
                                                           &profile_file_ops};
constinit const inode_operations procfs_self_ops = {.readlink = self_readlink,
                                                    .follow_link = self_follow};

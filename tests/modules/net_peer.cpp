// The simulator's peer ports as misc devices "net_peer0" and "net_peer1", one for each card whose
// cable leads into the guest: write() puts one frame on the card's cable, and read() takes one that
// the card sent, or as much of it as fits. A test program plays the card's peers through them.
//
// A port raises its line while a sent frame waits and its interrupt is enabled; the handler turns
// the interrupt off and wakes the readers, who turn it on again before they sleep. A port's two
// semaphores keep one reader in its read window and one writer in its write window, so that a
// reader that waits for a frame holds no writer back.

#include "abi/poll.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "cpu_board/irq.h"
#include "cpu_board/user_access.h"
#include "terminals/misc.h"
#include "test_net_hardware.h"
#include "vfs/file.h"
#include "vfs/poll.h"

using namespace test_net::hardware;

namespace {

struct peer_port {
    unsigned index = 0;
    misc_device_entry device = {};
    counting_sem reading = {};
    counting_sem writing = {};
    wait_head readers = {};
    u8 read_frame[window_size] = {};
    u8 written_frame[window_size] = {};
    bool attached = false;

    device_register<u32> reg(u32 offset) const { return peer_register(index, offset); }
    address_t window(u32 offset) const
    {
        return uncached_address(peer::first_base + index * peer::spacing + offset);
    }
    unsigned line() const { return peer::first_interrupt_line + index; }
    bool has_frame() const { return reg(peer::status).read() & peer::waiting; }
};

constexpr const char* names[card_count] = {"net_peer0", "net_peer1"};
constinit peer_port ports[card_count];

peer_port& port_of(open_file& file)
{
    return *static_cast<peer_port*>(file.private_data);
}

void frame_waiting(unsigned, void* device, entry_frame&)
{
    peer_port& port = *static_cast<peer_port*>(device);
    port.reg(peer::interrupt_enable).write(0);
    wake_interruptible_sleepers(port.readers);
}

int wait_for_frame(peer_port& port, open_file& file)
{
    if (port.has_frame())
        return 0;
    if (file.is_nonblocking())
        return -EAGAIN;
    return wait_until_interruptible(port.readers, [&] {
        port.reg(peer::interrupt_enable).write(peer::waiting);
        return port.has_frame();
    });
}

long read_frame(open_file& file, user_ptr<char> buffer, size_t count, s64&)
{
    peer_port& port = port_of(file);
    if (sem_down_interruptible(port.reading))
        return -ERESTARTSYS;
    semaphore_guard held{port.reading, semaphore_guard::adopt{}};
    if (int error = wait_for_frame(port, file))
        return error;

    size_t length = port.reg(peer::read_length).read();
    if (count > length)
        count = length;
    copy_from_window(port.read_frame, port.window(peer::read_window), count);
    if (user_copy_out(buffer, port.read_frame, count))
        return -EFAULT;
    port.reg(peer::command).write(peer::release);
    return static_cast<long>(count);
}

long write_frame(open_file& file, user_ptr<const char> buffer, size_t count, s64&)
{
    peer_port& port = port_of(file);
    if (count < header_size || count > longest_frame)
        return -EINVAL;
    if (sem_down_interruptible(port.writing))
        return -ERESTARTSYS;
    semaphore_guard held{port.writing, semaphore_guard::adopt{}};
    if (user_copy_in(port.written_frame, buffer, count))
        return -EFAULT;
    copy_to_window(port.window(peer::write_window), port.written_frame, count);
    port.reg(peer::write_length).write(count);
    port.reg(peer::command).write(peer::inject);
    return static_cast<long>(count);
}

unsigned poll_frames(open_file& file, poll_wait_table* table)
{
    peer_port& port = port_of(file);
    poll_wait(file, port.readers, table);
    port.reg(peer::interrupt_enable).write(peer::waiting);
    return POLLOUT | (port.has_frame() ? POLLIN | POLLRDNORM : 0);
}

int open_port(inode&, open_file& file);

constexpr open_file_operations operations = {
    .read = read_frame,
    .write = write_frame,
    .poll = poll_frames,
    .open = open_port,
    .release = [](inode&, open_file*) { return module_use_put(&this_module), 0; },
};

int open_port(inode& node, open_file& file)
{
    for (peer_port& port : ports)
        if (port.attached && port.device.minor == minor_of(node.special_device))
            file.private_data = &port;
    if (!file.private_data)
        return -ENODEV;
    module_use_get(&this_module);
    return 0;
}

void detach(peer_port& port)
{
    if (!port.attached)
        return;
    misc_deregister(port.device);
    port.reg(peer::interrupt_enable).write(0);
    free_irq(port.line(), &port);
    port.attached = false;
}

int attach(peer_port& port, unsigned index)
{
    port.index = index;
    if (!port.reg(peer::present).read())
        return -ENODEV;
    port.device = {.minor = MISC_DYNAMIC_MINOR, .name = names[index], .operations = &operations};
    if (int error = request_irq(port.line(), frame_waiting, 0, names[index], &port))
        return error;
    if (int error = misc_register(port.device)) {
        free_irq(port.line(), &port);
        return error;
    }
    port.attached = true;
    return 0;
}

} // namespace

int init_module()
{
    unsigned attached = 0;
    for (unsigned index = 0; index < card_count; ++index) {
        sem_init(ports[index].reading, 1);
        sem_init(ports[index].writing, 1);
        wait_head_init(ports[index].readers);
        int error = attach(ports[index], index);
        if (error == 0) {
            ++attached;
        } else if (error != -ENODEV) {
            for (peer_port& port : ports)
                detach(port);
            return error;
        }
    }
    return attached ? 0 : -ENODEV;
}

void cleanup_module()
{
    for (peer_port& port : ports)
        detach(port);
}

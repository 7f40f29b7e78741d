// The devices of major 1 that give access to memory and ports, and null, zero and full.
//
// Only the modes of their special files guard them.

#include "char_devices.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/io.h"
#include "cpu_board/user_access.h"
#include "memory/address_space.h"
#include "memory/vmalloc.h"
#include "vfs/devices.h"
#include "vfs/file.h"

#include <algorithm>

namespace {

constexpr unsigned MEMORY_MAJOR = 1;
constexpr u64 PORT_COUNT = 0x10000;

// From this size, a read of zeros maps them instead of writing them.
constexpr size_t REMAP_THRESHOLD = 4 * PAGE_SIZE;

// What a write to memory stages on the stack at a time.
constexpr size_t WRITE_PIECE = 256;

// How much of a transfer at `position` lies below `end`.
size_t part_below(u64 end, u64 position, size_t count)
{
    return position < end ? std::min<u64>(count, end - position) : 0;
}

long advance(s64& position, long result)
{
    if (result > 0)
        position += result;
    return result;
}

long read_direct(user_ptr<char> buffer, address_t address, size_t count)
{
    if (count && (address < KERNEL_BASE || user_copy_out(buffer, pointer_to(address), count)))
        return -EFAULT;
    return count;
}

// By way of a buffer, because a copy that faults zeroes the rest of its destination.
long write_direct(address_t address, user_ptr<const char> buffer, size_t count)
{
    char piece[WRITE_PIECE];
    for (size_t done = 0; done < count; done += sizeof piece) {
        size_t size = std::min(count - done, sizeof piece);
        if (address < KERNEL_BASE || user_copy_in(piece, buffer + done, size))
            return -EFAULT;
        memcpy(pointer_to(address + done), piece, size);
    }
    return count;
}

s64 memory_lseek(open_file& file, s64 offset, unsigned origin)
{
    if (origin != SEEK_SET && origin != SEEK_CUR)
        return -EINVAL;
    return file.position = origin == SEEK_SET ? offset : file.position + offset;
}

long read_mem(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    count = part_below(physical_address(high_memory), position, count);
    return advance(position, read_direct(buffer, kernel_address(position), count));
}

long write_mem(open_file&, user_ptr<const char> buffer, size_t count, s64& position)
{
    count = part_below(physical_address(high_memory), position, count);
    return advance(position, write_direct(kernel_address(position), buffer, count));
}

// A seek to a kernel address sign-extends it, so only the low half of the position counts.
long read_kmem(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    auto address = static_cast<address_t>(position);
    long direct = read_direct(buffer, address, part_below(high_memory, address, count));
    if (direct < 0 || static_cast<size_t>(direct) == count)
        return advance(position, direct);

    long mapped = read_vmalloc_space(buffer + direct, address + direct, count - direct);
    return advance(position, mapped < 0 ? mapped : direct + mapped);
}

long write_kmem(open_file&, user_ptr<const char> buffer, size_t count, s64& position)
{
    auto address = static_cast<address_t>(position);
    return advance(position,
                   write_direct(address, buffer, part_below(high_memory, address, count)));
}

int mmap_mem(open_file& file, vm_area_struct& area)
{
    if (offset_in_page(area.offset))
        return -ENXIO;
    if (area.offset >= physical_address(high_memory) || file.flags & O_SYNC) {
        area.page_prot = without_caching(area.page_prot);
        area.flags |= AREA_IO;
    }
    return remap_page_range(area.start, area.offset, area.size(), area.page_prot) ? -EAGAIN : 0;
}

// `move` transfers one byte between a place in the buffer and a port.
template <typename Move>
long transfer_ports(user_ptr<const void> buffer, size_t count, s64& position, Move move)
{
    if (!user_access_ok(buffer, count))
        return -EFAULT;
    count = part_below(PORT_COUNT, position, count);
    size_t done = 0;
    while (done < count && move(done, position + done) == 0)
        ++done;
    return advance(position, done || !count ? static_cast<long>(done) : -EFAULT);
}

long read_ports(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    return transfer_ports(buffer, count, position, [&](size_t at, unsigned port) {
        return user_write_value(read_port(port), buffer + at);
    });
}

long write_ports(open_file&, user_ptr<const char> buffer, size_t count, s64& position)
{
    return transfer_ports(buffer, count, position, [&](size_t at, unsigned port) {
        char value;
        int error = user_read_value(value, buffer + at);
        if (!error)
            write_port(port, value);
        return error;
    });
}

s64 null_lseek(open_file& file, s64, unsigned)
{
    return file.position = 0;
}

long read_nothing(open_file&, user_ptr<char>, size_t, s64&)
{
    return 0;
}

long discard(open_file&, user_ptr<const char>, size_t count, s64&)
{
    return count;
}

long write_full(open_file&, user_ptr<const char>, size_t, s64&)
{
    return -ENOSPC;
}

// Replaces whole pages by the zero page for as long as they are private and writable. Returns
// where it stopped.
address_t remap_to_zeros(address_t address, address_t end)
{
    mm_struct& mm = *current->mm;
    semaphore_guard areas{mm.mmap_sem};
    for (vm_area_struct* area = find_vma(&mm, address); area && address < end;
         area = area->next()) {
        if (area->start > address || !area->has(AREA_WRITE) || area->has(AREA_SHARED))
            break;
        size_t size = std::min(area->end, end) - address;
        unmap_pages(mm, address, size);
        if (map_range_to_zero_page(address, size, PAGE_READONLY))
            break;
        address += size;
    }
    return address;
}

// Returns where it stopped, which is short of `end` after a fault.
address_t write_zeros(address_t address, address_t end)
{
    while (address < end) {
        size_t size = std::min(end - address, PAGE_SIZE - offset_in_page(address));
        if (size_t undone = user_clear(user_ptr<void>{address}, size))
            return address + size - undone;
        address += size;
        reschedule_if_needed();
    }
    return address;
}

long read_zero(open_file&, user_ptr<char> buffer, size_t count, s64&)
{
    if (!count)
        return 0;
    if (!user_access_ok(buffer, count))
        return -EFAULT;

    address_t start = buffer.address();
    address_t end = start + count;
    address_t head_end = count < REMAP_THRESHOLD ? end : page_align_up(start);
    address_t reached = write_zeros(start, head_end);
    if (reached == head_end && reached < end)
        reached = write_zeros(remap_to_zeros(reached, page_align_down(end)), end);
    return reached > start ? static_cast<long>(reached - start) : -EFAULT;
}

int mmap_zero(open_file&, vm_area_struct& area)
{
    if (area.has(AREA_SHARED))
        return -EINVAL;
    return map_range_to_zero_page(area.start, area.size(), area.page_prot) ? -EAGAIN : 0;
}

constexpr open_file_operations mem_operations = {
    .seek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem};
constexpr open_file_operations kmem_operations = {
    .seek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_mem};
constexpr open_file_operations null_operations = {
    .seek = null_lseek, .read = read_nothing, .write = discard};
constexpr open_file_operations port_operations = {
    .seek = memory_lseek, .read = read_ports, .write = write_ports};
constexpr open_file_operations zero_operations = {
    .seek = null_lseek, .read = read_zero, .write = discard, .mmap = mmap_zero};
constexpr open_file_operations full_operations = {
    .seek = null_lseek, .read = read_zero, .write = write_full};

constexpr struct {
    unsigned minor;
    const open_file_operations& operations;
} devices[] = {
    {1, mem_operations},  {2, kmem_operations}, {3, null_operations},   {4, port_operations},
    {5, zero_operations}, {7, full_operations}, {8, random_operations}, {9, urandom_operations},
};

int memory_open(inode& node, open_file& file)
{
    for (const auto& device : devices) {
        if (device.minor == minor_of(node.special_device)) {
            file.operations = &device.operations;
            return 0;
        }
    }
    return -ENXIO;
}

constexpr open_file_operations memory_operations = {.open = memory_open};

} // namespace

BOOT_CODE void memory_devices_setup()
{
    if (register_chrdev(MEMORY_MAJOR, "mem", memory_operations))
        printk("unable to get major %d for memory devs\n", MEMORY_MAJOR);
}

// mkswap, swapon and swapoff.

#include "abi/block.h"
#include "abi/swap_header.h"
#include "commands/commands.h"

#include <string.h>

namespace {

constexpr long page_size = sizeof(swap_header);
constexpr long sector_size = 512;

// Or the negative error number.
long size_in_pages(int area)
{
    stat_record status;
    if (int error = sys::fstat(area, &status))
        return error;
    if ((status.mode & S_IFMT) != S_IFBLK)
        return status.size / page_size;
    // A block device does not give its capacity in status.size, so the driver is asked for it in
    // sectors of 512 bytes. With pages of 4096 bytes, 8 sectors make a page and 80000 sectors give
    // 10000 pages.
    long sectors = 0;
    int error = sys::ioctl(area, block_ioctl::get_size, &sectors);
    return error ? error : sectors / (page_size / sector_size);
}

} // namespace

void command_mkswap(const invocation& call)
{
    const char* path = call.operands[0];
    descriptor area{sys::open(path, O_WRONLY)};
    // Holds either the size or a negative error from opening or measuring, so one check reports
    // them all.
    long room = area.error() ? area.error() : size_in_pages(area);
    if (!check(path, room))
        return;
    // The operand is in KB and rounds down to whole pages: with pages of 4096 bytes, 4099 KB gives
    // 1024.
    long pages =
        call.operands.size() > 1 ? number_operand(call.operands[1]) / (page_size / KB) : room;
    if (pages < 2 || pages > room)
        return complain(path, "Too small");

    // The boot block is left alone, since it may hold a partition table.
    static swap_header header;
    header.version = SWAP_HEADER_VERSION;
    header.last_page = pages;
    memcpy(header.signature, NEW_SWAP_SIGNATURE, sizeof header.signature);
    std::string_view bytes(reinterpret_cast<const char*>(&header), sizeof header);
    // Seeking past the boot block and dropping as many bytes from the front keeps the rest at its
    // proper offset. The fsync brings out write errors that could otherwise appear after the
    // command has ended.
    if (check(path, sys::lseek(area, sizeof header.boot_block, SEEK_SET)) &&
        check(path, write_all(area, bytes.substr(sizeof header.boot_block))))
        check(path, sys::fsync(area));
}

void command_swapon(const invocation& call)
{
    unsigned flags = 0;
    if (const char* text = call.value('p')) {
        unsigned long priority = number_operand(text);
        // A larger number would spill out of the priority bits into the flags it is combined with.
        if (priority > SWAP_PRIORITY_MASK)
            return complain(text, error_text(-ERANGE));
        flags = SWAP_FLAG_PREFER | priority;
    }
    for (const char* path : call.operands)
        check(path, sys::swapon(path, flags));
}

void command_swapoff(const invocation& call)
{
    for (const char* path : call.operands)
        check(path, sys::swapoff(path));
}

// The screen memory devices, major 7: a console's cells as text, or with attributes behind a
// four-byte header.
//
// Transfers go a piece at a time through a small kernel buffer. The user copy may sleep in a page
// fault, so each piece looks the console and its size up again with the console bottom half held
// off, and holds it off only while it touches the screen.

#include "abi/fcntl.h"
#include "console_core.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "vfs/devices.h"
#include "vfs/file.h"
#include "vfs/inode.h"

#include <algorithm>

namespace {

constexpr unsigned ATTRIBUTES = 0x80;
constexpr unsigned CONSOLE_BITS = 0x7f;
constexpr unsigned HEADER = 4;
constexpr size_t PIECE = 64;

struct vcs_target {
    vc_record* vc;
    bool attributes;
    bool foreground; // the visible window rather than the origin
};

unsigned minor_of_file(const open_file& file)
{
    return minor_of(file.inode().special_device);
}

// The console of a minor, or null. Minors 64-127 and 192-255 name none.
vcs_target target_of(unsigned minor)
{
    // Console minors count from one, as 0 stands for whichever console is in the foreground. Minor
    // 3 is console index 2, and 0x83 is the same console with attributes.
    unsigned console = minor & CONSOLE_BITS;
    bool foreground = console == 0;
    // Not >=, because the number MAX_CONSOLES names the last console, at index MAX_CONSOLES - 1.
    if (console > MAX_CONSOLES)
        return {nullptr, false, false};
    vc_record* vc = vc_of(foreground ? foreground_console : console - 1);
    return {vc, (minor & ATTRIBUTES) != 0, foreground};
}

s64 size_of(const vcs_target& target)
{
    // A screen of 25 rows by 80 columns is 2000 bytes as text, and 4004 with attributes: two bytes
    // a cell plus the header.
    s64 cells = s64{target.vc->rows} * target.vc->cols;
    return target.attributes ? 2 * cells + HEADER : cells;
}

u16* cell_at(const vcs_target& target, unsigned cell)
{
    return screen_cell_address(*target.vc, cell, target.foreground);
}

u8 byte_at(const vcs_target& target, s64 position)
{
    vc_record& vc = *target.vc;
    if (!target.attributes)
        return static_cast<u8>(
            screen_cell_read(vc, cell_at(target, static_cast<unsigned>(position))));
    if (position < HEADER) {
        // Each value is cut to one byte, in the order rows, columns, cursor column, cursor row.
        const u8 header[HEADER] = {static_cast<u8>(vc.rows), static_cast<u8>(vc.cols),
                                   static_cast<u8>(vc.x), static_cast<u8>(vc.y)};
        return header[position];
    }
    // After the header each cell takes two bytes, character first: position 4 is the character of
    // cell 0, position 5 its attribute, position 6 the character of cell 1.
    auto offset = static_cast<unsigned>(position - HEADER);
    u16 cell = screen_cell_read(vc, cell_at(target, offset / 2));
    return static_cast<u8>(offset & 1 ? cell >> 8 : cell);
}

int vcs_dev_open(inode& node, open_file&)
{
    unsigned minor = minor_of(node.special_device);
    unsigned console = minor & CONSOLE_BITS;
    if (console > MAX_CONSOLES)
        return -ENXIO;
    // The foreground minors skip this test. Opening does not pin the console, so seeks and
    // transfers look it up again and can still fail with -ENXIO.
    if (console && !vc_is_allocated(console - 1))
        return -ENXIO;
    return 0;
}

s64 vcs_dev_seek(open_file& file, s64 offset, unsigned origin)
{
    console_bh_guard held;
    vcs_target target = target_of(minor_of_file(file));
    if (!target.vc)
        return -ENXIO;
    s64 size = size_of(target);
    switch (origin) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        offset += file.position;
        break;
    case SEEK_END:
        offset += size;
        break;
    default:
        return -EINVAL;
    }
    // The position just past the last byte is allowed; a read there returns 0.
    if (offset < 0 || offset > size)
        return -EINVAL;
    return file.position = offset;
}

// The count so far, or the error when there is none.
long so_far(size_t done, long error)
{
    // A transfer that fails midway reports the bytes already moved, and the file position matches
    // them; the error shows only when nothing was moved.
    return done ? static_cast<long>(done) : error;
}

long vcs_dev_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    unsigned minor = minor_of_file(file);
    u8 piece[PIECE];
    size_t done = 0;
    while (done < count) {
        size_t length;
        {
            console_bh_guard held;
            vcs_target target = target_of(minor);
            if (!target.vc)
                return so_far(done, -ENXIO);
            s64 size = size_of(target);
            // The console may have been resized since the last piece, so the position is checked
            // against the size found now.
            if (position < 0 || position > size)
                return so_far(done, -EINVAL);
            // With 2000 bytes, position 1990 and 100 bytes wanted, this gives 10; the next round
            // gives 0 and ends the loop.
            length = static_cast<size_t>(
                std::min<s64>({s64{PIECE}, s64(count - done), size - position}));
            for (size_t i = 0; i < length; ++i)
                piece[i] = byte_at(target, position + static_cast<s64>(i));
        }
        if (!length)
            break;
        // The guard's scope has ended, since this copy may sleep; the piece is a snapshot taken
        // under it.
        size_t left = user_copy_out(buffer + done, piece, length);
        // A copy that faults may stop short of the fault: the rest goes a byte at a time.
        size_t copied = length - left;
        while (left && !user_write_value(piece[copied], (buffer + done + copied).as<u8>())) {
            ++copied;
            --left;
        }
        position += static_cast<s64>(copied);
        done += copied;
        if (left)
            return so_far(done, -EFAULT);
    }
    return static_cast<long>(done);
}

struct cell_run {
    u16* first = nullptr;
    u16* last = nullptr;

    // Widens the run to take in the cell. Both ends are inclusive, and null means that no cell was
    // written.
    void add(u16* cell)
    {
        first = first ? std::min(first, cell) : cell;
        last = last ? std::max(last, cell) : cell;
    }
};

void write_byte(const vcs_target& target, s64 position, u8 value, u8 cursor[2], cell_run& run)
{
    vc_record& vc = *target.vc;
    if (!target.attributes) {
        u16* cell = cell_at(target, static_cast<unsigned>(position));
        // The text device replaces the low byte only, so the cell keeps its attribute.
        screen_cell_write(vc, static_cast<u16>((screen_cell_read(vc, cell) & 0xff00) | value),
                          cell);
        run.add(cell);
        return;
    }
    if (position < HEADER) {
        // Rows and columns cannot be set here, so bytes 0 and 1 are dropped; bytes 2 and 3 become
        // the new cursor column and row.
        if (position >= 2)
            cursor[position - 2] = value;
        return;
    }
    auto offset = static_cast<unsigned>(position - HEADER);
    u16* cell = cell_at(target, offset / 2);
    u16 old = screen_cell_read(vc, cell);
    // With an old cell of 0x0741, writing 0x1f at an odd offset gives 0x1f41, and writing 0x42 at
    // an even one gives 0x0742.
    u16 updated = offset & 1 ? static_cast<u16>((old & 0x00ff) | value << 8)
                             : static_cast<u16>((old & 0xff00) | value);
    screen_cell_write(vc, updated, cell);
    run.add(cell);
}

long vcs_dev_write(open_file& file, user_ptr<const char> buffer, size_t count, s64& position)
{
    unsigned minor = minor_of_file(file);
    u8 piece[PIECE];
    size_t done = 0;
    while (done < count) {
        size_t length = std::min(PIECE, count - done);
        size_t left = user_copy_in(piece, buffer + done, length);
        // Only a copy that brought nothing fails at once. A partial one is written to the screen
        // first, and the fault ends the call below.
        if (left == length)
            return so_far(done, -EFAULT);
        length -= left;

        // Taken after the user copy, which may sleep, and released at the end of each round,
        // before the next copy.
        console_bh_guard held;
        vcs_target target = target_of(minor);
        if (!target.vc)
            return so_far(done, -ENXIO);
        vc_record& vc = *target.vc;
        s64 size = size_of(target);
        if (position < 0 || position > size)
            return so_far(done, -EINVAL);
        // Writing stops at the end of the screen, so the caller sees a short count, or 0 when it
        // began there.
        length = static_cast<size_t>(std::min<s64>(s64(length), size - position));
        if (!length)
            break;
        u8 cursor[2];
        // Loaded with the present cursor so that a write covering only one of its two bytes keeps
        // the other.
        console_cursor_get(vc, cursor);
        // True only if the piece reaches byte 2 or 3: two bytes from position 0 do not, three do.
        // Through a foreground minor the cursor stays put.
        bool moves_cursor = target.attributes && !target.foreground && position < HEADER &&
                            position + static_cast<s64>(length) > 2;
        cell_run run;
        for (size_t i = 0; i < length; ++i)
            write_byte(target, position + static_cast<s64>(i), piece[i], cursor, run);
        if (moves_cursor)
            console_cursor_put(vc, cursor);
        // Null when the piece held header bytes only. Otherwise one update covers the whole run,
        // after all its cells are written.
        if (run.first)
            display_update_if_visible(vc, run.first,
                                      static_cast<unsigned>(run.last - run.first) + 1);
        position += static_cast<s64>(length);
        done += length;
        if (left)
            return so_far(done, -EFAULT);
    }
    return static_cast<long>(done);
}

constexpr open_file_operations vcs_file_operations = {
    .seek = vcs_dev_seek,
    .read = vcs_dev_read,
    .write = vcs_dev_write,
    .open = vcs_dev_open,
};

} // namespace

int vcs_device_init()
{
    int error = register_chrdev(VCS_MAJOR, "vcs", vcs_file_operations);
    if (error)
        printk("unable to get major %d for vcs device", VCS_MAJOR);
    return error;
}

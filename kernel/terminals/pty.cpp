// Pseudo-terminals: what is written on one side is received by the other side's line discipline.
//
// There is no buffer in between, so a writer has to hear whenever the other side's reader makes
// room. Each side therefore stays marked as throttled, and its discipline keeps unthrottling it.

#include "core/printk.h"
#include "tty_core.h"

#include <algorithm>

namespace {

// Registers a master and a slave driver whose records are linked in pairs, and moves bytes
// straight from a writer's call into the line discipline of tty.link. The write functions ask that
// discipline for room, offer at most that much and report what went over, so a short or zero count
// is normal. When a reader has made room, pty_unthrottle wakes the writers on the opposite side.
// Open and close judge by the counts and the other_closed flag whether a partner is still there.
constexpr int PTY_COUNT = 256;
constexpr s16 PTY_MASTER_MAJOR = 2;
constexpr s16 PTY_SLAVE_MAJOR = 3;

// A master has no output queued until the slave has this much unread input.
constexpr size_t MASTER_BACKLOG = n_tty_state::ring_size / 2;

// A slave's last file, and the master.
constexpr int LAST_SLAVE_USERS = 2;

struct pty_side {
    tty_driver_desc driver;
    tty_record* table[PTY_COUNT];
    termios* settings[PTY_COUNT];
    termios* locked[PTY_COUNT];
};

// What both sides of one pair share. Each open of a side wakes whoever waits for the pair to be
// opened.
struct pty_pair {
    int magic; // not used
    wait_head open_wait;
};

int pty_refcount;
constinit pty_side masters{};
constinit pty_side slaves{};
constinit pty_pair pairs[PTY_COUNT]{};

int pty_open(tty_record& tty, open_file&)
{
    unsigned pair = minor_of(tty.device) - tty.driver.minor_start;
    if (!tty.link || pair >= PTY_COUNT)
        return -ENODEV;
    tty.driver_data = &pairs[pair];
    tty_record& other = *tty.link;
    // The partner's count must be exactly one. A slave needs its master's single open, while a
    // master finds the one that its own open added to the slave, so slave files left over from
    // before make it fail.
    if (tty.has_flag(tty_flag::other_closed) || other.has_flag(tty_flag::pty_locked) ||
        other.count != 1)
        return -EIO;

    other.clear_flag(tty_flag::other_closed);
    wake_sleepers(pairs[pair].open_wait);
    tty.set_flag(tty_flag::throttled);
    return 0;
}

void disconnect(tty_record& tty)
{
    wake_interruptible_sleepers(tty.read_wait);
    wake_interruptible_sleepers(tty.write_wait);
    tty.packet = false;
}

void pty_close(tty_record& tty, open_file&)
{
    if (tty.is_pty_master() && tty.count > 1)
        printk("master pty_close: count = %d!!\n", tty.count);
    // The count still includes the file being closed, and a slave's holds one for its open master
    // too. With two slave files it is 3 and nothing happens; with the last one it is 2 and the
    // sides are disconnected.
    if (!tty.is_pty_master() && tty.count > LAST_SLAVE_USERS)
        return;

    disconnect(tty);
    disconnect(*tty.link);
    tty.link->set_flag(tty_flag::other_closed);
    if (tty.is_pty_master()) {
        // Without its master the pair is finished, so this side is marked too and the slave is
        // hung up. A closed slave leaves the master in use and can be opened again.
        tty.set_flag(tty_flag::other_closed);
        tty_hangup_now(*tty.link);
    }
}

size_t room_beyond(tty_record& tty)
{
    return tty.link->call_discipline(&ldisc_ops::receive_room);
}

size_t hand_over(tty_record& tty, const u8* bytes, size_t count)
{
    // Room is asked for again here, because copying from user memory can sleep and the other side
    // may have filled up since.
    count = std::min(count, room_beyond(tty));
    tty.link->call_discipline(&ldisc_ops::receive_buf, bytes, nullptr, count);
    return count;
}

// The flip area has no other use here, and serves as the buffer for the copy.
long write_from_user(tty_record& tty, user_ptr<const u8> source, size_t count)
{
    semaphore_guard turn{tty.flip.pty_sem};
    u8* buffer = reinterpret_cast<u8*>(&tty.flip.buffers);

    size_t written = 0;
    while (size_t piece = std::min({count - written, room_beyond(tty), sizeof tty.flip.buffers})) {
        // user_copy_in returns what it could not copy. If 30 of 100 bytes fail, 70 are handed
        // over; a next turn that copies nothing then ends the write with the count so far.
        piece -= user_copy_in(buffer, source + written, piece);
        if (!piece)
            return written ? static_cast<long>(written) : -EFAULT;
        written += hand_over(tty, buffer, piece);
    }
    return written;
}

long pty_write(tty_record& tty, tty_source bytes, size_t count)
{
    if (tty.stopped)
        return 0;
    if (bytes.from_user())
        return write_from_user(tty, bytes.in_user(), count);
    return hand_over(tty, bytes.in_kernel(), count);
}

size_t pty_write_room(tty_record& tty)
{
    return tty.stopped ? 0 : room_beyond(tty);
}

size_t pty_chars_in_buffer(tty_record& tty)
{
    size_t unread = tty.link->call_discipline(&ldisc_ops::chars_in_buffer);
    // For a master, unread input below half a ring counts as nothing, so a wait for its output to
    // drain can end before the slave has read everything.
    return tty.is_pty_master() && unread < MASTER_BACKLOG ? 0 : unread;
}

void pty_flush_buffer(tty_record& tty)
{
    tty.link->call_discipline(&ldisc_ops::flush_buffer);
    tty_report_packet_event(tty, packet_status::output_flushed);
}

void pty_unthrottle(tty_record& tty)
{
    tty_wake_writers(*tty.link);
    tty.set_flag(tty_flag::throttled);
}

void pty_set_termios(tty_record& tty, const termios&)
{
    tty.termios->c_cflag = (tty.termios->c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD;
}

int pty_ioctl(tty_record& tty, open_file&, unsigned request, unsigned long argument)
{
    if (request != tty_request::lock_slave)
        return -ENOIOCTLCMD;
    int locked;
    if (int error = get_argument(locked, argument))
        return error;
    // Set on the master, where the slave's pty_open looks for it; a nonzero argument locks and
    // zero unlocks.
    tty.set_flag(tty_flag::pty_locked, locked);
    return 0;
}

BOOT_CODE tty_driver_desc& describe(pty_side& side, pty_side& other, const char* driver_name,
                                    const char* name, s16 major, s16 subtype)
{
    side.driver = {
        .magic = TTY_DRIVER_MAGIC,
        .driver_name = driver_name,
        .name = name,
        .major = major,
        .num = PTY_COUNT,
        .type = tty_type::pty,
        .subtype = subtype,
        .init_termios = tty_std_termios,
        .flags = tty_driver_flag::reset_termios | tty_driver_flag::raw_capable,
        .refcount = &pty_refcount,
        .other = &other.driver,
        .table = side.table,
        .termios = side.settings,
        .termios_locked = side.locked,
        .driver_state = pairs,
        .ops =
            {
                .open = pty_open,
                .close = pty_close,
                .write = pty_write,
                .write_room = pty_write_room,
                .chars_in_buffer = pty_chars_in_buffer,
                .set_termios = pty_set_termios,
                .unthrottle = pty_unthrottle,
                .flush_buffer = pty_flush_buffer,
            },
    };
    side.driver.init_termios.c_cflag = B38400 | CS8 | CREAD;
    return side.driver;
}

} // namespace

BOOT_CODE void pty_setup()
{
    tty_driver_desc& master =
        describe(masters, slaves, "pty_master", "pty", PTY_MASTER_MAJOR, tty_subtype::master);
    // The master passes bytes raw: with these modes cleared, echo, line editing and newline
    // translation are left to the slave.
    master.init_termios.c_iflag = master.init_termios.c_oflag = master.init_termios.c_lflag = 0;
    master.ops.ioctl = pty_ioctl;
    if (tty_register_driver(master))
        panic("Couldn't register pty driver");

    if (tty_register_driver(
            describe(slaves, masters, "pty_slave", "ttyp", PTY_SLAVE_MAJOR, tty_subtype::slave)))
        panic("Couldn't register pty slave driver");
}

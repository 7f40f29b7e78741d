// The life of a terminal record: built by the first open of its device, freed by the last close.
//
// The two records of a pseudo-terminal are built and freed together. A side whose last close has
// begun is marked closing, and cannot be opened again before the pair is gone.

#include "core/printk.h"
#include "core/scheduler.h"
#include "memory/slab.h"
#include "tty_core.h"
#include "vfs/devices.h"

// Builds, counts and frees terminal records, which are found through driver tables indexed by
// minor number. init_dev holds tty_table_sem while it either builds a record, with its partner for
// a pseudo-terminal, or counts one more open of an existing one. release_dev checks the tables,
// calls the driver's close, empties the wait queues, lowers the counts and destroys the records
// once neither side has a user left. A master's open counts on its slave as well, and last_close,
// release_dev and tty_count_check depend on that.
static_assert(sizeof(tty_record) <= TTY_RECORD_IMAGE_SIZE && TTY_RECORD_IMAGE_SIZE <= PAGE_SIZE);

namespace {

// Building a record sleeps; this keeps a second open from building it too.
constinit counting_sem tty_table_sem;

tty_record& tty_record_init(address_t page)
{
    tty_record& tty = *new (pointer_to(page)) tty_record{};
    tty.magic = TTY_MAGIC;
    tty.ldisc = ldisc_table[N_TTY];
    tty.pgrp = NO_PROCESS_GROUP;
    // Both tasks carry the record's address, so queued ones must have run before the page is
    // freed; destroy runs the queues for that reason.
    tty.flip.task = {.routine = tty_flip_deliver, .data = &tty};
    tty.hangup_task = {.routine = do_tty_hangup, .data = &tty};
    return tty;
}

// The memory for one record, which nobody else sees before `install`.
class record_parts {
public:
    bool allocate(const tty_driver_desc& driver, int index)
    {
        // The allocations that can fail are made here, before install puts anything in the tables.
        // Settings are allocated only for a slot that has none, and the owning members free what
        // was obtained if a later step fails.
        return (page_ = owned_page::allocate_zeroed()) &&
               (driver.termios[index] ||
                (settings_ = make_owned<termios>(ALLOC_KERNEL, driver.init_termios))) &&
               (driver.termios_locked[index] || (locked_ = make_owned<termios>(ALLOC_KERNEL)));
    }

    tty_record& install(const tty_driver_desc& driver, int index)
    {
        if (settings_)
            driver.termios[index] = settings_.release();
        if (locked_)
            driver.termios_locked[index] = locked_.release();

        tty_record& tty = tty_record_init(page_.release());
        tty.driver = driver;
        tty.device = make_device(driver.major, driver.minor_start + index);
        tty.termios = driver.termios[index];
        tty.termios_locked = driver.termios_locked[index];
        driver.table[index] = &tty;
        ++*driver.refcount;
        return tty;
    }

private:
    owned_page page_;
    owned<termios> settings_;
    owned<termios> locked_;
};

void free_record(tty_record& tty, int index)
{
    const tty_driver_desc& driver = tty.driver;
    driver.table[index] = nullptr;
    // Settings outlive the record unless the driver asks for a reset, and the next install then
    // uses them again. The locked settings stay in their slot either way.
    if (driver.flags & tty_driver_flag::reset_termios)
        kfree(std::exchange(driver.termios[index], nullptr));
    tty.magic = 0;
    --*driver.refcount;
    // Must come last: driver refers to the copy inside the record, which lies in this page.
    free_pages(address_of(&tty), 0);
}

void release_tty_records(tty_record& tty, int index)
{
    if (tty.link)
        free_record(*tty.link, index);
    free_record(tty, index);
}

void count_open(tty_record& tty)
{
    // Opening a master gives 1 for it and 1 for its slave, so two files on the slave bring the
    // slave's count to 3.
    if (tty.is_pty_master())
        ++tty.link->count;
    ++tty.count;
}

int open_disciplines(tty_record& tty)
{
    int error = tty.call_discipline(&ldisc_ops::open);
    if (error || !tty.link)
        return error;
    // If the partner's discipline fails to open, the one already opened is closed, so that build
    // has only the records left to release.
    error = tty.link->call_discipline(&ldisc_ops::open);
    if (error)
        tty.call_discipline(&ldisc_ops::close);
    return error;
}

error_or<tty_record*> build(const tty_driver_desc& driver, int index)
{
    bool paired = driver.type == tty_type::pty;
    record_parts own;
    record_parts other;
    if (!own.allocate(driver, index) || (paired && !other.allocate(*driver.other, index)))
        return -ENOMEM;

    tty_record& tty = own.install(driver, index);
    if (paired) {
        tty.link = &other.install(*driver.other, index);
        tty.link->link = &tty;
    }
    count_open(tty);

    if (int error = open_disciplines(tty)) {
        printk("init_dev: ldisc open failed, clearing slot %d\n", index);
        release_tty_records(tty, index);
        return error;
    }
    return &tty;
}

error_or<tty_record*> reopen(tty_record& tty, const tty_driver_desc& driver)
{
    // A master takes a single open at a time; a slave can be opened repeatedly until it is marked
    // closing.
    if (tty.has_flag(tty_flag::closing) || (tty.is_pty_master() && tty.count))
        return -EIO;
    count_open(tty);

    // Two drivers may share one table.
    interrupt_guard masked;
    tty.driver = driver;
    return &tty;
}

bool in_tables(const tty_record* side, const tty_driver_desc& driver, int index, dev_t device,
               bool is_other)
{
    const char* table = nullptr;
    if (!side || driver.table[index] != side)
        table = "table";
    else if (driver.termios[index] != side->termios)
        table = "termios";
    else if (driver.termios_locked[index] != side->termios_locked)
        table = "termios_locked";
    else
        return true;

    // A wrong or null record is reported as "tty", other mismatches by the table's own name. A
    // partner whose settings differ in slot 3 gives "other->termios[3] not o_termios".
    const char* field = driver.table[index] != side || !side ? "tty" : table;
    printk("release_dev: %s%s[%d] not %s%s for (%s)\n", is_other ? "other->" : "driver.", table,
           index, is_other ? "o_" : "", field, kdevname(device));
    return false;
}

bool tables_agree(const tty_record& tty, int index)
{
    if (index < 0 || index >= tty.driver.num) {
        printk("release_dev: bad idx when trying to free (%s)\n", kdevname(tty.device));
        return false;
    }
    if (!in_tables(&tty, tty.driver, index, tty.device, false))
        return false;
    if (!tty.driver.other)
        return true;
    if (!in_tables(tty.link, *tty.driver.other, index, tty.device, true))
        return false;
    if (tty.link->link != &tty)
        printk("release_dev: bad pty pointers\n");
    return tty.link->link == &tty;
}

// Which sides lose their last user with one close.
struct last_close {
    bool own;
    bool other;

    // The counts still include the closing file. A master at 1 whose slave is at 2 loses only its
    // own side, and its close lowers the slave to 1. When that slave file closes, the counts are 1
    // and 0, so both members are true.
    explicit last_close(const tty_record& tty)
        : own(tty.count <= 1), other(tty.link && tty.link->count <= (tty.is_pty_master() ? 1 : 0))
    {}
};

bool rouse(wait_head& head)
{
    bool occupied = head.has_sleepers();
    wake_sleepers(head);
    return occupied;
}

bool rouse_sleepers(tty_record& tty)
{
    bool readers = rouse(tty.read_wait);
    // Operand order matters: with readers first, a true value would skip waking the writers.
    return rouse(tty.write_wait) || readers;
}

// Nobody may be left on the queues of a record that is about to go. A redirected writer is there
// without a file of the terminal, and leaves once the redirect has ended.
last_close clear_queues(tty_record& tty)
{
    for (;;) {
        // Worked out afresh in each turn, since yielding lets other tasks open or close the
        // terminal.
        last_close last{tty};
        if ((last.own || last.other) && (console_redirect == &tty || console_redirect == tty.link))
            console_redirect = nullptr;

        bool occupied = last.own && rouse_sleepers(tty);
        occupied |= last.other && rouse_sleepers(*tty.link);
        if (!occupied)
            return last;
        printk("release_dev: %s: read/write wait queue active!\n", tty_device_name(&tty).text);
        yield_processor();
    }
}

void uncount(tty_record& tty, const char* what)
{
    if (--tty.count >= 0)
        return;
    printk("release_dev: bad %s (%d) for %s\n", what, tty.count, tty_device_name(&tty).text);
    tty.count = 0;
}

void close_discipline(tty_record& tty)
{
    tty.call_discipline(&ldisc_ops::close);
    tty_install_discipline(tty, ldisc_table[N_TTY]);
}

void destroy(tty_record& tty, int index)
{
    // The disciplines are closed while both records still exist, and queued work that runs below
    // finds N_TTY installed in their place.
    close_discipline(tty);
    if (tty.link)
        close_discipline(*tty.link);

    // A delivery or a hang-up of these records may still be queued.
    {
        bottom_half_guard as_at_a_tick;
        task_queue_run(tq_timer);
    }
    task_queue_run(tq_scheduler);
    release_tty_records(tty, index);
}

} // namespace

tty_record* tty_magic_check(const open_file& file, const char* routine)
{
    auto* tty = static_cast<tty_record*>(file.private_data);
    if (tty && tty->magic == TTY_MAGIC)
        return tty;
    printk("Warning: %s for %s(%s) in %s\n", tty ? "bad magic number" : "null TTY",
           tty ? "tty struct " : "", kdevname(file.inode().special_device), routine);
    return nullptr;
}

void tty_count_check(const tty_record& tty, const char* routine)
{
    // The master's open accounts for one use of the slave without a file on it: an open master and
    // two slave files give 1 + 2 = 3.
    int users = tty.is(tty_type::pty, tty_subtype::slave) && tty.link && tty.link->count;
    for (const open_file& file : in_use_files)
        users += file.private_data == &tty;
    if (users != tty.count)
        printk("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", kdevname(tty.device),
               tty.count, users, routine);
}

error_or<tty_record*> init_dev(dev_t device)
{
    semaphore_guard building{tty_table_sem};
    tty_driver_desc* driver = tty_driver_for_device(device);
    if (!driver || !driver->table)
        return -ENODEV;

    // With a minor_start of 64, for example, minor 66 lands in slot 2.
    int index = minor_of(device) - driver->minor_start;
    if (tty_record* tty = driver->table[index])
        return reopen(*tty, *driver);
    return build(*driver, index);
}

void release_dev(open_file& file)
{
    tty_record* found = tty_magic_check(file, "release_dev");
    if (!found)
        return;
    tty_record& tty = *found;
    tty_count_check(tty, "release_dev");
    tty_fasync(-1, file, false);

    int index = tty.index();
    if (!tables_agree(tty, index))
        return;
    // The driver sees counts that still include this file, which the comparisons in pty_close rely
    // on.
    tty.call_driver(&tty_driver_ops::close, file);

    // Nothing sleeps from here until the closing sides are marked.
    last_close last = clear_queues(tty);
    if (tty.is_pty_master())
        uncount(*tty.link, "pty slave count");
    uncount(tty, "tty->count");
    file.private_data = nullptr;

    if (last.own)
        tty.set_flag(tty_flag::closing);
    if (last.other)
        tty.link->set_flag(tty_flag::closing);
    if (last.own || last.other) {
        tty_take_from_all_tasks(tty);
        if (tty.link)
            tty_take_from_all_tasks(*tty.link);
    }
    // A closed master whose slave is still in use leaves both records standing; the slave's last
    // close then destroys the pair.
    if (last.own && (!tty.link || last.other))
        destroy(tty, index);
}

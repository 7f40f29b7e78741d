// What the files of the terminal core share.
#pragma once

#include "cpu_board/user_access.h"
#include "terminals/tty.h"
#include "vfs/file.h"

constexpr dev_t FOREGROUND_CONSOLE_DEVICE = make_device(TTY_MAJOR, 0);
constexpr dev_t CONTROLLING_TTY_DEVICE = make_device(TTY_AUXILIARY_MAJOR, 0);
constexpr dev_t CONSOLE_DEVICE = make_device(TTY_AUXILIARY_MAJOR, 1);

extern const open_file_operations tty_file_operations;
extern const open_file_operations hung_up_tty_operations;

// Where writes to the console go instead, if anywhere.
extern tty_record* console_redirect;

// Such a file is exempt from job control and outlives a hang-up.
bool is_console_file(const open_file& file);

// The file's terminal; null, after a warning, if it has none or a damaged one.
tty_record* tty_magic_check(const open_file& file, const char* routine);

// Warns if `count` disagrees with the open files.
void tty_count_check(const tty_record& tty, const char* routine);

// Finds or builds the record of a device, and counts one more open of it.
error_or<tty_record*> init_dev(dev_t device);
void release_dev(open_file& file);

int tty_open(inode& node, open_file& file);
int tty_fasync(int descriptor, open_file& file, bool on);
int tty_ioctl(inode& node, open_file& file, unsigned request, unsigned long argument);

// The routines of a record's two task-queue items.
void tty_flip_deliver(void* record);
void do_tty_hangup(void* record);

// Puts a discipline in place without opening it.
void tty_install_discipline(tty_record& tty, const line_discipline& discipline);
int tty_set_line_discipline(tty_record& tty, int number);

// The one way in which a request changes settings.
void tty_change_termios(tty_record& tty, const termios& settings);

void tty_stop_output(tty_record& tty);
void tty_start_output(tty_record& tty);

// Tells a master in packet mode of an event on its slave, which supersedes the `replaced` ones.
void tty_report_packet_event(tty_record& tty, u8 event, u8 replaced = 0);

// Tells readers and the owners of asynchronous files.
void tty_announce_input(tty_record& tty);

void tty_acquire(tty_record& tty);
void tty_take_from_all_tasks(const tty_record& tty);
void tty_signal_foreground(const tty_record& tty, int signal);

// Stops the caller's group with `signal` if it is in the background of its controlling terminal.
// Gives `if_ignored` instead if the caller would not stop.
int tty_check_foreground(tty_record& tty, int signal, int if_ignored, const char* routine);

// The requests about sessions and groups; -ENOIOCTLCMD for any other.
int tty_job_control_ioctl(tty_record& tty, unsigned request, unsigned long argument);

// Stores a value where the argument of a request points, or fetches one from there.
template <typename T>
int put_argument(const T& value, unsigned long argument)
{
    return user_write_value(value, user_ptr<T>{argument});
}

template <typename T>
int get_argument(T& value, unsigned long argument)
{
    return user_read_value(value, user_ptr<const T>{argument});
}

void pty_setup();

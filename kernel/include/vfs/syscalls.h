// The system calls on files, names and mounts.
#pragma once

#include "abi/dirent.h"
#include "abi/mount.h"
#include "abi/poll.h"
#include "abi/stat.h"
#include "lib/user_ptr.h"

using user_path = user_ptr<const char>;

// A user_path is an address that the caller gave, not text to read in place; getname copies such a
// path into a page and gives -EFAULT or -ENAMETOOLONG. The mode matters only when the call creates
// the file.
long sys_open(user_path path, u32 flags, mode_t mode);
long sys_creat(user_path path, mode_t mode);
long sys_close(unsigned descriptor);
long sys_dup(unsigned descriptor);
long sys_dup2(unsigned old_descriptor, unsigned new_descriptor);
// The command decides whether the argument is a number or an address in the caller's memory, which
// is why it is a bare unsigned long.
long sys_fcntl(unsigned descriptor, unsigned command, unsigned long argument);
long sys_ioctl(unsigned descriptor, unsigned request, unsigned long argument);
long sys_flock(unsigned descriptor, unsigned command);
long sys_hangup_tty();

long sys_lseek(unsigned descriptor, s32 offset, unsigned origin);
// The high half comes first: 1 and then 0 mean 4294967296. The new position goes out through the
// result pointer, since a 32-bit long could not hold it.
long sys_lseek_wide(unsigned descriptor, u32 offset_high, u32 offset_low, user_ptr<s64> result,
                    unsigned origin);
long sys_read(unsigned descriptor, user_ptr<char> buffer, size_t count);
long sys_write(unsigned descriptor, user_ptr<const char> buffer, size_t count);
// The low half comes first, unlike in sys_lseek_wide: position 4294967298 is 2 and then 1. The
// descriptor's own position is neither used nor moved.
long sys_pread(unsigned descriptor, user_ptr<char> buffer, size_t count, u32 padding,
               u32 position_low, u32 position_high);
long sys_pwrite(unsigned descriptor, user_ptr<const char> buffer, size_t count, u32 padding,
                u32 position_low, u32 position_high);
long sys_readv(unsigned descriptor, user_ptr<const io_vector> vector, size_t count);
long sys_writev(unsigned descriptor, user_ptr<const io_vector> vector, size_t count);
long sys_readdir(unsigned descriptor, user_ptr<old_directory_record> record, size_t count);
long sys_get_dir_entries(unsigned descriptor, user_ptr<directory_record> buffer, size_t count);

// The count is one more than the highest descriptor. Each set is an array of 32-bit words, so
// descriptor 35 is bit 3 of the second word and needs a count of at least 36.
long sys_select(int count, user_ptr<u32> read_set, user_ptr<u32> write_set,
                user_ptr<u32> exception_set, user_ptr<time_value> timeout);
// A caller's -1 arrives as 4294967295, the parameter being unsigned, so a test for a negative time
// would never hold.
long sys_poll(user_ptr<poll_record> records, unsigned count, u32 milliseconds);

long sys_chdir(user_path path);
long sys_fchdir(unsigned descriptor);
long sys_chroot(user_path path);
long sys_getcwd(user_ptr<char> buffer, size_t size);

long sys_access(user_path path, unsigned mode);
long sys_chmod(user_path path, mode_t mode);
long sys_fchmod(unsigned descriptor, mode_t mode);
long sys_chown(user_path path, uid_t uid, gid_t gid);
// Changes a symbolic link itself, where sys_chown changes the file that the link leads to.
long sys_lchown(user_path path, uid_t uid, gid_t gid);
long sys_fchown(unsigned descriptor, uid_t uid, gid_t gid);
// The length is signed, as inode::size is, so a negative one can arrive.
long sys_truncate(user_path path, s32 length);
long sys_ftruncate(unsigned descriptor, s32 length);
long sys_utime(user_path path, user_ptr<const file_times> times);

long sys_stat(user_path path, user_ptr<stat_record> buffer);
long sys_lstat(user_path path, user_ptr<stat_record> buffer);
long sys_fstat(unsigned descriptor, user_ptr<stat_record> buffer);
long sys_old_stat(user_path path, user_ptr<old_stat_record> buffer);
long sys_old_lstat(user_path path, user_ptr<old_stat_record> buffer);
long sys_old_fstat(unsigned descriptor, user_ptr<old_stat_record> buffer);
long sys_readlink(user_path path, user_ptr<char> buffer, int size);

long sys_sync();
long sys_fsync(unsigned descriptor);
long sys_fdatasync(unsigned descriptor);
long sys_bdflush(int function, long data);

long sys_mknod(user_path path, mode_t mode, u32 device);
// The caller's umask takes bits away from the mode: 0777 under a umask of 022 leaves 0755.
long sys_mkdir(user_path path, mode_t mode);
long sys_rmdir(user_path path);
long sys_unlink(user_path path);
long sys_symlink(user_path target, user_path path);
long sys_link(user_path old_path, user_path new_path);
long sys_rename(user_path old_path, user_path new_path);

long sys_mount(user_path device, user_path directory, user_ptr<const char> type, u32 flags,
               user_ptr<const char> data);
long sys_umount(user_path name);
long sys_umount_flags(user_path name, u32 flags);
long sys_fs_statistics(user_path path, user_ptr<fs_statistics> buffer);
long sys_fd_fs_statistics(unsigned descriptor, user_ptr<fs_statistics> buffer);
long sys_device_fs_statistics(u32 device, user_ptr<device_fs_statistics> buffer);
long sys_fs_type_query(unsigned option, unsigned long first, unsigned long second);
long sys_nfs_server_control();
long sys_quota_control();

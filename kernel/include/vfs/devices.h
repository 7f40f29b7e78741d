// The drivers behind special files, by major number, and the file operations of block devices.
#pragma once

#include "abi/types.h"
#include "lib/user_ptr.h"

class bounded_writer;
struct dentry;
struct inode;
struct inode_operations;
struct open_file;
struct open_file_operations;

// Majors are below this.
constexpr unsigned MAJOR_COUNT = 255;

extern const inode_operations chrdev_inode_operations;
extern const inode_operations blkdev_inode_operations;

// Major 0 asks for a free one, which is returned; otherwise success is 0. `name` is not copied.
int register_chrdev(unsigned major, const char* name, const open_file_operations& operations);
int register_blkdev(unsigned major, const char* name, const open_file_operations& operations);
int unregister_chrdev(unsigned major, const char* name);
int unregister_blkdev(unsigned major, const char* name);

// Null without a driver. These may sleep while its module is loaded.
const open_file_operations* get_char_fops(unsigned major, unsigned minor);
const open_file_operations* get_blkfops(unsigned major);

int char_device_open(inode& node, open_file& file);
int blkdev_open(inode& node, open_file& file);
int blkdev_release(inode& node);

// Drops what is cached of a medium that was changed, and tells whether it was.
bool check_disk_change(dev_t device);

void init_special_inode(inode& node, mode_t mode, dev_t device);

// Each text lasts until the next call of the same function.
const char* kdevname(dev_t device);
const char* bdevname(dev_t device);
const char* cdevname(dev_t device);

void list_device_majors(bounded_writer& out);

// File operations for any block driver.
long block_read(open_file& file, user_ptr<char> destination, size_t count, s64& position);
long block_write(open_file& file, user_ptr<const char> source, size_t count, s64& position);
int block_fsync(open_file& file, dentry& entry);

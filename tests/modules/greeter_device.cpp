// A character device that needs another module, and recovers from faults through its own table.

#include "core/module.h"
#include "cpu_board/user_access.h"
#include "vfs/devices.h"
#include "vfs/file.h"

// Registers a character device whose ioctl returns an int read from user memory plus the result of
// `greet`, a function another module provides; each open holds this module in place until its
// release.
int greet(unsigned word, const char* whom);

namespace {

constexpr unsigned major = 120;

constexpr open_file_operations operations = {
    .ioctl =
        [](inode&, open_file&, unsigned, unsigned long argument) {
            int value;
            // A bad pointer ends here, before `greet` runs.
            if (int error = user_read_value(value, user_ptr<const int>{argument}))
                return error;
            return value + greet(0, "device");
        },
    .open = [](inode&, open_file&) { return module_use_get(&this_module), 0; },
    .release = [](inode&, open_file*) { return module_use_put(&this_module), 0; },
};

} // namespace

int init_module()
{
    return register_chrdev(major, "greeter", operations);
}

void cleanup_module()
{
    unregister_chrdev(major, "greeter");
}

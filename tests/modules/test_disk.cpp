// Makes the simulator's disk /dev/hda. It stays loaded.

#include "core/module.h"
#include "test_disk_driver.h"

int init_module()
{
    if (int error = test_disk::attach())
        return error;
    module_use_get(&this_module);
    return test_disk::rescan(NO_DEVICE);
}

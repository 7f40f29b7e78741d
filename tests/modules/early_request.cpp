// A driver that asks for a module while start-up has not yet mounted the root:
//
//     @builtin early_request --wrap=_Z13start_devicesv

#include "abi/errno.h"
#include "core/module.h"
#include "core/task.h"
#include "support/check.h"

void real_start_devices() asm("__real__Z13start_devicesv");
void start_devices_asking() asm("__wrap__Z13start_devicesv");

void start_devices_asking()
{
    int tasks = nr_tasks;
    CHECK_EQ(request_module("char-major-99"), -EPERM);
    CHECK_EQ(nr_tasks, tasks);
    real_start_devices();
}

// A module that stores to address 0 as it starts.

#include "core/module.h"

int init_module()
{
    asm volatile("sw $0, 0($0)");
    return 0;
}

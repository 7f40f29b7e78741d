// What fork, exit and wait have in common.
#pragma once

#include "core/task.h"
#include "memory/page_alloc.h"

constexpr unsigned TASK_BLOCK_ORDER = 1;
static_assert(PAGE_SIZE << TASK_BLOCK_ORDER == TASK_BLOCK_SIZE);

inline void free_task_block(task_record& task)
{
    free_pages(address_of(&task), TASK_BLOCK_ORDER);
}

// Leaves the task without an execution domain and an executable format.
void drop_module_uses(task_record& task);

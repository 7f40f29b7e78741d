// The count of one user's tasks.
#pragma once

#include "core/task.h"

struct user_count {
    unsigned count = 0;
    chain_link link = {};
    uid_t uid = 0;
};

// Counts a new child along with its parent. Fails if the user has as many tasks as is allowed.
bool user_count_inherit(task_record& child);

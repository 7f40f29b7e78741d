// The one entropy pool, as the random devices see it.
#pragma once

#include "core/wait.h"
#include "entropy_math.h"
#include "lib/user_ptr.h"

extern entropy_pool system_entropy;
extern wait_head entropy_readers;
extern wait_head entropy_writers;

// Changes the estimate by any amount, within its bounds.
void credit_entropy(int bits);

// Forgets everything but the time and the system's names.
void restart_entropy_pool();

// Returns `count`, -EFAULT or -EINTR.
long extract_entropy(user_ptr<char> buffer, size_t count);
